// The web views' two profiles: made once the SDK's keys are loaded (not before, and then again on a
// later request), set up once, each in its own folder with the program's schemes; the IPC profile
// alone serves "appcontent".
#include "web_test_support.h"

#include "Gui/Web/WebEngineProfiles.h"
#include "Utils/SupportedSchemes.h"
#include "storage_test_support.h"

#include <QWebEngineUrlSchemeHandler>

#include <filesystem>

namespace {

// Drives one WebEngineProfiles through its life, using callables that the test controls. Both
// getters give null until the captured flag is flipped; after that each gives its own profile, and
// the same one again on a repeated call. The settings, folders and scheme handlers are then read
// back from the two profiles.
TEST(WebEngineProfiles, AreMadeOnceTheKeysAreLoadedAndSetUpOnce) {
    storage_test::TempFolder data;
    bool loaded = false;
    int userAgentReads = 0;
    WebEngineProfiles::Sources sources;
    sources.keysLoaded = [&loaded] { return loaded; };
    sources.dataFolder = [&data] { return QString::fromStdString(data.text()); };
    // The first read names an agent and later ones give an empty string, so one run covers both a
    // set and an unset preference.
    sources.userAgent = [&userAgentReads] { return ++userAgentReads == 1 ? QStringLiteral("Tarvento/1.0") : QString(); };
    sources.locale = [] { return std::optional<QString>(QStringLiteral("de-AT")); };
    sources.opener = std::make_shared<web_test::RecordingOpener>();
    WebEngineProfiles profiles(sources);

    EXPECT_EQ(profiles.getWebEngineProfile(), nullptr);
    EXPECT_EQ(profiles.getWebEngineIpcProfile(), nullptr);
    loaded = true;
    // Must be requested before the IPC profile: the first one made gets "Tarvento/1.0", and the
    // checks below rely on that.
    QWebEngineProfile* general = profiles.getWebEngineProfile();
    QWebEngineProfile* ipc = profiles.getWebEngineIpcProfile();
    ASSERT_NE(general, nullptr);
    ASSERT_NE(ipc, nullptr);
    EXPECT_NE(general, ipc);
    EXPECT_EQ(profiles.getWebEngineProfile(), general);
    EXPECT_EQ(profiles.getWebEngineIpcProfile(), ipc);
    // Six getter calls but two reads: the early calls read nothing, and the repeated ones set
    // nothing up again.
    EXPECT_EQ(userAgentReads, 2);

    EXPECT_EQ(general->storageName(), QStringLiteral("TarventoProfile"));
    EXPECT_EQ(ipc->storageName(), QStringLiteral("TarventoIpcProfile"));
    EXPECT_FALSE(general->isOffTheRecord());
    EXPECT_EQ(general->persistentStoragePath().toStdString(), data / "web_cache");
    EXPECT_EQ(ipc->cachePath().toStdString(), data / "web_ipc_cache");
    EXPECT_TRUE(std::filesystem::is_directory(data / "web_ipc_cache"));
    EXPECT_EQ(general->httpUserAgent(), QStringLiteral("Tarvento/1.0"));
    // An empty preference leaves the engine's own.
    EXPECT_NE(ipc->httpUserAgent(), QString());
    EXPECT_NE(ipc->httpUserAgent(), QStringLiteral("Tarvento/1.0"));
    EXPECT_EQ(ipc->httpAcceptLanguage(), QStringLiteral("de-AT"));

    // Both profiles need a handler for each scheme in the program's own list.
    for (const QString& scheme : SupportedSchemes::instance().getAllSchemes()) {
        EXPECT_NE(general->urlSchemeHandler(scheme.toUtf8()), nullptr) << scheme.toStdString();
        EXPECT_NE(ipc->urlSchemeHandler(scheme.toUtf8()), nullptr) << scheme.toStdString();
    }
    EXPECT_EQ(general->urlSchemeHandler("appcontent"), nullptr);
    EXPECT_NE(ipc->urlSchemeHandler("appcontent"), nullptr);
}

} // namespace
