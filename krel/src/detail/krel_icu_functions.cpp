#include "detail/krel_icu_functions.h"

#include <unicode/uvernum.h>

#include <dlfcn.h>

namespace krel::icu::hidden {

namespace {

// ICU's headers rename every entry point to its versioned symbol (ucol_open to ucol_open_72): the
// text of the expanded macro is the name to look up.
#define KREL_ICU_SYMBOL_TEXT(name) #name
#define KREL_ICU_SYMBOL(name) KREL_ICU_SYMBOL_TEXT(name)

template <class Function>
void resolve(void* library, Function& entry, const char* symbol) noexcept {
    entry = reinterpret_cast<Function>(::dlsym(library, symbol));
}

} // namespace

function_table linked_functions() noexcept {
    function_table t{};
    // The i18n library brings the common one and the data with it, and a look-up through its handle
    // searches those too. It stays loaded for the life of the process: the table points into it.
    void* library = ::dlopen("libicui18n.so." U_ICU_VERSION_SHORT, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        return t;
#define KREL_ICU_RESOLVE(name) resolve(library, t.name, KREL_ICU_SYMBOL(name))
    KREL_ICU_RESOLVE(utrans_openU);
    KREL_ICU_RESOLVE(utrans_transUChars);
    KREL_ICU_RESOLVE(utrans_close);
    KREL_ICU_RESOLVE(u_strToLower);
    KREL_ICU_RESOLVE(u_strToUpper);
    KREL_ICU_RESOLVE(ucol_open);
    KREL_ICU_RESOLVE(ucol_close);
    KREL_ICU_RESOLVE(ucol_setStrength);
    KREL_ICU_RESOLVE(ucol_setAttribute);
    KREL_ICU_RESOLVE(ucol_strcoll);
    KREL_ICU_RESOLVE(uplrules_open);
    KREL_ICU_RESOLVE(uplrules_close);
    KREL_ICU_RESOLVE(uplrules_select);
    KREL_ICU_RESOLVE(ulocdata_open);
    KREL_ICU_RESOLVE(ulocdata_close);
    KREL_ICU_RESOLVE(ulocdata_getExemplarSet);
    KREL_ICU_RESOLVE(uset_close);
    KREL_ICU_RESOLVE(uset_getItemCount);
    KREL_ICU_RESOLVE(uset_getItem);
    KREL_ICU_RESOLVE(uloc_getDefault);
    KREL_ICU_RESOLVE(uloc_getCountry);
    KREL_ICU_RESOLVE(uloc_getVariant);
#undef KREL_ICU_RESOLVE
    return t;
}

function_table& functions() noexcept {
    // Filled on first use, so that no static constructor runs for it and ICU is loaded only by a
    // program that uses it.
    static function_table table = linked_functions();
    return table;
}

} // namespace krel::icu::hidden
