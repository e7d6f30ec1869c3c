#pragma once

// A SIP transport that carries every SIP message through one TCP (or TLS) connection to the relay
// service, so that an account can collect its incoming calls there. The relay speaks a small framed
// protocol: a first line naming the message ("WANT-INCOMING-CALL", "SIP-MESSAGE", ...), header lines
// "Name: value" kept in byte order of their names, a "Content-Length" line, an empty line and the
// body. A SIP message travels as the compact XML text of its tree in the body of a "SIP-MESSAGE".
//
// The owner asks for its calls with `wantIncomingCall`; the relay may challenge that request with
// digest credentials, answer with SIP traffic ("Ready"), say there is nothing to collect
// ("NoIncomingCall", final) or end the tunnel ("TunnelLost"). Connection failures are retried every
// 1500 ms for as long as the transport lives, is not invalidated and has not reached
// "NoIncomingCall"; protocol faults enter "Error" and close the connection until the layer reports a
// network change. Toward the SIP layer the transport presents itself as a UDP path: outgoing Via,
// Contact and Warning entries carry the TCP socket's own address, received messages arrive with
// "transport" = "udp".
//
// Everything the relay sends is taken as hostile: no more than 1048576 bytes are ever buffered, a
// frame that does not follow the format, a bad Content-Length or a body that is not XML ends in
// "Error".
//
// Thread: the socket layer's dispatcher; socket notices, timers and the owner's calls all run there.
// Received messages, channel-address reports and state notices are posted, never called from inside
// the operation that caused them. Nothing is locked.

#include <cstdint>
#include <map>
#include <memory>

#include "krel_incident.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_net_communicator2.h"
#include "krel_network_address.h"
#include "krel_string.h"
#include "sip/sip_transport.h"

namespace Sip {
class AuthenticationDigest;
} // namespace Sip

class PelsoClientTransport final : public Sip::abstract_transport {
public:
    enum class State : std::int32_t {
        Initializing = 0,
        Initialized = 1,
        WantIncomingCall = 2,
        Ready = 3,
        NoIncomingCall = 4,
        TunnelLost = 5,
        Error = 6,
    };
    // The log and owner text of a state; "!!!" for a value outside the enumeration.
    static const char* stateName(State state) noexcept;

    // One tunnel message: the first line, the headers by name (case-sensitive, byte order, a shorter
    // name first on a common prefix) and the body bytes.
    struct Message {
        struct NameOrder {
            bool operator()(const krel::string& a, const krel::string& b) const noexcept;
        };
        krel::string firstLine;
        std::map<krel::string, krel::string, NameOrder> headers;
        krel::string body;

        // The value, or null when the header is absent.
        const krel::string* header(krel::array_const_ref<char> name) const;
        void setHeader(krel::array_const_ref<char> name, krel::array_const_ref<char> value);
    };

    // The wire form: the first line, each header as "name: value", "Content-Length", the empty line
    // and the body, lines ended by CR LF. Appended to `out`.
    static void writeMessage(krel::string& out, const Message& message);

    // Cuts the byte stream from the relay into tunnel messages. Bytes are appended as they come; `next`
    // takes the next whole message off the front when there is one. Never reads outside what it was
    // given; a broken header or length leaves the reader failed (everything after it is out of step).
    class FrameReader {
    public:
        enum class Result {
            IncompleteHeader,     // no "\r\n\r\n" yet
            IncompleteBody,       // the header is read, its body is not all there
            Complete,             // `out` holds the message
            InvalidHeader,        // an empty first line, a line without ":", an empty name or value
            InvalidContentLength, // not a decimal from 0 to 2147483647
        };

        void append(krel::array_const_ref<char> bytes);
        [[nodiscard]] Result next(Message& out);
        // Empties the buffer and the message being read.
        void clear();
        // Bytes buffered and not yet taken.
        std::int32_t buffered() const noexcept { return _buffer.size() - _start; }
        // The size of the last parsed header (its "\r\n\r\n" included), the length it asked for and its
        // Content-Length text ("null" without one), for the reader's log.
        std::int32_t lastHeaderSize() const noexcept { return _lastHeaderSize; }
        std::int32_t expectedLength() const noexcept { return _expected; }
        const krel::string& lastLengthText() const noexcept { return _lastLengthText; }

    private:
        Result parseHeader();
        void compact();

        krel::string _buffer;
        // Bytes before this offset are consumed.
        std::int32_t _start = 0;
        // Where the search for the end of the header goes on: the bytes before it were searched.
        std::int32_t _searched = 0;
        // -1 while the header of the next message is not parsed.
        std::int32_t _expected = -1;
        std::int32_t _lastHeaderSize = 0;
        krel::string _lastLengthText;
        Message _reading;
    };

    // The most the transport keeps of what the relay sent and it has not consumed.
    static constexpr std::int32_t maxBuffered = 1048576;
    static constexpr std::int32_t readSize = 2048;
    static constexpr std::int32_t reconnectDelayMs = 1500;
    static constexpr std::int32_t firstIntervalMs = 320;
    static constexpr std::int32_t lastIntervalMs = 20000;

    // `sockets` must outlive the transport. `protocol` is TCP or TLS (TLS servers are verified by the
    // socket layer against the relay's name). The password is kept only for the relay's challenge and
    // wiped when the transport goes. Starts connecting at once ("Initializing").
    PelsoClientTransport(krel::network::communicator2& sockets, krel::network::stream_protocol protocol,
                         krel::network::address relay, krel::array_const_ref<char> selector,
                         krel::array_const_ref<char> userName, krel::array_const_ref<char> password,
                         krel::array_const_ref<char> labelPrefix, bool dialogIdSupported);
    ~PelsoClientTransport() override;
    PelsoClientTransport(const PelsoClientTransport&) = delete;
    PelsoClientTransport& operator=(const PelsoClientTransport&) = delete;

    // ---- transaction_transport
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _sockets.dispatcher();
    }
    // Sends the message when "Ready"; in any other state it is dropped (the SIP layer's
    // retransmissions recover it).
    void do_send(krel::auto_ptr<Sip::tree> message) override;

    // ---- abstract_transport
    // The relay keeps the connection alive itself.
    void enable_keep_alive(bool enable, std::int32_t interval_ms) override;
    // Reconnects, and so leaves "Error" for the state before it.
    void do_network_parameters_changed() override;

    // ---- the owner
    // In "Initialized": asks the relay for the calls. In "Ready": pings the relay again. Otherwise
    // nothing.
    void wantIncomingCall();
    // Forgets the relay's credentials; the next connection asks for the calls again (at once in
    // "Ready", which reconnects now).
    void restartIncomingCollection();
    // Enters "Error" for good: an invalidated transport never reconnects.
    void invalidate();
    // Holds the owner's prepared notice, replacing the held one; the next state change posts it once.
    void setStateChangeMessage(krel::auto_ptr<krel::message> message);
    // Withdraws queued notices and the held one.
    void cancelStateChangeMessage();

    State state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    State savedState() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _savedState;
    }
    std::uint32_t requestId() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _requestId;
    }
    const krel::string& label() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _label;
    }
    // The body of the relay's last NO-INCOMING-CALL (the calls it gave up, for the owner to cancel);
    // empty until one came.
    const krel::string& noIncomingCallBody() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _noIncomingCallBody;
    }
    const krel::network::address& relayServer() const noexcept { return _relay; }

    // The shared texts with the relay client's UDP packets.
    krel::array_const_ref<char> versionText() const noexcept;
    krel::array_const_ref<char> supportedText() const noexcept;

private:
    void enteredState(State state);
    void socketCanRead();
    void socketConnected();
    void socketReconnect();
    void closeConnection();
    void writeWantIncomingCall();
    void writeSipPing();
    void wantIncomingCallUnauthorized(const Message& message);
    void deliver(const Message& message);
    void readRelayAddresses(const Sip::tree& real);
    void reportChannelAddresses();
    bool isCompleteMessage(Message& out);
    bool armRead();
    // Writes the whole text; false when the socket took less.
    bool send(const krel::string& text);
    void later(std::int32_t delayMs, void (PelsoClientTransport::*step)());
    krel::string localAddressText() const;
    // A Debug entry with the state and both ends of the connection.
    krel::incident::hidden::log logWithAddresses(const char* method, const char* what,
                                                 krel::location where = krel::location::current()) const;

    krel::network::communicator2& _sockets;
    krel::network::stream_protocol _protocol;
    std::int32_t _socketId = -1;
    FrameReader _reader;
    krel::string _selector;
    krel::string _userName;
    krel::string _password;
    State _state = State::Error;
    State _savedState = State::Initialized;
    bool _invalidated = false;
    bool _dropNoticeLogged = false;
    krel::message::holder _stateChange;
    krel::array<Sip::name_record> _destinations;
    krel::string _transportText;
    channel_addresses _local;
    channel_addresses _relaySupplied;
    krel::network::address _relay;
    bool _useRelayAddresses = false;
    krel::string _localHost;
    krel::string _localPort;
    std::uint32_t _requestId = 1;
    std::int32_t _interval = firstIntervalMs;
    std::unique_ptr<Sip::AuthenticationDigest> _authenticator;
    bool _dialogId;
    krel::string _noIncomingCallBody;
    krel::string _label;
    // Reconnection, retransmission and ping timers: cancelling it stops all three.
    krel::message::source _timers;
    // Received SIP messages and channel-address reports, in the order posted.
    krel::message::source _deliveries;
};
