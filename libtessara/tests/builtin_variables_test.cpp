// The built-in variables: the sixteen names from the services, all strings, sorted; the desktop's
// empty mobile codes, locale and campaign; nothing without a context; and the Linux runtime's
// identifiers: an installation id kept across runs (and a damaged one never replaced), a device id
// that Python derives the same way from the machine id and that is not the machine id.

#include "shared/Context/BuiltinVariables.h"

#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_json.h"
#include "shared/CampaignTracking/Impl/CampaignTrackingServiceImpl_Empty.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Runtime/Posix/RuntimeInfoServiceImpl_Posix.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SoftphoneContext.h"
#include "shared/Telephony/TelephonyService.h"
#include "shared/Translations/LocaleService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using storage_test::kstring;
using storage_test::str;

class FakeRuntime final : public Rurezizer::Runtime::RuntimeInfoService {
public:
    krel::string getAppName() override { return kstring("softphone"); }
    krel::string getVersion() override { return kstring("1.2.3.4"); }
    std::uint32_t getBuildNumber() override { return 4294967295u; }
    std::int32_t getBuildFlavor() override { return 1; }
    krel::string getPlatformName() override { return kstring("Linux"); }
    krel::string getPlatformVersion() override { return kstring("6.1.0"); }
    krel::string getCpuArchitecture() override { return kstring("x86_64"); }
    krel::string getAppId() override { return kstring("app"); }
    krel::string getInstallId() override { return kstring("install"); }
    krel::string getUniqueId() override { return kstring("unique"); }
    krel::string getDeviceModel() override { return kstring("PC"); }
    krel::string getBuildCommitId() override { return {}; }
    krel::string applicationId() override { return kstring("org.example.app"); }
    krel::string machineId() override { return kstring("0123456789abcdef0123456789abcdef"); }
};

// The desktop's telephony: the base's empty mobile codes.
class DesktopTelephony final : public Rurezizer::Telephony::TelephonyService {
public:
    krel::string countryCallingCode() override { return kstring("43"); }
};

class MobileTelephony final : public Rurezizer::Telephony::TelephonyService {
public:
    krel::string countryCallingCode() override { return kstring("43"); }
    krel::string mobileCountryCode(bool current, int) override { return kstring(current ? "232" : "262"); }
    krel::string mobileNetworkCode(bool current, int) override { return kstring(current ? "01" : "02"); }
};

class Locale final : public Rurezizer::Translations::LocaleService {
public:
    krel::optional<krel::string> currentLocale() override { return tag; }
    krel::optional<krel::string> tag;
};

using Variables = std::vector<std::pair<std::string, std::string>>;

Variables read(const krel::json::dict& d) {
    Variables out;
    for (const auto& e : d) {
        const krel::string* text = e.second.string_if();
        out.emplace_back(str(e.first.view()), text ? str(text->view()) : "<not a string>");
    }
    return out;
}

TEST(BuiltinVariables, SixteenStringsSortedByName) {
    FakeRuntime runtime;
    Rurezizer::CampaignTracking::CampaignTrackingServiceImpl_Empty campaign;
    struct Case {
        const char* name;
        Rurezizer::Telephony::TelephonyService* telephony;
        krel::optional<krel::string> locale;
        std::map<std::string, std::string> expected; // beside the runtime's fixed ones
    };
    DesktopTelephony desktop;
    MobileTelephony mobile;
    const Case cases[] = {
        {"desktop", &desktop, {}, {{"mcc", ""}, {"mcc1", ""}, {"mnc", ""}, {"mnc1", ""}, {"locale", ""}}},
        {"mobile codes and a locale", &mobile, kstring("de-AT"),
         {{"mcc", "232"}, {"mcc1", "262"}, {"mnc", "01"}, {"mnc1", "02"}, {"locale", "de-AT"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Locale locale;
        locale.tag = c.locale;
        krel::json::dict out;
        Rurezizer::builtinVariables(out, runtime, c.telephony, &locale, &campaign);
        std::map<std::string, std::string> expected = {
            {"installid", "install"}, {"appid", "app"},        {"uniqueid", "unique"},      {"build", "4294967295"},
            {"platform", "Linux"},    {"platformversion", "6.1.0"}, {"version", "1.2.3.4"}, {"appname", "softphone"},
            {"cpu", "x86_64"},        {"device", "PC"},         {"campaignTrackingUrl", ""}};
        expected.insert(c.expected.begin(), c.expected.end());
        // std::map's order is the byte order the dictionary keeps ("campaignTrackingUrl" before "cpu").
        EXPECT_EQ(read(out), Variables(expected.begin(), expected.end()));
    }

    // Without telephony, locale or campaign services their variables are there, empty.
    krel::json::dict out;
    Rurezizer::builtinVariables(out, runtime, nullptr, nullptr, nullptr);
    ASSERT_EQ(out.size(), 16);
    for (const char* name : {"mcc", "mcc1", "mnc", "mnc1", "locale", "campaignTrackingUrl"}) {
        const krel::string* text = out[krel::string_ref(name)].string_if();
        ASSERT_NE(text, nullptr) << name;
        EXPECT_TRUE(text->empty()) << name;
    }
}

TEST(BuiltinVariables, NoneWithoutAContext) {
    ASSERT_EQ(Rurezizer::Context::currentOrNull(), nullptr);
    EXPECT_EQ(Rurezizer::builtinVariablesOfCurrent().size(), 0);
}

// As the SDK module registers the services: the Linux runtime's answers, the stand-by campaign
// tracking, no telephony; the installation id lands in the user's data folder.
TEST(BuiltinVariables, FromTheSdkModulesServices) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        krel::json::dict out;
        Rurezizer::builtinVariables(out);
        std::map<std::string, std::string> got;
        for (const auto& e : out)
            got[str(e.first.view())] = e.second.string_if() ? str(e.second.string_if()->view()) : "<not a string>";
        EXPECT_EQ(got.size(), 16u);
        EXPECT_EQ(got["appid"], "rurezizer-softphone");
        EXPECT_EQ(got["platform"], "Linux");
        EXPECT_EQ(got["device"], "PC");
        EXPECT_EQ(got["campaignTrackingUrl"], "");
        EXPECT_EQ(got["mcc"], "");
        EXPECT_EQ(got["installid"].size(), 32u);
        int status = 0;
        const std::string stored =
            storage_test::run("find \"$HOME\" -name installid -exec cat {} +", status);
        EXPECT_EQ(stored, got["installid"]);
    });
}

TEST(RuntimeInfoPosix, InstallationIdIsMadeOnceAndKeptAcrossRuns) {
    storage_test::TempFolder data;
    const krel::filesystem2::path folder(kstring(data.text()));
    std::string first;
    {
        Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix runtime(folder, kstring("/etc/machine-id"));
        first = str(runtime.getInstallId().view());
        EXPECT_EQ(str(runtime.getInstallId().view()), first);
    }
    EXPECT_EQ(first.size(), 32u);
    struct stat info {};
    ASSERT_EQ(::stat((data / "installid").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix later(folder, kstring("/etc/machine-id"));
    EXPECT_EQ(str(later.getInstallId().view()), first);

    // An id file that cannot be read stays as it is; the run answers an id of its own.
    storage_test::TempFolder damaged;
    std::filesystem::create_directory(damaged / "installid");
    Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix run(krel::filesystem2::path(kstring(damaged.text())),
                                                          kstring("/etc/machine-id"));
    EXPECT_EQ(run.getInstallId().size(), 32);
    EXPECT_TRUE(std::filesystem::is_directory(damaged / "installid"));
}

TEST(RuntimeInfoPosix, DeviceIdIsTheMachineIdsDigestUnderTheApplicationsId) {
    storage_test::TempFolder folder;
    const std::string machineId = "0123456789abcdef0123456789abcdef";
    storage_test::writeFile(folder / "machine-id", machineId + "\n");
    Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix runtime(krel::filesystem2::path(kstring(folder.text())),
                                                              kstring(folder / "machine-id"));
    int status = 0;
    const std::string python = storage_test::run(
        "/usr/bin/python3 -c \"import hashlib; print(hashlib.sha256(b'rurezizer-softphone" + machineId +
            "').hexdigest()[:32], end='')\"",
        status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(str(runtime.getUniqueId().view()), python);
    EXPECT_EQ(str(runtime.getUniqueId().view()).find(machineId), std::string::npos);
    EXPECT_EQ(str(runtime.getAppId().view()), "rurezizer-softphone");
    EXPECT_EQ(str(runtime.getDeviceModel().view()), "PC");

    Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix without(krel::filesystem2::path(kstring(folder.text())),
                                                              kstring(folder / "no-such-file"));
    EXPECT_TRUE(without.getUniqueId().empty());
}

} // namespace
