// The one-way-audio watch of a call: when the user hangs up a call that has been connected for a
// while, not held by the far end, during which packets went out but none came in, the call's
// repository is told (account and event), so that the case can be reported.
//
// The report travels as a posted message carrying its own copies of the callback, the account and
// a reference to the event: it arrives after the hang-up has returned, and still arrives when the
// call has gone or its callback was removed since.
//
// Thread: the main thread; no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "krel_callback.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"

namespace Call {

class Base;

class CallWithOneWayAudio {
public:
    using Callback = krel::callback<void(const krel::string&, const Rurezizer::EventHistory::CallEvent::Pointer&)>;
    // Connected for at most this long, a call is not judged: the first packets may still be on
    // their way.
    static constexpr double minimumConnectedSeconds = 4.0;

    // Without an owner the mix-in finds the call it is part of.
    explicit CallWithOneWayAudio(Base* owner = nullptr) : mOwner(owner) {}
    virtual ~CallWithOneWayAudio();
    CallWithOneWayAudio(const CallWithOneWayAudio&) = delete;
    CallWithOneWayAudio& operator=(const CallWithOneWayAudio&) = delete;

    // An empty callback removes it.
    void setOneWayAudioCallback(Callback callback) { mCallback = std::move(callback); }
    bool hasOneWayAudioCallback() const noexcept { return static_cast<bool>(mCallback); }

    // Called on a local hang-up, before the media go, when the call's audio stream was set up.
    // Posts the report when the call was established for more than the minimum, not held by the
    // far end, with no packet received and some sent.
    void checkOneWayAudio();

protected:
    // The audio stream's four packet counters (received first, sent third); none without media.
    virtual std::optional<std::array<std::uint32_t, 4>> audioPacketCounters();
    // Seconds since 2001-01-01, the clock of the history event's connection time.
    virtual double oneWayAudioClock() const;
    Base* oneWayAudioOwner() const;

private:
    Base* mOwner;
    Callback mCallback;
};

} // namespace Call
