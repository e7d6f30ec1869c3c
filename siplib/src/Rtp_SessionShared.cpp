/*
 * Holds the state that RTP sessions share on two levels. A SharedContext serves several sessions
 * with one random generator, a session list, a record of used ZRTP hashes and a ZRTP cache that
 * forwards to a replaceable target. A SessionShared belongs to one session: it derives its label,
 * SRTP settings, certificate fingerprint and bus in its initializers, draws the stream numbers
 * from the context, and registers there until its destructor runs. Events written to its bus go
 * through the message loop twice, first to walk the readers and then to call them.
 */
#include "Rtp_SessionShared.h"

#include <algorithm>
#include <utility>

#include "Rtp_SelfSignedCertificate.h"
#include "krel_exception.h"
#include "krel_hash_computer.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_sdp_attributes.h"
#include "krel_time.h"
#include "krel_xml_tree.h"

namespace Rtp {

SharedContext::SharedContext(krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : _dispatcher(std::move(dispatcher)) {}

SharedContext::SharedContext(krel::shared_ptr<krel::message::dispatcher> dispatcher, std::uint32_t seed)
    : _dispatcher(std::move(dispatcher)), _random(seed) {}

// Holding the lock over the whole loop keeps one caller's values adjacent in the generator's
// sequence, so with a fixed seed the pair drawn for a stream is not split by another thread. A
// count of zero or less writes nothing.
void SharedContext::drawUniform(std::uint32_t* out, std::int32_t count) {
    const std::lock_guard<std::mutex> guard(_randomLock);
    for (std::int32_t i = 0; i < count; ++i)
        out[i] = _random.next();
}

std::uint32_t SharedContext::drawUniformUpTo(std::uint32_t max) {
    const std::lock_guard<std::mutex> guard(_randomLock);
    return _random(max);
}

// The list stores the bare address and keeps nothing alive, so a registered session has to
// unregister before its storage goes away.
void SharedContext::registerSession(const Private::SessionShared& session) {
    const std::lock_guard<std::mutex> guard(_sessionsLock);
    _sessions.push_back(&session);
}

void SharedContext::unregisterSession(const Private::SessionShared& session) noexcept {
    const std::lock_guard<std::mutex> guard(_sessionsLock);
    std::erase(_sessions, &session);
}

// Returns a copy so the caller can iterate without holding the lock. The pointers in it stay valid
// only as long as the sessions themselves do.
std::vector<const Private::SessionShared*> SharedContext::sessions() const {
    const std::lock_guard<std::mutex> guard(_sessionsLock);
    return _sessions;
}

// ---- ZRTP cache

namespace {

// One ZID per process: two of its calls to one peer share the peer's retained secrets.
std::shared_ptr<Bridge::Zrtp::ICache> processZrtpCache() {
    // A function-local static is initialized once even when several threads arrive together, so
    // every context that falls back here gets the same cache object.
    static const auto cache = std::make_shared<Bridge::Zrtp::MemoryCache>();
    return cache;
}

// This mutex has to be as widely shared as the cache it guards: with one mutex per context, two
// contexts could run the process cache at the same time.
std::shared_ptr<std::mutex> processZrtpCacheLock() {
    static const auto lock = std::make_shared<std::mutex>();
    return lock;
}

} // namespace

SharedContext::LockedZrtpCache::LockedZrtpCache() : _target{processZrtpCache(), processZrtpCacheLock()} {}

// Cache and mutex change as a pair. The replaced pair ends up in `next`, which is declared before
// the guard and so is destroyed after the unlock; a cache whose last reference goes here is
// therefore destroyed outside _lock.
void SharedContext::LockedZrtpCache::set(std::shared_ptr<Bridge::Zrtp::ICache> cache) {
    Target next = cache ? Target{std::move(cache), std::make_shared<std::mutex>()}
                        : Target{processZrtpCache(), processZrtpCacheLock()};
    const std::lock_guard<std::mutex> guard(_lock);
    std::swap(_target, next);
}

// The copied pointers keep the cache and its mutex alive for the caller's whole call, even if
// set() swaps the target meanwhile.
SharedContext::LockedZrtpCache::Target SharedContext::LockedZrtpCache::current() const {
    const std::lock_guard<std::mutex> guard(_lock);
    return _target;
}

// The two locks are taken one after the other, not nested: _lock is free again before the cache's
// own mutex is taken. `t` is declared before the guard, so the mutex is unlocked before the
// reference that may be its last is dropped. loadEntry() and saveEntry() follow the same pattern.
Bridge::Zrtp::Zid SharedContext::LockedZrtpCache::ourZid() {
    const Target t = current();
    const std::lock_guard<std::mutex> guard(*t.lock);
    return t.cache->ourZid();
}

bool SharedContext::LockedZrtpCache::loadEntry(Bridge::Zrtp::CacheEntry& entry, const Bridge::Zrtp::Zid& peerZid) {
    const Target t = current();
    const std::lock_guard<std::mutex> guard(*t.lock);
    return t.cache->loadEntry(entry, peerZid);
}

void SharedContext::LockedZrtpCache::saveEntry(const Bridge::Zrtp::CacheEntry& entry, const Bridge::Zrtp::Zid& peerZid,
                                               bool memoryOnly) {
    const Target t = current();
    const std::lock_guard<std::mutex> guard(*t.lock);
    t.cache->saveEntry(entry, peerZid, memoryOnly);
}

void SharedContext::setZrtpCache(std::shared_ptr<Bridge::Zrtp::ICache> cache) {
    _zrtpCache.set(std::move(cache));
}

namespace Private {

const char* securityStateName(SecurityState state) noexcept {
    // There is no default label, so a value outside the enumeration falls through to the return
    // below the switch.
    switch (state) {
    case SecurityState::Unencrypted:
        return "Unencrypted";
    case SecurityState::KeyExchange:
        return "KeyExchange";
    case SecurityState::Encrypted:
        return "Encrypted";
    }
    return "!!!";
}

bool keyExchangeMayReplace(KeyExchange incoming, KeyExchange recorded) noexcept {
    return NetworkDtls::keyExchangeRank(incoming) >= NetworkDtls::keyExchangeRank(recorded);
}

void StreamSecurityStatus::reset() {
    *this = StreamSecurityStatus();
}

// ---- Bus

SessionShared::Bus::Bus(krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : _dispatcher(dispatcher), _self(krel::make_shared<Bus*>(this)), _source(std::move(dispatcher)) {
    // The default loop throws when none exists yet; a bus made before it only takes writes from the
    // loop's own thread.
    try {
        _crossThread = _source.owner_context();
    } catch (const krel::exception&) {
    }
}

SessionShared::Bus::~Bus() {
    // Work already handed to the thread-safe side finds the weak reference dead.
    _self.reset();
}

krel::handle2 SessionShared::Bus::subscribe(Reader reader) {
    krel::throw_general_exception_if(reader.empty(), "this->_fun == nullptr", KREL_LOCATION);
    auto info = krel::make_shared<ReaderInfo>(std::move(reader), _dispatcher);
    _readers.push_back(krel::weak_ptr<ReaderInfo>(info));
    return krel::handle2(info);
}

void SessionShared::Bus::write(Event event) {
    // The weak pointer refers to a small heap cell that contains the bus address. Locking it keeps
    // the cell alive, not the bus, which suffices because the bus is destroyed on the same loop
    // that runs this message.
    auto hop = krel::make_message([weak = krel::weak_ptr<Bus*>(_self), event = std::move(event)] {
        if (krel::shared_ptr<Bus*> bus = weak.lock())
            (*bus)->deliver(event);
    });
    if (_crossThread)
        _crossThread->post(std::move(hop));
    else
        _source.post(std::move(hop));
}

void SessionShared::Bus::deliver(const Event& event) {
    // Compacts the list while walking it. With readers A, dead, C: A stays in slot 0, the dead one
    // is skipped, C moves from slot 2 to slot 1, and the final resize leaves 2 entries in their
    // old order.
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < _readers.size(); ++i) {
        krel::shared_ptr<ReaderInfo> info = _readers[i].lock();
        if (!info)
            continue;
        const krel::location where = info->reader.origin();
        // The message carries copies of the callback and the event, not the ReaderInfo itself; a
        // strong reference to that would keep the reader's source alive and defeat cancellation by
        // handle release.
        info->source.post(krel::make_message([reader = info->reader, event] { reader(event); }, where),
                          where);
        if (kept != i)
            _readers[kept] = std::move(_readers[i]);
        ++kept;
    }
    _readers.resize(kept);
}

// ---- SessionShared

namespace {

// Over the DER of the first "CERTIFICATE" section, as the DTLS component presents it.
krel::sdp::fingerprint fingerprintOf(const Settings::Srtp::Dtls& dtls) {
    if (!dtls.Certificate)
        return {};
    // Other sections, such as a key, are passed over, and later certificates of a chain do not
    // count. Without a matching section the fingerprint stays empty.
    for (const auto& section : dtls.Certificate->entries) {
        if (!krel::equals_nocase(section.label.view(), krel::string_ref("CERTIFICATE")))
            continue;
        krel::hash::computer sha256(krel::hash::algorithm::sha256);
        sha256.update(reinterpret_cast<const unsigned char*>(section.data.data()),
                      static_cast<std::size_t>(section.data.size()));
        return krel::sdp::make_fingerprint(krel::sdp::hash_function::sha_256, sha256.finish());
    }
    return {};
}

} // namespace

SessionShared::SessionShared(krel::shared_ptr<SharedContext> context, std::uint32_t serial, Settings settings,
                             Direction direction, krel::string_ref callLabel)
    : _context(std::move(context)), _serial(serial), _label([&] {
          krel::string label(callLabel);
          krel::append_instance_tag(label, krel::string_ref("RtpSession"),
                                    reinterpret_cast<std::uintptr_t>(this));
          return label;
      }()),
      _settings(krel::make_shared<const Settings>(std::move(settings))), _direction(direction), _srtp([&] {
          // Works on a copy because _settings is const, and reads from _settings because the
          // `settings` parameter has already been moved into it. The fingerprint initializer
          // depends on this one having finished, which the declaration order of the members
          // guarantees.
          Settings::Srtp srtp =
              direction == Direction::Incoming ? _settings->Srtp_.Incoming : _settings->Srtp_.Outgoing;
          makeSessionCertificate(srtp.Dtls_, krel::time::now_seconds64().value);
          return srtp;
      }()),
      _fingerprint(fingerprintOf(_srtp.Dtls_)), _natTraversal(_settings->NatTraversal_),
      _bus(std::make_unique<Bus>(_context->dispatcher())),
      _zrtp(std::make_shared<NetworkZrtpEndpoint::SessionShared>()) {
    initStream(_audio, _audioLabel, _label.view(), "RtpAudioStream", *_context);
    initStream(_video, _videoLabel, _label.view(), "RtpVideoStream", *_context);
    // Nonce reuse is refused across every session of the context, not only among this one's streams.
    _zrtp->contextHashes = _context->usedZrtpTotalHashes();
    // Registration waits until both stream records are filled, so nobody who reads sessions()
    // meets a session without its labels, sequence numbers and SSRCs.
    _context->registerSession(*this);

    if (auto s = krel::incident::log_debug(KREL_LOCATION, _label.view())) {
        s.message("Rtp::Private::SessionShared::SessionShared");
        s.add_field("Direction", krel::string_ref(directionName(_direction)));
        s.add_field("Dtls", krel::string_ref(Settings::securityModeName(_srtp.Dtls_.Mode)));
        // The fingerprint is what the peer sees in our SDP; the key section stays out of the log.
        if (!_fingerprint.empty()) {
            krel::string text;
            krel::sdp::write_fingerprint(text, _fingerprint);
            s.add_field("Certificate Fingerprint", text.view());
        }
    }
}

SessionShared::~SessionShared() {
    // The destructor body runs before any member is destroyed, so the session leaves the list
    // while it is still whole, and _context still holds the context alive for the call.
    _context->unregisterSession(*this);
}

void SessionShared::initStream(NetworkShared& stream, krel::string& label, krel::string_ref sessionLabel,
                               const char* name, SharedContext& context) {
    label = krel::string(sessionLabel);
    krel::append_instance_tag(label, krel::string_ref(name), reinterpret_cast<std::uintptr_t>(&stream));
    std::uint32_t draws[2];
    context.drawUniform(draws, 2);
    // Both fields start from the same draw, so the counter's distance from the initial sequence
    // number begins at 0.
    stream.initialSequence = draws[0];
    stream.sequenceCounter = draws[0];
    stream.ssrc = draws[1];
}

// The four fields are copied under one lock, so a reader cannot see the value of one write with
// the time of another.
SessionShared::AudioTiming SessionShared::audioTiming() const {
    const std::lock_guard<std::mutex> guard(_audioTimingLock);
    return _audioTiming;
}

void SessionShared::setAudioTiming(const AudioTiming& timing) {
    const std::lock_guard<std::mutex> guard(_audioTimingLock);
    _audioTiming = timing;
}

void SessionShared::writeStickyFlag(bool value) noexcept {
    // Storing only false gives the AND without a read-modify-write: true AND false is false, and a
    // write of true leaves either stored value as it was.
    if (!value)
        _stickyFlag.store(false, std::memory_order_release);
}

} // namespace Private

} // namespace Rtp
