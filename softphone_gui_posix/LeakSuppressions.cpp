// Leaks of libraries below the program that the leak checker of sanitizer builds must not charge to
// it. Linked into the program, its tests and its web benchmark, one definition for each of them.
//
// Qt 6.4's FFmpeg media backend never frees the option dictionaries it hands libavformat when it
// opens a source: a few small libavutil allocations for every media player the tone player makes.
// The allocations' stacks end in libavutil (built without frame pointers), so the module names them.
//
// Chromium, inside Qt WebEngine, leaves its process-wide caches at exit; leaks with a frame in the
// engine's library are not reported (which also covers what our code allocates while the engine calls
// it, such as a scheme handler's reply: those are checked by tests of their own), nor those of the
// font configuration the engine loads for the process, nor the one-time state of the display's GL
// driver (through its GLX library), kept once the shared OpenGL context has been made.
//
// glibc's newlocale builds its search path from LOCPATH with argz and keeps it when it loads a
// locale from there (only with LOCPATH set: the time-locale tests make their locales with localedef).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libavutil.so\n"
           "leak:libQt6WebEngineCore.so\n"
           "leak:libfontconfig.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:__argz_add_sep\n";
}
