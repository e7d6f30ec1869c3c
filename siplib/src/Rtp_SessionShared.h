#pragma once

// What one RTP session shares with its media streams and their network paths, from the session's
// construction to its destruction: its identity and label, its settings, the SRTP settings of the
// call's direction with the session's DTLS certificate, the NAT-traversal settings, the per-stream
// shared records of the audio and video stream, the ZRTP record the streams share, and a bus on
// which parts of the media stack publish named events to the session.
//
// Also here: the per-stream security status record the session reads for its security status, and
// the name of its security state.
//
// Thread: built and destroyed on the session's loop. The per-stream records, the audio timing
// record and the sticky flag carry their own locks; everything else is constant after construction
// except the NAT-traversal copy, which only the session changes, on its loop.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Rtp_Common.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_NetworkDtls.h"
#include "Rtp_NetworkZrtpEndpoint.h"
#include "Rtp_Settings.h"
#include "Rtp_UdpSocketBridge.h"
#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_random_fortuna.h"
#include "krel_sdp.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::xml {
class tree;
} // namespace krel::xml

namespace Rtp::Private::AudioIo {
class AudioIo;
} // namespace Rtp::Private::AudioIo

namespace Rtp {

namespace Private {
class SessionShared;
} // namespace Private

// The services one or more RTP sessions share: the dispatcher their notifications run on and the
// uniform random generator their sequence numbers and SSRCs come from. Counted: every session's
// shared state holds a reference. The generator is used under the context's lock, from any thread.
class SharedContext {
public:
    // Null dispatcher: the default message loop. The generator is seeded from the secure generator.
    explicit SharedContext(krel::shared_ptr<krel::message::dispatcher> dispatcher = {});
    // A generator with a fixed seed, for tests that need the same draws every run.
    SharedContext(krel::shared_ptr<krel::message::dispatcher> dispatcher, std::uint32_t seed);

    const krel::shared_ptr<krel::message::dispatcher>& dispatcher() const noexcept { return _dispatcher; }

    // Fills `out` with consecutive draws of the generator, under its lock for the whole run.
    void drawUniform(std::uint32_t* out, std::int32_t count);
    // One value in 0 to max inclusive, under the lock.
    std::uint32_t drawUniformUpTo(std::uint32_t max);

    // The ZRTP total hashes of every exchange of the context's sessions (nonce reuse is refused across
    // all of them); it only grows, one hash per key agreement.
    const std::shared_ptr<Private::NetworkZrtpEndpoint::ContextHashes>& usedZrtpTotalHashes() const noexcept {
        return _usedZrtpTotalHashes;
    }

    // The sessions that hold the context, in order of registration (their shared states register at
    // construction and leave at destruction; session loop).
    void registerSession(const Private::SessionShared& session);
    void unregisterSession(const Private::SessionShared& session) noexcept;
    std::vector<const Private::SessionShared*> sessions() const;

    // The audio hub the sessions' audio streams run through. Not owned: the owner sets it (main
    // thread) and keeps it alive while any session uses it; null: audio streams run without media.
    void setAudioIo(Private::AudioIo::AudioIo* audioIo) noexcept { _audioIo = audioIo; }
    Private::AudioIo::AudioIo* audioIo() const noexcept { return _audioIo; }

    // ZRTP cache
    // The cache the ZRTP exchanges of the context's sessions use: our ZID and the peers' retained
    // secrets. It forwards to the cache set last, else to the process's one cache (kept in memory
    // until the media platform's file-backed cache exists); every call is made under that cache's
    // lock, since the exchanges reach it from the loop and from the socket threads. Setting one while
    // an exchange runs is allowed: the exchange's next call goes to the new cache.
    Bridge::Zrtp::ICache& zrtpCache() noexcept { return _zrtpCache; }
    void setZrtpCache(std::shared_ptr<Bridge::Zrtp::ICache> cache);

private:
    krel::shared_ptr<krel::message::dispatcher> _dispatcher;
    std::mutex _randomLock;
    krel::random::uniform::generator _random;
    std::shared_ptr<Private::NetworkZrtpEndpoint::ContextHashes> _usedZrtpTotalHashes =
        std::make_shared<Private::NetworkZrtpEndpoint::ContextHashes>();
    mutable std::mutex _sessionsLock;
    std::vector<const Private::SessionShared*> _sessions;
    Private::AudioIo::AudioIo* _audioIo = nullptr;

    // ZRTP cache
    class LockedZrtpCache final : public Bridge::Zrtp::ICache {
    public:
        LockedZrtpCache();
        void set(std::shared_ptr<Bridge::Zrtp::ICache> cache);
        Bridge::Zrtp::Zid ourZid() override;
        bool loadEntry(Bridge::Zrtp::CacheEntry& entry, const Bridge::Zrtp::Zid& peerZid) override;
        void saveEntry(const Bridge::Zrtp::CacheEntry& entry, const Bridge::Zrtp::Zid& peerZid, bool memoryOnly) override;

    private:
        struct Target {
            std::shared_ptr<Bridge::Zrtp::ICache> cache;
            std::shared_ptr<std::mutex> lock;
        };
        Target current() const;

        mutable std::mutex _lock; // guards _target only, never held while the cache runs
        Target _target;
    };
    LockedZrtpCache _zrtpCache;
};

namespace Private {

using SecurityState = NetworkDtls::SecurityStatus::SecurityState;
using KeyExchange = NetworkDtls::KeyExchange;

// "Unencrypted", "KeyExchange", "Encrypted"; "!!!" for any other value.
const char* securityStateName(SecurityState state) noexcept;

// Whether keys made by `incoming` may replace those of the kind recorded now: only when its rank is
// at least as high (so ZRTP keys are never replaced by DTLS or SDES keys, and DTLS keys replace SDES
// keys). A kind outside the table ranks 0 and replaces nothing but another such kind.
bool keyExchangeMayReplace(KeyExchange incoming, KeyExchange recorded) noexcept;

// The security status of one stream, as the session exports it. The key exchanges write it under the
// stream's shared lock.
struct StreamSecurityStatus {
    struct Sas {
        bool Valid = false;
        krel::string Text;
        bool Verified = false;
        bool Disclosure = false;
    };

    bool Flag = false;
    SecurityState State = SecurityState::Unencrypted;
    KeyExchange KeyExchange_ = KeyExchange::None;
    krel::string IncomingDescription;
    krel::string OutgoingDescription;
    std::array<std::uint8_t, 12> PeerZid{};
    std::uint32_t CacheFlags = 0;
    // 2: no comparison made (the ZRTP shared-secret matches of RS1, RS2, auxiliary and PBX secret).
    std::array<std::uint32_t, 4> Matches{2, 2, 2, 2};
    bool PeerEnrollment = false;
    bool PeerMitm = false;
    bool RetainedSecretUsed = false;
    std::array<Sas, 2> Sases;

    // Everything zero, false or empty except the four match results, which become 2.
    void reset();
};

// The session's sockets reach it through SocketEnvironment: its logging and priming settings, its
// bus (the low-latency backend's loss events) and the shared generator, from any thread.
class SessionShared final : public SocketEnvironment {
public:
    // The session's event bus. A write posts; delivery takes two hops through the loop: the first
    // walks the readers subscribed at that moment and posts one delivery per reader through the
    // reader's own source, the second calls the reader. So each reader gets each write exactly once,
    // later, on the loop, in subscription order, and a reader that lets go of its handle before its
    // delivery runs gets nothing. Work a write posts holds the bus weakly: after the bus is gone it
    // does nothing.
    //
    // Thread: write() from any thread (through the loop's thread-safe side when the dispatcher has
    // one); subscribe() and handle release on the loop.
    class Bus {
    public:
        using Event = krel::shared_ptr<const krel::xml::tree>;
        using Reader = krel::callback<void(const Event&)>;

        // Null dispatcher: the default message loop.
        explicit Bus(krel::shared_ptr<krel::message::dispatcher> dispatcher);
        ~Bus();
        Bus(const Bus&) = delete;
        Bus& operator=(const Bus&) = delete;

        // The handle is the reader's only strong reference; releasing it cancels every delivery still
        // queued for it and destroys the callback. An empty callback is a programming error
        // (krel::general_exception "this->_fun == nullptr").
        [[nodiscard]] krel::handle2 subscribe(Reader reader);
        // An event is an XML tree whose root name is the event's name ("DetectedSuddenIncomingPacketLoss").
        void write(Event event);

        // The readers still listed (dead ones are dropped at the next write's first hop).
        std::int32_t readerCount() const noexcept { return _readers.size(); }

    private:
        struct ReaderInfo {
            ReaderInfo(Reader r, krel::shared_ptr<krel::message::dispatcher> d)
                : reader(std::move(r)), source(std::move(d)) {}
            Reader reader;
            krel::message::source source;
        };

        void deliver(const Event& event);

        krel::shared_ptr<krel::message::dispatcher> _dispatcher;
        krel::array<krel::weak_ptr<ReaderInfo>> _readers;
        // What posted work holds weakly, so that it can tell whether the bus still exists.
        krel::shared_ptr<Bus*> _self;
        // Posts of writes made on the loop's own thread, cancelled with the bus.
        krel::message::source _source;
        // The thread-safe side of the dispatcher, for writes from other threads; empty when the
        // dispatcher has none (then writes must come from the loop).
        krel::shared_ptr<krel::message::dispatcher::multi_thread_context> _crossThread;
    };

    // What the audio dispatcher writes for the audio encoder; only held and guarded here.
    struct AudioTiming {
        bool Valid = false;
        std::uint32_t Value = 0;
        std::int64_t Time = 0;
        std::uint64_t Value64 = 0;
    };

    // Builds, in order: the label (callLabel + "RtpSession[tag]"), the settings, the SRTP settings of
    // `direction` with the session's DTLS certificate (made now unless DTLS is disabled or one is
    // there; failing that, DTLS is disabled for this session), the NAT-traversal settings, the bus,
    // the ZRTP record and the audio then video records (each with its label, then an initial
    // sequence number and an SSRC drawn in that order). Logs the label, direction and the
    // certificate's fingerprint; never a key.
    SessionShared(krel::shared_ptr<SharedContext> context, std::uint32_t serial, Settings settings,
                  Direction direction, krel::string_ref callLabel);
    ~SessionShared() override;
    SessionShared(const SessionShared&) = delete;
    SessionShared& operator=(const SessionShared&) = delete;

    const krel::shared_ptr<SharedContext>& context() const noexcept { return _context; }
    std::uint32_t serial() const noexcept { return _serial; }
    krel::string_ref label() const noexcept { return _label.view(); }
    const Settings& settings() const noexcept { return *_settings; }
    // The same record for the session's networks to hold: it never changes after construction, so they
    // share it rather than each copying it.
    const krel::shared_ptr<const Settings>& sharedSettings() const noexcept { return _settings; }
    Direction direction() const noexcept { return _direction; }
    const Settings::Srtp& srtp() const noexcept { return _srtp; }
    // The session's working copy; the session changes it on its loop (relay host resolution).
    Settings::NatTraversal& natTraversal() noexcept { return _natTraversal; }
    const Settings::NatTraversal& natTraversal() const noexcept { return _natTraversal; }
    // The SHA-256 fingerprint of the session's certificate in the SDP model's form (hash name
    // "sha-256", upper-case digits without separators; krel::sdp::write_fingerprint gives the
    // a=fingerprint text). Computed once with the certificate, so every stream publishes the same
    // one; empty when the session has no certificate.
    const krel::sdp::fingerprint& certificateFingerprint() const noexcept { return _fingerprint; }
    Bus& bus() noexcept { return *_bus; }
    const std::shared_ptr<NetworkZrtpEndpoint::SessionShared>& zrtp() const noexcept { return _zrtp; }

    NetworkShared& audio() noexcept { return _audio; }
    NetworkShared& video() noexcept { return _video; }
    krel::string_ref audioLabel() const noexcept { return _audioLabel.view(); }
    krel::string_ref videoLabel() const noexcept { return _videoLabel.view(); }

    AudioTiming audioTiming() const;
    void setAudioTiming(const AudioTiming& timing);

    // True until a writer clears it; a write of true changes nothing (the stored value becomes the
    // old value AND the new one).
    bool stickyFlag() const noexcept { return _stickyFlag.load(std::memory_order_acquire); }
    void writeStickyFlag(bool value) noexcept;

    // SocketEnvironment (any thread; they read only what stays constant after construction).
    std::int32_t loggedPacketsCount() override { return _settings->DetailedLogging_.LoggedPacketsCount; }
    bool sendJustInCasePrimingPackets() override {
        return _settings->NatTraversal_.SendJustInCasePrimingPackets;
    }
    void writeBus(krel::shared_ptr<const krel::xml::tree> node) override { _bus->write(std::move(node)); }
    std::uint32_t drawUniform(std::uint32_t max) override { return _context->drawUniformUpTo(max); }

private:
    static void initStream(NetworkShared& stream, krel::string& label, krel::string_ref sessionLabel,
                           const char* name, SharedContext& context);

    krel::shared_ptr<SharedContext> _context;
    std::uint32_t _serial;
    krel::string _label;
    krel::shared_ptr<const Settings> _settings; // never null
    Direction _direction;
    Settings::Srtp _srtp; // its DTLS part carries the session's certificate
    krel::sdp::fingerprint _fingerprint;
    Settings::NatTraversal _natTraversal;
    std::unique_ptr<Bus> _bus;
    std::shared_ptr<NetworkZrtpEndpoint::SessionShared> _zrtp;
    krel::string _audioLabel;
    NetworkShared _audio;
    krel::string _videoLabel;
    NetworkShared _video;
    mutable std::mutex _audioTimingLock;
    AudioTiming _audioTiming;
    std::atomic<bool> _stickyFlag{true};
};

} // namespace Private

} // namespace Rtp
