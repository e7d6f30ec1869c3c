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
//
// The QML tests' binary alone: Qt 6.4's software scene graph leaves the textures, images and raster
// paint engines of the Qt5Compat mask and colour effects (the contact avatar, masked and recoloured
// images) when a widget showing them goes; their stacks end in Qt's libraries one frame above the
// allocator, so only the libraries can name them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libavutil.so\n"
           "leak:libQt6WebEngineCore.so\n"
           "leak:libfontconfig.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:__argz_add_sep\n"
#ifdef SOFTPHONE_QML_TEST_LEAKS
           "leak:libQt6Quick.so\n"
           "leak:libQt6Gui.so\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
#endif
        ;
}
