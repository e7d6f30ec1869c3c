#include "detail/krel_icu_functions.h"

namespace krel::icu::hidden {

function_table linked_functions() noexcept {
    function_table t{};
    t.utrans_openU = &::utrans_openU;
    t.utrans_transUChars = &::utrans_transUChars;
    t.utrans_close = &::utrans_close;
    t.u_strToLower = &::u_strToLower;
    t.u_strToUpper = &::u_strToUpper;
    t.ucol_open = &::ucol_open;
    t.ucol_close = &::ucol_close;
    t.ucol_setStrength = &::ucol_setStrength;
    t.ucol_setAttribute = &::ucol_setAttribute;
    t.ucol_strcoll = &::ucol_strcoll;
    t.uplrules_open = &::uplrules_open;
    t.uplrules_close = &::uplrules_close;
    t.uplrules_select = &::uplrules_select;
    t.ulocdata_open = &::ulocdata_open;
    t.ulocdata_close = &::ulocdata_close;
    t.ulocdata_getExemplarSet = &::ulocdata_getExemplarSet;
    t.uset_close = &::uset_close;
    t.uset_getItemCount = &::uset_getItemCount;
    t.uset_getItem = &::uset_getItem;
    return t;
}

function_table& functions() noexcept {
    // Filled on first use, so that no static constructor runs for it.
    static function_table table = linked_functions();
    return table;
}

} // namespace krel::icu::hidden
