// The messaging transports of an account's registration agent: one incoming (fetches and receives
// messages), one outgoing (sends them and their delivered/displayed notifications) and one for the
// management of group conversations, each of the kind the account calls for. Only the parts that the
// SDK's other subsystems rely on are declared here; the transports themselves come with messaging.
//
// Thread: the SDK's main thread; callbacks run on it.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"

#include <cstdint>
#include <memory>

namespace Rurezizer::Messaging {

namespace IncomingTransport {

struct FetchMessageCompletionInfo {
    bool fetched = false; // messages were fetched
    std::int32_t count = 0;
};

class Base {
public:
    using FetchCompletion = krel::callback<void(const FetchMessageCompletionInfo&)>;

    virtual ~Base() = default;

    // Fetches new messages; releasing the handle cancels the fetch, and the completion is then never
    // called.
    virtual krel::handle2 fetchNewMessages(FetchCompletion completion) = 0;
    // A fetch of messages is under way.
    virtual bool isFetchInProgress() { return false; }
    // The transport is busy with its server.
    virtual bool isSyncing() { return false; }
    virtual bool isWorkInProgress() { return false; }
};

} // namespace IncomingTransport

namespace OutgoingTransport {

class Base {
public:
    virtual ~Base() = default;

    // An operation with the server is pending.
    virtual bool isSyncing() { return false; }
    virtual bool isWorkInProgress() { return false; }

    // ---- sending message events (the agents collection's send path)
    // Takes the event to send; false when the transport refuses it (it may have marked the event
    // failed itself).
    virtual bool sendMessage(Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::MessageEvent>) { return false; }
    // Raised when a send the transport took has ended, with its success; an empty slot is skipped.
    krel::callback<void(Base&, Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::MessageEvent>, bool)>
        onSendCompleted;
};

} // namespace OutgoingTransport

namespace GroupManagementTransport {

struct GroupChatMetadata {
    krel::string title; // UTF-8
};

class Base {
public:
    virtual ~Base() = default;

    virtual bool isWorkInProgress() { return false; }
};

// What the group-chat screens use.
class Interface {
public:
    // On success the text is the new group conversation's stream id, else the failure's text.
    using Completion = krel::callback<void(Interface&, bool, const krel::string&)>;

    virtual ~Interface() = default;

    // Group chat is offered.
    virtual bool isAvailable() = 0;
    // Shown with a failed creation when not empty.
    virtual krel::string errorText() = 0;
    // Returns the request's identifier.
    virtual std::uint32_t createGroupChat(GroupChatMetadata metadata, Completion completion) = 0;
};

} // namespace GroupManagementTransport

// Which transport an account calls for. Only `none` exists until messaging brings its transports.
// An MSRP session (file transfer) an agent hands out; the MSRP layer gives it its body.
class MsrpSession {
public:
    virtual ~MsrpSession() = default;
};

enum class TransportKind : std::int32_t {
    none = 0,
};

// Decides, for a registration agent's account, the kind of each transport and makes it. With no
// transport built into this SDK, every kind is `none` and nothing is made; the agents then keep no
// transport and answer null for it.
class MessagingTransportFactory {
public:
    // `agentKind` is the agent's kind ("regular", "xmpp", "GSM", "forPush"); `messagingEnabled` the
    // global messaging switch.
    static TransportKind incomingKind(krel::string_ref agentKind, bool messagingEnabled);
    static TransportKind outgoingKind(krel::string_ref agentKind, bool messagingEnabled);
    static TransportKind groupManagementKind(krel::string_ref agentKind, bool messagingEnabled);

    // Null for the kind `none` (so, here, always).
    static std::unique_ptr<IncomingTransport::Base> createIncoming(TransportKind kind);
    static std::unique_ptr<OutgoingTransport::Base> createOutgoing(TransportKind kind);
    static std::unique_ptr<GroupManagementTransport::Base> createGroupManagement(TransportKind kind);
};

} // namespace Rurezizer::Messaging
