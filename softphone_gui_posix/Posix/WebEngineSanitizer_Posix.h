// In a sanitized build, the address sanitizer's view of the web engine's own code: Chromium, inside
// Qt WebEngine, frees some objects through a base of another size (which the sanitizer takes for a
// mismatched delete) and leaves its process-wide caches at exit. Neither is this program's code, and
// reports of them would hide ours, so the checker of mismatched deletes is off and leaks with a frame
// in the engine's library are not reported (which also covers what our code allocates while the
// engine calls it, such as a scheme handler's reply: those are checked by the tests of their own),
// nor those of the font configuration the engine loads for the process, nor the one-time state of the
// display's GL driver (through its GLX library), which it keeps once the engine's shared OpenGL
// context has been made. Allocations are unwound by the slow unwinder: the fast one stops at the
// first frame of a library the engine has unloaded again (the display's GL driver), so that the
// engine's frames below it are never seen.
// Options given in ASAN_OPTIONS still win. Nothing of this exists in an ordinary build.
//
// The sanitizer runtime asks for these hooks by name before main, so they are defined here, in the
// one source of each program that starts the engine which includes this header: its main.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0:fast_unwind_on_malloc=0";
}

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\n"
           "leak:libfontconfig.so\n"
           "leak:libGLX_mesa.so\n";
}
#endif
