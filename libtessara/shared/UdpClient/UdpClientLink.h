// A small request/response transport over one connected UDP socket to one server: the link keeps the
// socket (reopening it with back-off after transport errors and after every network change), writes
// requests as single datagrams and hands each received datagram, once its protocol's parser made a
// packet of it, to the response handler registered for the packet's request id. Nothing here knows a
// particular protocol; a protocol supplies a packet class (AbstractPacket) and a parser (Link<Parser>).
//
// Received datagrams are taken as hostile: one longer than maxDatagramBytes is dropped whole (the read
// room is large enough for any UDP datagram, so it is never cut short and parsed as if it were
// complete), one the parser refuses is dropped, a datagram of no bytes is ignored (a readable socket
// that yields nothing is a transport error only when the socket has failed), and one wake-up reads at
// most maxReadsPerWakeUp datagrams before it waits for the socket again. Logged payloads have their credentials and tokens
// masked (maskedPayloadText).
//
// Thread: the message loop that serves the socket table and the timers; nothing is locked. State
// observers and response handlers are called synchronously from inside the link; they may remove
// entries (their own included), reopen the link or destroy it, and the link touches nothing of itself
// after it was destroyed that way.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_net_communicator2.h"
#include "krel_network_address.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"
#include "shared/NetworkType.h"

namespace Rurezizer::UdpClient {

// A message that knows its request id and its wire form. A request and its response carry the same
// id; ids compare byte for byte.
class AbstractPacket {
public:
    virtual ~AbstractPacket();
    virtual const krel::string& requestId() const = 0;
    // The datagram payload.
    virtual krel::string serialize() const = 0;
};

// The socket operations the link needs, in the shape of the socket table's: sockets named by an id,
// completions and readable notices delivered later, never from inside the call that asked for them.
// The production form is communicatorSockets(); tests script their own.
class DatagramSockets {
public:
    virtual ~DatagramSockets();
    // A new UDP socket's id, or -1 when none could be made.
    virtual std::int32_t createSocket() = 0;
    // False when the id is unknown (and `done` is dropped); otherwise `done` runs once, later, with the
    // id when the attempt has ended.
    virtual bool connect(std::int32_t id, const krel::network::address& remote, krel::callback<void(int)> done) = 0;
    virtual bool isConnected(std::int32_t id) = 0;
    // One-shot; false (and no call) when the socket is not connected.
    virtual bool notifyReadable(std::int32_t id, krel::callback<void(int)> fn) = 0;
    // One datagram's byte count; zero or less when none is waiting, for a datagram of no bytes, or when
    // the read failed (a failed socket then reads as not connected). A datagram longer than the room
    // may be cut short or dropped; the link gives room for any datagram.
    virtual std::int32_t read(std::int32_t id, krel::array_ref<unsigned char> buffer) = 0;
    // The count written as one datagram; -1 for an unknown id.
    virtual std::int32_t write(std::int32_t id, krel::array_const_ref<unsigned char> bytes) = 0;
    // Nothing for an unknown id.
    virtual void close(std::int32_t id) = 0;
};

// The socket table's UDP sockets with its standard datagram options; the table must outlive the
// returned object.
std::unique_ptr<DatagramSockets> communicatorSockets(krel::network::communicator2& communicator);

// The payload as a log may show it: the credentials of "Authorization" and "Proxy-Authorization" lines
// (their scheme kept), the values of header lines whose name contains "Token" or "Signature" (any
// letter case), and every text the process lists as sensitive, replaced by "*****".
krel::string maskedPayloadText(krel::string_ref payload);

class LinkBase {
    // Debug builds: the thread that first calls an entry point owns the link.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    struct State {
        enum Type : std::int32_t { Down = 0, Connecting = 1, Up = 2 };
    };
    // "Down", "Connecting", "Up"; "!INVALID!" for any other value.
    static krel::string_ref stateText(State::Type state) noexcept;

    static constexpr std::int32_t initialReconnectDelayMs = 250;
    static constexpr std::int32_t largestReconnectDelayMs = 1000;
    static constexpr std::int32_t connectFailedReconnectDelayMs = 2000;
    // A longer datagram is dropped unread by the parser.
    static constexpr std::int32_t maxDatagramBytes = 2047;
    // Room for any UDP payload, so the socket never cuts a datagram short.
    static constexpr std::int32_t readRoomBytes = 65536;
    static constexpr std::int32_t maxReadsPerWakeUp = 64;

    // Applies the network state at once: a link built with a network type other than None is
    // Connecting when the constructor returns.
    LinkBase(krel::network::communicator2& communicator, Network::Type networkType,
             const krel::network::address& server);
    LinkBase(std::unique_ptr<DatagramSockets> sockets, Network::Type networkType,
             const krel::network::address& server);
    // Closes the socket, drops observers and handlers without calling them, cancels the reconnect.
    virtual ~LinkBase();
    LinkBase(const LinkBase&) = delete;
    LinkBase& operator=(const LinkBase&) = delete;

    // The protocol's reading of one datagram; null when the bytes are not a valid message.
    virtual krel::auto_ptr<AbstractPacket> parse(krel::string_ref bytes) = 0;

    // On every change of the network (an unchanged type too): resets the back-off, reopens the socket
    // (or stays Down for None).
    void setNetworkType(Network::Type networkType);

    // Writes one datagram; false at once, writing and logging nothing, unless Up. A short write is a
    // transport error (the link goes Down and reconnects) and gives false.
    bool send(const AbstractPacket& packet);

    // The first registration for an owner (an id) wins; a later one is discarded. Removing an absent key
    // does nothing.
    void addStateObserver(const void* owner, krel::callback<void(State::Type)> observer);
    void removeStateObserver(const void* owner);
    void addResponseHandler(krel::string_ref requestId, krel::callback<void(const AbstractPacket&)> handler);
    void removeResponseHandler(krel::string_ref requestId);

    State::Type state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    Network::Type networkType() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _networkType;
    }
    std::int32_t socketId() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _socketId;
    }
    // The delay the next transport error's reconnect will wait.
    std::int32_t reconnectDelayMs() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _reconnectDelayMs;
    }
    bool reconnectPending() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _reconnectPending;
    }

private:
    struct StateObserver {
        const void* owner;
        krel::callback<void(State::Type)> callback;
    };
    struct ResponseHandler {
        krel::string requestId;
        krel::callback<void(const AbstractPacket&)> callback;
    };
    // Marks the calls in progress on this link when it is destroyed from inside one of them.
    struct LifeGuard;

    void applyNetworkState();
    void reopenSocket();
    void closeSocket();
    template <class Log> void addReopenFields(Log& s) const;
    void onConnected(std::int32_t socketId);
    void connectFailed(std::int32_t socketId);
    bool scheduleReconnect(std::int32_t delayMs);
    void onReconnectTimer();
    void onTransportError();
    void onReadable(std::int32_t socketId);
    void handleDatagram(std::int32_t socketId, std::int32_t bytes);
    bool armReadable();
    void setState(State::Type state);

    std::unique_ptr<DatagramSockets> _sockets;
    krel::array<StateObserver> _stateObservers;
    krel::array<ResponseHandler> _responseHandlers;
    State::Type _state = State::Down;
    krel::network::address _server;
    std::int32_t _socketId = -1;
    krel::message::source _reconnectTimer;
    bool _reconnectPending = false;
    std::int32_t _reconnectDelayMs = initialReconnectDelayMs;
    Network::Type _networkType = Network::Type::None;
    // Zeroed after every datagram, so no payload outlives its handling.
    std::unique_ptr<unsigned char[]> _readBuffer;
    LifeGuard* _guards = nullptr;
};

// The link bound to one protocol: Parser::parse(bytes) returns krel::auto_ptr<P> for a packet type P
// derived from AbstractPacket, or null. Held by krel::shared_ptr by its owner and by every request
// processor, so it lives as long as any of its requests.
template <class Parser> class Link final : public LinkBase {
public:
    using LinkBase::LinkBase;
    krel::auto_ptr<AbstractPacket> parse(krel::string_ref bytes) override {
        return krel::auto_ptr<AbstractPacket>(Parser::parse(bytes));
    }
};

void format_value(krel::string& out, LinkBase::State::Type state, krel::array_const_ref<char> modifier);

} // namespace Rurezizer::UdpClient
