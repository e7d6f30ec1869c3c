// Leaks of libraries below the program that the leak checker of sanitizer builds must not charge to
// it. Linked into the program and its tests only.
//
// Qt 6.4's FFmpeg media backend never frees the option dictionaries it hands libavformat when it
// opens a source: a few small libavutil allocations for every media player the tone player makes.
// The allocations' stacks end in libavutil (built without frame pointers), so the module names them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libavutil.so\n";
}
