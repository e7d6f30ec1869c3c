#pragma once
// The media bridge over scripted neighbours: a repository of calls the test sets the state of, tone
// factories whose tones have known lengths, an audio endpoint that records what the capture path
// writes, and a service locator that starts the controller with them on the real message loop
// under a fake clock.
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "krel_time.h"
#include "message_loop_test_support.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/Event.h"
#include "shared/RTP/BridgeControllerBase.h"
#include "shared/ToneGenerator/ToneGenerator.h"
#include "shared/ToneManager/Ringtone.h"
#include "shared/Tones/TonesFactory.h"
#include "shared_keys_test_support.h"

namespace bridge_test {

class FakeCall final : public Call::Base {
public:
    explicit FakeCall(std::string account = "acc")
        : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, krel::string(std::string_view(account)),
               "key") {}

    Call::State::Type state() const override { return mState; }
    Call::RecordingStatus recordingStatus() const override { return {mRecording ? 1 : 0, 0}; }
    bool isTransferOffered() const override { return mTransfer; }
    void setSilenced(bool on) { mRingingSilenced = on; }
    void setEndedLocally(bool on) { mEndedLocally = on; }

    Call::State::Type mState = Call::State::Unknown;
    bool mRecording = false;
    bool mTransfer = false;
    bool mAwaitsRequest = false;
    // The notice the controller armed for the INVITE's leaving; the test posts it.
    mutable krel::message::holder mRequestSent;
    std::string mGroup;

protected:
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }
};

class FakeRepository final : public Call::Repository {
public:
    FakeCall& add(Call::State::Type state, std::string group = {}) {
        calls.push_back(std::make_unique<FakeCall>());
        calls.back()->mState = state;
        calls.back()->mGroup = std::move(group);
        return *calls.back();
    }
    void remove(const FakeCall& call) {
        std::erase_if(calls, [&](const std::unique_ptr<FakeCall>& c) { return c.get() == &call; });
    }
    FakeCall* find(const EventPointer& id) const {
        for (const auto& c : calls)
            if (c->event() == id)
                return c.get();
        return nullptr;
    }

    bool hasCall(const EventPointer& id) override { return find(id) != nullptr; }
    const Call::Base* getCallConst(const EventPointer& id) override { return find(id); }
    Call::Base* getCall(const EventPointer& id) override { return find(id); }
    ConstCalls getAllCallsConst(bool dead) override {
        ConstCalls out;
        if (!dead)
            for (const auto& c : calls)
                out.push_back(c.get());
        return out;
    }
    ConstCalls getAllCallsInGroupConst(const krel::string& groupId) override {
        ConstCalls out;
        for (const auto& c : calls)
            if (!c->mGroup.empty() && groupId == krel::string_ref(c->mGroup.c_str()))
                out.push_back(c.get());
        return out;
    }
    std::int32_t getCallCount(bool dead) override { return dead ? 0 : static_cast<std::int32_t>(calls.size()); }
    krel::optional<krel::string> getGroupId(const EventPointer& id) override {
        const FakeCall* call = find(id);
        if (call == nullptr || call->mGroup.empty())
            return {};
        return krel::string(std::string_view(call->mGroup));
    }
    krel::optional<krel::string> getActiveGroupId() override {
        if (active.empty())
            return {};
        return krel::string(std::string_view(active));
    }
    krel::handle2 addChangeCallback(ChangeCallback callback) override {
        auto holder = krel::make_shared<ChangeCallback>(std::move(callback));
        change = holder;
        return krel::handle2(holder);
    }
    krel::array<Listed> listCalls() override { return {}; }

    // As the repository delivers its notices: the bridge hears of a call's state itself.
    void fireState(FakeCall& call, Call::State::Type state) {
        call.mState = state;
        if (bridge != nullptr)
            bridge->callStateChanged(call);
    }
    void fireChange() {
        if (const auto callback = change.lock())
            (*callback)();
    }

    std::vector<std::unique_ptr<FakeCall>> calls;
    std::string active;
    krel::weak_ptr<ChangeCallback> change;
    Rtp::Bridge::Controller* bridge = nullptr;
};

// A constant tone whose length the test knows.
inline std::unique_ptr<ToneGenerator::Base> knownTone(std::int32_t rate, std::int32_t durationMs) {
    auto tone = std::make_unique<ToneGenerator::RecurentSine>(static_cast<float>(rate), 440.0f, 1000.0f);
    tone->durationMs = durationMs;
    return tone;
}

// Each tone lasts as the table says; a null length gives no tone.
class KnownTones final : public Tones::Factory {
public:
    KnownTones() : Tones::Factory(krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>()) {}
    Tone createTryingTone(std::string_view, std::int32_t r) override { return knownTone(r, 90); }
    Tone createRingingTone(std::string_view, std::int32_t r) override { return knownTone(r, 6000); }
    Tone createEndCallTone(std::string_view, std::int32_t r) override { return knownTone(r, endCallMs); }
    Tone createBusyTone(std::string_view, std::int32_t r) override { return knownTone(r, busyMs); }
    Tone createCallWaitingTone(std::string_view, std::int32_t r) override { return knownTone(r, 10300); }
    Tone createTransferBeepTone(std::string_view, std::int32_t r) override { return knownTone(r, 6100); }
    Tone createSwitchedCallTone(std::string_view, std::int32_t r) override { return knownTone(r, 60300); }
    Tone createZrtpHandshakeTone(std::string_view, std::int32_t r) override { return knownTone(r, 130); }

    std::int32_t endCallMs = 2700;
    std::int32_t busyMs = 9000;
};

class TestRingtone final : public Ringtone::Base {
public:
    explicit TestRingtone(std::int32_t* generated, std::int32_t* stopped = nullptr)
        : Base("test"), _generated(generated), _stopped(stopped) {}
    std::unique_ptr<ToneGenerator::Base> createGenerator(std::int32_t sampleRate) override {
        ++*_generated;
        return knownTone(sampleRate, 0);
    }
    void stop() override {
        if (_stopped)
            ++*_stopped;
    }
    bool isPlaying() const override { return false; }
    std::unique_ptr<Ringtone::Base> clone() const override {
        return std::make_unique<TestRingtone>(_generated, _stopped);
    }

private:
    std::int32_t* _generated;
    std::int32_t* _stopped;
};

// What the capture path writes towards the peer.
class RecordingEndpoint final : public Rtp::Bridge::IAudioDataSink, public Rtp::Bridge::IAudioDataSource {
public:
    struct Event {
        std::int8_t code;
        bool end;
        std::int32_t count;
    };
    void audioDataSinkWrite(std::int32_t, std::span<const std::int16_t> samples) override {
        blocks.emplace_back(samples.begin(), samples.end());
        events.push_back(std::nullopt);
    }
    void audioDataSinkWriteDTMF(std::int32_t, std::int8_t code, bool end, std::int32_t count) override {
        events.push_back(Event{code, end, count});
    }
    std::int32_t audioDataSourceRead(std::int32_t, std::int16_t* buffer, std::int32_t capacity, std::int32_t,
                                     krel::time::ntp_timestamp) override {
        const std::int32_t n = std::min<std::int32_t>(capacity, static_cast<std::int32_t>(peer.size()));
        std::copy(peer.begin(), peer.begin() + n, buffer);
        return n;
    }
    void audioDataSourceReset() override { ++resets; }

    std::vector<std::vector<std::int16_t>> blocks;
    // One element per block: the DTMF packet written in it, or none for an audio block.
    std::vector<std::optional<Event>> events;
    std::vector<std::int16_t> peer;
    std::int32_t resets = 0;
};

// The power of one frequency in a block (Goertzel).
inline double goertzel(const std::vector<std::int16_t>& samples, double frequency, double rate) {
    const double k = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0;
    for (const std::int16_t x : samples) {
        const double s = x + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

template <class Impl, class Interface>
void add(krel::service_collection& bundle, krel::shared_ptr<Impl> made) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

} // namespace bridge_test
