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
#include "shared/Messaging/MediaAgents.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace Registrator {
class Account;
}

namespace Rurezizer::Messaging {

namespace IncomingTransport {

// What an incoming transport lists: the message events it holds.
using Item = Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::MessageEvent>;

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
    // Appends the items the transport holds (none until messaging brings its transports).
    virtual void listItems(std::vector<Item>&) {}

    // ---- what an agent does with its transport
    // The agent's account changed; the transport keeps working for the new one.
    virtual void setAccount(const Registrator::Account&) {}
    // Raised when the far end reports that it is composing; an empty slot is skipped.
    krel::callback<void(const InboundComposingInfo&)> onComposing;
    // Raised with each message the transport received; an empty slot is skipped.
    krel::callback<void(Base&, Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::MessageEvent>)>
        onIncomingMessage;
};

} // namespace IncomingTransport

namespace OutgoingTransport {

// A message to send that names its account itself.
struct OutgoingRecord {
    krel::string accountId;
    krel::string recipient;
    krel::string text; // UTF-8
};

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

    // ---- what an agent does with its transport
    using MessageEventPointer = Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::MessageEvent>;
    // 0 delivered, 1 displayed.
    enum class NotificationType : std::int32_t { delivered = 0, displayed = 1 };
    // The two kinds as types, for the operations that take one.
    struct DeliveredNotification {};
    struct DisplayedNotification {};
    // Sends the record; false when the transport refuses it (none does until messaging brings them).
    virtual bool sendOutgoing(const OutgoingRecord&) { return false; }

    virtual void setAccount(const Registrator::Account&) {}
    // Sends the notification the event still owes its sender.
    virtual void sendDeliveredNotification(MessageEventPointer) {}
    virtual void sendDisplayedNotification(MessageEventPointer) {}
    // Raised when a delivery notification for an event could not go out yet (it stays pending on the
    // event); an empty slot is skipped.
    krel::callback<void(Base&, MessageEventPointer, NotificationType)> onDeliveryNotification;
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
    virtual void setAccount(const Registrator::Account&) {}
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
    // An HTTP message gateway named by the account: "genericSmsFetchUrl" / "genericSmsSendUrl".
    genericSms = 1,
    // The maker's messaging service ("tarventoMessagingUrl").
    tarvento = 2,
    // SIP MESSAGE over the account's own registration (SIP agents only).
    sipMessage = 3,
    // Stream information fetched from "genericFetchStreamInfoUrl".
    genericStreamInfo = 4,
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

    // ---- the kinds an account calls for (no key, no transport)
    // Incoming: "genericSmsFetchUrl", then "tarventoMessagingUrl", then SIP MESSAGE for a "regular"
    // agent whose account has "allowMessage" on. Outgoing: the same with "genericSmsSendUrl" first.
    // Group management: "tarventoMessagingUrl", then "genericFetchStreamInfoUrl". Everything `none`
    // while messaging is switched off globally.
    static TransportKind incomingKind(const Registrator::Account& account, std::string_view agentKind);
    static TransportKind outgoingKind(const Registrator::Account& account, std::string_view agentKind);
    static TransportKind groupManagementKind(const Registrator::Account& account, std::string_view agentKind);

    // The global switch; on unless switched off.
    static bool messagingEnabled() noexcept;
    static void setMessagingEnabled(bool on) noexcept;

    // Who makes the transports of each kind. The built-in makers make nothing (messaging brings the
    // transports); a maker answering null leaves the agent without that transport, except for the
    // outgoing SIP MESSAGE transport, which a SIP agent then makes itself over its user agent.
    struct Makers {
        krel::callback<std::unique_ptr<IncomingTransport::Base>(TransportKind, const Registrator::Account&)> incoming;
        krel::callback<std::unique_ptr<OutgoingTransport::Base>(TransportKind, const Registrator::Account&)> outgoing;
        krel::callback<std::unique_ptr<GroupManagementTransport::Base>(TransportKind, const Registrator::Account&)>
            groupManagement;
    };
    // Installs the makers and returns those they replace.
    static Makers setMakers(Makers makers);
    static std::unique_ptr<IncomingTransport::Base> createIncoming(TransportKind kind, const Registrator::Account& account);
    static std::unique_ptr<OutgoingTransport::Base> createOutgoing(TransportKind kind, const Registrator::Account& account);
    static std::unique_ptr<GroupManagementTransport::Base> createGroupManagement(TransportKind kind,
                                                                                  const Registrator::Account& account);
};

} // namespace Rurezizer::Messaging
