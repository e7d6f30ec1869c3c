#pragma once

// A SIP dialog in two objects. The owner (a call, a subscription) holds a `Sip::Dialog`: the dialog's
// id and its queue of the peer's requests. The engine keeps the rest in a `DialogData` record of its
// dialog table: addresses, tags, sequence numbers, route set, the ACK of an INVITE dialog. Destroying
// the handle closes the dialog: the engine sends the close request the owner prepared, answers what
// the owner never read, and keeps the record as a zombie until the dialog's last request completes.
//
// A dialog-creating request of our own runs under a `DialogCreationId`; destroying it cancels the
// request (a CANCEL once a provisional response arrived) and withdraws every handler call not yet run.
//
// Thread: the engine's dispatcher, like everything of the engine.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "Sip_DialogId.h"
#include "Sip_Shared.h"
#include "krel_sequence_checker.h"

namespace Sip {

class Dialog final {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    using id_type = Shared::id_type;

    ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    const DialogId& id() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _id;
    }
    Shared& engine() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_engine;
    }
    // The request sent in the dialog when the handle is destroyed (a BYE); replaces an earlier one.
    void setCloseRequest(krel::auto_ptr<tree> request);
    const krel::string& correlationId();

    // ---- the ACK of a 2xx that confirmed an INVITE dialog
    krel::auto_ptr<tree> createACK(const tree& invite, const tree& response);
    // Keeps both (a retransmitted 2xx is answered with the same ACK) and sends the ACK.
    void writeACK(krel::auto_ptr<tree> response, krel::auto_ptr<tree> ack);

    // ---- requests of our own in the dialog: To, From, Call-ID, CSeq and target come from the dialog.
    [[nodiscard]] krel::auto_ptr<Shared::ClientRequestId> writeClientRequest(krel::auto_ptr<tree> request,
                                                                             Shared::ResponseHandler onResponse,
                                                                             Shared::ErrorHandler onError);

    // ---- the peer's requests, read oldest first, one per notification
    // False when the queue is full (the engine then answers the request itself).
    bool writeServerRequest(id_type id, krel::auto_ptr<tree> request);
    // Arms the one-shot notice that requests wait; posted at once when some already do.
    void notifyServerRequest(krel::auto_ptr<krel::message> notice);
    // Precondition: a request waits (the owner calls it once per notice).
    std::pair<id_type, krel::auto_ptr<tree>> readServerRequest();
    std::int32_t queuedRequestCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_serverRequests.size());
    }
    // Ends the request's server transaction without an answer.
    void cancelServerRequest(id_type id);
    void writeServerResponse(id_type id, krel::auto_ptr<tree> response);

    // A peer that floods a dialog with requests the owner does not read gets 503 past this many.
    static constexpr std::int32_t maxQueuedRequests = 32;

private:
    friend class Shared;
    Dialog(Shared& engine, const DialogId& id);

    Shared* _engine;
    DialogId _id;
    krel::auto_ptr<tree> _closeRequest;
    // Newest at the front, read from the back.
    std::deque<std::pair<id_type, krel::auto_ptr<tree>>> _serverRequests;
    krel::message::holder _notifier;
};

// The engine's record of one dialog.
struct DialogData {
    Dialog* dialog = nullptr; // null: a zombie, its owner is gone
    DialogId id;
    std::uint32_t localSeqNo = 1;
    std::optional<std::uint32_t> remoteSeqNo;
    tree localUri;     // "From", with our tag
    tree remoteUri;    // "To", with the peer's tag
    tree remoteTarget; // "Contact"
    bool secure = false;
    tree routeSet; // "Route-List" of "Route"
    std::vector<std::string> allowedMethods;
    krel::auto_ptr<tree> established2xx;
    krel::auto_ptr<tree> ack;
    krel::auto_ptr<Shared::ClientRequestId> closeRequestId;
    std::vector<krel::auto_ptr<Shared::ClientRequestId>> prackIds;
    DialogCreationInfo* pendingCreation = nullptr;
    // Formed from the peer's INVITE: counts against the engine's bound on incoming calls.
    bool incomingInvite = false;

    // The dump fields of the log entry being built.
    void dump(krel::incident::hidden::log& entry) const;
};

class DialogCreationId;

// One dialog-creating request of ours in progress.
struct DialogCreationInfo {
    using ResponseHandler = krel::callback<void(krel::auto_ptr<Dialog>, krel::auto_ptr<tree>, krel::auto_ptr<tree>)>;
    using ErrorHandler = Shared::ErrorHandler;

    DialogCreationId* handle = nullptr; // null once the owner let go
    krel::string callId;
    krel::string localTag;
    std::uint32_t nextCSeq = 1;
    krel::auto_ptr<tree> provisionalContact;
    krel::auto_ptr<tree> closeRequest;
    // The peer's in-dialog requests that overtook our request's final response.
    std::map<Shared::id_type, krel::auto_ptr<tree>> postponedRequests;
    bool provisionalReceived = false;
    std::int32_t cancelState = 0; // 0 active, 1 cancel requested, 2 CANCEL sent
    Reason reason;
    Warning warning;
    DialogData* earlyDialog = nullptr;
    std::optional<std::uint32_t> lastRSeq;
    ResponseHandler responseHandler;
    ErrorHandler errorHandler;
};

class DialogCreationId final {
public:
    ~DialogCreationId();
    DialogCreationId(const DialogCreationId&) = delete;
    DialogCreationId& operator=(const DialogCreationId&) = delete;

    // What a CANCEL sent for the destroyed handle carries.
    Reason reason;
    Warning warning;

private:
    friend class Shared;
    explicit DialogCreationId(Shared& engine);

    Shared* _engine;
    krel::message::source _source;
};

} // namespace Sip
