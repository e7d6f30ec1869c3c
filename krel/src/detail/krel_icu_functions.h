#pragma once

// The one table through which every ICU call of the wrappers goes.
//
// The table is filled at the first use of any wrapper with ICU's own C entry points, looked up by
// their versioned names (as ICU's headers rename them) in ICU's libraries, which are loaded then and
// not at the program's start: a start that uses none of the wrappers maps, relocates and pages in
// none of ICU's 1.7 MB. A wrapper checks that every entry of its group is there before it opens
// anything, so a table with holes (ICU's libraries missing) gives empty wrappers instead of crashes.
// Tests replace the table with a scoped_function_table to reach the paths taken when ICU is
// missing or fails.
//
// Thread-safety: the table is read by every wrapper and is changed only by tests, while no
// wrapper is in use.

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ulocdata.h>
#include <unicode/upluralrules.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utrans.h>

namespace krel::icu::hidden {

struct function_table {
    // transliteration
    decltype(&::utrans_openU) utrans_openU;
    decltype(&::utrans_transUChars) utrans_transUChars;
    decltype(&::utrans_close) utrans_close;
    // case mapping
    decltype(&::u_strToLower) u_strToLower;
    decltype(&::u_strToUpper) u_strToUpper;
    // collation
    decltype(&::ucol_open) ucol_open;
    decltype(&::ucol_close) ucol_close;
    decltype(&::ucol_setStrength) ucol_setStrength;
    decltype(&::ucol_setAttribute) ucol_setAttribute;
    decltype(&::ucol_strcoll) ucol_strcoll;
    // plural rules
    decltype(&::uplrules_open) uplrules_open;
    decltype(&::uplrules_close) uplrules_close;
    decltype(&::uplrules_select) uplrules_select;
    // locale data
    decltype(&::ulocdata_open) ulocdata_open;
    decltype(&::ulocdata_close) ulocdata_close;
    decltype(&::ulocdata_getExemplarSet) ulocdata_getExemplarSet;
    // sets
    decltype(&::uset_close) uset_close;
    decltype(&::uset_getItemCount) uset_getItemCount;
    decltype(&::uset_getItem) uset_getItem;
    // the default locale
    decltype(&::uloc_getDefault) uloc_getDefault;
    decltype(&::uloc_getCountry) uloc_getCountry;
    decltype(&::uloc_getVariant) uloc_getVariant;
};

// The process-wide table, filled from ICU's libraries on the first call.
function_table& functions() noexcept;

// The table as ICU's libraries fill it (loading them if they are not loaded yet); entries ICU's
// libraries lack, or all of them when the libraries cannot be loaded, are null.
function_table linked_functions() noexcept;

// Replaces the process-wide table for its lifetime and puts the previous one back at the end.
class scoped_function_table {
public:
    explicit scoped_function_table(const function_table& replacement) noexcept : _saved(functions()) {
        functions() = replacement;
    }
    ~scoped_function_table() { functions() = _saved; }

    scoped_function_table(const scoped_function_table&) = delete;
    scoped_function_table& operator=(const scoped_function_table&) = delete;

private:
    function_table _saved;
};

} // namespace krel::icu::hidden
