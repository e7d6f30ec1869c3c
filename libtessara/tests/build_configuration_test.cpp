// The build-configuration block read in place and as the packaging step patches it in a finished
// program, and the look-up of provisioned files below the data folder.

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "Posix/ProvisionedFiles/ProvisionedFiles.h"

#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "shared/Filesystem/PathService.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace Build = Rurezizer::BuildConfiguration;
using storage_test::str;
using storage_test::TempFolder;

const std::string patcher = std::string(LIBTESSARA_SOURCE_DIR) + "/scripts/patch-build-configuration.py";

// The probe's "label=value" lines.
std::map<std::string, std::string> probe(const std::string& program) {
    int status = -1;
    const std::string out = storage_test::run("'" + program + "'", status);
    EXPECT_EQ(status, 0);
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find('=');
        if (at != std::string::npos)
            values[line.substr(0, at)] = line.substr(at + 1);
    }
    return values;
}

int patch(const std::string& program, const std::string& assignments) {
    int status = -1;
    (void)storage_test::run("/usr/bin/python3 '" + patcher + "' '" + program + "' " + assignments + " 2>/dev/null",
                            status);
    return status;
}

TEST(BuildConfiguration, TheBuiltInEditionAndItsBuildNumber) {
    EXPECT_EQ(str(Build::applicationId()), "org.rurezizer.softphone");
    EXPECT_EQ(str(Build::applicationName()), "Rurezizer Softphone");
    EXPECT_EQ(str(Build::applicationIdentityName()), "Rurezizer.Softphone");
    EXPECT_EQ(str(Build::applicationVersion()), "1.0.0.0");
    EXPECT_EQ(std::string(Build::applicationVersionCString()), "1.0.0.0");
    EXPECT_EQ(str(Build::libraryVersion()), "1.0.0");
    EXPECT_EQ(Build::applicationBuildNumber(), 0u);
    const std::string commit = str(Build::commitHash());
    EXPECT_TRUE(commit.empty() || commit.size() == 11) << commit;
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
    EXPECT_EQ(std::string(Build::commitHashCString()), commit);
}

// The packaging step changes a finished program: every slot is found once, a value that fills its
// slot to the last byte comes back whole, the build text reads as atoi reads it, and values that
// cannot fit are refused with the file unchanged.
TEST(BuildConfiguration, APatchedProgramReportsItsNewValues) {
    TempFolder tmp;
    const std::string program = tmp / "probe";
    std::filesystem::copy_file(LIBTESSARA_BUILD_CONFIGURATION_PROBE, program);
    EXPECT_EQ(probe(program)["id"], "org.rurezizer.softphone");

    const std::string longest(255 - std::string("APPLICATION_NAME_STRING=").size(), 'N');
    ASSERT_EQ(patch(program, "APPLICATION_ID_STRING=com.example.phone 'APPLICATION_NAME_STRING=" + longest +
                                 "' APPLICATION_VERSION_STRING=7.1.2.3 APPLICATION_LIBRARY_VERSION=9.8.7"),
              0);
    auto values = probe(program);
    EXPECT_EQ(values["id"], "com.example.phone");
    EXPECT_EQ(values["name"], longest);
    EXPECT_EQ(values["version"], "7.1.2.3");
    EXPECT_EQ(values["cversion"], "7.1.2.3");
    EXPECT_EQ(values["library"], "9.8.7");
    EXPECT_EQ(values["identity"], "Rurezizer.Softphone");

    struct Case {
        std::string build;
        std::string number;
    } cases[] = {
        {"4711", "4711"}, {"  +42", "42"}, {"12ab", "12"}, {"build7", "0"}, {"", "0"}, {"99999999999", "2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        ASSERT_EQ(patch(program, "'APPLICATION_BUILD_STRING=" + c.build + "'"), 0);
        values = probe(program);
        EXPECT_EQ(values["build"], c.build);
        EXPECT_EQ(values["number"], c.number);
    }

    const std::string before = krel_test::read_file(program);
    EXPECT_NE(patch(program, "'APPLICATION_NAME_STRING=" + longest + "N'"), 0);
    EXPECT_NE(patch(program, "APPLICATION_ID_STRING=ok 'APPLICATION_VERSION_STRING=caf\xc3\xa9'"), 0);
    EXPECT_NE(patch(program, "NO_SUCH_SLOT=1"), 0);
    EXPECT_EQ(krel_test::read_file(program), before);
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
}

// Provisioned files by relative name below data/provisioned: only regular files, a name with "/"
// reaching into subfolders, and nothing for names that would leave the folder.
TEST(ProvisionedFiles, OnlyRegularFilesInsideTheProvisionedFolder) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        ASSERT_TRUE(paths);
        const std::string folder = str(paths->getProvisionedPath().to_string());
        std::filesystem::create_directories(folder + "/scripts");
        std::filesystem::create_directories(folder + "/adir");
        storage_test::writeFile(folder + "/scripts/autoCall.lua", "return 1");
        storage_test::writeFile(folder + "/top.xml", "<a/>");
        storage_test::writeFile(str(paths->getDataPath().to_string()) + "/outside.txt", "x");
        ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
        std::filesystem::create_symlink(folder + "/top.xml", folder + "/link.xml");

        struct Case {
            const char* name;
            std::string expected;
        } cases[] = {
            {"scripts/autoCall.lua", folder + "/scripts/autoCall.lua"},
            {"top.xml", folder + "/top.xml"},
            {"link.xml", folder + "/link.xml"},
            {"adir", ""},
            {"pipe", ""},
            {"missing.lua", ""},
            {"", ""},
            {"../outside.txt", ""},
            {"scripts/../top.xml", ""},
            {"/etc/hostname", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const krel::filesystem2::path found = Rurezizer::ProvisionedFiles::filePath(
                krel::array_const_ref<char>(c.name, static_cast<std::int32_t>(std::strlen(c.name))));
            EXPECT_EQ(str(found.to_string()), c.expected);
            if (c.expected.empty()) {
                EXPECT_TRUE(found.empty());
            }
        }
    });
}

} // namespace
