// The program's file log sink inside the SDK's singletons: it takes its folder and header from the
// services once someone has started them, never starts them itself, and drops what came before.
#include "Desktop/Filesystem/PathService_Desktop.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include "krel_incident.h"
#include "krel_message.h"
#include "krel_message_pump.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SingletonHolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Rurezizer::SdkServiceHolder;
using Rurezizer::SingletonHolder;

void logInfo(const char* text) {
    // The record is tested before use, so the text is added only when the log hands one out.
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(krel::string_ref(text));
}

// Everything committed so far reaches the sinks.
void deliver(krel::message_pump& pump) {
    // The flush only asks for delivery; its callback sets the flag, and the pump runs until then
    // or for at most 5000 ms. Call this after logging and before looking at the files.
    bool flushed = false;
    SingletonHolder::get().logManager().flush(krel::make_message([&flushed] { flushed = true; }));
    pump.run_until([&flushed] { return flushed; }, 5000);
}

std::vector<std::filesystem::path> logFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    // With the error code overload a folder that doesn't exist yet yields an empty list instead of
    // an exception, which the check before the first write relies on.
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error))
        if (item.path().extension() == ".log")
            files.push_back(item.path());
    return files;
}

TEST(FileLogSinkInTheSdk, WaitsForTheServicesWithoutStartingThem) {
    // The singletons and the started state of the services last as long as the process, so the
    // test needs one in which nothing has started them yet.
    sdk_test::inFreshProcess([] {
        // Set up before anything can ask for a path, so that the logs folder is resolved inside
        // the private home.
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        krel::message_pump pump;
        SingletonHolder::get().logManager().setPassThrough(true);
        logInfo("before the services run");
        deliver(pump);
        EXPECT_FALSE(SdkServiceHolder::instance().isContextFreeStarted()) << "the sink started the services";

        // Asking for a service is the step that starts the context-free ones; from here on the
        // sink can learn its folder and header.
        const auto paths = SdkServiceHolder::get<Rurezizer::Filesystem::PathService_Desktop>().lock();
        ASSERT_TRUE(paths);
        const std::filesystem::path folder(paths->logsPath().to_string().c_str());
        // Starting the services alone writes nothing; the file appears with the next delivered
        // message.
        EXPECT_TRUE(logFiles(folder).empty());
        logInfo("once they run");
        deliver(pump);

        const std::vector<std::filesystem::path> files = logFiles(folder);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(files[0].filename().string().ends_with("_1.log")) << files[0];
        // The mask covers the set-id and sticky bits too, so the mode must be exactly 0600:
        // readable and writable by the owner and nobody else.
        EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::ifstream in(files[0]);
        std::stringstream text;
        text << in.rdbuf();
        const std::string log = text.str();
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the file begins with the header.
        EXPECT_EQ(log.rfind("  --  Pre-Init  --  \n\n", 0), 0u) << log.substr(0, 300);
        EXPECT_NE(log.find("Modules: "), std::string::npos);
        // The rule of 60 dashes is followed directly by the first entry's "~> ", which leaves no
        // room for header text between them.
        EXPECT_NE(log.find("\n\n" + std::string(60, '-') + "\n\n~> "), std::string::npos)
            << "the post-initialisation header is empty before the context";
        EXPECT_NE(log.find("once they run"), std::string::npos);
        // The early message was flushed while the sink had no folder, and it must not turn up
        // later: it is dropped, not held back.
        EXPECT_EQ(log.find("before the services run"), std::string::npos);
    });
}

} // namespace
