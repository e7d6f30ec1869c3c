// In a sanitized build, the address sanitizer's view of the web engine's own code: Chromium, inside
// Qt WebEngine, frees some objects through a base of another size (which the sanitizer takes for a
// mismatched delete). That is not this program's code, and reports of it would hide ours, so the
// checker of mismatched deletes is off (the engine's leaks are in LeakSuppressions.cpp). Allocations
// are unwound by the slow unwinder: the fast one stops at the first frame of a library the engine has
// unloaded again (the display's GL driver), so that the engine's frames below it are never seen.
// Options given in ASAN_OPTIONS still win. Nothing of this exists in an ordinary build.
//
// The sanitizer runtime asks for this hook by name before main, so it is defined here, in the
// one source of each program that starts the engine which includes this header: its main.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0:fast_unwind_on_malloc=0";
}
#endif
