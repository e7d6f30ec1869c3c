#pragma once

// One pager-mode text message (RFC 3428) sent outside any dialog through an account's engine, and the
// record that carries it.
//
// `OutgoingTextMessage` is what the messaging code holds while a message is under way: it reads the
// outcome, the last status line and the final response's headers, and hears of the outcome through
// one prepared message. `OutgoingTextMessage::Standard` sends a plain SIP MESSAGE: it leaves in the
// constructor through the engine, which adds the account's From, routes and credentials and answers
// 401 and 407 challenges itself, so a 401 or 407 that reaches the message means the credentials were
// refused. A 3xx is followed to its first Contact, at most three times. There is no retry: a failed
// message stays failed and the owner sends a new one.
//
// Outcomes: Delivered on a 2xx; Unauthorized on 401, 403, 407 or a code the account lists as such;
// Error on any other final response (the error's note is the response as text), on a failed
// redirection, and on the engine's transport errors and time-outs (its entries kept as they came). No
// outcome is ever replaced by another.
//
// Destroying a message drops its transaction (no further response reaches it) and withdraws a
// notice posted but not yet run.
//
// Thread: the engine's dispatcher; the state notice is posted there. Nothing is locked.

#include <cstdint>

#include "Sip_Shared.h"
#include "Sip_Shared_Headers.h"
#include "Sip_Shared_Uri.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Sip {

// A text message as the messaging code passes it around: the target (or, received, the sender), the
// content and the extra headers.
struct TextMessage {
    // Outgoing: the target; an empty scheme stands for the engine's own ("sips" over TLS, else "sip").
    Uri contact;
    // Received: when it was sent, microseconds since 1970 UTC. Not sent.
    std::int64_t timestamp = 0;
    ContentType contentType;
    // Outgoing: extra headers, one child per header (name, and the value as data); a "Call-ID" with a
    // value fixes the request's Call-ID. Headers the request already has (in any spelling) and those
    // the engine writes itself (Via, CSeq, routes, credentials, Contact, Max-Forwards) are not added.
    tree headers{shared_name("Headers")};
    // Bytes in the charset the content type names.
    krel::string body;
    // The relay service's stamps: decimal seconds since 1970, a fraction after "." allowed; empty
    // texts add no header. The serial is only carried.
    struct Pelso {
        krel::string timestamp;
        krel::string timestampNow;
        krel::string serial;
    } pelso;

    // The diagnostic form ("Contact", "ContentType", "Headers", "Pelso"; the body by its size only).
    // Never read back.
    void toDumpXml(tree& node) const;
};

class OutgoingTextMessage {
public:
    enum class State : std::int32_t {
        Trying = 0,       // sent, or being redirected
        Delivered = 1,    // a 2xx arrived
        Unauthorized = 2, // the credentials were refused or missing
        Error = 3,        // failed; `errors` says why
    };
    // The names above; "!!!" for any other value.
    static const char* stateName(State state) noexcept;

    // The status line of the last response, provisional ones included; both empty before any.
    struct StatusLine {
        krel::string code;
        krel::string phrase;
    };

    class Standard;

    virtual ~OutgoingTextMessage();
    virtual State state() const = 0;
    // Appends this message's error entries to `out`.
    virtual void errors(krel::error_stack& out) const = 0;
    // Held, and posted once at the next state change; replaces (and deletes) a message held before.
    // Nothing is posted for a change that happened before.
    virtual void notifyStateChanged(krel::auto_ptr<krel::message> message) = 0;
    // Drops the held message and withdraws one posted but not yet run.
    virtual void cancelNotifyStateChanged() = 0;
    virtual const TextMessage& message() const = 0;
    virtual const StatusLine& lastResponse() const = 0;
    // The first header of the final response with exactly this node name; null when none.
    virtual const tree* responseHeader(text_ref name) const = 0;
    // The final response's "Headers" (an empty node before one arrived).
    virtual const tree& responseHeaders() const = 0;
    // For logs only; never read back.
    virtual void describe(tree& node) const = 0;
};

class OutgoingTextMessage::Standard final : public OutgoingTextMessage {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // Builds the MESSAGE and hands it to the engine before returning; "Trying" then. Holds a counted
    // reference to the engine. `callerIds` (may be null) gives From and the identity headers, else
    // the account's own identity is used. A null `message` is a programming error
    // (krel::general_exception).
    Standard(Shared& engine, krel::auto_ptr<TextMessage> message, krel::auto_ptr<CallerIds> callerIds = {});
    ~Standard() override;
    Standard(const Standard&) = delete;
    Standard& operator=(const Standard&) = delete;

    State state() const override;
    void errors(krel::error_stack& out) const override;
    void notifyStateChanged(krel::auto_ptr<krel::message> message) override;
    void cancelNotifyStateChanged() override;
    const TextMessage& message() const override;
    const StatusLine& lastResponse() const override;
    const tree* responseHeader(text_ref name) const override;
    const tree& responseHeaders() const override;
    void describe(tree& node) const override;

    // Consecutive 3xx answers followed at most; the next one fails the message.
    static constexpr std::int32_t maxRedirections = 3;

    // ---- for diagnostics and tests
    bool requestInProgress() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _requestInProgress.get() != nullptr;
    }
    std::int32_t redirectionCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _redirectionCount;
    }

private:
    struct EngineReference {
        explicit EngineReference(Shared& e) : engine(&e) { engine->addRef(); }
        ~EngineReference() { engine->release(); }
        EngineReference(const EngineReference&) = delete;
        EngineReference& operator=(const EngineReference&) = delete;
        Shared* engine;
    };

    krel::auto_ptr<tree> newMessageRequest(const tree& target);
    void send(krel::auto_ptr<tree> request);
    std::uint32_t takeNextSeq() noexcept { return _nextSeq++; }
    void onResponse(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
    void onRequestError(krel::shared_ptr<const krel::error_stack> errors);
    void redirect(tree& response);
    void setState(State next);
    void fail(const krel::error_value& error, const krel::location& where, text_ref note);

    // Members in dependency order: everything below uses the engine; the request handle goes first.
    EngineReference _shared;
    krel::auto_ptr<TextMessage> _message;
    krel::auto_ptr<CallerIds> _callerIds;
    StatusLine _lastResponse;
    tree _responseHeaders{shared_name("Headers")};
    State _state = State::Trying;
    krel::error_stack _errors;
    krel::message::holder _stateChangedMessage;
    std::uint32_t _nextSeq = 1;
    std::int32_t _redirectionCount = 0;
    // Last: destroyed first, so that no response runs into a half-destroyed message.
    krel::auto_ptr<Shared::ClientRequestId> _requestInProgress;
};

} // namespace Sip
