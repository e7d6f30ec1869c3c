// Recording call groups: the repository starts and pauses every call of a group, remembers the
// group's state only when all of them agreed, passes the "recordMultichannel" preference as it is at
// each start, and, with real calls over the recording storage, the group's two audio taps end up as
// the two channels of one WAV file per call (read back by sox).
#include "call_repository_trace_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

#include "command_test_support.h"
#include "shared/Filesystem/Impl/ExpandablePathServiceImpl.h"
#include "shared/Recorder/Impl/RecorderStorageServiceImpl.h"
#include "shared_keys_test_support.h"
#include "storage_test_support.h"

namespace {

using namespace call_repository_test;
namespace Recorder = Rurezizer::Recorder;
using Keys = shared_keys_test::MemoryKeySetService;

// Answers the shared preference keys and nothing else.
class KeysOnly final : public krel::service_resolver {
public:
    explicit KeysOnly(krel::shared_ptr<Keys> keys) : keys(std::move(keys)) {}
    krel::shared_ptr<krel::service_base> resolve(krel::type_id_t key, krel::array_const_ref<char>, bool) const override {
        using Service = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;
        if (key == krel::type_id_of<Service>())
            return keys;
        return {};
    }
    krel::shared_ptr<Keys> keys;
};

struct RecordingFixture : Fixture {
    krel::shared_ptr<Keys> keys = krel::make_shared<Keys>();
    RecordingFixture() {
        const KeysOnly resolver(keys);
        repo.acquire_dependencies(&resolver);
    }
    void multichannel(const char* value) { keys->keys().recordMultichannel.setStringValue(krel::string_ref(value)); }
    // The group's calls in the group's own order (by address).
    std::vector<std::string> members(const char* group) {
        std::vector<std::string> out;
        for (const Call::Base* call : repo.group(group).calls())
            out.push_back(static_cast<const TestCall*>(call)->mName);
        return out;
    }
};

TEST(CallRepositoryRecording, StartAndPauseAskEveryCallUntilOneRefuses) {
    struct Case {
        const char* name;
        const char* op;       // "start" or "pause"
        std::int32_t before;  // the group's state
        int refuser;          // position in the group's order of the call that refuses; -1 none
        bool result;
        std::int32_t after;
        std::size_t asked;    // calls asked, in the group's order
    } cases[] = {
        {"start, both agree", "start", 0, -1, true, 1, 2},
        {"start, the first refuses", "start", 0, 0, false, 0, 1},
        {"start, the second refuses", "start", 2, 1, false, 2, 2},
        {"pause, both agree", "pause", 1, -1, true, 2, 2},
        {"pause, the first refuses", "pause", 1, 0, false, 1, 1},
        {"start while paused resumes", "start", 2, -1, true, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFixture f;
        f.repo.add("a", "g1@s1");
        f.repo.add("b", "g1@s1");
        f.repo.add("x", "g2@s1");
        f.repo.setRecording("g1@s1", c.before);
        const auto order = f.members("g1@s1");
        if (c.refuser >= 0)
            f.repo.calls.at(order[static_cast<std::size_t>(c.refuser)])->mRecords = false;
        f.settle();
        CallsLog log(f.pump);
        const bool started = std::string(c.op) == "start";
        EXPECT_EQ(started ? f.repo.startRecordingGroup(text("g1@s1")) : f.repo.pauseRecordingGroup(text("g1@s1")),
                  c.result);
        EXPECT_EQ(f.repo.isRecordingGroup(text("g1@s1")), c.after);
        Trace expected;
        for (std::size_t i = 0; i < c.asked; ++i)
            expected.push_back((started ? "start recording " : "pause recording ") + order[i] +
                               (started ? " mixed" : ""));
        EXPECT_EQ(f.trace, expected);
        EXPECT_EQ(f.repo.isRecordingGroup(text("g2@s1")), 0) << "another group is left alone";
        EXPECT_TRUE(log.all().empty()) << "a refusing call is the call's to report";
    }
}

TEST(CallRepositoryRecording, EachStartPassesTheMultichannelPreferenceAsItIsThen) {
    RecordingFixture f;
    f.repo.add("a", "g1@s1");
    f.settle();
    struct {
        const char* stored;
        const char* passed;
    } steps[] = {{"1", "multichannel"}, {"0", "mixed"}, {"ON", "multichannel"}, {"yes", "mixed"}, {"", "mixed"}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.stored);
        f.trace.clear();
        f.multichannel(s.stored);
        EXPECT_TRUE(f.repo.startRecordingGroup(text("g1@s1")));
        EXPECT_EQ(f.trace, (Trace{std::string("start recording a ") + s.passed}));
    }
}

TEST(CallRepositoryRecording, GroupsWithoutCallsOrWithoutRecords) {
    RecordingFixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("d", "g3@s1");
    f.repo.kill("d"); // g3 now holds only a dead call: it is found, and has no members to ask
    f.settle();
    CallsLog log(f.pump);

    EXPECT_EQ(f.repo.isRecordingGroup(text("g1@s1")), 0);
    EXPECT_TRUE(log.all().empty()) << "a new group is not recording, and says so without a log entry";

    EXPECT_TRUE(f.repo.startRecordingGroup(text("g3@s1")));
    EXPECT_EQ(f.repo.isRecordingGroup(text("g3@s1")), 1);
    EXPECT_TRUE(f.repo.pauseRecordingGroup(text("g3@s1")));
    EXPECT_EQ(f.repo.isRecordingGroup(text("g3@s1")), 2);
    EXPECT_TRUE(f.trace.empty());

    struct {
        const char* name;
        std::function<void()> run;
        const char* line;
    } missing[] = {
        {"state", [&] { EXPECT_EQ(f.repo.isRecordingGroup(text("no@s1")), 0); },
         "Info isRecordingGroup called for non-existing group Group ID=no@s1"},
        {"start", [&] { EXPECT_FALSE(f.repo.startRecordingGroup(text("no@s1"))); },
         "Info startRecordingGroup called for non-existing group Group ID=no@s1"},
        {"pause", [&] { EXPECT_FALSE(f.repo.pauseRecordingGroup(text("no@s1"))); },
         "Info pauseRecordingGroup called for non-existing group Group ID=no@s1"},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.name);
        log.all();
        log.lines.clear();
        m.run();
        EXPECT_EQ(log.all(), (std::vector<std::string>{m.line}));
    }
    EXPECT_TRUE(f.trace.empty());
}

// A call whose recorder start runs the test's step first.
class HookCall final : public Call::Base {
public:
    HookCall() : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, "account", "key") {
        mEvent->streamKey = krel::string(krel::string_ref("s1"));
    }
    Call::State::Type state() const override { return Call::State::Established; }
    krel::shared_ptr<Call::Group::Base> createGroup() override { return krel::make_shared<TestGroup>(); }
    bool startRecording(bool) override {
        if (onStart)
            onStart();
        return true;
    }
    std::function<void()> onStart;
};

// The group's id moves on while its call starts (the call is renamed into a group of its own): the
// call keeps recording and the start succeeds, but the state is not written to a group the id no
// longer names.
TEST(CallRepositoryRecording, AGroupGoneDuringTheStartStoresNoState) {
    RecordingFixture f;
    auto call = krel::make_shared<HookCall>();
    HookCall& made = *call;
    f.repo.place(call, "g1@s1");
    made.onStart = [&] { f.repo.moveCall(made.event(), text("n1@s1")); };
    f.settle();
    EXPECT_TRUE(f.repo.startRecordingGroup(text("g1@s1")));
    EXPECT_EQ(f.repo.getGroupId(made.event()), krel::optional<krel::string>(text("n1@s1")));
    EXPECT_EQ(f.repo.isRecordingGroup(text("n1@s1")), 0);
    EXPECT_FALSE(f.repo.hasGroup(text("g1@s1")));
}

// ---- real calls, real files

class FileStorage final : public Recorder::RecorderStorageServiceImpl {
public:
    using RecorderStorageServiceImpl::RecorderStorageServiceImpl;
    Recorder::RecordingStorageType defaultStorageType() override { return Recorder::RecordingStorageType::internal(); }
    krel::string makeRecordingName(const Rurezizer::EventHistory::CallEvent& event) override {
        return krel::string::format("call-%{}", event.streamKey);
    }
};

// A call that records with the base's own recorder and output.
class RecordingCall final : public Call::Base {
public:
    RecordingCall(const char* streamKey, krel::shared_ptr<Recorder::RecorderStorageService> storage,
                  krel::shared_ptr<PreferencesService> keys)
        : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, "account", "key"),
          mStorage(std::move(storage)), mKeys(std::move(keys)) {
        mEvent->streamKey = krel::string(krel::string_ref(streamKey));
    }
    Call::State::Type state() const override { return Call::State::Established; }
    krel::shared_ptr<Call::Group::Base> createGroup() override { return krel::make_shared<TestGroup>(); }

protected:
    krel::shared_ptr<PreferencesService> preferences() override { return mKeys; }
    krel::shared_ptr<Recorder::RecorderStorageService> recorderStorage() override { return mStorage; }

private:
    krel::shared_ptr<Recorder::RecorderStorageService> mStorage;
    krel::shared_ptr<PreferencesService> mKeys;
};

std::vector<std::int16_t> sine(double amplitude, double hz, std::size_t count, std::size_t offset) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(offset + i) / 8000)));
    return out;
}

// "Maximum amplitude" of one channel as sox's stat effect reports it.
double peakOf(const std::string& path, int channel) {
    const auto r = krel_test::run_command("sox " + krel_test::shell_quote(path) + " -n remix " +
                                          std::to_string(channel) + " stat 2>&1");
    const std::size_t at = r.output.find("Maximum amplitude:");
    if (r.status != 0 || at == std::string::npos)
        return -1;
    return std::atof(r.output.c_str() + at + 18);
}

TEST(CallRepositoryRecording, TheActiveGroupsTapsBecomeTheChannelsOfEachCallsFile) {
    struct Case {
        const char* name;
        const char* multichannel;
        const char* channels; // soxi -c
    } cases[] = {
        {"multichannel", "1", "2"},
        {"mixed", "0", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage_test::TempFolder folder;
        auto paths = krel::make_shared<Rurezizer::Filesystem::ExpandablePathServiceImpl>();
        const std::string root = folder.text();
        paths->registerExpansion("recording", [root](krel::string_ref, const krel::array<krel::string>&) {
            return krel::string(std::string_view(root));
        });
        auto storage = krel::make_shared<FileStorage>(krel::weak_ptr<Rurezizer::Filesystem::ExpandablePathService>(paths));
        RecordingFixture f;
        f.keys->keys().recordingFormat.setStringValue(krel::string_ref("pcm16"));
        f.multichannel(c.multichannel);
        for (const char* key : {"s1", "s2"})
            f.repo.place(krel::make_shared<RecordingCall>(key, storage, f.keys), "g1@s1");
        f.repo.setActive("g1@s1");
        f.settle();
        ASSERT_TRUE(f.repo.startRecordingGroup(text("g1@s1")));
        ASSERT_EQ(f.repo.isRecordingGroup(text("g1@s1")), 1);
        for (const Call::Base* call : f.repo.getAllCalls(false))
            EXPECT_EQ(call->recordingStatus().state, Call::RecordingStatus::recording);

        // One second: the local side loud on the first channel, the remote side quiet on the second.
        const Recorder::AudioFormat format{8000, 1};
        for (std::size_t block = 0; block < 50; ++block) {
            const auto near = sine(16000, 400, 160, block * 160);
            const auto far = sine(2000, 1000, 160, block * 160);
            EXPECT_EQ(f.repo.monitorFirstChannel(format, near.data(), 160), 0) << "the recorders take it, no callback";
            f.repo.monitorSecondChannel(format, far.data(), 160);
        }
        // Paused: the taps still reach the calls, whose recorders drop the audio.
        ASSERT_TRUE(f.repo.pauseRecordingGroup(text("g1@s1")));
        const auto loud = sine(30000, 400, 160, 0);
        for (int i = 0; i < 10; ++i)
            f.repo.monitorFirstChannel(format, loud.data(), 160);

        // The calls end and are buried: their recorders finish the files.
        for (Call::Base* call : f.repo.getAllCalls(false)) {
            const auto details = f.repo.storage().findCall(call->event().get());
            details->currentGroup()->group->removeCall(*call);
            f.repo.storage().removeCall(details.get());
            f.repo.storage().buryCall(details.get());
        }
        // The storage's belts let go of their last lists when they publish the empty ones.
        f.pump.run_until_idle();
        ASSERT_EQ(f.repo.getCallCount(true), 0);

        for (const char* key : {"s1", "s2"}) {
            SCOPED_TRACE(key);
            const std::string path = folder / (std::string("call-") + key + ".wav");
            const auto info = krel_test::run_command("soxi -c " + krel_test::shell_quote(path) + " 2>&1");
            ASSERT_EQ(info.status, 0) << info.output;
            EXPECT_EQ(info.output, std::string(c.channels) + "\n");
            if (std::string(c.channels) == "2") {
                EXPECT_NEAR(peakOf(path, 1), 16000.0 / 32768, 0.03);
                EXPECT_NEAR(peakOf(path, 2), 2000.0 / 32768, 0.01);
            } else {
                EXPECT_GT(peakOf(path, 1), 0.3) << "both sides mixed";
                EXPECT_LT(peakOf(path, 1), 30000.0 / 32768 - 0.1) << "nothing recorded while paused";
            }
        }
    }
}

} // namespace
