/*
 * Tunnels SIP messages through one stream connection to a relay and runs the state machine around
 * it. Bytes read from the socket go through the frame reader, and each whole tunnel message is
 * handled by its first line: SIP bodies are parsed into trees and posted to the SIP layer, while
 * outgoing trees are completed, written as XML and framed. `enteredState` remembers the state it
 * leaves, so that a reconnect can resume it. Retransmissions, pings and reconnection share one
 * timer source, which closing an open connection cancels.
 */
#include "PelsoClientTransport.h"

#include <cstring>
#include <string_view>

#include "Sip_AuthenticationDigest.h"
#include "Sip_Settings.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_xml_writer.h"
#include "sip/sip_error.h"
#include "sip/sip_header_parsers.h"
#include "sip/sip_writer.h"

namespace {

using text = krel::array_const_ref<char>;
using krel::network::address;
using State = PelsoClientTransport::State;
using Sip::tree;

// Decimal digits only, the whole text, within 0 to max.
bool parseNumber(text t, std::uint32_t max, std::uint32_t& out) noexcept {
    std::uint32_t value = 0;
    if (!krel::parse_decimal_uint32(value, t) || value > max)
        return false;
    // Written on success only, so the caller's value survives a malformed text or a number above
    // `max`.
    out = value;
    return true;
}

bool isLoopback(const address& a) noexcept {
    // A non-zero IPv4 part decides alone, and the IPv6 part is then not looked at. The first octet
    // sits in the high byte, so the whole 127 block matches: 0x7F000001 >> 24 is 127.
    if (a.ipv4 != 0)
        return (a.ipv4 >> 24) == 127;
    const krel::network::ipv6_address one = {0, 0, 0, 0, 0, 0, 0, 1};
    return a.ipv6 == one;
}

// A port or an `extra` text alone does not count. `reportChannelAddresses` holds back a set in
// which none of the three addresses passes this test.
bool hasHostOrIp(const address& a) noexcept {
    return !a.host.empty() || a.ipv4 != 0 || a.has_ipv6();
}

// The IP text of an address in the SIP form: "[v6]" for IPv6, the dotted form for IPv4.
krel::string hostText(const address& a) {
    return address::ip_to_bracketed_string(a, "");
}

krel::string decimal(std::uint32_t v) {
    krel::string out;
    krel::format(out, "%{}", v);
    return out;
}

// An address as the relay describes it: "Name", "OriginalName", "Ip" (IPv4, else IPv6, one pair of
// brackets removed) and "Port".
address relayAddress(const tree& node) {
    address a;
    a.host = krel::string(Sip::attribute(node, "Name"));
    a.extra = krel::string(Sip::attribute(node, "OriginalName"));
    text ip = Sip::attribute(node, "Ip");
    // The IP parsers get the bare text: "[::1]" has 5 characters, so `sub(1, 3)` leaves "::1". The
    // size test keeps `front` and `back` off an empty text.
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']')
        ip = ip.sub(1, ip.size() - 2);
    if (!address::parse_ipv4(a.ipv4, ip, true))
        (void)address::parse_ipv6(a.ipv6, ip);
    std::uint16_t port = 0;
    // A port text that does not parse leaves the port untouched; the host and IP already read are
    // still used.
    if (krel::network::parse_port_or_zero(port, Sip::attribute(node, "Port")))
        a.port = port;
    return a;
}

// `extra` takes part, so a change of "OriginalName" alone is enough for `readRelayAddresses` to
// report the addresses again.
bool sameAddress(const address& a, const address& b) noexcept {
    return a.host.view() == b.host.view() && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 && a.port == b.port &&
           a.extra.view() == b.extra.view();
}

bool sameAddresses(const Sip::transport_channel_addresses& a,
                   const Sip::transport_channel_addresses& b) noexcept {
    return sameAddress(a.local, b.local) && sameAddress(a.mapped, b.mapped) &&
           sameAddress(a.remote, b.remote);
}

} // namespace

// ---- states and messages

const char* PelsoClientTransport::stateName(State state) noexcept {
    switch (state) {
    case State::Initializing:
        return "Initializing";
    case State::Initialized:
        return "Initialized";
    case State::WantIncomingCall:
        return "WantIncomingCall";
    case State::Ready:
        return "Ready";
    case State::NoIncomingCall:
        return "NoIncomingCall";
    case State::TunnelLost:
        return "TunnelLost";
    case State::Error:
        return "Error";
    }
    return "!!!";
}

bool PelsoClientTransport::Message::NameOrder::operator()(const krel::string& a,
                                                          const krel::string& b) const noexcept {
    const std::int32_t n = a.size() < b.size() ? a.size() : b.size();
    // An empty name skips `memcmp`, whose pointers must be valid even for a length of 0. On a
    // common prefix the sizes decide, which keeps the ordering strict, as the map requires: two
    // equal names are not less than each other either way.
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n));
    return c != 0 ? c < 0 : a.size() < b.size();
}

// The pointer leads into the map, so it is good only while the message lives and keeps that
// header. The lookup is exact: "content-length" does not find "Content-Length".
const krel::string* PelsoClientTransport::Message::header(text name) const {
    const auto it = headers.find(krel::string(name));
    return it == headers.end() ? nullptr : &it->second;
}

// A repeated name overwrites the earlier value, so of two equal headers in a received frame the
// last one counts.
void PelsoClientTransport::Message::setHeader(text name, text value) {
    headers[krel::string(name)] = krel::string(value);
}

void PelsoClientTransport::writeMessage(krel::string& out, const Message& message) {
    out.append(message.firstLine.view());
    out.append(text("\r\n"));
    for (const auto& [name, value] : message.headers) {
        out.append(name.view());
        out.append(text(": "));
        out.append(value.view());
        out.append(text("\r\n"));
    }
    // The length is computed from the body here and follows the sorted headers. Callers must not
    // put a Content-Length among the headers themselves, or the frame would carry two.
    krel::format(out, "Content-Length: %{}\r\n\r\n", message.body.size());
    out.append(message.body.view());
}

// ---- the frame reader

void PelsoClientTransport::FrameReader::append(text bytes) {
    _buffer.append(bytes);
}

void PelsoClientTransport::FrameReader::clear() {
    _buffer.clear();
    _start = 0;
    _searched = 0;
    _expected = -1;
    _reading = Message();
}

// Called after a whole message was taken. With 100 of 150 bytes consumed the remaining 50 move to
// the front; with 100 of 300 consumed nothing moves yet.
void PelsoClientTransport::FrameReader::compact() {
    // Consumed bytes go once they are half the buffer, so a long stream of small messages neither
    // grows the buffer nor moves its tail after every message.
    if (_start > 0 && _start * 2 >= _buffer.size()) {
        _buffer.erase(0, _start);
        // `_searched` is an offset into the whole buffer, so it shifts back by as much as was
        // erased.
        _searched -= _start;
        if (_searched < 0)
            _searched = 0;
        _start = 0;
    }
}

// Looks for one complete header at the front of the unconsumed bytes and parses it into
// `_reading`. `IncompleteBody` is the success result here: it tells `next` that `_expected` is set
// and the body can be waited for. An invalid header consumes nothing, while an invalid
// Content-Length is found after the header has been consumed.
PelsoClientTransport::FrameReader::Result PelsoClientTransport::FrameReader::parseHeader() {
    const text all = _buffer.view().sub(_start);
    if (all.size() < 4)
        return Result::IncompleteHeader;
    // Only bytes that could finish "\r\n\r\n" are searched again after more arrive.
    std::int32_t from = _searched - _start - 3;
    // Stepping back 3 bytes catches an end mark split between two reads. If 10 bytes ending in
    // "\r\n\r" were searched, the search resumes at offset 7 and matches once the "\n" arrives.
    // Right after a message was taken the result is negative and the search starts at 0.
    if (from < 0)
        from = 0;
    std::int32_t end = -1;
    for (std::int32_t i = from; i + 4 <= all.size(); ++i)
        if (all[i] == '\r' && all[i + 1] == '\n' && all[i + 2] == '\r' && all[i + 3] == '\n') {
            end = i;
            break;
        }
    if (end < 0) {
        _searched = _start + all.size();
        return Result::IncompleteHeader;
    }
    const text head = all.sub(0, end);
    Message m;
    std::int32_t lineEnd = 0;
    // Stops at the first CR LF. The last line of `head` has none, because the end mark was cut
    // off, so the scan runs out one byte early and the next step moves `lineEnd` to the full size.
    // A frame of only a first line, such as "TUNNEL-LOST", takes that path.
    while (lineEnd + 1 < head.size() && !(head[lineEnd] == '\r' && head[lineEnd + 1] == '\n'))
        ++lineEnd;
    if (lineEnd + 1 >= head.size())
        lineEnd = head.size();
    m.firstLine = krel::string(head.sub(0, lineEnd));
    // Bytes that begin with the end mark itself give an empty head and end up here.
    if (m.firstLine.empty())
        return Result::InvalidHeader;
    // Past the last line this lies beyond `head.size()`, so a frame without headers skips the
    // loop.
    std::int32_t at = lineEnd + 2;
    while (at < head.size()) {
        std::int32_t e = at;
        while (e + 1 < head.size() && !(head[e] == '\r' && head[e + 1] == '\n'))
            ++e;
        if (e + 1 >= head.size())
            e = head.size();
        const text line = head.sub(at, e - at);
        // The first colon splits the line, so a value may contain further colons, as a SIP URI
        // does.
        std::int32_t colon = 0;
        while (colon < line.size() && line[colon] != ':')
            ++colon;
        if (colon == line.size())
            return Result::InvalidHeader;
        const text name = Sip::trim(line.sub(0, colon));
        const text value = Sip::trim(line.sub(colon + 1));
        if (name.empty() || value.empty())
            return Result::InvalidHeader;
        m.setHeader(name, value);
        at = e + 2;
    }
    _lastHeaderSize = end + 4;
    // The header is consumed before the length is looked at, because `buffered()` below must count
    // body bytes only. For "NO-INCOMING-CALL", the end mark and "abc" it then gives 3.
    _start += end + 4;
    _searched = _start;
    const krel::string* length = m.header("Content-Length");
    _lastLengthText = length ? *length : krel::string("null");
    if (length) {
        std::uint32_t n = 0;
        // The upper limit is the largest value `_expected` can hold; a higher one would turn
        // negative in the cast and read as "header not parsed". The much lower limit on buffered
        // bytes is applied by the transport.
        if (!parseNumber(length->view(), 2147483647u, n))
            return Result::InvalidContentLength;
        _expected = static_cast<std::int32_t>(n);
    } else {
        // Without a length the body is what came with the header, and nothing that follows.
        _expected = buffered();
    }
    _reading = std::move(m);
    return Result::IncompleteBody;
}

// Works in two phases that survive between calls: a negative `_expected` means a header is needed,
// otherwise the parsed header waits in `_reading` for its body. `out` is touched only for
// `Complete`. Each call takes one message at most, so the caller repeats it until another result
// comes, since one read may hold several frames.
PelsoClientTransport::FrameReader::Result PelsoClientTransport::FrameReader::next(Message& out) {
    if (_expected < 0) {
        const Result r = parseHeader();
        if (r != Result::IncompleteBody)
            return r;
    }
    if (buffered() < _expected)
        return Result::IncompleteBody;
    _reading.body = krel::string(_buffer.view().sub(_start, _expected));
    _start += _expected;
    if (_searched < _start)
        _searched = _start;
    // Goes back to the header phase before the next call; a length of 0 completes at once with an
    // empty body.
    _expected = -1;
    out = std::move(_reading);
    _reading = Message();
    compact();
    return Result::Complete;
}

// ---- the transport

PelsoClientTransport::PelsoClientTransport(krel::network::communicator2& sockets,
                                           krel::network::stream_protocol protocol, address relay,
                                           text selector, text userName, text password, text labelPrefix,
                                           bool dialogIdSupported)
    : _sockets(sockets), _protocol(protocol), _selector(selector), _userName(userName), _password(password),
      _stateChange(sockets.dispatcher()), _relay(std::move(relay)), _dialogId(dialogIdSupported),
      _timers(sockets.dispatcher()), _deliveries(sockets.dispatcher()) {
    // The label has to be in place before `socketReconnect`, which already logs with it. The
    // members start as "Error" with "Initialized" saved, so this first connect takes the same path
    // as a recovery from "Error" and arrives in "Initialized".
    _label = krel::string(labelPrefix);
    krel::append_instance_tag(_label, "SipTransport", reinterpret_cast<std::uintptr_t>(this));
    socketReconnect();
}

PelsoClientTransport::~PelsoClientTransport() {
    // Timer steps and socket callbacks hold a bare `this`, so they are withdrawn and the socket
    // closed before the members go. Cancelling the deliveries keeps queued messages from reaching
    // the SIP layer after the transport is gone.
    _timers.cancel_all();
    _deliveries.cancel_all();
    if (_socketId >= 0)
        _sockets.close(_socketId);
    _socketId = -1;
}

// Used for the SIP messages of `do_send`; WANT-INCOMING-CALL and the ping carry "2.0" whatever the
// dialog setting is.
text PelsoClientTransport::versionText() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _dialogId ? text("2.1") : text("2.0");
}

text PelsoClientTransport::supportedText() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _dialogId ? text("dialogId") : text("noDialogId");
}

namespace {

// A Debug entry of the transport: the method, the text and the current state.
krel::incident::hidden::log logDebug(const PelsoClientTransport& t, const char* method, const char* what,
                                     krel::location where = krel::location::current()) {
    auto s = krel::incident::log_debug(where, t.label().view(), Sip::transport_scope);
    // An entry that is not wanted tests false, and the fields are then not built. Callers test the
    // returned entry in the same way before adding their own.
    if (s) {
        s.message(text(method, static_cast<std::int32_t>(std::strlen(method))));
        s.message(text(what, static_cast<std::int32_t>(std::strlen(what))));
        s.add_field("State", text(PelsoClientTransport::stateName(t.state())));
    }
    return s;
}

} // namespace

krel::incident::hidden::log PelsoClientTransport::logWithAddresses(const char* method, const char* what,
                                                                   krel::location where) const {
    auto s = logDebug(*this, method, what, where);
    if (s) {
        s.add_field("Local Address", localAddressText());
        s.add_field("Remote Address", _relay);
    }
    return s;
}

krel::string PelsoClientTransport::localAddressText() const {
    krel::string out;
    if (_socketId >= 0) {
        address local;
        if (_sockets.get_local_host(_socketId, local))
            local.append_to(out);
    }
    return out;
}

// Entering the current state again does nothing: no notice is posted and `_savedState` is kept.
// That matters for a repeated "Error", which would otherwise save "Error" itself and leave a
// reconnect nothing to resume.
void PelsoClientTransport::enteredState(State state) {
    if (state == _state)
        return;
    _savedState = _state;
    _state = state;
    _stateChange.post();
    // Each period outside "Ready" gets one log entry about dropped messages, so the flag is
    // rearmed here.
    if (state == State::Ready)
        _dropNoticeLogged = false;
    // These states end the connection. `closeConnection` also clears the frame reader, which is
    // what stops the read loop after "NoIncomingCall": the next call finds no bytes. Callers must
    // expect the socket to be gone on return.
    if ((state == State::NoIncomingCall || state == State::TunnelLost || state == State::Error) &&
        _socketId >= 0) {
        logDebug(*this, "PelsoClientTransport::enteredState",
                 "\nState NoIncomingCall or Error; closing connection.");
        closeConnection();
    }
}

void PelsoClientTransport::setStateChangeMessage(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateChange = std::move(message);
}

void PelsoClientTransport::cancelStateChangeMessage() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateChange.reset();
}

// The step runs once; the repeating ones post themselves again. It captures a bare `this`, so
// every delayed step has to go through `_timers`, where the destructor can cancel it.
void PelsoClientTransport::later(std::int32_t delayMs, void (PelsoClientTransport::*step)()) {
    _timers.post_delayed(krel::make_message([this, step] { (this->*step)(); }), delayMs);
}

// Leaves nothing of the old connection behind: half a frame would put the new stream out of step,
// and an old timer would write into it. Without an open socket it returns early and cancels no
// timers, so callers that need them stopped in that case must do it themselves.
void PelsoClientTransport::closeConnection() {
    if (_socketId < 0)
        return;
    _reader.clear();
    _timers.cancel_all();
    _interval = firstIntervalMs;
    _sockets.close(_socketId);
    _socketId = -1;
}

// A read request covers one notice, so `socketCanRead` asks again after each read. False means
// that no further notice will come.
bool PelsoClientTransport::armRead() {
    return _sockets.want_read(_socketId, krel::callback<void(int)>([this](int) { socketCanRead(); }));
}

bool PelsoClientTransport::send(const krel::string& bytes) {
    if (_socketId < 0)
        return false;
    const std::int32_t n =
        _sockets.write(_socketId, krel::array_const_ref<unsigned char>(
                                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    // A short write counts as a failure. `do_send` only logs it, and the two timed writers ignore
    // it because their next round repeats the message.
    return n == bytes.size();
}

// Replaces the connection, working or not, and comes back to the state held before. It serves as
// first connect, retry timer, answer to a read failure and reaction to a network change.
void PelsoClientTransport::socketReconnect() {
    if (_invalidated) {
        logDebug(*this, "PelsoClientTransport::socketReconnect", "\nInvalidated; not reconnecting.");
        return;
    }
    if (_state == State::NoIncomingCall) {
        logDebug(*this, "PelsoClientTransport::socketReconnect", "\nAlready in the final state.");
        return;
    }
    logWithAddresses("PelsoClientTransport::socketReconnect", "\nInitiating connection.");
    // Brings back the state to resume before `enteredState(Initializing)` saves it again. An
    // "Error" that followed "WantIncomingCall" thus becomes "WantIncomingCall", is saved, and is
    // entered when the socket connects. Without this step "Error" would be saved and entered again
    // on success.
    if (_state == State::Error || _state == State::Initializing)
        _state = _savedState;
    closeConnection();
    krel::network::stream_socket_options options;
    options.protocol = _protocol;
    options.traffic_class = 11;
    // Every frame carries its Content-Length; a cut one never completes.
    options.tolerate_missing_close_notify = true;
    // A tunnel message cut short by a full socket would put every later frame out of step at the
    // relay: the buffered socket takes each message whole and sends the rest as the socket drains.
    options.buffered = true;
    _socketId = _sockets.create_socket(options);
    enteredState(State::Initializing);
    // A socket that could not be created and a connect that could not start are treated alike. The
    // delay is the same after each failure, and the number of attempts has no limit.
    const bool started =
        _socketId >= 0 &&
        _sockets.connect(_socketId, _relay, krel::callback<void(int)>([this](int) { socketConnected(); }));
    if (!started) {
        logWithAddresses("PelsoClientTransport::socketReconnect",
                         "\nFailed to initiate connection. Will try again after 1500 milliseconds.");
        later(reconnectDelayMs, &PelsoClientTransport::socketReconnect);
    }
}

// Runs when the connect attempt ends, with either outcome, so the socket's state is asked for.
// Reading is armed before anything is sent. On failure the socket stays open until the delayed
// `socketReconnect` closes it.
void PelsoClientTransport::socketConnected() {
    address local;
    const bool ok = _socketId >= 0 &&
                    _sockets.get_state(_socketId) == krel::network::socket::state::connected &&
                    _sockets.get_local_host(_socketId, local) && armRead();
    if (!ok) {
        logWithAddresses("PelsoClientTransport::socketConnected",
                         "\nFailed to establish connection. Will try again after 1500 milliseconds.");
        later(reconnectDelayMs, &PelsoClientTransport::socketReconnect);
        return;
    }
    // A loopback end means that the stream passes through something on this machine, so the
    // socket's address says nothing about the real path. Reports then use the addresses the relay
    // supplies; until some are known, the call below posts nothing.
    _useRelayAddresses = isLoopback(local);
    address remote = _relay;
    _local = {local, {}, remote};
    _localHost = hostText(local);
    _localPort = decimal(local.port);
    reportChannelAddresses();
    if (auto s = logDebug(*this, "PelsoClientTransport::socketConnected", "\nConnected."))
        s.add_field("Local Address", local);
    // The state is passed by value, which matters because `enteredState` overwrites `_savedState`
    // with "Initializing". A resumed "WantIncomingCall" asks again and a resumed "Ready" pings, so
    // the new connection carries the selector; "Initialized" waits for the owner.
    enteredState(_savedState);
    if (_state == State::WantIncomingCall)
        writeWantIncomingCall();
    else if (_state == State::Ready)
        writeSipPing();
}

void PelsoClientTransport::socketCanRead() {
    unsigned char buffer[readSize];
    std::int32_t n = -1;
    const bool connected =
        _socketId >= 0 && _sockets.get_state(_socketId) == krel::network::socket::state::connected;
    if (connected) {
        n = _sockets.read(_socketId, krel::array_ref<unsigned char>(buffer, readSize));
        // At the peer's end of the stream a read takes nothing while the socket still reads as
        // connected; the next notice comes with the disconnection, when re-arming fails.
        if (n < 0 || !armRead())
            n = -1;
    }
    if (n < 0) {
        logDebug(*this, "PelsoClientTransport::socketCanRead", "\nSocket read failure.");
        socketReconnect();
        return;
    }
    // Nothing to take this time; reading has been armed again above, so the next notice continues.
    if (n == 0)
        return;
    const text bytes(reinterpret_cast<const char*>(buffer), n);
    if (auto s = logWithAddresses("PelsoClientTransport::socketCanRead", "\nReceived data.")) {
        s.add_field("Size", n);
        s.details(bytes);
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view(), Sip::transport_scope)) {
        s.message("PelsoClientTransport::socketCanRead\nReceived %{} octets.", n);
        s.add_field("State", text(stateName(_state)));
    }
    _reader.append(bytes);
    // Checked before parsing and counted over all unconsumed bytes. A Content-Length of 2000000 is
    // accepted by the reader, but the transport enters "Error" here once more than 1048576 bytes
    // wait.
    if (_reader.buffered() > maxBuffered) {
        logDebug(*this, "PelsoClientTransport::socketCanRead", "\nIncoming message too large.");
        enteredState(State::Error);
        return;
    }
    Message m;
    // One read may complete several messages, and handling one may change the state, so the state
    // is tested before each. `continue` below skips a message that does not fit the state; its
    // bytes are already consumed.
    while (_state != State::Error && _state != State::TunnelLost && isCompleteMessage(m)) {
        const text first = m.firstLine.view();
        if (first == text("SIP-MESSAGE")) {
            if (_state != State::WantIncomingCall && _state != State::Ready)
                continue;
            // Any SIP message answers both WANT-INCOMING-CALL and the ping, so their repetition
            // stops. The transport enters "Ready" before `deliver`, which may still move on to
            // "Error" when the body does not parse.
            _timers.cancel_all();
            if (_authenticator)
                _authenticator->authorized(tree());
            enteredState(State::Ready);
            deliver(m);
        } else if (first == text("WANT-INCOMING-CALL-UNAUTHORIZED")) {
            logDebug(*this, "PelsoClientTransport::socketCanRead", "\nGot WANT-INCOMING-CALL-UNAUTHORIZED.");
            wantIncomingCallUnauthorized(m);
        } else if (first == text("NO-INCOMING-CALL")) {
            if (_state != State::WantIncomingCall)
                continue;
            if (_authenticator)
                _authenticator->authorized(tree());
            // Stored ahead of the state change, so the body is in place when the owner's notice
            // runs.
            _noIncomingCallBody = m.body;
            enteredState(State::NoIncomingCall);
        } else if (first == text("TUNNEL-LOST")) {
            enteredState(State::TunnelLost);
        } else {
            enteredState(State::Error);
        }
    }
}

bool PelsoClientTransport::isCompleteMessage(Message& out) {
    const char* method = "PelsoClientTransport::isCompleteMessage";
    // Taken before `next`, which sets the expected length back to -1 when it completes a message.
    // The header details are therefore logged once per frame and not again for each further piece
    // of its body.
    const bool headerPending = _reader.expectedLength() < 0;
    if (headerPending)
        logDebug(*this, method, "\nReceiving header.");
    const FrameReader::Result r = _reader.next(out);
    if (headerPending && r != FrameReader::Result::IncompleteHeader &&
        r != FrameReader::Result::InvalidHeader) {
        if (auto s = logDebug(*this, method, "")) {
            s.add_field("Parsed Header Size", _reader.lastHeaderSize());
            s.add_field("Content-Length Header", _reader.lastLengthText());
            s.add_field("Parsed Content-Length Header Value", _reader.expectedLength());
        }
    }
    switch (r) {
    case FrameReader::Result::IncompleteHeader:
        logDebug(*this, method, "\nDid not receive complete header yet.");
        return false;
    case FrameReader::Result::InvalidHeader:
        logDebug(*this, method, "\nInvalid header format; reporting error.");
        enteredState(State::Error);
        return false;
    case FrameReader::Result::InvalidContentLength:
        logDebug(*this, method, "\nInvalid Content-Length header value; reporting error.");
        enteredState(State::Error);
        return false;
    case FrameReader::Result::IncompleteBody:
        logDebug(*this, method, "\nDid not receive complete message yet.");
        return false;
    case FrameReader::Result::Complete:
        logDebug(*this, method, "\nReceived complete message.");
        return true;
    }
    return false;
}

void PelsoClientTransport::deliver(const Message& m) {
    krel::auto_ptr<tree> message(new tree);
    // The frame was intact but its body is not a readable tree, which counts as a protocol fault.
    if (!message->parse(m.body.view())) {
        enteredState(State::Error);
        return;
    }
    // Applies only to a loopback connection. The first message without "RealChannelAddresses"
    // switches to the socket's own addresses, and that lasts until the next connection decides
    // anew.
    if (_useRelayAddresses) {
        const std::int32_t real = message->nodes.find_index("RealChannelAddresses");
        if (real >= 0) {
            readRelayAddresses(message->nodes[real]);
        } else {
            _useRelayAddresses = false;
            reportChannelAddresses();
        }
    }
    const krel::string port = decimal(_relay.port);
    const krel::string host = address::host_to_string(_relay, "");
    // The SIP layer sees the relay as the sender and this socket as the receiver, over "udp". The
    // local values match those written into outgoing Via and Contact entries.
    Sip::set_attribute(*message, "host", host.view());
    Sip::set_attribute(*message, "port", port.view());
    Sip::set_attribute(*message, "transport", "udp");
    Sip::set_attribute(*message, "localhost", _localHost.view());
    Sip::set_attribute(*message, "localport", _localPort.view());
    // Any name other than "Request" goes to the response handler. Both kinds share one queue with
    // the address reports, so their order is kept.
    if (message->name.view() == text("Request"))
        _deliveries.post(Sip::make_owned_delivery(on_request, std::move(message)));
    else
        _deliveries.post(Sip::make_owned_delivery(on_response, std::move(message)));
}

void PelsoClientTransport::readRelayAddresses(const tree& real) {
    const channel_addresses supplied = {relayAddress(Sip::child(real, "Local")),
                                        relayAddress(Sip::child(real, "Mapped")),
                                        relayAddress(Sip::child(real, "Remote"))};
    // The relay may repeat its addresses in every message; only a change leads to a report.
    if (sameAddresses(supplied, _relaySupplied))
        return;
    _relaySupplied = supplied;
    reportChannelAddresses();
}

// Called after connecting, after a new destination and when the relay's addresses change or fail
// to come. The handler is tested when the report is made, so one set later learns nothing of
// earlier reports.
void PelsoClientTransport::reportChannelAddresses() {
    if (!on_channel_addresses)
        return;
    const channel_addresses& inUse = _useRelayAddresses ? _relaySupplied : _local;
    if (!hasHostOrIp(inUse.local) && !hasHostOrIp(inUse.mapped) && !hasHostOrIp(inUse.remote))
        return;
    krel::auto_ptr<channel_addresses_info> info(new channel_addresses_info);
    info->destinations = _destinations;
    info->transport = _transportText;
    info->addresses = inUse;
    _deliveries.post(Sip::make_owned_delivery(on_channel_addresses, std::move(info)));
}

void PelsoClientTransport::do_send(krel::auto_ptr<tree> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!message)
        return;
    tree& m = *message;
    const tree& cseq = Sip::child(Sip::child(m, "Headers"), "CSeq");
    // The caller is not told of the drop. Only the first message of a period outside "Ready" is
    // logged, as retransmissions would otherwise fill the log.
    if (_state != State::Ready) {
        if (!_dropNoticeLogged) {
            _dropNoticeLogged = true;
            if (auto s = logDebug(*this, "PelsoClientTransport::do_send",
                                  "\nNot Ready; dropping SIP messages until Ready.")) {
                s.add_field("Message", m.name.view());
                s.add_field("Code", Sip::attribute(m, "code"));
                s.add_field("CSeq Method", Sip::attribute(cseq, "method"));
            }
        }
        return;
    }
    Sip::name_record destination{krel::string(Sip::attribute(m, "host-name")),
                                 krel::string(Sip::attribute(m, "host")),
                                 krel::string(Sip::attribute(m, "port"))};
    _transportText = krel::string(Sip::attribute(m, "transport"));
    bool known = false;
    for (const Sip::name_record& d : _destinations)
        known = known || Sip::same_name_record(d, destination);
    // A known destination causes no new report. When the list is full, further destinations are
    // still sent to, but neither remembered nor reported.
    if (!known && _destinations.size() < Sip::transport_error_info::max_destinations) {
        _destinations.push_back(std::move(destination));
        reportChannelAddresses();
    }

    tree& headers = Sip::child_add(m, "Headers");
    // Requests only: a response goes back along the Via entries of its request, so adding one
    // would misroute it. "rport" asks the receiver to answer to the port the request came from.
    if (m.name.view() == text("Request")) {
        Sip::child_add(headers, "Max-Forwards").data = krel::stable_array<char>("70");
        tree& via = Sip::child_add(Sip::child_add(headers, "Via-List"), "Via");
        Sip::set_attribute(via, "protocol", "SIP");
        Sip::set_attribute(via, "version", "2.0");
        Sip::set_attribute(via, "transport", "UDP");
        Sip::set_attribute(via, "host", _localHost.view());
        Sip::set_attribute(via, "port", _localPort.view());
        Sip::set_attribute(Sip::child_add(via, "Params"), "rport", "");
    }
    if (tree* warnings = m.find_node("Headers", "Warning-List"))
        for (tree& w : warnings->nodes)
            if (!Sip::has_attribute(w, "host"))
                Sip::set_attribute(w, "host", _localHost.view());
    // Missing parts are filled in and given ones kept: a contact with a host but no port gets the
    // local port. The "transport" parameter is the exception, as it is set to "udp" in every case.
    if (tree* contacts = m.find_node("Headers", "Contact-List")) {
        for (tree& contact : contacts->nodes) {
            tree& uri = Sip::child_add(contact, "Uri");
            if (!Sip::has_attribute(uri, "scheme"))
                Sip::set_attribute(uri, "scheme", "sip");
            if (!Sip::has_attribute(uri, "host"))
                Sip::set_attribute(uri, "host", _localHost.view());
            if (!Sip::has_attribute(uri, "port"))
                Sip::set_attribute(uri, "port", _localPort.view());
            Sip::set_attribute(Sip::child_add(uri, "Params"), "transport", "udp");
        }
    }
    // The last chance to change the message, after all defaults are in and before it is
    // serialized. It runs inside this call, unlike the posted receive handlers.
    if (on_pre_send)
        on_pre_send(m);

    Message tunnel;
    tunnel.firstLine = krel::string("SIP-MESSAGE");
    tunnel.setHeader("Selector", _selector.view());
    tunnel.setHeader("Supported", supportedText());
    tunnel.setHeader("Version", versionText());
    tunnel.body = krel::xml::to_string(m);
    krel::string wire;
    writeMessage(wire, tunnel);
    const bool sent = send(wire);
    if (auto s = logWithAddresses("PelsoClientTransport::do_send",
                                  sent ? "\nSending message." : "\nFailed to send message.")) {
        s.add_field("Message Size", wire.size());
        // The body's XML would show the credentials of Authorization headers: the log gets the
        // message as SIP text, with them masked.
        krel::string sipText;
        Sip::write_message(sipText, m, false);
        krel::string masked;
        Sip::mask_credentials(masked, sipText.view());
        s.details(masked.view());
    }
}

// Sends the request and schedules itself again with doubled waits: 320, 640, 1280, 2560, 5120 and
// 10240 ms. The seventh round finds 20480, past the limit of 20000, and enters "Error", about 20
// seconds after the first of six requests. Repetitions keep the same RequestId, so an answer to
// any of them fits.
void PelsoClientTransport::writeWantIncomingCall() {
    if (_interval >= lastIntervalMs) {
        logDebug(*this, "PelsoClientTransport::writeWantIncomingCall",
                 "\nNo response to WANT-INCOMING-CALL; reporting error.");
        enteredState(State::Error);
        return;
    }
    logDebug(*this, "PelsoClientTransport::writeWantIncomingCall", "\nWriting WANT-INCOMING-CALL.");
    Message m;
    m.firstLine = krel::string("WANT-INCOMING-CALL");
    m.setHeader("RequestId", decimal(_requestId).view());
    m.setHeader("Selector", _selector.view());
    m.setHeader("Version", "2.0");
    // There is no authenticator until the first challenge, so the first request goes out without
    // credentials. Later ones, including those after a reconnect, carry them from the start.
    if (_authenticator) {
        // The relay's digest is the SIP one over the tunnel's method, with the selector as digest URI.
        tree request(krel::stable_array<char>("Request"));
        Sip::set_attribute(request, "method", "WANT-INCOMING-CALL");
        Sip::set_attribute(request, "uri", _selector.view());
        _authenticator->authenticate(request);
        const tree& list = Sip::child(Sip::child(request, "Headers"), "Authorization-List");
        if (!list.nodes.empty()) {
            krel::string line;
            Sip::header_writer_for("Authorization-List")(line, list, false);
            constexpr std::int32_t prefix = 15; // "Authorization: "
            // The writer gives a whole header line, while `setHeader` wants the value alone. The
            // 13 letters of the name, the colon and the space make 15; `trim` removes the line
            // end. A shorter line gives an empty text, and no header is set.
            const text value = Sip::trim(line.view().sub(line.size() > prefix ? prefix : line.size()));
            if (!value.empty())
                m.setHeader("Authorization", value);
        }
    }
    krel::string wire;
    writeMessage(wire, m);
    send(wire);
    if (auto s = logWithAddresses("PelsoClientTransport::writeWantIncomingCall", "\nSending message.")) {
        s.add_field("Message Size", wire.size());
        krel::string masked;
        Sip::mask_credentials(masked, wire.view());
        s.details(masked.view());
    }
    // The present interval is used first and doubled afterwards, so the first repetition comes
    // after 320 ms.
    later(_interval, &PelsoClientTransport::writeWantIncomingCall);
    _interval *= 2;
}

// Follows the same doubling schedule as WANT-INCOMING-CALL, but silence is no fault here: after
// six pings it simply stops and the state stays "Ready". An incoming SIP message cancels the rest
// earlier.
void PelsoClientTransport::writeSipPing() {
    if (_interval >= lastIntervalMs)
        return;
    Message m;
    m.firstLine = krel::string("SIP-MESSAGE");
    m.setHeader("Selector", _selector.view());
    m.setHeader("Version", "2.0");
    m.body = krel::string("\r\n");
    krel::string wire;
    writeMessage(wire, m);
    if (auto s = logWithAddresses("PelsoClientTransport::writeSipPing", "\nWriting SIP ping message.")) {
        s.add_field("Message Size", wire.size());
        s.details(wire.view());
    }
    send(wire);
    later(_interval, &PelsoClientTransport::writeSipPing);
    _interval *= 2;
}

// Handles a challenge: checks that it belongs to the request in flight, gives its digest entries
// to the authenticator and asks again under a new RequestId. A missing header, a malformed id or a
// refused challenge enters "Error".
void PelsoClientTransport::wantIncomingCallUnauthorized(const Message& message) {
    if (_state != State::WantIncomingCall)
        return;
    const krel::string* id = message.header("RequestId");
    const krel::string* challenge = message.header("Authenticate");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view(), Sip::transport_scope)) {
        s.message("PelsoClientTransport::wantIncomingCallUnauthorized");
        s.add_field("State", text(stateName(_state)));
        s.add_field("Request Id", id ? id->view() : text("null"));
        s.add_field("Authenticate Header", challenge ? challenge->view() : text("null"));
    }
    if (!id || !challenge) {
        logDebug(*this, "PelsoClientTransport::wantIncomingCallUnauthorized",
                 "\nRequest Id or Authenticate header is missing; reporting error.");
        enteredState(State::Error);
        return;
    }
    std::uint32_t number = 0;
    // Ids start at 1, so 0 cannot belong to a request of this transport.
    if (!parseNumber(id->view(), 0xFFFFFFFFu, number) || number == 0) {
        if (auto s = logDebug(*this, "PelsoClientTransport::wantIncomingCallUnauthorized",
                              "\nUnexpected Request Id; reporting error."))
            s.add_field("Request Id", id->view());
        enteredState(State::Error);
        return;
    }
    // An answer to an earlier request: the one in flight is still to be answered.
    if (number != _requestId)
        return;
    _timers.cancel_all();
    tree headers(krel::stable_array<char>("Headers"));
    (void)Sip::parse_authentication_list(headers, "WWW-Authenticate", challenge->view());
    // The entries point into `headers`, which must stay alive and unchanged until `unauthorized`
    // has returned.
    krel::array<const tree*> challenges;
    for (const tree& entry : Sip::child(headers, "WWW-Authenticate-List").nodes)
        if (Sip::same_nocase(Sip::attribute(entry, "method"), "Digest"))
            challenges.push_back(&Sip::child(entry, "Params"));
    // Created once and kept over further challenges, so that it can tell a first challenge from a
    // repeated refusal. Only `restartIncomingCollection` discards it.
    if (!_authenticator) {
        Sip::Settings credentials;
        credentials.ProxyUserName = krel::stable_array<char>(_userName.view());
        credentials.ProxyPassword = krel::string(_password.view());
        _authenticator = std::make_unique<Sip::AuthenticationDigest>(Sip::AuthenticationKind::Www,
                                                                     credentials, _label.view());
    }
    const tree request(krel::stable_array<char>("Request"));
    if (!challenges.empty() && _authenticator->unauthorized(request, challenges)) {
        _interval = firstIntervalMs;
        // The new id is set before writing, so that answers to the request without these
        // credentials no longer match.
        ++_requestId;
        writeWantIncomingCall();
        return;
    }
    logDebug(*this, "PelsoClientTransport::wantIncomingCallUnauthorized",
             "\nFailed to authenticate with the server; reporting error.");
    enteredState(State::Error);
}

// ---- operations of the layer and the owner

void PelsoClientTransport::enable_keep_alive(bool, std::int32_t) {
    KREL_ASSERT_SEQUENCE(_sequence);
}

// Even a working connection is replaced. An invalidated transport and one in "NoIncomingCall"
// ignore the call.
void PelsoClientTransport::do_network_parameters_changed() {
    KREL_ASSERT_SEQUENCE(_sequence);
    socketReconnect();
}

// A call made while still connecting has no effect and is not remembered; the owner has to wait
// for "Initialized".
void PelsoClientTransport::wantIncomingCall() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state == State::Initialized) {
        enteredState(State::WantIncomingCall);
        writeWantIncomingCall();
    } else if (_state == State::Ready) {
        // Stops a ping series still running, as two would otherwise share and double the same
        // interval.
        _timers.cancel_all();
        _interval = firstIntervalMs;
        writeSipPing();
    }
}

void PelsoClientTransport::restartIncomingCollection() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_invalidated)
        return;
    logDebug(*this, "PelsoClientTransport::restartIncomingCollection",
             "\nCollecting with WANT-INCOMING-CALL on the next connection.");
    _authenticator.reset();
    _interval = firstIntervalMs;
    // The state is set directly, so no notice is posted for it, and the reconnect then saves
    // "Initialized" instead of "Ready". The new connection therefore stops in "Initialized", where
    // `wantIncomingCall` can send the request.
    if (_state == State::Ready) {
        _state = State::Initialized;
        socketReconnect();
    } else {
        // In "Initializing" and "Error" this is the state the next connection resumes. In the
        // others `socketReconnect` saves the current state over it.
        _savedState = State::Initialized;
    }
}

void PelsoClientTransport::invalidate() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _invalidated = true;
    enteredState(State::Error);
    // Needed although closing also cancels timers: without an open socket, or when already in
    // "Error", nothing was closed and a pending reconnect would remain.
    _timers.cancel_all();
}
