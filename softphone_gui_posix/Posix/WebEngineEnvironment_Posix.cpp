/*
 * Adjusts the process environment for the web engine to read later. The superuser gets both the
 * sandbox and the GPU change, the offscreen platform under another user only the GPU one;
 * otherwise nothing is touched.
 */
#include "Posix/WebEngineEnvironment_Posix.h"

#include <QByteArray>
#include <QList>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace Rurezizer::posix {

namespace {

bool offscreenPlatform() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return platform != nullptr && std::strncmp(platform, "offscreen", 9) == 0;
}

} // namespace

void prepareWebEngineEnvironment() {
    const bool superuser = ::geteuid() == 0;
    if (superuser && std::getenv("QTWEBENGINE_DISABLE_SANDBOX") == nullptr)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    if (!superuser && !offscreenPlatform())
        return;
    QByteArray flags(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"));
    // Compares whole words, so "--disable-gpu-compositing" alone does not count as the switch.
    if (flags.split(' ').contains(QByteArrayLiteral("--disable-gpu")))
        return;
    if (!flags.isEmpty())
        flags.append(' ');
    flags.append("--disable-gpu");
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.constData(), 1);
}

} // namespace Rurezizer::posix
