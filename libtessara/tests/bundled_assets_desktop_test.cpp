// The desktop's bundled assets: each asset is its file below the program's folder read as its kind,
// missing and malformed files give absent results with the warnings that tell them apart, and no
// relative path (the translation name comes from settings) reads anything outside the bundle folder.

#include "Desktop/BundledAssets/BundledAssetsServiceImpl_Desktop.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"

#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"

#include "krel_hex.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_service_locator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace {

using krel::filesystem2::path;
using Rurezizer::BundledAssets::BundledAssetsService;
using Rurezizer::BundledAssets::BundledAssetsServiceImpl_Desktop;
using Rurezizer::Filesystem::PathServiceImpl_Posix;
using storage_test::str;
using storage_test::TempFolder;

struct Warning {
    std::string message;
    std::string path;
    bool operator==(const Warning&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Warning& w) {
    return out << w.message << " [" << w.path << "]";
}

class WarningRecorder final : public krel::incident::consumer {
public:
    WarningRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}

    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (e->level != static_cast<std::int32_t>(krel::incident::level::warning))
            return;
        const krel::stable_array<char>* where = e->find("Path");
        warnings.push_back({str(e->message.view()), where ? str(where->view()) : std::string()});
    }

    // Everything logged so far, delivered; then forgotten.
    std::vector<Warning> take(krel::message_pump& pump) {
        bool flushed = false;
        flush(krel::make_message([&] { flushed = true; }));
        EXPECT_TRUE(pump.run_until([&] { return flushed; }, 10000));
        return std::exchange(warnings, {});
    }

    std::vector<Warning> warnings;
};

// A bundle folder of its own (the folder of a program file that need not exist) with the path
// service's other roots beside it, and the service over them as the ContextFree stage builds it.
class BundledAssetsDesktop : public ::testing::Test {
protected:
    BundledAssetsDesktop() : bundle(tmp / "install") {
        std::filesystem::create_directories(bundle);
        assets = start(path(krel::string_ref(bundle + "/softphone")));
    }

    krel::shared_ptr<BundledAssetsServiceImpl_Desktop> start(const path& program) {
        PathServiceImpl_Posix::Config config;
        config.storageName = "store";
        config.executable = program;
        const std::string root = tmp.text();
        config.environment = [root](const char* name) -> krel::optional<krel::string> {
            return krel::string(krel::string_ref(root + "/" + name));
        };
        krel::service_collection collection;
        collection.register_service(
            krel::service_definition::make<PathServiceImpl_Posix, Rurezizer::Filesystem::PathService>(
                [config = std::move(config)]() mutable {
                    return krel::shared_ptr<krel::service_base>(
                        krel::make_shared<PathServiceImpl_Posix>(std::move(config)));
                }));
        BundledAssetsServiceImpl_Desktop::registerService(collection);
        locators.push_back(krel::service_locator::create(std::move(collection), {}));
        locators.back()->acquire_dependencies();
        auto service = krel::dynamic_pointer_cast<BundledAssetsServiceImpl_Desktop>(
            locators.back()->resolve<BundledAssetsService>().lock());
        EXPECT_TRUE(service);
        return service;
    }

    void put(const std::string& relative, const std::string& bytes) {
        const std::filesystem::path file = std::filesystem::path(bundle) / relative;
        std::filesystem::create_directories(file.parent_path());
        storage_test::writeFile(file.string(), bytes);
    }

    TempFolder tmp;
    std::string bundle;
    krel::message_pump pump;
    WarningRecorder log;
    std::vector<krel::auto_ptr<krel::service_locator>> locators;
    krel::shared_ptr<BundledAssetsServiceImpl_Desktop> assets;
};

std::string nameOf(const krel::optional<krel::xml::tree>& document) {
    return document ? str(document->name.view()) : std::string("(absent)");
}

TEST_F(BundledAssetsDesktop, EachAssetIsItsFileReadAsItsKind) {
    const std::string theme("PK\x03\x04\0\0binary\xff", 13);
    const std::string fragment = "{\"hello\": {\"_default\": \"Hello\"}}\n";
    put("accountDefaults.xml", "<sip/>");
    put("gsmAccountDefaults.xml", "<?xml version=\"1.0\"?><gsm><k/></gsm>");
    put("initialScreen.xml", "<initialScreen/>");
    put("homescreen/homescreen.json", "  {\"tiles\": [1, 2]}  \n");
    put("bundledProvisioning.xml", "<provisioning><accounts/></provisioning>");
    put("bundledTheme.zip", theme);
    put("tracking.xml", "<tracking/>");
    put("functions/functions.json", "[\"f\"]");
    put("translations/de.json", fragment);
    put("translations/extra/fr.json", "{}");
    // The platform asset has no file on the desktop, whatever the folder holds.
    put("platform", "x");
    put("platform.xml", "<x/>");

    EXPECT_EQ(nameOf(assets->accountDefaults()), "sip");
    EXPECT_EQ(nameOf(assets->gsmAccountDefaults()), "gsm");
    EXPECT_EQ(nameOf(assets->initialScreen()), "initialScreen");
    EXPECT_EQ(nameOf(assets->bundledProvisioning()), "provisioning");
    EXPECT_EQ(nameOf(assets->tracking()), "tracking");

    krel::json2::dictionary tiles;
    tiles.set(krel::stable_array<char>("tiles"), krel::json2::object(krel::array<krel::json2::object>{1, 2}));
    EXPECT_EQ(assets->homescreen(), krel::json2::object(tiles));
    EXPECT_EQ(assets->functions(), krel::json2::object(krel::array<krel::json2::object>{"f"}));

    const auto bytes = assets->bundledTheme();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(str(bytes->view()), theme);

    const auto de = assets->translations("de.json");
    ASSERT_TRUE(de);
    EXPECT_EQ(str(de->name.view()), "de.json");
    EXPECT_EQ(str(krel::hex::encoded(de->hash.view(), true).view()), "625727599f8d4c1be44ab78bfa9de1fa");
    EXPECT_TRUE(de->isBaseline);
    ASSERT_TRUE(de->content && de->content->is_dict());
    EXPECT_EQ(str(assets->translations("extra/fr.json")->name.view()), "extra/fr.json");

    for (const char* name : {"platform", "platform.xml", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(assets->platformAsset(name));
    }
    EXPECT_EQ(log.take(pump), std::vector<Warning>{});
}

// Missing and malformed files, through every reader: absent, and a warning only where it says which
// file failed and why.
TEST_F(BundledAssetsDesktop, MissingAndMalformedFilesGiveNothingWithTheirWarnings) {
    const std::string missing = "Bundled JSON file does not exist";
    const std::string unparsed = "Failed to parse bundled JSON file";
    struct Case {
        const char* label;
        const char* file;     // written below the bundle folder when `bytes` is set
        const char* bytes;
        std::function<bool(BundledAssetsServiceImpl_Desktop&)> present;
        std::vector<Warning> warnings; // a "%" path stands for the full path of `file`
    };
    const Case cases[] = {
        {"missing xml", "tracking.xml", nullptr, [](auto& a) { return bool(a.tracking()); }, {}},
        {"malformed xml", "accountDefaults.xml", "<d><k", [](auto& a) { return bool(a.accountDefaults()); }, {}},
        {"xml that is json", "initialScreen.xml", "{}", [](auto& a) { return bool(a.initialScreen()); }, {}},
        {"missing json", "homescreen/homescreen.json", nullptr, [](auto& a) { return bool(a.homescreen()); },
         {{missing, "%"}}},
        {"malformed json", "functions/functions.json", "function list",
         [](auto& a) { return bool(a.functions()); }, {{unparsed, "functions/functions.json"}}},
        {"json cut short", "functions/functions.json", "{\"a\": [1, 2",
         [](auto& a) { return bool(a.functions()); }, {{unparsed, "functions/functions.json"}}},
        {"json with more after it", "homescreen/homescreen.json", "{} {}",
         [](auto& a) { return bool(a.homescreen()); }, {{unparsed, "homescreen/homescreen.json"}}},
        {"empty json", "homescreen/homescreen.json", "", [](auto& a) { return bool(a.homescreen()); },
         {{unparsed, "homescreen/homescreen.json"}}},
        {"missing theme", "bundledTheme.zip", nullptr, [](auto& a) { return bool(a.bundledTheme()); },
         {{missing, "%"}}},
        {"folder in the file's place", "bundledTheme.zip/", "", [](auto& a) { return bool(a.bundledTheme()); },
         {{missing, "%"}}},
        {"missing translation", "translations/it.json", nullptr,
         [](auto& a) { return bool(a.translations("it.json")); }, {{missing, "%"}}},
        {"translation not an object", "translations/it.json", "[\"ciao\"]",
         [](auto& a) { return bool(a.translations("it.json")); }, {}},
        {"translation with more after it", "translations/it.json", "{} x",
         [](auto& a) { return bool(a.translations("it.json")); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        std::filesystem::remove_all(bundle, ignored);
        std::filesystem::create_directories(bundle);
        std::string file = c.file;
        if (!file.empty() && file.back() == '/') {
            file.pop_back();
            std::filesystem::create_directories(std::filesystem::path(bundle) / file);
        } else if (c.bytes) {
            put(file, c.bytes);
        }
        EXPECT_FALSE(c.present(*assets));
        std::vector<Warning> expected = c.warnings;
        for (Warning& w : expected)
            if (w.path == "%")
                w.path = bundle + "/" + file;
        EXPECT_EQ(log.take(pump), expected);
    }
}

// A relative path that could name anything but an entry below the bundle folder is refused before
// anything is opened, even where the file it would reach exists.
TEST_F(BundledAssetsDesktop, PathsThatLeaveTheBundleFolderAreRefused) {
    const std::string refused = "Bundled asset path refused";
    storage_test::writeFile(tmp / "secret.json", "{\"secret\": 1}");
    storage_test::writeFile(tmp / "secret.xml", "<secret/>");
    put("translations/sub/ok.json", "{}");
    put("inside.json", "{}");
    ASSERT_TRUE(assets->translations("sub/ok.json"));
    ASSERT_TRUE(assets->readJson(path("inside.json")));

    struct Case {
        const char* label;
        std::function<bool()> present;
        std::string logged; // the refused path as the warning shows it
    };
    const std::string absolute = tmp / "secret.json";
    const Case cases[] = {
        {"parent of the bundle", [&] { return bool(assets->readJson(path("../secret.json"))); }, "../secret.json"},
        {"down and up again", [&] { return bool(assets->readXml(path("a/../../secret.xml"))); },
         "a/../../secret.xml"},
        {"rooted", [&] { return bool(assets->readText(path(krel::string_ref(absolute)))); }, absolute},
        {"the folder itself", [&] { return bool(assets->readText(path("."))); }, "."},
        {"nothing", [&] { return bool(assets->readText(path())); }, ""},
        {"empty segment", [&] { return bool(assets->readJson(path("translations//sub/ok.json"))); },
         "translations//sub/ok.json"},
        {"translation above its folder", [&] { return bool(assets->translations("../../secret.json")); },
         "translations/../../secret.json"},
        {"translation by a rooted name", [&] { return bool(assets->translations(krel::string_ref(absolute))); },
         "translations/" + absolute},
        {"translation that climbs late", [&] { return bool(assets->translations("sub/../../../secret.json")); },
         "translations/sub/../../../secret.json"},
        {"translation name with a control character", [&] { return bool(assets->translations("de\n.json")); },
         "translations/de\n.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(c.present());
        EXPECT_EQ(log.take(pump), (std::vector<Warning>{{refused, c.logged}}));
    }
}

// A path service that cannot name the program's folder gives an empty bundle folder: reading then
// must not fall back to the folder the process happens to run in.
TEST_F(BundledAssetsDesktop, NoBundleFolderReadsNothing) {
    const auto lost = start(path("softphone"));
    ASSERT_TRUE(lost);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(bundle);
    put("tracking.xml", "<tracking/>");
    put("inside.json", "{}");
    EXPECT_FALSE(lost->tracking());
    EXPECT_FALSE(lost->readJson(path("inside.json")));
    std::filesystem::current_path(before);
    EXPECT_TRUE(assets->tracking());
    EXPECT_EQ(log.take(pump), std::vector<Warning>{});
}

// Headless programs read the same files: the SDK's own module serves the desktop's assets.
TEST(BundledAssetsSdk, TheSdkModuleServesTheDesktopAssets) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        const auto assets = Rurezizer::SdkServiceHolder::get<BundledAssetsService>().lock();
        EXPECT_NE(dynamic_cast<BundledAssetsServiceImpl_Desktop*>(assets.get()), nullptr);
    });
}

} // namespace

namespace {

// Sets the functions-document variable for one test and puts back what was there.
class FunctionsVariable {
public:
    explicit FunctionsVariable(const std::string& value) {
        const char* before = std::getenv(BundledAssetsServiceImpl_Desktop::functionsVariable);
        if (before)
            _before = before;
        ::setenv(BundledAssetsServiceImpl_Desktop::functionsVariable, value.c_str(), 1);
    }
    ~FunctionsVariable() {
        if (_before)
            ::setenv(BundledAssetsServiceImpl_Desktop::functionsVariable, _before->c_str(), 1);
        else
            ::unsetenv(BundledAssetsServiceImpl_Desktop::functionsVariable);
    }

private:
    std::optional<std::string> _before;
};

// A run may bring its own functions document: an absolute path in the environment is read in place of
// the packaged file and announced; a relative one is refused and the packaged file read; a missing or
// malformed chosen file is absent (never the packaged one in its place, which would hide the mistake).
TEST_F(BundledAssetsDesktop, TheEnvironmentMayNameTheFunctionsDocument) {
    const std::string taken = "Functions document taken from the environment";
    const krel::json2::object packaged(krel::array<krel::json2::object>{"packaged"});
    const krel::json2::object chosen(krel::array<krel::json2::object>{"chosen"});
    put("functions/functions.json", "[\"packaged\"]");
    storage_test::writeFile(tmp / "mine.json", "[\"chosen\"]\n");
    storage_test::writeFile(tmp / "broken.json", "[\"chosen\"");
    struct Case {
        std::string value;
        krel::optional<krel::json2::object> expected;
        std::vector<Warning> warnings;
    };
    const Case cases[] = {
        {"", packaged, {}},
        {tmp / "mine.json", chosen, {{taken, tmp / "mine.json"}}},
        {"mine.json", packaged, {{"Functions document path refused", "mine.json"}}},
        {tmp / "absent.json", nullptr,
         {{taken, tmp / "absent.json"}, {"Bundled JSON file does not exist", tmp / "absent.json"}}},
        {tmp / "broken.json", nullptr,
         {{taken, tmp / "broken.json"}, {"Failed to parse bundled JSON file", tmp / "broken.json"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        FunctionsVariable variable(c.value);
        EXPECT_EQ(assets->functions(), c.expected);
        EXPECT_EQ(log.take(pump), c.warnings);
    }
    // Only the functions document follows the variable.
    FunctionsVariable variable(tmp / "mine.json");
    put("homescreen/homescreen.json", "[\"packaged\"]");
    EXPECT_EQ(assets->homescreen(), packaged);
}

} // namespace
