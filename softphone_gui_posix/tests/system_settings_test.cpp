// The system settings service on Linux: permissions granted without a permission model, a check the
// platform cannot answer refused with an Error, the default handler of the call links by the user's
// mimeapps.list (after "/register", and after xdg-mime hands a scheme to another program), and the age
// page by the strategy and installer settings.
#include "Posix/MimeAppsDefaults_Posix.h"
#include "Posix/SystemSettingsServiceImpl_Posix.h"

#include "Posix/InstallationSwitches_Posix.h"
#include "Posix/RuntimeInfoServiceImpl_Posix.h"
#include "app_test_support.h"
#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"
#include "source_log_test_support.h"

#include "krel_service_locator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::Permission::Type;
using Service = Rurezizer::SystemSettings::posix::SystemSettingsServiceImpl_Posix;
using Status = Service::AccessStatus;
using Rurezizer::PreferenceKeys::GuiKeys_Desktop;

// The checks in this file count and compare exact log lines, so the log is narrowed to this one
// source; lines that other sources write meanwhile would upset the counts.
constexpr const char* logSource = "SystemSettingsServiceImpl_Posix.cpp";

// Lines of the log at Info and above that begin with `prefix`.
std::vector<std::string> linesStartingWith(desktop_test::SourceLog& log, const std::string& prefix) {
    std::vector<std::string> out;
    // With a start position of 0, rfind can match only at the very beginning of the line, so this
    // is a "starts with" test that ignores the prefix further in.
    for (const std::string& line : log.lines())
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

TEST(SystemSettings, PermissionsAreGrantedUnlessThePlatformCannotSayOrRefuses) {
    struct Case {
        const char* what;
        // An empty optional means that the question itself failed, which is different from a
        // refusal: both deny the permission, but the failure is logged as an Error and a refusal
        // as a Warning.
        std::optional<Status> answer;
        bool granted;
        const char* log; // the line the check writes, or none
    };
    const Case cases[] = {
        {"allowed", Status::Allowed, true, nullptr},
        {"refused by the user", Status::DeniedByUser, false, "Warning Checking permission: DeniedByUser"},
        {"a prompt is needed", Status::UserPromptRequired, false, "Warning Checking permission: UserPromptRequired"},
        {"the platform could not be asked", std::nullopt, false,
         "Error Checking permission: the platform could not be asked capability="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> asked;
        // The query handed to the service notes each capability name it is asked about and returns
        // the case's answer. The empty scheme list plays no part in these permission checks.
        Service service(
            [&](const std::string& capability) {
                asked.push_back(capability);
                return c.answer;
            },
            QStringList{});
        for (const Type type : {Type::Microphone, Type::Camera, Type::Location, Type::Notification}) {
            // A new log for each type keeps the count below at one line per check; one log shared
            // by the loop would hold two lines by the second type.
            desktop_test::SourceLog log(logSource);
            EXPECT_EQ(service.checkPermission(type), c.granted) << static_cast<int>(type);
            const std::vector<std::string> lines = log.lines();
            // A granted permission must leave no line at all, so a log entry from this check
            // always marks a permission that was not given.
            if (c.log == nullptr) {
                EXPECT_TRUE(lines.empty());
            } else {
                ASSERT_EQ(lines.size(), 1u);
                // Only the beginning is compared, because the text of the last case stops at
                // "capability=" and what follows differs from type to type.
                EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
            }
        }
        // Each of the four types asks exactly once and in the order of the loop. The names are the
        // platform's own, not those of the enum: Camera asks for "webcam" and Notification for
        // "userNotificationListener".
        EXPECT_EQ(asked, (std::vector<std::string>{"microphone", "webcam", "location", "userNotificationListener"}));
        asked.clear();
        // These three types have no capability to ask about, so they are granted even in the cases
        // where the query refuses or fails. The list was cleared just before, which makes any
        // entry in it now the work of this loop.
        for (const Type type : {Type::ScreenSharing, Type::Contacts, Type::Bluetooth})
            EXPECT_TRUE(service.checkPermission(type)) << static_cast<int>(type);
        EXPECT_TRUE(asked.empty()) << "granted without asking the platform";
    }
    // Built without a query of the test's own, the service uses its default one, which has to
    // grant on a system without a permission model rather than report that it could not ask.
    Service onThisSystem;
    EXPECT_TRUE(onThisSystem.checkPermission(Type::Microphone)) << "no permission model: granted";
}

// defaultApplicationsIn: the [Default Applications] list of a type, as files in the wild have it.
TEST(SystemSettings, TheDefaultsListOfAType) {
    const struct {
        const char* what;
        const char* text;
        std::vector<std::string> entries;
    } cases[] = {
        {"one entry", "[Default Applications]\nx-scheme-handler/sip=a.desktop\n", {"a.desktop"}},
        {"a list, blanks and a last ';'", "[Default Applications]\n x-scheme-handler/sip = a.desktop; b.desktop;\n",
         {"a.desktop", "b.desktop"}},
        {"another group's key", "[Added Associations]\nx-scheme-handler/sip=a.desktop\n", {}},
        {"after another group", "[Added Associations]\nx-scheme-handler/sip=x.desktop\n[Default Applications]\n"
                                "x-scheme-handler/sip=b.desktop\n",
         {"b.desktop"}},
        {"comments, CR LF and another type", "# mine\r\n[Default Applications]\r\nx-scheme-handler/tel=t.desktop\r\n"
                                             "x-scheme-handler/sip=s.desktop\r\n",
         {"s.desktop"}},
        {"a key that only starts with the type", "[Default Applications]\nx-scheme-handler/sips=a.desktop\n", {}},
        {"the later of two lines", "[Default Applications]\nx-scheme-handler/sip=a.desktop\nx-scheme-handler/sip=b.desktop",
         {"b.desktop"}},
        {"no value", "[Default Applications]\nx-scheme-handler/sip=\n", {}},
        {"no text", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_fuzz_seed("mimeapps_defaults_fuzz", std::string(c.text));
        // The last line for a type replaces earlier ones instead of adding to them: a.desktop
        // followed by b.desktop gives only b.desktop. Blanks around the key and the entries are
        // dropped, a closing ";" adds no empty entry, and a key without a value gives an empty
        // list, just as a missing key does.
        EXPECT_EQ(Rurezizer::posix::defaultApplicationsIn(c.text, "x-scheme-handler/sip"), c.entries);
    }
}

// Gives each test a home of its own, so that registering handlers and editing mimeapps.list cannot
// touch the defaults of the user who runs the tests. The home is a member and therefore exists
// before SetUp builds paths from it.
class DefaultHandler : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the test's own folders: the system's lists would decide otherwise.
        ::setenv("XDG_CONFIG_DIRS", (home / "etc-xdg").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (home / "usr-share").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    // Writes a minimal desktop entry under the user's applications folder, with the id as its file
    // name, so that the id a test makes the default names an entry that exists. The temporary
    // stream closes at the end of its statement, and the file is complete on return.
    void install(const std::string& desktopId) {
        const std::filesystem::path folder = std::filesystem::path(home / ".local/share") / "applications";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / desktopId) << "[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\n";
    }
    // The arguments go through the shell unquoted, so pass only plain words. The result is the raw
    // status of std::system, of which 0 means that xdg-mime ran and succeeded.
    static int xdgMime(const std::string& arguments) { return std::system(("xdg-mime " + arguments).c_str()); }

    app_test::PrivateHome home;
};

TEST_F(DefaultHandler, TheProgramIsTheDefaultAfterRegisterAndNotOnceAnotherTakesAScheme) {
    Service service;
    {
        desktop_test::SourceLog log(logSource, krel::incident::level::info);
        EXPECT_FALSE(service.isDefaultApplication()) << "nothing registered";
        // One line, not one per call scheme: the check gives up at the first scheme whose default
        // it cannot find.
        EXPECT_EQ(linesStartingWith(log, "Error Failed to query current default for scheme").size(), 1u);
    }
    ASSERT_EQ(Rurezizer::posix::registerUrlHandlers(true), 0);
    {
        desktop_test::SourceLog log(logSource, krel::incident::level::info);
        EXPECT_TRUE(service.isDefaultApplication());
        EXPECT_TRUE(service.checkPermission(Type::DefaultApplication));
        EXPECT_TRUE(linesStartingWith(log, "Error").empty());
    }
    // The part above needs no outside tool and has already run by now; only the handover to
    // another program depends on xdg-mime.
    if (std::system("command -v xdg-mime >/dev/null") != 0)
        GTEST_SKIP() << "no xdg-mime";
    install("other.desktop");
    ASSERT_EQ(xdgMime("default other.desktop x-scheme-handler/sip"), 0);
    // Opened after the handover, so it holds the lines of the one check that follows.
    desktop_test::SourceLog log(logSource, krel::incident::level::info);
    EXPECT_FALSE(service.isDefaultApplication());
    const std::vector<std::string> checks = linesStartingWith(log, "Info Checking if EXE/MSI is default");
    ASSERT_EQ(checks.size(), 1u) << "the first scheme decides";
    EXPECT_NE(checks[0].find("DefaultApp: =other.desktop"), std::string::npos) << checks[0];
    EXPECT_NE(checks[0].find("IsDefault: =false"), std::string::npos) << checks[0];
}

// Two call schemes, the first ours and the second another program's: false, after a "true" and a
// "false" entry; a list that cannot be read answers false rather than guessing.
TEST_F(DefaultHandler, EverySchemeMustBeOursAndAnUnreadableListIsNoAnswer) {
    ASSERT_EQ(Rurezizer::posix::registerUrlHandlers(true), 0);
    install("other.desktop");
    {
        // The appended line carries no group header, so it counts only while the file ends inside
        // [Default Applications]. Being the later line for its type, it overrides what
        // registration wrote for tel and leaves sip alone. The inner block closes the stream,
        // which puts the line on disk before the service reads the list.
        std::ofstream list(home / ".config/mimeapps.list", std::ios::app);
        list << "x-scheme-handler/tel=other.desktop;\n";
    }
    Service service([](const std::string&) { return std::optional<Status>(Status::Allowed); }, QStringList{"sip", "TEL"});
    {
        desktop_test::SourceLog log(logSource, krel::incident::level::info);
        EXPECT_FALSE(service.isDefaultApplication());
        const std::vector<std::string> checks = linesStartingWith(log, "Info Checking if EXE/MSI is default");
        // Two lines show that the check went on to tel after sip passed. The scheme was given as
        // "TEL" and is looked up in lower case, as the second line shows.
        ASSERT_EQ(checks.size(), 2u);
        EXPECT_NE(checks[0].find("Scheme: =sip"), std::string::npos);
        EXPECT_NE(checks[0].find("IsDefault: =true"), std::string::npos);
        EXPECT_NE(checks[1].find("Scheme: =tel"), std::string::npos);
        EXPECT_NE(checks[1].find("IsDefault: =false"), std::string::npos);
    }
    std::filesystem::remove(home / ".config/mimeapps.list");
    // A directory under the list's name exists but cannot be read as a file, and that holds for
    // root too, where taking away read permission would change nothing. The file has to be removed
    // first, as a directory cannot be created over it.
    std::filesystem::create_directory(home / ".config/mimeapps.list");
    desktop_test::SourceLog log(logSource, krel::incident::level::info);
    EXPECT_FALSE(service.isDefaultApplication());
    EXPECT_EQ(linesStartingWith(log, "Error Failed to query current default for scheme").size(), 1u);
    // With no schemes there is nothing that could belong to another program, so the answer is true
    // even though the list is still unreadable and the permission query has no answer.
    EXPECT_TRUE(Service([](const std::string&) { return std::optional<Status>(); }, QStringList{}).isDefaultApplication())
        << "no call scheme to hand to another program";
}

// The desktop key set behind the service, loaded as the settings would have it.
class FakeGuiKeys final : public Rurezizer::PreferenceKeys::PreferenceKeysService<GuiKeys_Desktop> {
public:
    // The container must stay declared above the keys: members are built in that order, and the
    // keys are constructed from it. The defaults are written last, when both exist.
    explicit FakeGuiKeys(const char* strategy) : _keys(_ring, strategy) { _ring.writeDefaults(); }
    GuiKeys_Desktop& keys() override { return _keys; }
    bool isLoaded() const override { return true; }
    // The interface hands out a mutable pointer from a const method, hence the cast; it is sound
    // because the member itself is not const.
    GuiKeys_Desktop* keysPointer() const override { return const_cast<GuiKeys_Desktop*>(&_keys); }

private:
    prefs_test::RecordingContainer _ring;
    GuiKeys_Desktop _keys;
};

TEST(SystemSettings, TheAgePageFollowsTheStrategyAndTheInstallerList) {
    // All three cases expect false, so the result alone cannot tell them apart; the log line shows
    // which rule decided. The first and third share the installer and differ only in strategy, and
    // "NEVER" shows that letter case does not matter there.
    const struct {
        const char* what;
        const char* strategy;
        const char* manifest; // the installer of the runtime service
        bool required;
        const char* log;
    } cases[] = {
        {"never, in upper case", "NEVER", "AppxStore", false, "Info Age verification page disabled via ageVerificationStrategy"},
        {"an installer the list leaves out", "oneTime", "Msi", false,
         "Info Age verification page skipped, installer type not in allowed list installerType=Msi"},
        {"a listed installer: no age-consent query here, the user passes", "onAppStart", "AppxStore", false,
         "Info Checking permission: Age verification API not available, granting access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage_test::TempFolder folder;
        storage_test::writeFile(folder / "manifest.json", std::string(R"({"installer_type": ")") + c.manifest + "\"}");
        // The factories below may run after this statement's temporaries are gone, so they capture
        // the path and the strategy as strings by value. The folder is captured by reference,
        // which holds because it is declared before the locator and so outlives it.
        const std::string manifest = folder / "manifest.json";
        const std::string strategy = c.strategy;
        krel::service_collection bundle;
        Service::registerService(bundle);
        bundle.register_service(
            krel::service_definition::make<Rurezizer::Runtime::posix::RuntimeInfoServiceImpl_Posix,
                                           Rurezizer::Runtime::RuntimeInfoService_Desktop>([manifest, &folder] {
                return krel::shared_ptr<krel::service_base>(krel::make_shared<Rurezizer::Runtime::posix::RuntimeInfoServiceImpl_Posix>(
                    krel::filesystem2::path(krel::string(krel::string_ref(folder.text()))),
                    krel::string(krel::string_ref(folder / "machine-id")), QString::fromStdString(manifest)));
            }));
        bundle.register_service(
            krel::service_definition::make<FakeGuiKeys, Rurezizer::PreferenceKeys::PreferenceKeysService<GuiKeys_Desktop>>(
                [strategy] { return krel::shared_ptr<krel::service_base>(krel::make_shared<FakeGuiKeys>(strategy.c_str())); }));
        // The collection is moved into the locator, so every service has to be registered before
        // this point. Dependencies are acquired next, and only then is the service resolved and
        // used.
        krel::auto_ptr<krel::service_locator> locator = krel::service_locator::create(std::move(bundle), nullptr);
        locator->acquire_dependencies();
        const auto service = locator->resolve<Rurezizer::SystemSettings::SystemSettingsService>().lock();
        desktop_test::SourceLog log(logSource, krel::incident::level::info);
        EXPECT_EQ(service->isAgeVerificationRequired(), c.required);
        EXPECT_EQ(linesStartingWith(log, c.log).size(), 1u);
    }
}

// Asking for a permission: without a package installation the settings page is the answer (there is
// none on this desktop); a packaged one reports what the platform says, and a refusal leads to the page.
TEST(SystemSettings, RequestingAPermissionFollowsTheInstallationAndThePlatformsAnswer) {
    // The expected log is the whole log, in order. Location on "Exe" goes straight to the settings
    // page and ignores the Allowed answer. The refused Camera logs the request, the refusal and
    // then the page, while Bluetooth stops after the request line because there is nothing to ask.
    const struct {
        const char* what;
        const char* installer;
        std::optional<Status> answer;
        Type type;
        std::vector<std::string> log;
    } cases[] = {
        {"not packaged", "Exe", Status::Allowed, Type::Location, {"Info No settings page to open on this system type=3"}},
        {"packaged, allowed", "AppxStore", Status::Allowed, Type::Microphone,
         {"Warning Requesting permission", "Info Request permission: Allowed"}},
        {"packaged, refused", "AppxSideloading", Status::DeniedByUser, Type::Camera,
         {"Warning Requesting permission", "Warning Request permission: DeniedBySystem",
          "Info No settings page to open on this system type=2"}},
        {"packaged, nothing to ask for Bluetooth", "AppxStore", Status::Allowed, Type::Bluetooth,
         {"Warning Requesting permission"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage_test::TempFolder folder;
        storage_test::writeFile(folder / "manifest.json", std::string(R"({"installer_type": ")") + c.installer + "\"}");
        const std::string manifest = folder / "manifest.json";
        const std::optional<Status> answer = c.answer;
        krel::service_collection bundle;
        // The service is registered by hand here, not through registerService, so that its factory
        // can pass in a query that gives the case's answer for any capability.
        bundle.register_service(krel::service_definition::make<Service, Rurezizer::SystemSettings::SystemSettingsService>([answer] {
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<Service>([answer](const std::string&) { return answer; }, QStringList{}));
        }));
        bundle.register_service(
            krel::service_definition::make<Rurezizer::Runtime::posix::RuntimeInfoServiceImpl_Posix,
                                           Rurezizer::Runtime::RuntimeInfoService_Desktop>([manifest, &folder] {
                return krel::shared_ptr<krel::service_base>(krel::make_shared<Rurezizer::Runtime::posix::RuntimeInfoServiceImpl_Posix>(
                    krel::filesystem2::path(krel::string(krel::string_ref(folder.text()))),
                    krel::string(krel::string_ref(folder / "machine-id")), QString::fromStdString(manifest)));
            }));
        bundle.register_service(
            krel::service_definition::make<FakeGuiKeys, Rurezizer::PreferenceKeys::PreferenceKeysService<GuiKeys_Desktop>>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<FakeGuiKeys>("oneTime")); }));
        krel::auto_ptr<krel::service_locator> locator = krel::service_locator::create(std::move(bundle), nullptr);
        locator->acquire_dependencies();
        const auto service = locator->resolve<Rurezizer::SystemSettings::SystemSettingsService>().lock();
        std::vector<Type> published;
        // Subscribed before the request, so that a change published during the call would be
        // caught. The vector is declared first because the callback writes to it by reference and
        // must not outlive it.
        const krel::handle2 changes = service->getPermissionChanges().subscribe([&](const Type& type) { published.push_back(type); });
        desktop_test::SourceLog log(logSource, krel::incident::level::info);
        service->requestPermission(c.type);
        EXPECT_EQ(log.lines(), c.log);
        // This holds for all four cases, the allowed one included: a request settled without a
        // prompt announces no change to subscribers.
        EXPECT_TRUE(published.empty()) << "no system prompt was answered";
    }
}

} // namespace
