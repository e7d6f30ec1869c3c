// The desktop terminator: over a recording grave digger (one death loop whatever is asked, which
// action runs at its end, a kill during a loop) and over the SDK's real grave digger on a fake clock
// (agents that never finish hold the exit until the 10 s limit, and a finished loop stays finished).
// The account of a restart into a new account goes to the key store and is taken out once read.
#include "Services/Lifecycle/Impl/TerminatorServiceImpl_Desktop.h"

#include "Services/Storage/QSettingsStorageService.h"

#include "lifecycle_test_support.h"

#include "krel_exception.h"

#include "shared/Elevation/Impl/ElevationServiceImpl_Empty.h"
#include "shared/Lifecycle/Impl/GraveDiggerServiceImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Rurezizer::Lifecycle::GraveDiggerService;
using Rurezizer::Lifecycle::TerminatorServiceImpl_Desktop;

// Keeps the callback of a death loop until the test calls finish(), so a test decides when the
// agents are done. No timer runs: the timeout is recorded but never applied.
class RecordingGraveDigger final : public GraveDiggerService, public krel::service_base {
public:
    krel::handle2 startDeathLoop(krel::one_shot_callback<void()>&& onDeath, krel::time::duration timeout) override {
        // A request during a running loop gets an empty handle and is neither counted nor
        // recorded, so loops counts the loops that really started.
        if (running)
            return {};
        running = true;
        ++loops;
        limits.push_back(timeout);
        _onDeath = std::move(onDeath);
        auto token = krel::make_shared<int>(0);
        // A weak reference to the token that the returned handle is built on. It lets a test see
        // whether the caller still holds the handle, without keeping it alive itself.
        handle = token;
        return krel::handle2(token);
    }
    // Clears running and moves the callback into a local variable before calling it, so a callback
    // that starts another loop is accepted and can store its own callback.
    void finish() {
        running = false;
        auto onDeath = std::move(_onDeath);
        if (onDeath)
            onDeath();
    }
    bool running = false;
    int loops = 0;
    std::vector<krel::time::duration> limits;
    krel::weak_ptr<int> handle;

private:
    krel::one_shot_callback<void()> _onDeath;
};

class MemoryKeyStore final : public Rurezizer::Keychain::KeyStoreService<Rurezizer::Keychain::NoBackup>,
                             public krel::service_base {
public:
    // An unknown name gives back the result as constructed, with neither kind nor value set. The
    // name is copied by pointer and length, so it need not end in a zero byte.
    Rurezizer::Keychain::FindResult findEntry(krel::string_ref name) override {
        Rurezizer::Keychain::FindResult result;
        const auto found = entries.find(std::string(name.data(), name.size()));
        if (found == entries.end())
            return result;
        result.kind = Rurezizer::Keychain::FindResult::Kind::Found;
        result.value = Rurezizer::Keychain::Key(krel::array_const_ref<unsigned char>(
            reinterpret_cast<const unsigned char*>(found->second.data()), static_cast<std::int32_t>(found->second.size())));
        return result;
    }
    Rurezizer::Keychain::WriteResult setEntry(krel::string_ref name, krel::array_const_ref<unsigned char> value,
                                              const krel::optional<krel::string>&) override {
        // Setting a name again replaces its value. The last argument of setEntry is ignored, so
        // entries here belong to no group, and removeGroup() accordingly removes nothing.
        entries[std::string(name.data(), name.size())] = std::string(reinterpret_cast<const char*>(value.data()), value.size());
        return Rurezizer::Keychain::WriteResult::Ok;
    }
    Rurezizer::Keychain::WriteResult removeEntry(krel::string_ref name) override {
        // Removing a name that is not there also reports Ok.
        entries.erase(std::string(name.data(), name.size()));
        return Rurezizer::Keychain::WriteResult::Ok;
    }
    Rurezizer::Keychain::WriteResult removeGroup(krel::string_ref) override { return Rurezizer::Keychain::WriteResult::Ok; }
    void exportData(krel::array<unsigned char>&) override {}
    bool importData(krel::array_const_ref<unsigned char>, bool) override { return false; }
    void dropAll() override { entries.clear(); }

    // Public, so that a test can check what was stored, and that nothing is left, without going
    // through the service's own calls.
    std::map<std::string, std::string> entries;
};

// No INI stores in these tests.
class NoSettings final : public Rurezizer::Storage::QSettingsStorageService {
public:
    // Both stores throw, so code that reaches for the settings cannot quietly work on an INI file.
    QSettingsStorage& getRegularStorage() override { throw krel::runtime_exception("no settings in this test"); }
    QSettingsStorage& getPersistentStorage() override { throw krel::runtime_exception("no settings in this test"); }
};

class TerminatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The restart request is static and outlives the terminator object, so one left by an
        // earlier test or case would show up in the next. It is cleared both here and in
        // TearDown().
        TerminatorServiceImpl_Desktop::clearRestartRequest();
        exits = 0;
        graveDigger = krel::make_shared<RecordingGraveDigger>();
        keyStore = krel::make_shared<MemoryKeyStore>();
        TerminatorServiceImpl_Desktop::Dependencies dependencies;
        dependencies.graveDigger = graveDigger;
        dependencies.keyStore = keyStore;
        // Counts the requests to close the user interface instead of ending an event loop.
        dependencies.exitEventLoop = [this] { ++exits; };
        terminator = krel::make_shared<TerminatorServiceImpl_Desktop>(std::move(dependencies));
    }
    void TearDown() override { TerminatorServiceImpl_Desktop::clearRestartRequest(); }

    krel::shared_ptr<RecordingGraveDigger> graveDigger;
    krel::shared_ptr<MemoryKeyStore> keyStore;
    krel::shared_ptr<TerminatorServiceImpl_Desktop> terminator;
    int exits = 0;
};

// Requests made while the first one's death loop runs: only the first decides what happens at the end.
TEST_F(TerminatorTest, TheFirstRequestWinsAndItsLoopIsTheOnlyOne) {
    // The requests are made back to back, before the loop is finished. The kind of the first one
    // settles the outcome: exit followed by restart ends without a restart, and exit followed by
    // an update runs no installer.
    struct Case {
        const char* name;
        std::vector<std::function<void(TerminatorServiceImpl_Desktop&, int&)>> requests;
        bool restarts;
        std::vector<int> installersRun; // by the order they were given
    };
    const auto restart = [](TerminatorServiceImpl_Desktop& t, int&) { t.restartProcess(); };
    const auto exit = [](TerminatorServiceImpl_Desktop& t, int&) { t.exitProcess(); };
    std::vector<int> ran;
    // Makes a request whose installer writes its id to ran. For two updates in a row the expected
    // list is {2}: there is still one loop, but the installer given last is the one that runs, and
    // the first does not.
    const auto install = [&ran](int id) {
        return [&ran, id](TerminatorServiceImpl_Desktop& t, int&) {
            t.exitAndInstallUpdate([&ran, id] {
                ran.push_back(id);
                return true;
            });
        };
    };
    const Case cases[] = {
        {"restart twice", {restart, restart}, true, {}},
        {"exit, then restart", {exit, restart}, false, {}},
        {"restart, then exit", {restart, exit}, true, {}},
        {"update, then a newer update", {install(1), install(2)}, false, {2}},
        {"exit, then update", {exit, install(1)}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the fixture's set-up again for a fresh terminator and grave digger, and sets exits
        // back to 0. Without it the counts of 1 below would fail from the second case on.
        SetUp();
        ran.clear();
        for (const auto& request : c.requests)
            request(*terminator, exits);
        EXPECT_EQ(graveDigger->loops, 1);
        EXPECT_TRUE(terminator->isDying());
        EXPECT_EQ(graveDigger->limits.front(), krel::time::duration::from_seconds(10));
        EXPECT_EQ(exits, 0) << "the user interface stays until the agents are done";
        // Ends the loop by hand. The checks before it describe the waiting terminator, those after
        // it the action taken at the end.
        graveDigger->finish();
        EXPECT_EQ(exits, 1);
        EXPECT_EQ(TerminatorServiceImpl_Desktop::restartRequested(), c.restarts);
        EXPECT_EQ(ran, c.installersRun);
        EXPECT_FALSE(terminator->isDying());
        // The finished loop's handle is kept: releasing it would bring the terminated process back.
        EXPECT_FALSE(graveDigger->handle.expired());
        TearDown();
    }
}

TEST_F(TerminatorTest, AKillClosesTheUserInterfaceAtOnceEvenDuringALoop) {
    // No loop has been asked for yet: the kill closes the interface directly and starts none of
    // its own.
    terminator->killProcess();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(graveDigger->loops, 0);

    terminator->exitProcess();
    // The loop started by exitProcess() is never finished in this test, so the second exit can
    // come only from this call.
    terminator->killProcess();
    EXPECT_EQ(exits, 2) << "no waiting for the running loop";
    EXPECT_FALSE(TerminatorServiceImpl_Desktop::restartRequested());
}

// The account URL holds the user's secret: it goes to the key store before the loop starts, never to
// an INI file, and the next start takes it out again.
TEST_F(TerminatorTest, ARestartIntoANewAccountLeavesTheAccountInTheKeyStoreOnly) {
    Rurezizer::Provisioning::CloudAccount account;
    account.url = "vukzc://cloud.example.com/?user=alice&password=s3cret";
    terminator->restartProcessWithNewAccount(account);
    ASSERT_EQ(graveDigger->loops, 1);
    // Checked before finish(): the entry has to exist while the loop still runs, so that it is
    // there however the process ends.
    ASSERT_EQ(keyStore->entries.count("ProvisioningCommand"), 1u);
    EXPECT_EQ(keyStore->entries["ProvisioningCommand"], "vukzc://cloud.example.com/?user=alice&password=s3cret");
    graveDigger->finish();
    EXPECT_TRUE(TerminatorServiceImpl_Desktop::restartRequested());

    // The same terminator plays the part of the next start, as the account is handed over through
    // the key store.
    const krel::optional<krel::string> taken = terminator->takeProvisioningCommand();
    // Has to stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::string(taken->data(), taken->size()), "vukzc://cloud.example.com/?user=alice&password=s3cret");
    EXPECT_TRUE(keyStore->entries.empty()) << "read once, then gone";
    // The first call removed the entry, so a second one finds nothing and the same account cannot
    // be applied twice.
    EXPECT_FALSE(terminator->takeProvisioningCommand());
}

// Over the SDK's grave digger and lifecycle on a fake clock.
class TerminatorOverGraveDiggerTest : public lifecycle_test::LifecycleFixture {
protected:
    void SetUp() override {
        TerminatorServiceImpl_Desktop::clearRestartRequest();
        // Here the terminator is registered as a service beside the real grave digger. The
        // settings service is the throwing one, and the key store keeps its entries in memory.
        build([this](krel::service_collection& bundle) {
            Rurezizer::Elevation::ElevationServiceImpl_Empty::registerService(bundle);
            Rurezizer::Lifecycle::GraveDiggerServiceImpl::registerService(bundle);
            bundle.register_service(
                krel::service_definition::make<MemoryKeyStore, Rurezizer::Keychain::KeyStoreService<Rurezizer::Keychain::NoBackup>>(
                    [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<MemoryKeyStore>()); }));
            bundle.register_service(krel::service_definition::make<NoSettings, Rurezizer::Storage::QSettingsStorageService>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NoSettings>()); }));
            bundle.register_service(
                krel::service_definition::make<TerminatorServiceImpl_Desktop, Rurezizer::Lifecycle::TerminatorService_Desktop>(
                    [this] {
                        TerminatorServiceImpl_Desktop::Dependencies dependencies;
                        // Notes the fake time of each exit, which gives the tests both the moment
                        // and the number of exits. The lambda captures the fixture, so the fixture
                        // has to outlive the terminator.
                        dependencies.exitEventLoop = [this] { exitedAtMs.push_back(elapsedMs); };
                        return krel::shared_ptr<krel::service_base>(
                            krel::make_shared<TerminatorServiceImpl_Desktop>(std::move(dependencies)));
                    }));
        });
        // Resolving yields a weak pointer; the fixture locks it to hold the service for the length
        // of the test.
        terminator = locator->resolve<Rurezizer::Lifecycle::TerminatorService_Desktop>().lock();
        callbacks->onInitialContextCreated();
    }
    void TearDown() override {
        // Our own reference is dropped before the base fixture takes down what the service was
        // built in.
        terminator.reset();
        LifecycleFixture::TearDown();
        TerminatorServiceImpl_Desktop::clearRestartRequest();
    }
    // Moves the fake clock in steps of 50 ms and runs the due work after each, so recorded times
    // are multiples of 50. A length that is not a multiple is rounded up: 120 would advance 150.
    void runFor(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += 50) {
            clock.advance_ms(50);
            // Counted before the pump runs, so that an exit in this step is recorded with the time
            // the clock already shows.
            elapsedMs += 50;
            pump.run_until_idle();
        }
    }

    krel::shared_ptr<Rurezizer::Lifecycle::TerminatorService_Desktop> terminator;
    std::vector<std::int64_t> exitedAtMs;
    std::int64_t elapsedMs = 0;
};

TEST_F(TerminatorOverGraveDiggerTest, AgentsThatNeverFinishHoldTheExitForTenSeconds) {
    // This agent answers false for ever, so nothing but the time limit can end the loop.
    auto busy = lifecycle->addTerminator(Application::Lifecycle::Terminator([] { return false; }));
    terminator->restartProcess();
    EXPECT_EQ(lifecycle->state(), State::Terminating());
    // Stops short of the 10 s limit; the next run goes on to 10,500 ms, which is the upper bound
    // checked for the exit.
    runFor(9'500);
    EXPECT_TRUE(exitedAtMs.empty());
    runFor(1'000);
    ASSERT_EQ(exitedAtMs.size(), 1u);
    EXPECT_GT(exitedAtMs[0], 10'000);
    EXPECT_LE(exitedAtMs[0], 10'500);
    EXPECT_TRUE(TerminatorServiceImpl_Desktop::restartRequested());
    // The process stays terminated while the user interface closes.
    runFor(2'000);
    EXPECT_EQ(lifecycle->state(), State::Terminated());
    // Still one entry after two more seconds: the end of the loop is not reported again.
    EXPECT_EQ(exitedAtMs.size(), 1u);
}

TEST_F(TerminatorOverGraveDiggerTest, AgentsThatFinishLetTheExitComeAtTheNextPoll) {
    bool done = false;
    // The lambda refers to done, which is declared first and therefore outlives the agent.
    auto agent = lifecycle->addTerminator(Application::Lifecycle::Terminator([&done] { return done; }));
    terminator->exitProcess();
    runFor(1'000);
    EXPECT_TRUE(exitedAtMs.empty());
    done = true;
    runFor(1'000);
    ASSERT_EQ(exitedAtMs.size(), 1u);
    // The agent is done at 1,000 ms and no notice is given, so the exit waits for the next poll,
    // at most 500 ms later.
    EXPECT_LE(exitedAtMs[0], 1'500);
    EXPECT_FALSE(TerminatorServiceImpl_Desktop::restartRequested());
}

// The quit waits for the agents' unregistration notice, not for a poll: the exit comes in the same
// turn of the loop as the notice.
TEST_F(TerminatorOverGraveDiggerTest, AnAgentsNoticeOfItsEndLetsTheExitComeAtOnce) {
    bool done = false;
    auto agent = lifecycle->addTerminator(Application::Lifecycle::Terminator([&done] { return done; }));
    terminator->exitProcess();
    runFor(150);
    EXPECT_TRUE(exitedAtMs.empty());
    done = true;
    lifecycle->terminatorProgressed();
    // Runs the pending work without moving the clock, so no timed poll can come due. The exit must
    // therefore bear the time 150, the same as the notice.
    pump.run_until_idle();
    ASSERT_EQ(exitedAtMs.size(), 1u);
    EXPECT_EQ(exitedAtMs[0], 150);
    // Gives any poll still scheduled the time to fire; it must not cause a second exit.
    runFor(1'000);
    EXPECT_EQ(exitedAtMs.size(), 1u);
}

} // namespace
