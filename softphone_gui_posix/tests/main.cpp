// The desktop tests' entry: every Qt application object a test makes draws off screen, whoever runs
// the binary (CTest, the shuffled whole-binary pass, a developer at a terminal with a display).
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
