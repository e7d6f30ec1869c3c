// The DTMF plan of a call group: digits the group plays on its calls once they are connected (the
// digits that dial into a conference, an extension after the greeting). Each digit sounds for the
// tone duration and is followed by a gap; ';' stops the program until the application continues it;
// any other character that is not a digit is a pause. The letters A to D are pauses too: a plan is
// typed by people, and a stray letter must not become a tone the far end acts on.
//
// A digit whose tone has started is written back as 'X' (the end of the tone), so that the rest of
// the plan always says what is still to happen.
//
// The three timings are read from the shared preferences when the program is made; changing them
// later does not change a program that runs.
//
// Thread: the main thread; its timers are messages of the main loop, withdrawn with the program.
#pragma once

#include <cstdint>

#include "krel_message.h"
#include "krel_string.h"
#include "shared/Call/CallGroup.h"

namespace Call::Group {

class Base::DtmfProgram {
public:
    struct Timings {
        std::int32_t durationMs = 250;
        std::int32_t gapMs = 125;
        std::int32_t pauseMs = 1000;
    };
    // The shared preferences' timings; the defaults without them.
    static Timings configuredTimings();

    DtmfProgram(Base& group, krel::string plan);
    DtmfProgram(Base& group, krel::string plan, const Timings& timings);
    virtual ~DtmfProgram();
    DtmfProgram(const DtmfProgram&) = delete;
    DtmfProgram& operator=(const DtmfProgram&) = delete;

    Base& group() const noexcept { return *mGroup; }
    // What is still to be played.
    const krel::string& plan() const noexcept { return mPlan; }
    const Timings& timings() const noexcept { return mTimings; }
    bool started() const noexcept { return mStarted; }
    // Stopped at a ';' with characters left.
    bool waitingForContinue() const noexcept { return mWaitingForContinue; }

    // Plays the next character and schedules the one after it. Stops, scheduling nothing, when the
    // plan is done or no call of the group is connected and unheld.
    void runStep();
    // The first step, unless one has run already: the calls start the program when they connect,
    // and a later connection must not start it again.
    bool startIfIdle();
    // The application's continue; with `clearRest` the plan is dropped first, which ends it.
    void continueProgram(bool clearRest);

protected:
    // ---- where the program reaches outside itself; tests replace them
    // The group's identifier as the repository names it; empty when it has none.
    virtual krel::string groupIdFor(Call::Base& call);
    // Starts the digit's tone on the group's calls.
    virtual void sendDigit(const krel::string& groupId, char digit);
    // Ends the tone in progress.
    virtual void endTone();

private:
    Call::Base* eligibleCall() const;
    void schedule(std::int32_t delayMs);

    Base* mGroup;
    krel::string mPlan;
    Timings mTimings;
    bool mStarted = false;
    bool mWaitingForContinue = false;
    // Last: destroyed first, so that no timer outlives the program.
    krel::message::source mTimer;
};

} // namespace Call::Group
