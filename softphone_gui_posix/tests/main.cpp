// The desktop tests' entry: every Qt application object a test makes draws off screen, whoever runs
// the binary (CTest, the shuffled whole-binary pass, a developer at a terminal with a display), and
// plays its tones through the media backend the program chooses.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
