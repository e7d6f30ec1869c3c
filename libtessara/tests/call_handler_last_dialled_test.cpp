// The settings file's save for the last dialled address is made after the placed call's step, not
// inside callNumber before its INVITE: the key changes at once, the file once the loop has run the
// save (one save for calls placed close together), or at once when the handler goes first.

#include "call_handler_test_support.h"
#include "keychain_test_support.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace handler_test;
using Rurezizer::DialAction::id;

// Watches when settings.sxml changes on disk, compared with the moment a call is placed.
// FileSettings passes one real Settings object, loaded from a temporary folder, to the handler
// under two interfaces. The fixture builds handlers over it, and fileVersions polls the file. Each
// test takes its baseline count after making the handler and before placing a call, so writes made
// during setup do not matter.
class FileSettings final : public Rurezizer::PreferenceKeys::PrefKeySettingsService {
public:
    ::PreferenceKeys::Settings* settings() override { return file.get(); }
    ::PreferenceKeys::AccountStateOwner* accountStateOwner() override { return file.get(); }
    bool settingsCreated() override { return false; }
    // Nothing is read here because the fixture's constructor has already loaded the file.
    bool loadSettings() override { return true; }
    bool settingsLoaded() override { return true; }
    bool restoreSettings(const krel::xml::tree&, bool) override { return false; }
    krel::shared_ptr<::PreferenceKeys::Settings> file;
};

class LastDialledTest : public ::testing::Test, public HandlerFakes {
public:
    LastDialledTest() {
        accounts->documents["acc"] = "<account id='acc' type='sip'/>";
        accounts->defaultId = "acc";
        // The settings get weak pointers: the keychain member keeps its service alive, while the
        // runtime info pointer is empty.
        settingsService->file = krel::make_shared<::PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
            krel::filesystem2::path(storage_test::kstring(folder.text())));
        // This is an EXPECT because gtest's ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(settingsService->file->load());
    }

    std::unique_ptr<DefaultCallHandler> makeHandler() {
        DefaultCallHandler::Services services = handlerServices();
        services.settings = settingsService;
        auto environment = std::make_unique<FakeEnvironment>(calls, engine);
        putAccount(environment->accounts, "acc", Registrator::Account(xml("<account id='acc'/>"), keys->keys()));
        environment->globalRules.loadFromXml(xml("<rewriting/>"));
        return std::make_unique<DefaultCallHandler>(&app, std::move(services), std::move(environment));
    }
    // How many times the settings file was written so far (every save replaces it atomically).
    int fileVersions() {
        // The count rises when the text differs from the last poll, so saves are told apart only
        // if a poll falls between them, and rewriting the same text adds nothing.
        const std::string now = krel_test::read_file(folder / "settings.sxml");
        if (now != _last) {
            _last = now;
            ++_versions;
        }
        return _versions;
    }

    // Declared ahead of the settings service, so the folder outlives the settings whose file lies
    // in it.
    storage_test::TempFolder folder;
    // The 19 is the length of the literal without its terminating null and must change with the
    // text.
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("last dialled secret"), 19));
    krel::shared_ptr<FileSettings> settingsService = krel::make_shared<FileSettings>();

private:
    std::string _last;
    int _versions = 0;
};

TEST_F(LastDialledTest, TheFileIsSavedAfterTheCallsStepOnceForCallsPlacedTogether) {
    auto handler = makeHandler();
    const int before = fileVersions();
    EXPECT_TRUE(handler->call(outgoingEvent("800"), krel::string_ref("acc"), id("options")));
    EXPECT_TRUE(handler->call(outgoingEvent("801"), krel::string_ref("acc"), id("options")));
    EXPECT_EQ(str(keys->keys().lastDialedUri.getStringValue()), "801");
    EXPECT_EQ(fileVersions(), before) << "nothing written inside the calls' own step";
    // The wait stops at the first change seen, so the run after it is needed to give a second save
    // time to show up.
    pump.run_until([&] { return fileVersions() > before; }, 2000);
    EXPECT_EQ(fileVersions(), before + 1);
    pump.run_for(300);
    EXPECT_EQ(fileVersions(), before + 1) << "one save for both";

}

TEST_F(LastDialledTest, AHandlerThatGoesFirstSavesAtOnce) {
    auto handler = makeHandler();
    const int before = fileVersions();
    EXPECT_TRUE(handler->call(outgoingEvent("802"), krel::string_ref("acc"), id("options")));
    EXPECT_EQ(fileVersions(), before);
    // The loop has not run since the call, so the write counted next comes from the handler's
    // destruction.
    handler.reset();
    EXPECT_EQ(fileVersions(), before + 1);
    // Running the loop now would bring out a save still queued after the handler is gone.
    pump.run_for(300);
    EXPECT_EQ(fileVersions(), before + 1);
}

} // namespace
