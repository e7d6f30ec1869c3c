// Leaks of the C library itself that the leak checker must not charge to the tests.
//
// glibc's newlocale keeps the search path it builds from LOCPATH (with argz) and never frees it: 40
// bytes for every call made while LOCPATH is set. The number-text tests set LOCPATH to a locale they
// compile themselves (see locale_test_support.h).

extern "C" const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n"
           "leak:__argz_create_sep\n";
}
