#pragma once

// Rtp::Session: the media half of one call. The call layer creates one per call, owns it alone and
// destroys it when the call ends or replaces it. The session holds the account's RTP settings (with
// the SRTP settings of the call's direction and its DTLS certificate, in its shared state), the SDP
// descriptions of both sides, its audio and video streams, and the bookkeeping that negotiation,
// ICE and the status reports share.
//
// What is here: construction and destruction, the enumerations and their names, the error domain,
// the notification holders, the state field of every log statement, the writing of our audio and
// video media descriptions from the streams, and the small routines the rest of the session shares
// (profile predicates, statistics fill, log fields). Four parts own their state and check their own
// thread: negotiation and completion (with the acceptance of their description), networks and ICE,
// status and statistics, and the stream updates. Each is a private nested class whose bodies sit in
// the sources of its subject; the owner reaches them only through the session's operations, and the
// parts reach one another through the session.
//
// Thread: created, used and destroyed on its message loop (the main thread; debug builds check the
// owner's operations). Media threads reach a stream only through the stream's sink operations and its
// two locks; the destructor takes those locks while it resets the streams. Not copyable; it lives at
// one address from construction to destruction, since its streams and ICE coordinator keep pointers
// to it. Secrets (SDES keys, ICE passwords, DTLS private keys) never reach the log.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Rtp_Common.h"
#include "Rtp_HintAddresses.h"
#include "Rtp_MediaNames.h"
#include "Rtp_SessionShared.h"
#include "Rtp_Session_Interfaces.h"
#include "Rtp_Session_MediaStream.h"
#include "Rtp_Session_RelayResolution.h"
#include "Rtp_Settings.h"
#include "Rtp_Statistics.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_incident.h"
#include "krel_message.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_sdp.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_ticker.h"

namespace Msrp::Core {
class Shared;
} // namespace Msrp::Core

namespace krel::network {
class nat64_detector;
} // namespace krel::network
// Status snapshots, statistics and session groups: the statistics records are declared below.
namespace Rtp::Private {
struct StreamStatistics;
struct SessionTestAccess;
} // namespace Rtp::Private
namespace krel::network::low_latency {
class communicator;
} // namespace krel::network::low_latency
namespace Rtp::Bridge {
class IIndependentAudioDataSource;
} // namespace Rtp::Bridge

namespace Rtp {

class Session {
public:
    // 0 to 6; the names are the log texts.
    enum class State : std::int32_t {
        NotInitialized = 0,
        PreparingOurOffer = 1,
        PreparingOurAnswer = 2,
        OurOfferChanged = 3,
        OurAnswerReady = 4,
        NotInTransaction = 5,
        Error = 6,
    };
    // "NotInitialized" ... "Error"; "!!!" for any other value.
    static const char* stateName(State state) noexcept;

    using Direction = Rtp::Direction;
    using HoldState = Rtp::HoldState;

    // Ours and the peer's; as one 64-bit value ours is the low half.
    struct HoldPair {
        HoldState Ours = HoldState::Active;
        HoldState Theirs = HoldState::Active;

        std::uint64_t value() const noexcept {
            return static_cast<std::uint32_t>(Ours) |
                   (std::uint64_t{static_cast<std::uint32_t>(Theirs)} << 32);
        }
        friend bool operator==(const HoldPair&, const HoldPair&) = default;
    };

    // The desired media bit set. Bit 16 asks for a video line of ours without naming a direction;
    // logs do not name it.
    enum DesiredMedia : std::uint32_t {
        DesiredAudio = MediaKindAudio,
        DesiredIncomingVideo = MediaKindIncomingVideo,
        DesiredOutgoingVideo = MediaKindOutgoingVideo,
        DesiredTextMessage = MediaKindTextMessage,
        DesiredVideoLine = 16,
    };

    // The key-exchange modes of DTLS, ZRTP and SDES, as the settings hold them.
    using KeyExchangeMode = Settings::SecurityMode;

    // The "RTP" error domain: 0 "NoAcceptableMediaStream", 1 "NoNetwork", any other code "!!!".
    struct Error {
        enum Code : std::int32_t { NoAcceptableMediaStream = 0, NoNetwork = 1 };
        class Domain final : public krel::error_domain {
        public:
            krel::array_const_ref<char> name() const noexcept override;
            void code_text(krel::string& out, std::int32_t code) const override;
        };
        static const krel::error_domain& domain() noexcept;
        static krel::error_value make(std::int32_t code) noexcept { return krel::error_value(code, domain()); }
    };

    // The ICE coordinator, built elsewhere; held through a deleter given with it, so that this header
    // needs only its name.
    class Ice;
    using IceDeleter = void (*)(Ice*) noexcept;
    using IcePtr = std::unique_ptr<Ice, IceDeleter>;

    // The session's choice of local interfaces starts from these: the signalling channel's two
    // addresses (the call copies them in) and the RTP peer's address (kept by the RTP layer).
    using InterfaceHints = HintAddresses;

    // The codec registries the descriptions are written from: the audio I/O's and the video I/O's.
    struct Media {
        CodecRegistry Audio;
        CodecRegistry Video;
    };

    struct Parameters {
        krel::shared_ptr<SharedContext> Context; // required
        Media Codecs;
        std::uint32_t Number = 0;
        Settings RtpSettings; // moved in
        Direction Direction_ = Direction::Outgoing;
        HoldPair Hold;
        std::uint32_t DesiredMedia_ = DesiredAudio;
        Msrp::Core::Shared* MsrpCore = nullptr; // not owned; text-message streams need it
        krel::string LogOrigin;                  // the owner's label
        // Where an owner that builds every session with the same RtpSettings keeps their text for the
        // debug log (settingsText), written by the first session that logs it: not owned, and never
        // shared between different settings. The entries share the text itself rather than each
        // copying it into the shared-string cache. Null: each session writes its own.
        krel::stable_array<char>* SettingsLogText = nullptr;
    };

    // The session built from the parameters; allocation failures propagate.
    static std::unique_ptr<Session> create(Parameters parameters);

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // --- What the session was built with
    std::uint32_t number() const noexcept { return _common.serial(); }
    Direction direction() const noexcept { return _common.direction(); }
    const Settings& settings() const noexcept { return _common.settings(); }
    KeyExchangeMode dtlsMode() const noexcept { return _common.srtp().Dtls_.Mode; }
    KeyExchangeMode zrtpMode() const noexcept { return _common.srtp().Zrtp_.Mode; }
    KeyExchangeMode sdesMode() const noexcept { return _common.srtp().Sdes_.Mode; }
    Private::SessionShared& shared() noexcept { return _common; }
    const Private::SessionShared& shared() const noexcept { return _common; }

    // --- State
    State state() const noexcept { return _state; }
    const krel::error_stack& errors() const noexcept { return _errors; }
    krel::error_stack& errors() noexcept { return _errors; }

    HoldPair holdState() const noexcept { return _hold; }
    std::uint32_t desiredMedia() const noexcept { return _desiredMedia; }
    HoldState pendingHoldState() const noexcept { return _pendingHold; }
    std::uint32_t pendingDesiredMedia() const noexcept { return _pendingDesiredMedia; }

    InterfaceHints& interfaceHints() noexcept { return _hints; }
    const InterfaceHints& interfaceHints() const noexcept { return _hints; }

    krel::sdp::session_description& ourDescription() noexcept { return _ourDescription; }
    const krel::sdp::session_description& ourDescription() const noexcept { return _ourDescription; }

    // --- Notifications: one owned message each; installing replaces the held one, posting consumes
    // it, cancelling removes a queued post and deletes the held message.
    void notifyStateChanged(krel::auto_ptr<krel::message> message) { _stateChanged = std::move(message); }
    void cancelStateChanged() { _stateChanged.reset(); }
    void notifyHoldStateChanged(krel::auto_ptr<krel::message> message) { _holdChanged = std::move(message); }
    void cancelHoldStateChanged() { _holdChanged.reset(); }

    // --- The offer-answer exchange as the owner drives it (the negotiation part's, below)
    void prepareOurOffer();
    // A new offer even when nothing changed: now when no exchange runs, otherwise once it has ended.
    void forceOurOffer();
    void processTheirOffer(const krel::sdp::session_description& theirs);
    void processTheirOffer(const krel::sdp::session_description& theirs, bool conclude);
    void processTheirAnswer(const krel::sdp::session_description& ourOffer,
                            const krel::sdp::session_description& theirs, bool conclude = true, bool finish = true);
    void ourOfferFailed(const krel::sdp::session_description& ourOffer);
    std::unique_ptr<krel::sdp::session_description> takeOurAnswer();
    void networkParametersChanged();
    void setDesiredMedia(std::uint32_t media);
    void concludeEarlySession(bool conclude);

    // Asks for our side of the hold: posts the hold-changed notification and leaves the request to
    // the negotiation with its other pending changes; asking again for the pending value does nothing.
    void setHoldState(HoldState hold);

    // Negotiation: the services it reaches outside the session. `dns` starts the relay servers'
    // look-ups (without one no look-up can start, so only relay servers written as addresses stay);
    // `nat64` is the network environment's prefix discovery, restarted when the local network
    // changes. Neither is owned; both must outlive the session or be replaced first.
    void setNetworkServices(RelayServerDns* dns, krel::network::nat64_detector* nat64) noexcept;
    // --- Status snapshots, statistics and session groups (Rtp_Session_Status.cpp,
    // Rtp_Session_Statistics.cpp, Rtp_Session_Group.cpp)

    // What each stream carries now; a format is its payload-number text (empty when unknown).
    struct MediaStatus {
        struct Medium {
            bool IncomingActive = false;
            bool OutgoingActive = false;
            krel::string IncomingFormat;
            krel::string OutgoingFormat;
        };
        Medium Audio;
        Medium Video;
    };
    // Where the session's media go through: the audio network's path (else the video network's).
    struct NatTraversalStatus {
        Bridge::LocalInterface LocalAddress;
        bool DetectedNat = false;
        bool DetectedSymmetricNat = false;
        bool UsingRelayServer = false;
        krel::network::address RelayServerAddress;
        IceState Ice = IceState::Off;
        // Every component of the audio stream has a valid pair.
        bool IceFoundSomeValidPair = false;
    };
    // Each stream's record as its key exchanges keep it, its first flag saying whether the stream has
    // a media component.
    struct SecurityStatus {
        Private::StreamSecurityStatus Audio;
        Private::StreamSecurityStatus Video;
    };
    // Installing takes the current records as reported, so only later changes post it (once; the owner
    // installs a fresh message to hear of the next). Stamped with this place when it has no origin.
    void notifyStatusChanged(krel::auto_ptr<krel::message> message);
    void cancelStatusChanged();
    // Refresh, then a copy of the current record.
    MediaStatus mediaStatus();
    NatTraversalStatus natTraversalStatus();
    SecurityStatus securityStatus();

    // Fills the caller's audio record from the audio stream (when it has a network and a media
    // component) and returns it; feeds the four loss histories and, in an audio-and-video call that
    // neither side holds, decides whether to lower or raise the outgoing video bit rate (logged).
    Private::StreamStatistics& updateStats(Private::StreamStatistics& record);

    // The group of sessions whose media are mixed (a local conference), shared by its members.
    class Group;
    const std::shared_ptr<Group>& group() const noexcept { return _group; }
    // Out of the group (the audio hub's session first leaves its conference group); a group left with
    // one member loses that one too. Nothing without a group. The destructor does the same.
    void leaveGroup();
    // --- Networks and ICE (Rtp_Session_Networks.cpp, Rtp_Session_IceLink.cpp, Rtp_Session_Tick.cpp)
    // What the stream networks are built over. The owner installs it before the first offer or
    // answer; without a communicator no network can be made (initializeNetworks then makes none).
    struct NetworkEnvironment {
        krel::network::low_latency::communicator* Communicator = nullptr; // not owned
        InterfaceEnvironment Interfaces;
        // Tests join networks in memory: when set, used in place of sockets on the communicator.
        Private::NetworkSocketFactory* Sockets = nullptr; // not owned
    };
    void setNetworkEnvironment(NetworkEnvironment environment);
    // --- Hold and media sources (Rtp_Session_Hold.cpp, Rtp_Session_StreamUpdate.cpp)
    // The music-on-hold and ring-back sources the audio stream plays to the peer; the session owns
    // them, an empty one removes the current source. The audio hub session gets the new source
    // before the old one is destroyed.
    void setMohSource(std::unique_ptr<Bridge::IIndependentAudioDataSource> source);
    void setRbtSource(std::unique_ptr<Bridge::IIndependentAudioDataSource> source);
    // Seconds per audio-energy report, kept on the audio stream for every hub session it makes.
    void setIncomingAudioEnergyUpdatePeriod(double seconds);
    void setOutgoingAudioEnergyUpdatePeriod(double seconds);
    // The mean square (1 for a full-scale square wave) of the last whole period of audio the hub
    // session played from the peer or sent to it; 0 without a hub session, and again 0 from a new
    // period's setting until that period has passed once. Session loop only.
    double incomingAudioEnergy() const;
    double outgoingAudioEnergy() const;
    // The telephone-event payload number the audio stream sends with (-1: none), under the audio
    // lock.
    std::int32_t dtmfPayloadNumber() const;

private:
    friend struct Private::SessionTestAccess;
    explicit Session(Parameters&& parameters);

    // --- The steps the parts call on one another, and what only the session's own sources read.
    // The tests that drive them one at a time reach them through Private::SessionTestAccess.

    // The settings as the session's debug entry gives them: their XML, indented.
    static krel::string settingsText(const Settings& settings);
    // "Disabled", "Best Effort", "Required"; "!!!" otherwise.
    static const char* keyExchangeModeName(KeyExchangeMode mode) noexcept;
    // The SRTP settings of this session's direction, with its DTLS certificate.
    const Settings::Srtp& srtp() const noexcept { return _common.srtp(); }
    const Settings::NatTraversal& natTraversal() const noexcept { return _common.natTraversal(); }
    krel::string_ref label() const noexcept { return _common.label(); }

    // Does nothing when unchanged. Otherwise stores the state, logs it and posts the state-changed
    // notification; entering OurOfferChanged or OurAnswerReady first writes the origin line's
    // address of our description (and of our answer).
    void setState(State next);
    void setStateError(krel::error_value error, const krel::location& origin, krel::string_ref message);

    Ice* ice() const noexcept { return _networks.ice(); }

    // Our media descriptions. Writes the audio (video) media description of `description` from the
    // stream: formats, direction, transport, and, by the key-exchange modes, a secure line with
    // crypto, fingerprint and setup role and/or a plain line; disables what is not wanted.
    // `plainProfile` and `secureProfile` are single profile bits; an existing line keeps its own
    // protocol.
    void updateAudioMediaDescription(krel::sdp::session_description& description, std::uint32_t plainProfile,
                                     std::uint32_t secureProfile);
    void updateVideoMediaDescription(krel::sdp::session_description& description, std::uint32_t plainProfile,
                                     std::uint32_t secureProfile);
    // The media-level connection for a local address, with the address transformation of the
    // settings (by the kind of our address and what the stream information says of the peer's).
    void setConnectionFromAddress(const StreamInfo* info, krel::sdp::connection& connection,
                                  krel::network::address local) const;

    // The session's tick (every 200 ms on the shared ticker).
    void onTick();

    // Networks and ICE. 0 audio, 1 video: the stream's place in the ICE coordinator.
    static std::int32_t iceSlot(const MediaStream& stream) noexcept {
        return stream.kind() == MediaStream::Kind::Audio ? 0 : 1;
    }

    // --- What the session's parts share beside their own state
    // Port, connection, rtcp, rtcp-mux, ICE credentials and candidates from the stream's network.
    // With `requireNegotiatedMux` a=rtcp-mux is written only when the stream information (if any)
    // shows it in use.
    void fillMediaTransport(krel::sdp::media_description& media, const MediaStream& stream,
                            bool requireNegotiatedMux) const;
    void setMediaDirection(krel::sdp::media_description& media, HoldState hold) const;
    // Log statements: every one carries "State" with the state's name.
    void addStateField(krel::incident::hidden::log& statement) const;
    // The ICE mode, the standard variant and a pair limit of at least one.
    static bool iceConfigured(const Settings::NatTraversal& nat) noexcept;

    void updateMediaDescription(krel::sdp::session_description& description, MediaStream& stream,
                                std::uint32_t plainProfile, std::uint32_t secureProfile);
    void suddenLossListener(const Private::SessionShared::Bus::Event& event);
    void initialiseOurDescription();

    // The owner's loop: the operations the owner calls check it in debug builds.
    [[no_unique_address]] krel::sequence_checker _sequence;
    // Common part, built first and destroyed last: it holds the shared context.
    Private::SessionShared _common;
    Media _codecs;
    // The RTP source of each stream: its SSRC (from the shared state) and its msid identifiers.
    SourceIdentity _audioSource;
    SourceIdentity _videoSource;

    State _state = State::NotInitialized;
    krel::error_stack _errors;
    krel::message::holder _stateChanged;
    InterfaceHints _hints;
    HoldPair _hold;
    krel::message::holder _holdChanged;
    std::uint32_t _desiredMedia;
    Msrp::Core::Shared* _msrpCore;
    krel::sdp::session_description _theirDescription;
    krel::sdp::session_description _ourDescription;
    std::unique_ptr<krel::sdp::session_description> _ourAnswer;
    bool _offerCompleted = true;
    std::uint32_t _sessionVersion = 0;
    // Requests made while a transaction runs wait here; the pending network-change and forced-offer
    // marks join them with the negotiation.
    HoldState _pendingHold;
    std::uint32_t _pendingDesiredMedia;
    // 8 bytes from the secure generator, drawn at construction, for the ICE coordinator.
    std::uint64_t _iceRoleTieBreaker = 0;

    AudioStream _audio;
    VideoStream _video;

    // Networks and ICE: the environment the stream networks are built over, what the session chose
    // for each stream's network, the ICE coordinator, and the waits for candidates and for some
    // network at all. It drives the streams' networks and the coordinator, and hands the outcome back
    // to the negotiation (completing our offer or answer, restarting the networks, failing). Its
    // bodies are in Rtp_Session_Networks.cpp, Rtp_Session_IceLink.cpp and Rtp_Session_Tick.cpp.
    class Networks {
    public:
        explicit Networks(Session& session);

        void setNetworkEnvironment(NetworkEnvironment environment);
        bool waitingForNetwork() const noexcept { return _waitingForNetwork; }
        Ice* ice() const noexcept { return _ice.get(); }
        void installIce();
        // Destroys the coordinator while the streams it points into are still there.
        void releaseIce() noexcept { _ice.reset(); }
        void initializeNetworks();
        void someNetworkChanged();
        // One look at every network, later on the loop; a look already waiting serves.
        void postNetworkCheck();
        // Whether ICE runs for this exchange; when not, clears the ICE of our answer (marking
        // ice-mismatch where the peer's defaults contradict its candidates) and forgets the peer's ICE.
        bool decideIceUse(krel::sdp::session_description* ourAnswer, const StreamInfo* audio,
                          const StreamInfo* video, const krel::sdp::session_description& theirs);
        void updateIceFromTheirDescription(krel::sdp::session_description* ourAnswer, const StreamInfo* audio,
                                           const StreamInfo* video,
                                           const krel::sdp::session_description& theirs);
        void resetIce();
        void onTick();
        // Ends the session only for a required DTLS or ZRTP exchange's error; else tells the owner.
        void networkFailed(const krel::error_stack& errors);
        // Points the stream's network at the addresses ICE or the SDP give, with the stream's current
        // parameters; does nothing for a stream without network or parameters.
        void startOrUpdateNetwork(MediaStream& stream);
        // A stream leaving the exchange stops its network path; the path stays, ready for its return.
        void stopNetwork(MediaStream& stream);
        // The source addresses learnt from incoming packets are forgotten (a new exchange aims anew).
        void forgetIncomingAddresses(const MediaStream& stream) noexcept;
        // The gathered local candidates of a stream (empty until its network is ready).
        const krel::ice::candidate_list& localCandidates(const MediaStream& stream) const noexcept;
        // The local credentials of a stream's ICE.
        const krel::ice::credentials& localIceCredentials(const MediaStream& stream) const noexcept;
        // The selected RTP pair of a stream; empty without one.
        krel::ice::pair_ref selectedRtpPair(const MediaStream& stream) const noexcept;

    private:
        // What the session chose for a stream's network, beside what the holder keeps.
        struct StreamNetworkState {
            bool Gathered = false;
            krel::network::address SelectedLocalRtp;
            krel::network::address SelectedLocalRtcp;
            krel::network::address SelectedRemoteRtp;
            krel::network::address SelectedRemoteRtcp;
            bool Recovery = false;
            krel::network::address IncomingRtp;
            krel::network::address IncomingRtcp;
            // The SDES keys last handed to the network, by digest: the same keys are not installed twice.
            std::array<unsigned char, 20> SdesDigest{};
        };
        void audioNetworkStateChanged();
        void videoNetworkStateChanged();
        void streamNetworkStateChanged(MediaStream& stream);
        bool collectLocalCandidates(MediaStream& stream);
        void dropNetwork(MediaStream& stream);
        void queueNetworkCheck();
        // Follows the source addresses of incoming packets (UseIncomingMediaAddressForOutgoingMedia).
        void refreshIncomingAddresses(MediaStream& stream);
        StreamNetworkState& networkState(const MediaStream& stream) noexcept {
            return _networkState[iceSlot(stream)];
        }

        [[no_unique_address]] krel::sequence_checker _sequence;
        Session& _session;
        NetworkEnvironment _networkEnvironment;
        StreamNetworkState _networkState[2];
        krel::ice::candidate_list _noCandidates;
        krel::ice::credentials _noCredentials;
        bool _waitingForNetwork = false;
        std::unique_ptr<krel::message::source> _noNetworkTimer;
        std::unique_ptr<krel::message::source> _networkRetry;
        krel::message::holder _networkCheck;
        // The streams outlive the ICE coordinator, which points into them.
        IcePtr _ice;
    };
    Networks _networks{*this};

    std::unique_ptr<krel::ticker::shared_hold> _ticker;
    krel::shared_ptr<krel::ticker::entry> _tickerJob;
    krel::handle2 _busSubscription;
    // Posted on a sudden loss of incoming packets (when the settings ask for a re-offer then), and by
    // the network handling.
    krel::message::holder _networkEvent;
    krel::message::source _messages;

    // Negotiation and completion: the offer-answer steps, the completion of our offer and answer
    // once the networks have their candidates, the requests that wait for an exchange to end, the
    // relay servers' look-ups and the services they use, and the acceptance of their description
    // with the directions it gives. It changes the session's state, descriptions and streams, and asks
    // the networks part for the networks. Its bodies are in Rtp_Session_Negotiation.cpp,
    // Rtp_Session_Completion.cpp, Rtp_Session_Acceptance.cpp and (the directions)
    // Rtp_Session_Hold.cpp.
    class Negotiation {
    public:
        explicit Negotiation(Session& session);

        void prepareOurOffer();
        void forceOurOffer();
        void processTheirOffer(const krel::sdp::session_description& theirs);
        void processTheirOffer(const krel::sdp::session_description& theirs, bool conclude);
        void processTheirAnswer(const krel::sdp::session_description& ourOffer,
                                const krel::sdp::session_description& theirs, bool conclude = true,
                                bool finish = true);
        void ourOfferFailed(const krel::sdp::session_description& ourOffer);
        std::unique_ptr<krel::sdp::session_description> takeOurAnswer();
        void networkParametersChanged();
        void noNetworkTimeout();
        void setDesiredMedia(std::uint32_t media);
        void setStateError(krel::error_value error, const krel::location& origin, krel::string_ref message);
        void finishOurOffer();
        void finishOurAnswer();
        void handlePendingChanges();
        void concludeEarlySession(bool conclude);
        void setNetworkServices(RelayServerDns* dns, krel::network::nat64_detector* nat64) noexcept;
        // The failure handling of the session's parts (a sudden loss of incoming packets, a broken
        // path) restarts the networks this way, later on the loop, as a changed local network would.
        void postNetworkRestart();
        void registerTick();
        void cancelRelayResolution() noexcept;
        // A new offer was asked for while none could start; cleared when the evaluation starts it.
        bool pendingForceOffer() const noexcept { return _pendingForceOffer; }
        // The local network changed while our offer was out; replayed once the exchange ends.
        bool pendingNetworkChange() const noexcept { return _pendingNetworkChange; }

        // Acceptance of their description (Rtp_Session_Acceptance.cpp): rewrites `ours` into the media
        // we accept and returns whether any stream was chosen.
        bool processTheirSessionDescription(krel::sdp::session_description& ours,
                                            const krel::sdp::session_description& theirs,
                                            std::unique_ptr<StreamInfo>& audio,
                                            std::unique_ptr<StreamInfo>& video);
        // The directions of an exchange (Rtp_Session_Hold.cpp). Their direction for one medium: its
        // attribute, else their session's, else sendonly when its connection address is all-zero,
        // else sendrecv.
        static krel::sdp::direction theirDirection(const krel::sdp::session_description& theirs,
                                                   const krel::sdp::media_description& media) noexcept;
        // From their offer: the peer's direction and both hold flags of the stream, and the direction
        // of the stream's line in our answer.
        void answerDirection(StreamInfo& info, const krel::sdp::session_description& theirs,
                             krel::sdp::session_description& ourAnswer) const;
        // From their answer: the peer's direction and the remote-hold flag.
        void theirAnswerDirection(StreamInfo& info, const krel::sdp::session_description& theirs) const;

    private:
        bool acceptMedium(krel::sdp::session_description& ours, const krel::sdp::session_description& theirs,
                          std::int32_t index, std::unique_ptr<StreamInfo>& audio,
                          std::unique_ptr<StreamInfo>& video, krel::string& reason);
        void startRelayResolution();
        void logUnexpectedState(const krel::location& where, krel::string_ref operation) const;
        void drawWmsIdentifiers();
        void updateAnsweredMediaDescription(const krel::sdp::session_description& ours,
                                            krel::sdp::session_description& answer, const MediaStream& stream,
                                            StreamInfo& info,
                                            const krel::sdp::session_description& theirs) const;

        [[no_unique_address]] krel::sequence_checker _sequence;
        Session& _session;
        bool _pendingForceOffer = false;
        bool _pendingNetworkChange = false;
        krel::network::nat64_detector* _nat64 = nullptr;
        // Without services of the owner's the look-ups cannot start; the resolution refers to whichever
        // is in use, so it is declared after both and goes first.
        std::unique_ptr<RelayServerDns> _noRelayDns;
        RelayServerDns* _relayDns = nullptr;
        std::unique_ptr<RelayServerResolution> _relayResolution;
        // Runs networkParametersChanged again when the session's own failure handling posts it.
        krel::message::holder _networkRestart;
    };
    Negotiation _negotiation{*this};
    // Status and statistics: the three records the owner reads, what it was last told of them, the
    // notifications, and the loss histories the statistics updates keep. It reads the streams, the
    // shared state and the ICE coordinator of its session, and is reached only through the session's
    // own operations. Its bodies are in Rtp_Session_Status.cpp and Rtp_Session_Statistics.cpp.
    class StatusReports {
    public:
        explicit StatusReports(Session& session);

        void notifyStatusChanged(krel::auto_ptr<krel::message> message);
        void cancelStatusChanged();
        // Posted when the video receiver asks for a full picture.
        void notifyPictureUpdateWanted(krel::auto_ptr<krel::message> message);
        void cancelPictureUpdateWanted();
        void postPictureUpdateWanted();
        void update();
        MediaStatus mediaStatus();
        NatTraversalStatus natTraversalStatus();
        SecurityStatus securityStatus();
        Private::StreamStatistics& updateStats(Private::StreamStatistics& record);

    private:
        // Each refreshes its record and returns true when it changed (logging the change).
        bool collectMediaStatus();
        bool collectNatTraversalStatus();
        bool collectSecurityStatus();
        static bool sameMediaStatus(const MediaStatus& a, const MediaStatus& b) noexcept;
        static bool sameNatTraversalStatus(const NatTraversalStatus& a, const NatTraversalStatus& b) noexcept;
        static bool sameSecurityStatus(const SecurityStatus& a, const SecurityStatus& b) noexcept;

        struct StatisticsState;
        [[no_unique_address]] krel::sequence_checker _sequence;
        Session& _session;
        // The current records and the ones last reported.
        MediaStatus _media;
        MediaStatus _reportedMedia;
        NatTraversalStatus _natTraversal;
        NatTraversalStatus _reportedNatTraversal;
        SecurityStatus _security;
        SecurityStatus _reportedSecurity;
        krel::message::holder _statusChanged;
        krel::message::holder _pictureUpdateWanted;
        // Made at the first statistics update; shared so that this header needs only its name.
        std::shared_ptr<StatisticsState> _statistics;
    };
    StatusReports _status{*this};
    std::shared_ptr<Group> _group;

    // Stream updates: the stream information of a concluded exchange reaching the streams, the audio
    // hub session and the networks; the payload numbers the media threads send with; the
    // music-on-hold and ring-back sources the hub session plays. It reads the session's settings and
    // hold, and asks the networks part to start or stop the streams' networks. Its bodies are in
    // Rtp_Session_StreamUpdate.cpp and (the sources) Rtp_Session_Hold.cpp.
    class StreamUpdates {
    public:
        explicit StreamUpdates(Session& session);

        // The negotiated stream information reaches the streams, their networks and the payload
        // numbers; a stream without one stops.
        void updateStreams(std::unique_ptr<StreamInfo> audio, std::unique_ptr<StreamInfo> video);
        void setMohSource(std::unique_ptr<Bridge::IIndependentAudioDataSource> source);
        void setRbtSource(std::unique_ptr<Bridge::IIndependentAudioDataSource> source);
        // The payload numbers the media threads send with, under the per-media lock: the audio
        // codec's and its telephone-event payload (-1: none), the video codec's (-1: none). Any
        // thread.
        std::int32_t audioPayloadNumber() const;
        std::int32_t dtmfPayloadNumber() const;
        std::int32_t videoPayloadNumber() const;

    private:
        void updateAudioStream(std::unique_ptr<StreamInfo> info);
        void updateVideoStream(std::unique_ptr<StreamInfo> info);
        void stopMediaStream(MediaStream& stream);

        [[no_unique_address]] krel::sequence_checker _sequence;
        Session& _session;
        // The source objects are held type-erased so that this header needs only their name. The
        // hub session points at them: the session's destructor resets the streams (and with them the
        // hub session) before this part goes.
        std::shared_ptr<Bridge::IIndependentAudioDataSource> _mohSource;
        std::shared_ptr<Bridge::IIndependentAudioDataSource> _rbtSource;
        mutable std::mutex _audioLock;
        mutable std::mutex _videoLock;
        std::int32_t _audioPayloadNumber = -1; // under _audioLock
        std::int32_t _dtmfPayloadNumber = -1;  // under _audioLock
        std::int32_t _videoPayloadNumber = -1; // under _videoLock
    };
    StreamUpdates _streams{*this};
};

// The sessions whose media are mixed together, in order of joining; every member holds it. Session
// loop only.
class Session::Group {
public:
    // Active (mixed) from the start.
    static std::shared_ptr<Group> create();

    // Appends the session (which holds the group from then on) and joins its audio to the mixing.
    // A session that is in another group leaves that one first; adding a member twice changes nothing.
    static void add(const std::shared_ptr<Group>& group, Session& session);
    // Joins the session's audio hub session to the conference of the last other member that has one
    // and gives that conference the group's active flag. Nothing without an audio hub session or
    // without another member that has one. The stream updates call it again for a member whose audio
    // hub session was replaced (the old one left the conference as it went).
    void joinAudio(Session& session);
    // Stores the flag and applies it to the conference of the last member that has an audio hub
    // session; with none, the flag waits for the next member to join.
    void setActive(bool active);
    bool active() const noexcept { return _active; }
    const std::vector<Session*>& members() const noexcept { return _members; }

private:
    friend class Session;
    Group() = default;

    std::vector<Session*> _members;
    bool _active = true;
};

// ---- Support routines shared by the session's parts

namespace Private {

// What the network counts for one stream, as the statistics fill reads it. The meaning of the values
// belongs to the network path and to the statistics collection; the fill fixes only where each goes
// and how the two percentages are computed.
struct StreamCounters {
    std::uint32_t Counters[4] = {};
    // Running totals; the second and third are handed out (and the block reset) when there is a
    // rate source.
    std::uint64_t Totals[3] = {};
    bool HasRateSource = false;
    std::uint32_t Rate = 0;
    IntervalLoss Sequence;
    // (a, b): the second percentage is (a - b) x 100 / a.
    std::uint32_t PairTotal = 0;
    std::uint32_t PairGood = 0;
    struct Report {
        std::uint32_t Mark = 0; // changes when a new report arrives
        std::uint32_t Loss = 0;
        std::uint32_t Value = 0;
        std::array<unsigned char, 48> Data{};
    } LastReport;
    std::uint64_t LastValue = 0;
};

// One medium's statistics record for the session's statistics update.
struct StreamStatistics {
    std::uint32_t Counters[4] = {};
    std::uint64_t FirstTotal = 0;
    std::uint64_t SecondTotal = 0;
    std::uint32_t Rate = 0; // the source's rate x 1000
    std::uint32_t LossPercent = 0;
    std::uint32_t SecondPercent = 0;
    std::uint32_t ReportMark = 0;
    std::uint32_t ReportedLoss = 0;
    std::uint32_t ReportValue = 0;
    std::array<unsigned char, 48> ReportData{};
    std::uint64_t AudioValue = 0; // not written by the fill; the audio statistics set it
    std::uint64_t LastValue = 0;
    // The incoming stream's RFC 3550 interarrival jitter in microseconds; -1 without a source or an
    // RTP clock to measure it by.
    std::int64_t JitterUs = -1;
    // The mean of the round trips the peer's latest reports gave, in milliseconds; -1 before the
    // first.
    std::int32_t RoundTripMs = -1;
};

// Fills `record` from `counters` (taking the interval values, which restart) and copies it to `copy`
// when given. The caller holds the stream's statistics lock.
void fillStreamStatistics(StreamStatistics& record, StreamCounters& counters, StreamStatistics* copy);

// Our SDP text for a log: the description as written, CR LF turned into LF, and every crypto key
// and salt replaced by "***" so that not even its length shows.
krel::string maskedSdpText(const krel::sdp::session_description& description);
// The same for SDP text.
krel::string maskedSdpText(krel::string_ref text);

} // namespace Private

} // namespace Rtp
