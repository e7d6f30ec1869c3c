/*
 * Runs the DTLS-SRTP key exchange of one media stream, with one endpoint for RTP and, when RTCP is
 * not multiplexed, a second one for RTCP. Incoming datagrams are filtered and queued on the
 * receiving thread, then a posted message lets the main loop feed them to the endpoint's TLS
 * client or server; the replies leave through the owner. State messages from the TLS objects drive
 * the rest: the peer's certificate is checked against its SDP fingerprint, and once the endpoints
 * in use are connected, the exported keys are installed in the owner's shared state. `_lock`
 * covers the state and the error list, each queue has its own lock, and `_lock` comes first where
 * both are held.
 */
#include "Rtp_NetworkDtls.h"

#include <deque>
#include <utility>

#include "krel_hash_computer.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_protocol_tls_alert.h"
#include "krel_protocol_tls_cipher_suite_choice.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_protocol_tls_key_exporter.h"
#include "krel_sdp_attributes.h"
#include "krel_srtp_crypto_suites.h"

namespace Rtp::Dtls {

krel::array_const_ref<char> Error::Domain::name() const noexcept { return "DTLS"; }

// The code is the index into the table, so the order of the texts has to follow the numbers of the
// error codes: 2 gives "Certificate Fingerprint Mismatch". Negative codes and codes above 4 get
// the fallback text.
void Error::Domain::code_text(krel::string& out, std::int32_t code) const {
    static const char* const texts[] = {"None", "Missing Private Certificate", "Certificate Fingerprint Mismatch",
                                        "Bad Srtp Profile", "Dtls Error"};
    out.append(code >= 0 && code <= 4 ? krel::array_const_ref<char>(texts[code])
                                      : krel::array_const_ref<char>("Unknown Error Code"));
}

// The domain object is built on the first call, which C++ guards against concurrent callers, and
// each later call returns the same object.
const krel::error_domain& Error::domain() noexcept {
    static const Domain instance;
    return instance;
}

} // namespace Rtp::Dtls

namespace Rtp::Private {

namespace tls = krel::protocol::tls;
using Error = Rtp::Dtls::Error;

namespace {

// Both ends must feed the same label to the exporter; a single different character would give keys
// that do not match the peer's.
constexpr char exporterLabel[] = "EXTRACTOR-dtls_srtp";

// The DTLS-SRTP code points (RFC 5764 section 4.1.2, RFC 7714 section 14.2) of the core library's
// profiles; 3 to 6 have none.
std::uint16_t profileCode(krel::srtp::crypto_suite suite) noexcept {
    // The result 0 means that the suite cannot be offered: commonOptions() leaves such a profile
    // out of its list.
    switch (suite) {
    case krel::srtp::crypto_suite::aes_cm_128_hmac_sha1_80:
        return 0x0001;
    case krel::srtp::crypto_suite::aes_cm_128_hmac_sha1_32:
        return 0x0002;
    case krel::srtp::crypto_suite::aead_aes_128_gcm:
        return 0x0007;
    case krel::srtp::crypto_suite::aead_aes_256_gcm:
        return 0x0008;
    default:
        return 0;
    }
}

// The reverse of profileCode(), and to be kept in step with it: a suite added only there would be
// offered and negotiated, then refused by dtlsConnected() because its code comes back as `none`.
krel::srtp::crypto_suite suiteOfCode(std::uint16_t code) noexcept {
    switch (code) {
    case 0x0008:
        return krel::srtp::crypto_suite::aead_aes_256_gcm;
    case 0x0007:
        return krel::srtp::crypto_suite::aead_aes_128_gcm;
    case 0x0002:
        return krel::srtp::crypto_suite::aes_cm_128_hmac_sha1_32;
    case 0x0001:
        return krel::srtp::crypto_suite::aes_cm_128_hmac_sha1_80;
    default:
        return krel::srtp::crypto_suite::none;
    }
}

const char* channelName(NetworkDtls::Channel channel) noexcept {
    return channel == NetworkDtls::Channel::Rtp ? "Rtp" : "Rtcp";
}

// Joins the hash name and the digest with a colon for the log. A fingerprint that was never filled
// in shows as a lone ":".
krel::string fingerprintText(const krel::sdp::fingerprint& f) {
    krel::string out;
    out.append(f.hash_name);
    out.push_back(':');
    out.append(f.digest);
    return out;
}

// Elliptic-curve groups that can carry ECDSA (x25519 and x448 cannot, and have no code here).
bool isEcdsaCurve(tls::named_group group) noexcept { return tls::is_elliptic_curve_group(group); }

} // namespace

// ---- names and small records

std::int32_t NetworkDtls::keyExchangeRank(KeyExchange kind) noexcept {
    // A higher rank wins when two key exchanges finish for the same stream. dtlsConnected() gives
    // way only to a rank above 3, so Zrtp keeps its keys while Sdes is replaced. A value outside
    // the enumeration ranks below None.
    switch (kind) {
    case KeyExchange::None:
        return 1;
    case KeyExchange::Sdes:
        return 2;
    case KeyExchange::Dtls:
        return 3;
    case KeyExchange::Zrtp:
        return 4;
    }
    return 0;
}

const char* NetworkDtls::keyExchangeName(KeyExchange kind) noexcept {
    switch (kind) {
    case KeyExchange::None:
        return "None";
    case KeyExchange::Dtls:
        return "Dtls";
    case KeyExchange::Zrtp:
        return "Zrtp";
    case KeyExchange::Sdes:
        return "Sdes";
    }
    return "<Invalid Value>";
}

// dtlsConnected() calls this before it fills in its own values, so that no description of an
// earlier key exchange stays behind.
void NetworkDtls::SecurityStatus::reset() noexcept {
    securityState = SecurityState::Unencrypted;
    keyExchange = KeyExchange::None;
    incomingDescription.clear();
    outgoingDescription.clear();
}

krel::network::tls_options NetworkDtls::Settings::defaultTlsOptions() {
    // Every path's settings start from these; the built-in lists are made once, not per path.
    static const krel::network::tls_options defaults = [] {
        krel::network::tls_options o;
        // The lower and the upper bound are the same, so DTLS 1.2 is the one protocol version in
        // use unless the settings are changed.
        o.min_version = o.default_min_version = tls::dtls_1_2;
        o.max_version = o.default_max_version = tls::dtls_1_2;
        return o;
    }();
    // The return is by value, so a caller that edits its options does not touch the shared
    // defaults.
    return defaults;
}

krel::array<NetworkDtls::ProfileChoice> NetworkDtls::Settings::defaultSrtpProfiles() {
    krel::array<ProfileChoice> out;
    // The order matters: commonOptions() walks the list from front to back, and the codes are
    // offered in the same order, here 0x0008, 0x0007, 0x0001, 0x0002.
    for (const char* name : {"AEAD_AES_256_GCM", "AEAD_AES_128_GCM", "AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32"})
        out.push_back(ProfileChoice{krel::string(name), true});
    return out;
}

const char* NetworkDtls::stateName(std::int32_t state) noexcept {
    // Indexed by the numeric value of State, so the names must stay in the order of that
    // enumeration. Values outside 0 to 4 give "!!!".
    static const char* const names[] = {"Inactive", "Passive", "Key Exchange in Progress", "Finished", "Error"};
    return state >= 0 && state <= 4 ? names[state] : "!!!";
}

const char* NetworkDtls::modeName(std::int32_t mode) noexcept {
    static const char* const names[] = {"Unspecified", "Active", "Passive"};
    return mode >= 0 && mode <= 2 ? names[mode] : "!!!";
}

// Tells DTLS from the other traffic on a media socket by the form of the record header alone. RTP
// and RTCP packets start with the bits 10, so their first byte is at least 128 and matches neither
// of the two forms tested here.
bool NetworkDtls::isDtlsDatagram(krel::array_const_ref<unsigned char> d) noexcept {
    if (d.empty())
        return false;
    // RFC 9147 section 4: the unified header of DTLS 1.3 ciphertext starts with the bits 001.
    if ((d[0] & 0xE0) == 0x20)
        return true;
    // The older record form has a header of 13 bytes, and the reads up to d[12] below depend on
    // this check.
    if (d.size() < 13)
        return false;
    const unsigned char type = d[0];
    if (type != 20 && type != 21 && type != 22 && type != 23 && type != 26)
        return false;
    if (d[1] != 0xFE || (d[2] != 0xFF && d[2] != 0xFD))
        return false;
    // The length is big-endian and counts the bytes after the header: 0x00 0x40 is 64, so the
    // datagram must have at least 77 bytes. More bytes are accepted, because one datagram can
    // carry several records.
    const std::int32_t length = d[11] << 8 | d[12];
    return length <= d.size() - 13;
}

// ---- the endpoints and their incoming queues

// Datagrams received on one channel, waiting for the main loop. Shared with the notifications posted
// through the dispatcher's thread-safe side, which the poster cannot cancel: a notification finds the
// queue through its own reference and the endpoint through `consumer`, which the endpoint clears
// before it goes (both on the main loop, so the consumer cannot vanish under a running notification).
struct NetworkDtls::IncomingQueue {
    // Held for each access to the fields below once the queue is shared between the socket thread
    // and the main loop.
    std::mutex lock;
    // incoming() adds at the back up to maxQueuedDatagrams, and transportIncoming() takes the
    // whole list at once.
    std::deque<krel::string> datagrams;
    // Set: the next push posts a notification.
    bool armed = true;
    // Null once the endpoint is gone; a notification that runs after that does nothing.
    Endpoint* consumer = nullptr;
    // The sender of the last datagram taken while the exchange had not finished; afterwards only
    // datagrams from it are taken.
    krel::optional<krel::network::address> peer;
};

// The DTLS association of one channel. At most one of `client` and `server` is set, since start()
// empties the endpoint and then creates one of them. Between exchanges the endpoint is emptied and
// not replaced, so the references to it that callbacks and timers capture hold for the life of its
// owner.
struct NetworkDtls::Endpoint {
    Endpoint(NetworkDtls& o, Channel c) : owner(o), channel(c), queue(krel::make_shared<IncomingQueue>()) {
        queue->consumer = this;
        // Discards application data as it arrives, so the pipe does not grow with data that nobody
        // reads.
        applicationData.on_data = krel::callback<void()>([this] { applicationData.clear(); });
    }
    // A posted notification can keep the queue alive longer than the endpoint, hence the lock and
    // the cleared pointer.
    ~Endpoint() {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->consumer = nullptr;
    }

    NetworkDtls& owner;
    const Channel channel;
    // Application data of the association; nothing is sent as such on a media channel.
    tls::chunk_pipe applicationData;
    // The TLS object's outgoing datagrams, emptied onto the channel's socket.
    tls::chunk_pipe outgoing;
    std::unique_ptr<tls::server2> server;
    std::unique_ptr<tls::client2> client;
    // The state number that the last run of the state handler saw, 0 after a reset.
    // endpointConnected() compares it with the live state.
    std::int32_t lastServerState = 0;
    std::int32_t lastClientState = 0;
    // The negotiated use_srtp profiles as wire codes, and the MKI.
    krel::array<std::uint16_t> profiles;
    krel::string mki;
    // Server role: 0 not confirmed, 1 confirmed (SRTP arrived or the timer ran), 2 handed to the
    // server's transport.
    std::atomic<std::int32_t> confirmation{0};
    krel::shared_ptr<IncomingQueue> queue;
};

bool NetworkDtls::endpointHoldsTls(const Endpoint& e) { return e.client != nullptr || e.server != nullptr; }

// Asks both for the state that the handler last stored and for the live one. An endpoint that has
// just connected but whose message has not run yet does not count; when that message runs, it
// calls dtlsConnected() again, so nothing is lost by answering false here.
bool NetworkDtls::endpointConnected(const Endpoint& e) const {
    if (e.client)
        return e.lastClientState == 5 && e.client->current_state() == tls::client2::state::connected;
    if (e.server)
        return e.lastServerState == 5 && e.server->current_state() == tls::server2::state::connected;
    return false;
}

// ---- construction

NetworkDtls::NetworkDtls(Owner& owner, const Settings& settings, krel::array_const_ref<char> ownerLabel,
                         krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : _owner(owner), _settings(settings), _dispatcher(dispatcher), _stateChanged(dispatcher),
      _rtp(std::make_unique<Endpoint>(*this, Channel::Rtp)), _rtcp(std::make_unique<Endpoint>(*this, Channel::Rtcp)),
      _timers(dispatcher) {
    _label = ownerLabel;
    krel::append_instance_tag(_label, "Dtls", reinterpret_cast<std::uintptr_t>(this));
    // Each early return from here on leaves `_ourCertificate` null. The object still exists, and
    // start() then reports the missing certificate as an error.
    if (!_settings.Certificate)
        return;
    const krel::public_key_cryptography::pem::binary_data::entry* leaf = nullptr;
    // The first entry labelled CERTIFICATE is taken as our own certificate, the one the
    // fingerprint is computed over. Later ones, such as issuers, do not affect it.
    for (const auto& e : _settings.Certificate->entries)
        if (krel::equals_nocase(e.label, "CERTIFICATE")) {
            leaf = &e;
            break;
        }
    if (leaf == nullptr)
        return;
    auto certificate = krel::make_shared<tls::private_certificate>();
    certificate->load(_settings.Certificate);
    // A certificate without its RSA or EC key is of no use, because the handshake needs a
    // signature made with it.
    if (!certificate->has_certificate || !(certificate->has_rsa_key || certificate->has_ec_key))
        return;
    _ourCertificate = std::move(certificate);
    // The fingerprint covers the certificate's bytes as stored in the entry, in the same way as
    // verifyTheirFingerprint() hashes the peer's first certificate.
    krel::hash::computer sha256(krel::hash::algorithm::sha256);
    sha256.update(reinterpret_cast<const unsigned char*>(leaf->data.data()), static_cast<std::size_t>(leaf->data.size()));
    _ourFingerprint = krel::sdp::make_fingerprint(krel::sdp::hash_function::sha_256, sha256.finish());
}

// The timers go first because the delayed confirmation captures this object and an endpoint. The
// state is not changed on this path, so no state message is posted.
NetworkDtls::~NetworkDtls() {
    // The TLS objects go before anything their callbacks reach.
    _timers.cancel_all();
    resetEndpoint(*_rtp);
    resetEndpoint(*_rtcp);
}

// ---- the any-thread entries

NetworkDtls::State NetworkDtls::state() const {
    // The lock is needed because incoming() asks from the socket thread. The answer may be out of
    // date as soon as it is returned.
    std::lock_guard<std::mutex> guard(_lock);
    return _state;
}

NetworkDtls::Mode NetworkDtls::role() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The RTP endpoint speaks for both, since start() gives the two the same role. Before a start,
    // after a stop and when no certificate was found there is no TLS object, and the role is
    // Unspecified.
    if (_rtp->client)
        return Mode::Active;
    if (_rtp->server)
        return Mode::Passive;
    return Mode::Unspecified;
}

bool NetworkDtls::incomingRtp(krel::array_const_ref<unsigned char> datagram, const krel::network::address* from) {
    return incoming(*_rtp, datagram, from);
}

bool NetworkDtls::incomingRtcp(krel::array_const_ref<unsigned char> datagram, const krel::network::address* from) {
    return incoming(*_rtcp, datagram, from);
}

// The result says whether the datagram is DTLS, not whether it was kept. On false the caller may
// treat it as something else; true also covers datagrams dropped because of the state, the sender
// or a full queue.
bool NetworkDtls::incoming(Endpoint& endpoint, krel::array_const_ref<unsigned char> datagram,
                           const krel::network::address* from) {
    if (!isDtlsDatagram(datagram))
        return false;
    // state() has released `_lock` before the queue's lock is taken below. setStateLocked() takes
    // the two in the order `_lock`, then queue, so holding them the other way round here could
    // deadlock. Should the object be stopped in between, the queued datagram finds no TLS object
    // in transportIncoming() and is dropped.
    const State now = state();
    if (now == State::Inactive || now == State::Error)
        return true;
    IncomingQueue& q = *endpoint.queue;
    bool notify = false;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (now == State::Finished) {
            // A finished association answers only its own peer (a retransmitted last flight); anyone
            // else could otherwise make it talk or fail after the keys are in use.
            if (from == nullptr || !q.peer || !(*q.peer == *from))
                return true;
        } else if (from != nullptr) {
            q.peer = *from;
        }
        // A full queue refuses the new datagram and keeps the old ones. DTLS copes with the loss
        // by retransmitting its handshake flights.
        if (static_cast<std::int32_t>(q.datagrams.size()) >= maxQueuedDatagrams)
            return true;
        q.datagrams.emplace_back(krel::array_const_ref<char>(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
        // One notification serves a whole batch. If three datagrams arrive before the main loop
        // runs, the first one posts and clears the flag, the other two are only queued, and
        // transportIncoming() takes all three and sets the flag again.
        notify = q.armed;
        q.armed = false;
    }
    if (notify) {
        // This reference travels with the message and keeps the queue alive until the message has
        // run or been discarded.
        const krel::shared_ptr<IncomingQueue> shared = endpoint.queue;
        // Through the member source, whose owner_context may be asked on any thread: a source made
        // here, on the socket thread, would cancel its timers on the loop from the wrong thread when
        // it went.
        if (auto context = _timers.owner_context())
            context->post(krel::make_guarded_message(shared, [](IncomingQueue& queue) {
                // The pointer is copied under the lock but used after its release:
                // transportIncoming() locks the same mutex, which is not recursive.
                Endpoint* consumer = nullptr;
                {
                    std::lock_guard<std::mutex> guard(queue.lock);
                    consumer = queue.consumer;
                }
                if (consumer)
                    consumer->owner.transportIncoming(*consumer);
            }));
    }
    return true;
}

void NetworkDtls::confirmRtp() noexcept { confirm(*_rtp); }
void NetworkDtls::confirmRtcp() noexcept { confirm(*_rtcp); }

void NetworkDtls::confirm(Endpoint& endpoint) noexcept {
    // The exchange succeeds only from 0. Once the value is 1 or 2 a further call returns after
    // this one atomic operation, so it can be repeated cheaply.
    std::int32_t expected = 0;
    if (!endpoint.confirmation.compare_exchange_strong(expected, 1))
        return;
    // Only the first confirmation posts. The server lets its last flight go on the main loop now:
    // left to the next retransmission, that retransmission would still leave.
    try {
        if (auto context = _timers.owner_context())
            context->post(krel::make_guarded_message(endpoint.queue, [](IncomingQueue& queue) {
                Endpoint* consumer = nullptr;
                {
                    std::lock_guard<std::mutex> guard(queue.lock);
                    consumer = queue.consumer;
                }
                if (consumer)
                    consumer->owner.releaseLastFlight(*consumer);
            }));
    } catch (...) {
        // Without the message the next retransmission still lets the flight go (transportOutgoing).
    }
}

// Reached from confirm(), from the timer and from transportOutgoing(), in any order. It needs both
// a connected server and a confirmation. If the confirmation comes first, the value stays at 1 and
// a later call picks it up.
void NetworkDtls::releaseLastFlight(Endpoint& e) {
    if (!e.server || e.server->current_state() != tls::server2::state::connected)
        return;
    // The step from 1 to 2 succeeds once per association, so the transport is notified once
    // however many callers get here.
    std::int32_t expected = 1;
    if (e.confirmation.compare_exchange_strong(expected, 2))
        e.server->notify_transport();
}

void NetworkDtls::setStateChangedMessage(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateChanged = std::move(message);
}

// ---- start and stop

NetworkDtls& NetworkDtls::start(Mode desired, const krel::sdp::fingerprint& theirFingerprint) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
        s.message("Rtp::Private::NetworkDtls::start");
        s.add_field("State", krel::string_ref(stateName(static_cast<std::int32_t>(state()))));
        s.add_field("Desired Mode", krel::string_ref(modeName(static_cast<std::int32_t>(desired))));
        s.add_field("Their Fingerprint (SDP)", fingerprintText(theirFingerprint));
    }
    const State now = state();
    // A waiting server may be started again, even in the other role, because its exchange has not
    // progressed yet. A running, finished or failed exchange is left alone, and a new one then
    // needs stop() first.
    if (now != State::Inactive && now != State::Passive)
        return *this;
    // Destroys the TLS objects of an earlier passive start and drops their queued datagrams, so
    // nothing of the old association reaches the new one.
    resetEndpoint(*_rtp);
    resetEndpoint(*_rtcp);
    _theirFingerprint = theirFingerprint;
    if (!_ourCertificate) {
        recordError(Error::missingPrivateCertificate, KREL_LOCATION, "No private certificate for DTLS-SRTP");
        return *this;
    }
    // With multiplexing, RTCP uses the keys of the RTP association, and the second endpoint stays
    // without a TLS object; dtlsConnected() then does not wait for it.
    const bool separateRtcp = !_owner.dtlsRtcpMultiplexed();
    // Only Active makes this side the client. Unspecified is handled like Passive.
    if (desired == Mode::Active) {
        // The state changes before the TLS object starts, because incoming() drops datagrams as
        // long as the state is Inactive.
        setState(State::KeyExchangeInProgress);
        startClient(*_rtp);
        if (separateRtcp)
            startClient(*_rtcp);
    } else {
        // serverStateChanged() moves on from Passive when a client's handshake gets under way.
        setState(State::Passive);
        startServer(*_rtp);
        if (separateRtcp)
            startServer(*_rtcp);
    }
    return *this;
}

NetworkDtls& NetworkDtls::stop() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The message is dropped before the state changes, so the stop itself is not reported through
    // it. A later start needs setStateChangedMessage() again. Keys already installed at the owner
    // are not touched.
    _stateChanged.reset();
    setState(State::Inactive);
    return *this;
}

// The TLS objects go first, since they hold plain pointers to the two pipes cleared after them.
// The queue itself is kept and only emptied: a notification already under way still finds it,
// takes nothing and returns.
void NetworkDtls::resetEndpoint(Endpoint& e) {
    e.server.reset();
    e.client.reset();
    e.outgoing.clear();
    e.applicationData.clear();
    e.lastServerState = 0;
    e.lastClientState = 0;
    e.profiles.clear();
    e.mki.clear();
    // The next association needs its own confirmation before a server lets its last flight go.
    e.confirmation.store(0);
    std::lock_guard<std::mutex> guard(e.queue->lock);
    e.queue->datagrams.clear();
    e.queue->peer.reset();
    e.queue->armed = true;
}

// ---- options

void NetworkDtls::commonOptions(tls::protocol_version& min, tls::protocol_version& max,
                                krel::array<tls::cipher_suite>& suites, krel::array<tls::named_group>& groups,
                                krel::array<std::uint16_t>& profiles) const {
    const krel::network::tls_options& o = _settings.TlsOptions;
    // DTLS starts at {3,2}: nothing below it exists on the wire.
    min = o.min_version < tls::dtls_1_0 ? tls::dtls_1_0 : o.min_version;
    max = o.max_version < tls::dtls_1_0 ? tls::dtls_1_0 : o.max_version;
    // The groups are read before the suites because the suites depend on them: without an enabled
    // elliptic-curve group, no ECDHE suite is put on the list.
    bool ecdsaCurve = false;
    for (const auto& g : o.groups) {
        if (!g.enabled)
            continue;
        // Names the library does not know are skipped without an error, here as well as for the
        // suites and profiles below.
        if (const auto group = tls::named_group_from_name(g.name.view())) {
            groups.push_back(*group);
            ecdsaCurve |= isEcdsaCurve(*group);
        }
    }
    for (const auto& c : o.cipher_suites) {
        if (!c.enabled)
            continue;
        const auto suite = tls::cipher_suite_from_name(c.name.view());
        if (!suite)
            continue;
        const tls::cipher_suite_algorithms a = tls::find_cipher_suite(*suite, min);
        const auto* row = tls::cipher_suite_row(*suite);
        // Forbidden suites and RC4 are left out even if the settings enable them. RC4 is a stream
        // cipher whose state runs on from record to record, which does not work when datagrams are
        // lost or reordered, and DTLS bars it. Each suite that passes has a table row, and
        // serverOptions() relies on that.
        if (row == nullptr || row->standing == tls::cipher_suite_standing::forbidden ||
            row->bulk_cipher == tls::bulk_cipher_algorithm::rc4_128 || a.bulk_cipher == tls::bulk_cipher_algorithm::rc4_128)
            continue;
        const tls::key_exchange_algorithm kx = row->key_exchange;
        const bool ecdhe = kx == tls::key_exchange_algorithm::ecdhe_rsa || kx == tls::key_exchange_algorithm::ecdhe_ecdsa;
        if (ecdhe && !ecdsaCurve)
            continue;
        suites.push_back(*suite);
    }
    // Keeps the order of the settings. "AES_CM_128_HMAC_SHA1_80", for example, becomes 0x0001,
    // while a suite for which profileCode() gives 0 is not offered.
    for (const ProfileChoice& p : _settings.CipherSuites) {
        if (!p.Enabled)
            continue;
        if (const auto suite = krel::srtp::suite_from_name(p.Identifier.view()))
            if (const std::uint16_t code = profileCode(*suite))
                profiles.push_back(code);
    }
}

tls::client2::options NetworkDtls::clientOptions() const {
    tls::client2::options o;
    commonOptions(o.min_version, o.max_version, o.cipher_suites, o.groups, o.srtp_profiles);
    const krel::network::tls_options& t = _settings.TlsOptions;
    // Negative settings count as 0. Cast directly, -1 would become 4294967295 and no key could
    // ever be long enough.
    o.min_rsa_bits = static_cast<std::uint32_t>(t.min_rsa_modulus_bits < 0 ? 0 : t.min_rsa_modulus_bits);
    o.min_dh_bits = static_cast<std::uint32_t>(t.min_dh_modulus_bits < 0 ? 0 : t.min_dh_modulus_bits);
    o.max_fragment_size = maxHandshakeDatagramSize;
    // Only the handshake and its alerts travel here; the media go as SRTP beside it.
    o.tolerate_missing_close_notify = true;
    return o;
}

tls::server2::options NetworkDtls::serverOptions() const {
    tls::server2::options o;
    krel::array<std::uint16_t> profiles;
    commonOptions(o.min_version, o.max_version, o.cipher_suites, o.groups, profiles);
    // A suite names the server's certificate, so only the server's list follows our key. The client
    // keeps every suite: an RSA-signed peer is common (a client's own certificate signs its
    // CertificateVerify whatever the suite), and a client list cut to its own key type meets such a
    // server with no shared cipher.
    const bool ecKey = _ourCertificate && _ourCertificate->has_ec_key;
    const bool rsaKey = _ourCertificate && _ourCertificate->has_rsa_key;
    krel::array<tls::cipher_suite> signable;
    for (const tls::cipher_suite suite : o.cipher_suites) {
        // The row is used without a null check because commonOptions() lets through only suites
        // that have one.
        const tls::key_exchange_algorithm kx = tls::cipher_suite_row(suite)->key_exchange;
        if (rsaKey && kx == tls::key_exchange_algorithm::ecdhe_ecdsa)
            continue;
        if (ecKey && (kx == tls::key_exchange_algorithm::rsa || kx == tls::key_exchange_algorithm::dhe_rsa ||
                      kx == tls::key_exchange_algorithm::ecdhe_rsa))
            continue;
        signable.push_back(suite);
    }
    o.cipher_suites = std::move(signable);
    // Splits the code into its two bytes, high byte first: 0x0007 becomes {0x00, 0x07}. The state
    // handlers put the negotiated pair together again the same way.
    for (const std::uint16_t code : profiles)
        o.use_srtp.profiles.push_back(tls::handshake::srtp_profile{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
    const krel::network::tls_options& t = _settings.TlsOptions;
    o.min_rsa_modulus_bits = static_cast<std::uint32_t>(t.min_rsa_modulus_bits < 0 ? 0 : t.min_rsa_modulus_bits);
    o.min_dh_modulus_bits = static_cast<std::uint32_t>(t.min_dh_modulus_bits < 0 ? 0 : t.min_dh_modulus_bits);
    o.max_datagram_size = maxHandshakeDatagramSize;
    // As for the client: the media never travel inside these records.
    o.tolerate_missing_close_notify = true;
    o.hosts.push_back(tls::host_entry{krel::string("*"), _ourCertificate});
    // The fingerprint check needs the client's certificate. Without the request there would be
    // none to compare, and serverStateChanged() would refuse the peer.
    o.request_client_certificate = true;
    return o;
}

// The pipes, callbacks and state message are in place before start() runs, so its first output and
// state change find someone to take them.
void NetworkDtls::startClient(Endpoint& e) {
    e.client = std::make_unique<tls::client2>(tls::transport_type::dtls, _dispatcher);
    e.client->upper_output = &e.applicationData;
    e.client->lower_output = &e.outgoing;
    e.outgoing.on_data = krel::callback<void()>([this, &e] { transportOutgoing(e, false); });
    e.client->state_message = krel::make_message([this, &e] { clientStateChanged(e); });
    e.client->start(clientOptions());
}

// Mirrors startClient(). The flag `true` makes transportOutgoing() look for a confirmed last
// flight before it sends.
void NetworkDtls::startServer(Endpoint& e) {
    e.server = std::make_unique<tls::server2>(tls::transport_type::dtls, _dispatcher);
    e.server->upper_output = &e.applicationData;
    e.server->lower_output = &e.outgoing;
    e.outgoing.on_data = krel::callback<void()>([this, &e] { transportOutgoing(e, true); });
    e.server->state_message = krel::make_message([this, &e] { serverStateChanged(e); });
    e.server->start(serverOptions());
}

// ---- datagrams

void NetworkDtls::transportIncoming(Endpoint& e) {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::deque<krel::string> taken;
    {
        // Emptying the queue and setting the flag happen under one lock. A datagram that arrives
        // afterwards sees the flag and posts its own notification, so none is left waiting. The
        // TLS work then runs without the lock, and the socket thread is not held up.
        std::lock_guard<std::mutex> guard(e.queue->lock);
        taken.swap(e.queue->datagrams);
        e.queue->armed = true;
    }
    tls::chunk_pipe* input = e.client ? &e.client->lower_input : e.server ? &e.server->lower_input : nullptr;
    // After a stop there is no TLS object, and the datagrams just taken are discarded with
    // `taken`.
    if (input == nullptr)
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
        s.message(e.client ? "Rtp::Private::NetworkDtls::dtlsClientTransportIncoming\nReceived DTLS packets."
                           : "Rtp::Private::NetworkDtls::dtlsServerTransportIncoming\nReceived DTLS packets.");
        s.add_field("Channel", krel::string_ref(channelName(e.channel)));
        if (e.client)
            s.add_field("Client State", tls::client2::state_name(e.client->current_state()));
        else
            s.add_field("Server State", tls::server2::state_name(e.server->current_state()));
        s.add_field("Incoming Packet Count", static_cast<std::int64_t>(taken.size()));
    }
    // Normal when a state handler calls this without anything queued, or when such a call has
    // already taken what a pending notification announced.
    if (taken.empty())
        return;
    // All datagrams are pushed in order of arrival before the single notify().
    for (krel::string& d : taken)
        input->push(std::move(d));
    input->notify();
}

void NetworkDtls::transportOutgoing(Endpoint& e, bool server) {
    // This is the fallback for a confirmation whose message could not be posted: the next outgoing
    // flight finds it here.
    if (server)
        releaseLastFlight(e);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
        s.message(server ? "Rtp::Private::NetworkDtls::dtlsServerTransportOutgoing\nSending DTLS packets."
                         : "Rtp::Private::NetworkDtls::dtlsClientTransportOutgoing\nSending DTLS packets.");
        s.add_field("Channel", krel::string_ref(channelName(e.channel)));
        if (server && e.server)
            s.add_field("Server State", tls::server2::state_name(e.server->current_state()));
        else if (!server && e.client)
            s.add_field("Client State", tls::client2::state_name(e.client->current_state()));
        s.add_field("Outgoing Packet Count", static_cast<std::int64_t>(e.outgoing.size()));
    }
    while (!e.outgoing.empty()) {
        // Each element of the pipe is one datagram and is sent as it is, without joining or
        // splitting. `d` has to stay alive during dtlsSend(), which gets only a view of its bytes.
        const krel::string d = e.outgoing.pop();
        _owner.dtlsSend(e.channel, krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(d.data()), d.size()));
    }
}

// ---- the TLS objects' state changes

void NetworkDtls::clientStateChanged(Endpoint& e) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The message may have been posted before the endpoint was reset, so the object can be gone by
    // now.
    if (!e.client)
        return;
    // The message is renewed before the state is handled, so that a change caused by the handler
    // itself, for instance by continue_handshake(), is reported as well.
    e.client->state_message = krel::make_message([this, &e] { clientStateChanged(e); });
    const tls::client2::state now = e.client->current_state();
    e.lastClientState = static_cast<std::int32_t>(now);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
        s.message("Rtp::Private::NetworkDtls::dtlsClientStateChanged");
        s.add_field("Channel", krel::string_ref(channelName(e.channel)));
        s.add_field("Client State", tls::client2::state_name(now));
    }
    switch (now) {
    // Takes what is already queued without waiting for a notification.
    case tls::client2::state::waiting_for_server_hello_done:
        transportIncoming(e);
        break;
    case tls::client2::state::received_server_hello_done:
        // The handshake waits at this point for a verdict on the server. Nothing about the peer is
        // accepted before its certificate matches the fingerprint from the SDP.
        if (verifyTheirFingerprint(e.client->peer_certificates())) {
            const tls::handshake::srtp_parameters srtp = e.client->srtp_parameters();
            e.profiles.clear();
            // Two bytes back into one code, high byte first: {0x00, 0x07} gives 0x0007, the form
            // that suiteOfCode() expects.
            for (const tls::handshake::srtp_profile& p : srtp.profiles)
                e.profiles.push_back(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
            e.mki = srtp.mki;
            // Our certificate is handed over only if the server asked for one.
            if (e.client->certificate_request() != nullptr)
                e.client->set_client_certificate(_ourCertificate);
            e.client->mark_peer_verified();
            e.client->continue_handshake();
        } else {
            // The alert tells the peer why the handshake ends. If the TLS object then reports its
            // own failure, recordErrorLocked() ignores it once the mismatch is recorded, so the
            // mismatch remains the error shown.
            e.client->fail_with_alert(tls::alert(tls::alert_level::fatal, tls::alert_description::bad_certificate), KREL_LOCATION,
                                      "The server's certificate does not match its SDP fingerprint");
            recordError(Error::certificateFingerprintMismatch, KREL_LOCATION,
                        "The server's certificate does not match its SDP fingerprint");
        }
        break;
    case tls::client2::state::connected:
        dtlsConnected();
        break;
    // After Finished the keys are exported and the media no longer need the association, so its
    // end is not an error. Before that it means that the exchange failed.
    case tls::client2::state::disconnected:
        if (state() != State::Finished)
            recordError(Error::dtlsError, KREL_LOCATION, "The DTLS client disconnected");
        break;
    // Unlike a disconnect, this also turns a finished exchange into an error.
    case tls::client2::state::error:
        recordError(Error::dtlsError, KREL_LOCATION, "The DTLS client failed");
        break;
    default:
        break;
    }
}

void NetworkDtls::serverStateChanged(Endpoint& e) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!e.server)
        return;
    e.server->state_message = krel::make_message([this, &e] { serverStateChanged(e); });
    const tls::server2::state now = e.server->current_state();
    e.lastServerState = static_cast<std::int32_t>(now);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
        s.message("Rtp::Private::NetworkDtls::dtlsServerStateChanged");
        s.add_field("Channel", krel::string_ref(channelName(e.channel)));
        s.add_field("Server State", tls::server2::state_name(now));
    }
    switch (now) {
    case tls::server2::state::waiting_for_client_hello:
        transportIncoming(e);
        break;
    case tls::server2::state::waiting_for_client_finished: {
        // The test and the change share one lock, hence setStateLocked(): setState() would lock
        // the same mutex again. Only Passive moves on, so the second endpoint changes nothing and
        // an Error is not overwritten.
        std::lock_guard<std::mutex> guard(_lock);
        if (_state == State::Passive)
            setStateLocked(State::KeyExchangeInProgress);
        break;
    }
    case tls::server2::state::received_client_finished: {
        const krel::array<krel::string>* chain = e.server->peer_certificates();
        // A null chain, meaning no certificate from the client, is treated like a wrong one.
        // complete_handshake() is reached only after a match.
        if (chain != nullptr && verifyTheirFingerprint(*chain)) {
            const tls::handshake::srtp_parameters srtp = e.server->negotiated_use_srtp();
            e.profiles.clear();
            for (const tls::handshake::srtp_profile& p : srtp.profiles)
                e.profiles.push_back(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
            e.mki = srtp.mki;
            e.server->complete_handshake();
        } else {
            e.server->abort_with_alert(tls::alert(tls::alert_level::fatal, tls::alert_description::bad_certificate), KREL_LOCATION,
                                       "The client's certificate does not match its SDP fingerprint");
            recordError(Error::certificateFingerprintMismatch, KREL_LOCATION,
                        "The client's certificate does not match its SDP fingerprint");
        }
        break;
    }
    case tls::server2::state::connected:
        // If no SRTP arrives to confirm the association, the timer does it. The result of the
        // exchange is ignored on purpose: when the value is already 1 or 2, there is nothing left
        // to set.
        _timers.post_delayed(krel::make_message([this, &e] {
                                 std::int32_t expected = 0;
                                 e.confirmation.compare_exchange_strong(expected, 1);
                                 releaseLastFlight(e);
                             }),
                             confirmationDelayMs);
        dtlsConnected();
        break;
    case tls::server2::state::disconnected:
        if (state() != State::Finished)
            recordError(Error::dtlsError, KREL_LOCATION, "The DTLS server disconnected");
        break;
    case tls::server2::state::error:
        recordError(Error::dtlsError, KREL_LOCATION, "The DTLS server failed");
        break;
    default:
        break;
    }
}

// ---- trust and keys

bool NetworkDtls::verifyTheirFingerprint(const krel::array<krel::string>& chain) {
    // Trust rests on the SDP alone: the hash of the first certificate must equal the announced
    // one, and neither issuer nor validity dates are looked at. An empty chain or an unknown hash
    // name leaves `match` false and `computed` empty.
    krel::sdp::fingerprint computed;
    bool match = false;
    if (!chain.empty()) {
        const krel::sdp::hash_function function = krel::sdp::parse_hash_function(_theirFingerprint.hash_name.view());
        if (function != krel::sdp::hash_function::none) {
            // The SDP names match the core library's hash identifiers one for one.
            krel::hash::computer hash(static_cast<krel::hash::algorithm>(static_cast<int>(function)));
            const krel::string& leaf = chain[0];
            hash.update(reinterpret_cast<const unsigned char*>(leaf.data()), static_cast<std::size_t>(leaf.size()));
            computed = krel::sdp::make_fingerprint(function, hash.finish());
            // Hexadecimal digits carry no case (RFC 8122 section 5 writes them in upper case, but
            // peers that write lower case mean the same digest).
            match = !computed.digest.empty() && krel::equals_nocase(computed.hash_name, _theirFingerprint.hash_name) &&
                    computed.digest.size() == _theirFingerprint.digest.size() &&
                    krel::equals_nocase(computed.digest, _theirFingerprint.digest);
        }
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
        s.message("Rtp::Private::NetworkDtls::verifyTheirFingerprint (exit)");
        s.add_field("Their Fingerprint (DTLS)", fingerprintText(computed));
        s.add_field("Their Fingerprint (SDP)", fingerprintText(_theirFingerprint));
        s.add_field("Their Fingerprints Match", krel::string_ref(match ? "Yes" : "No"));
    }
    return match;
}

void NetworkDtls::dtlsConnected() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view()))
        s.message("Rtp::Private::NetworkDtls::dtlsConnected");
    // Each endpoint calls this when it connects. With separate RTCP the first call returns here,
    // and the call of the endpoint that connects last goes on.
    const bool rtcpInUse = endpointHoldsTls(*_rtcp);
    if (!endpointConnected(*_rtp) || (rtcpInUse && !endpointConnected(*_rtcp)))
        return;
    {
        const State now = state();
        // Keeps a repeated call from installing the keys twice, and a late connection from
        // covering up an error.
        if (now == State::Finished || now == State::Error)
            return;
    }
    // Exactly one profile must have been agreed; an empty list means that the peer accepted none.
    // Both channels must have the same one, as a single suite serves both: 0x0007 on RTP with
    // 0x0001 on RTCP is refused.
    if (_rtp->profiles.size() != 1 || (rtcpInUse && (_rtcp->profiles.size() != 1 || _rtcp->profiles[0] != _rtp->profiles[0]))) {
        recordError(Error::badSrtpProfile, KREL_LOCATION, "No single SRTP profile was negotiated");
        return;
    }
    const krel::srtp::crypto_suite suite = suiteOfCode(_rtp->profiles[0]);
    if (suite == krel::srtp::crypto_suite::none) {
        recordError(Error::badSrtpProfile, KREL_LOCATION, "The negotiated SRTP profile is unknown");
        return;
    }
    const krel::srtp::suite_parameters p = krel::srtp::parameters_of(suite);

    // RFC 5764 section 4.2: client key, server key, client salt, server salt, from one exporter output.
    const auto exportKeys = [&](Endpoint& e, NetworkSrtp::KeyMaterial& keys) -> bool {
        // The arrays get their sizes before the spans below are made, because the spans point into
        // their storage.
        keys.profile = static_cast<std::int32_t>(suite);
        keys.localMasterKey.resize(p.master_key_length);
        keys.remoteMasterKey.resize(p.master_key_length);
        keys.localMasterSalt.resize(p.master_salt_length);
        keys.remoteMasterSalt.resize(p.master_salt_length);
        keys.srtpLifetime = static_cast<std::int64_t>(p.srtp_lifetime);
        keys.srtcpLifetime = static_cast<std::int64_t>(p.srtcp_lifetime);
        keys.keyDerivationRate = 0;
        const bool client = e.client != nullptr;
        // The exporter's order is by role, ours is by direction. A client's local key is the
        // client key, a server's local key is the server key, and the salts follow the same rule.
        // Mixing them up would leave each side decrypting with its own sending key.
        auto& clientKey = client ? keys.localMasterKey : keys.remoteMasterKey;
        auto& serverKey = client ? keys.remoteMasterKey : keys.localMasterKey;
        auto& clientSalt = client ? keys.localMasterSalt : keys.remoteMasterSalt;
        auto& serverSalt = client ? keys.remoteMasterSalt : keys.localMasterSalt;
        const tls::key_exporter::holder exporter = client ? e.client->exporter() : e.server->exporter();
        if (exporter.empty())
            return false;
        // The spans are filled one after the other from a single output. With
        // AES_CM_128_HMAC_SHA1_80, whose keys have 16 bytes and salts 14, the client key takes
        // bytes 0 to 15, the server key 16 to 31, the client salt 32 to 45 and the server salt 46
        // to 59.
        const tls::byte_span outputs[] = {
            tls::byte_span(clientKey.data(), clientKey.size()), tls::byte_span(serverKey.data(), serverKey.size()),
            tls::byte_span(clientSalt.data(), clientSalt.size()), tls::byte_span(serverSalt.data(), serverSalt.size())};
        tls::key_exporter::export_keying_material(exporter, outputs, krel::array_const_ref<char>(exporterLabel));
        return true;
    };
    NetworkSrtp::KeyMaterial rtpKeys;
    // Stays empty when RTCP has no association of its own.
    krel::optional<NetworkSrtp::KeyMaterial> rtcpKeys;
    bool exported = exportKeys(*_rtp, rtpKeys);
    if (rtcpInUse) {
        rtcpKeys.emplace();
        exported = exported && exportKeys(*_rtcp, *rtcpKeys);
    }
    if (!exported) {
        recordError(Error::dtlsError, KREL_LOCATION, "The DTLS association has no keying material exporter");
        return;
    }

    // The rank rule runs under the stream's shared lock, so that a ZRTP exchange finishing meanwhile
    // is either seen here or replaces what this installs.
    krel::string description(krel::srtp::suite_name(suite));
    description.append(", DTLS");
    // Still Dtls after the call below if our keys were installed, otherwise the exchange that kept
    // its place.
    KeyExchange kept = KeyExchange::Dtls;
    _owner.dtlsWithSharedState(Owner::SharedStateUse([&](SecurityStatus& status, std::unique_ptr<NetworkSrtp>& srtp) {
        // Strictly greater, so keys from an earlier DTLS exchange are replaced like those of Sdes.
        // The key material is moved from only after this test.
        if (keyExchangeRank(status.keyExchange) > keyExchangeRank(KeyExchange::Dtls)) {
            kept = status.keyExchange;
            return;
        }
        status.reset();
        status.securityState = SecurityStatus::SecurityState::Encrypted;
        status.keyExchange = KeyExchange::Dtls;
        status.incomingDescription = description;
        status.outgoingDescription = description;
        srtp = std::make_unique<NetworkSrtp>(std::move(rtpKeys), std::move(rtcpKeys), _settings.IgnoreRfc7714Errata4938,
                                             _label.view());
    }));
    if (kept != KeyExchange::Dtls) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
            s.message("Rtp::Private::NetworkDtls::dtlsConnected\nIntentionally NOT switching to DTLS based SRTP keys.");
            s.add_formatted_field("Reason", "The currently used key exchange algorithm (%{}) is of higher rank than DTLS.",
                                  krel::string_ref(keyExchangeName(kept)));
        }
    }
    // Reached even if another exchange kept its keys, since the DTLS exchange itself succeeded.
    // The state changes last, so that whoever gets the state message finds the shared state
    // already updated.
    setState(State::Finished);
}

// ---- state and errors

void NetworkDtls::errors(krel::error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    {
        // The lock covers only our own list. The TLS objects are used on the main loop, so their
        // errors are added without it.
        std::lock_guard<std::mutex> guard(_lock);
        out.append(_errors.entries());
    }
    appendErrors(out);
}

// Also called from setStateLocked() with `_lock` held, so it must not take that lock itself.
void NetworkDtls::appendErrors(krel::error_stack& out) const {
    for (const Endpoint* e : {_rtp.get(), _rtcp.get()}) {
        if (e->client)
            e->client->append_errors(out);
        if (e->server)
            e->server->append_errors(out);
    }
}

void NetworkDtls::setState(State next) {
    std::lock_guard<std::mutex> guard(_lock);
    setStateLocked(next);
}

// The caller must hold `_lock`. Setting the current state again does nothing: no log entry, no
// message and no second cleanup.
void NetworkDtls::setStateLocked(State next) {
    if (_state == next)
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
        s.message("Rtp::Private::NetworkDtls::setState");
        s.add_field("State", krel::string_ref(stateName(static_cast<std::int32_t>(_state))));
        s.add_field("Next State", krel::string_ref(stateName(static_cast<std::int32_t>(next))));
        // The recorded errors are logged together with those of the TLS objects, which still exist
        // here: a change to Error does not destroy them, and errors() can read them until the next
        // reset.
        if (next == State::Error) {
            krel::error_stack all;
            all.append(_errors.entries());
            appendErrors(all);
            s.add_field("Error", all);
        }
    }
    // Stored before the message is posted, so that the receiver reads the new state.
    _state = next;
    _stateChanged.post();
    if (next == State::Inactive) {
        _errors = krel::error_stack();
        // Cancelled before the endpoints are emptied, so that a delayed confirmation from the old
        // association cannot reach a new one.
        _timers.cancel_all();
        // The TLS objects are destroyed here, on the main loop, with the object's lock held: none of
        // their callbacks takes it.
        resetEndpoint(*_rtp);
        resetEndpoint(*_rtcp);
    }
}

void NetworkDtls::recordError(std::int32_t code, const krel::location& where, krel::array_const_ref<char> text) {
    std::lock_guard<std::mutex> guard(_lock);
    recordErrorLocked(code, where, text);
}

// The caller must hold `_lock`. The first error wins, and later ones, often just its consequences,
// are ignored until stop() clears the list. The error is pushed before the state changes because
// setStateLocked() logs the list.
void NetworkDtls::recordErrorLocked(std::int32_t code, const krel::location& where, krel::array_const_ref<char> text) {
    if (_state == State::Error)
        return;
    _errors.push(Error::make(code), where, text);
    setStateLocked(State::Error);
}

} // namespace Rtp::Private
