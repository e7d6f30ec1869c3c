// The web-engine tests' entry. The engine starts with the first application object and cannot be
// started again once that object is gone, so this binary makes one QApplication for all its tests
// (off screen, the web schemes registered first, the engine's environment as the program prepares
// it) and destroys it after the last.
#include "Gui/Web/WebEngineSchemes.h"
#include "Posix/WebEngineEnvironment_Posix.h"
#include "Posix/WebEngineSanitizer_Posix.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    Rurezizer::posix::prepareWebEngineEnvironment();
    Rurezizer::Web::registerWebEngineSchemes();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int count = 1;
    static char name[] = "softphone_gui_web_tests";
    static char* arguments[] = {name, nullptr};
    auto application = std::make_unique<QApplication>(count, arguments);
    const int result = RUN_ALL_TESTS();
    application.reset();
    return result;
}
