// A running file transfer (a file sent to or received from one peer outside a message), tied to its
// history event and to the event store. The concrete transfers (the MSRP one) give the signalling;
// this part keeps the event, writes the transfer's outcome into it and carries the two deferred
// notifications, state changed and progress.
//
// The notifications are prepared by the repository when it takes the transfer in: each post hands
// the prepared message to the loop, and until the repository has run it and prepared the next one,
// further posts of the same kind do nothing, so a burst of changes is told once. A transfer the
// repository never took has nothing prepared and its posts are dropped.
//
// Destroying a transfer cancels its queued messages and releases its event (a Stored event changed
// since is written by that release).
//
// Thread: the core message loop's; no lock.
#pragma once

#include <cstdint>

#include "krel_message.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/EventHistoryStorage.h"

namespace FileTransfer {

class Repository;

// Computed by the concrete transfer from its signalling objects.
enum class State : std::uint32_t {
    Unknown = 0,
    Trying = 1,
    Ringing = 2,
    Established = 3,
    Aborting = 4,
    Terminated = 5,
    Busy = 6,
    IncomingTrying = 7,
    IncomingRinging = 8,
    IncomingIgnored = 9,
    IncomingRejected = 10,
    IncomingMissed = 11,
    Error = 12,
    Unauthorized = 13,
    IncomingForwarded = 14,
    AnsweredElsewhere = 15,
};

// "Trying", "IncomingRinging", ... as the transition log prints them; "!!BOGUS!! (N)" for a value
// outside the enumeration.
krel::string stateName(State state);

// No transition leads out of it: the transfer is over and its outcome is in its event.
bool isFinal(State state) noexcept;

// The "fileTransferResult" codes written into the event.
namespace Result {
inline constexpr std::int32_t established = 1;
inline constexpr std::int32_t incomingMissed = 2;
inline constexpr std::int32_t incomingDeclined = 4;
inline constexpr std::int32_t busy = 8;
inline constexpr std::int32_t completed = 16;
inline constexpr std::int32_t notAnswered = 32;
inline constexpr std::int32_t declined = 64;
inline constexpr std::int32_t failed = 128;
inline constexpr std::int32_t forwarded = 256;
inline constexpr std::int32_t abortedDeclined = 512;
inline constexpr std::int32_t aborted = 1024;
inline constexpr std::int32_t answeredElsewhere = 2048;
} // namespace Result

// The code a transition writes, or 0 when it writes none (see the cpp for the table).
std::int32_t resultForTransition(State oldState, State newState, bool declined) noexcept;

class Base {
public:
    using EventPointer = Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::FileTransferEvent>;

    // The storage is not owned and must outlive the transfer; a null dispatcher means the default
    // message loop.
    Base(EventPointer event, Rurezizer::EventHistory::Storage* storage,
         krel::shared_ptr<krel::message::dispatcher> dispatcher = {});
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base();

    // --- the concrete transfer's operations ---
    // The identifying text of an incoming offer; empty for an outgoing transfer.
    virtual const krel::string& offerIdentity() const = 0;
    virtual State state() const = 0;
    // Accepts an incoming offer, storing the file at the path.
    virtual bool accept(const krel::string& destinationPath) = 0;
    // Stops alerting for an incoming offer without answering it.
    virtual bool ignore() = 0;
    // Rejects an incoming offer; `declined` chooses the result codes of the later transitions.
    virtual bool reject(bool declined, const krel::string& reason) = 0;
    // Tells the offering peer that the offer is being presented.
    virtual bool ring() = 0;
    virtual std::int64_t transferredBytes() const = 0;
    // -1 or 0 when unknown.
    virtual std::int64_t totalBytes() const = 0;
    virtual bool terminate() = 0;

    const EventPointer& event() const noexcept { return _event; }
    bool declined() const noexcept { return _declined; }

protected:
    // Repairs the event where the storage does so, then writes it; the storage's answer.
    bool saveTransferEvent();
    void postStateChanged();
    void postProgress();
    // Logs the transition and writes the outcome it gives (if any) into the event as
    // "fileTransferResult", marking the event modified; an incoming offer answered elsewhere is
    // deleted from the history first.
    void updateFileTransferEventForStateTransition(State oldState, State newState);
    void setDeclined(bool declined) noexcept { _declined = declined; }

private:
    friend class Repository;

    // The transfer's messages are posted under it: destroying the transfer cancels them.
    krel::message::source _messageSource;
    EventPointer _event;
    Rurezizer::EventHistory::Storage* _storage;
    krel::auto_ptr<krel::message> _stateChangedMessage;
    krel::auto_ptr<krel::message> _progressMessage;
    bool _declined = false;
};

} // namespace FileTransfer
