// The three status records the owner reads (media, NAT traversal, security) and the one notification
// that tells it one of them changed since it last looked.

#include "Rtp_Session.h"

#include "Rtp_Audio.h"
#include "Rtp_Network.h"
#include "Rtp_Session_IceLink.h"
#include "Rtp_NetworkZrtpExchange.h"
#include "krel_incident.h"

namespace Rtp {

namespace {

// Compares contents through views, so two separately held strings with equal characters count as
// the same.
bool sameText(const krel::string& a, const krel::string& b) noexcept {
    return a.view() == b.view();
}

// A changed format name counts as a change even when both activity flags stay put, so a codec
// switch during a call reaches the owner.
bool sameMedium(const Session::MediaStatus::Medium& a, const Session::MediaStatus::Medium& b) noexcept {
    return a.IncomingActive == b.IncomingActive && a.OutgoingActive == b.OutgoingActive &&
           sameText(a.IncomingFormat, b.IncomingFormat) && sameText(a.OutgoingFormat, b.OutgoingFormat);
}

// Whether a NAT64 prefix is present is compared before either one is dereferenced; the order of
// these tests keeps an empty optional from being read.
bool sameInterface(const Bridge::LocalInterface& a, const Bridge::LocalInterface& b) noexcept {
    if (a.isCellular != b.isCellular || !(a.localAddress == b.localAddress) ||
        !sameText(a.interfaceName, b.interfaceName) || !sameText(a.label, b.label) ||
        a.nat64Prefix.has_value() != b.nat64Prefix.has_value())
        return false;
    // Presence was found equal above, so an empty prefix on one side means both are empty and
    // nothing is left to compare.
    if (!a.nat64Prefix.has_value())
        return true;
    const auto& x = *a.nat64Prefix;
    const auto& y = *b.nat64Prefix;
    if (x.length != y.length)
        return false;
    // All eight groups count whatever the length, so two prefixes of equal length that differ only
    // in a group beyond that length are still different.
    for (int i = 0; i < 8; ++i)
        if (x.groups[i] != y.groups[i])
            return false;
    return true;
}

// Covers each field that streamSecurity() fills. A field added there has to be added here too:
// collectSecurityStatus() keeps the old record when this returns true, so a change in an
// uncompared field alone would reach neither the log, the notification nor the getter.
bool sameStreamSecurity(const Private::StreamSecurityStatus& a,
                        const Private::StreamSecurityStatus& b) noexcept {
    if (a.Flag != b.Flag || a.State != b.State || a.KeyExchange_ != b.KeyExchange_ ||
        !sameText(a.IncomingDescription, b.IncomingDescription) ||
        !sameText(a.OutgoingDescription, b.OutgoingDescription) || a.PeerZid != b.PeerZid ||
        a.CacheFlags != b.CacheFlags || a.Matches != b.Matches || a.PeerEnrollment != b.PeerEnrollment ||
        a.PeerMitm != b.PeerMitm || a.RetainedSecretUsed != b.RetainedSecretUsed)
        return false;
    for (std::size_t i = 0; i < a.Sases.size(); ++i) {
        const auto& x = a.Sases[i];
        const auto& y = b.Sases[i];
        if (x.Valid != y.Valid || !sameText(x.Text, y.Text) || x.Verified != y.Verified ||
            x.Disclosure != y.Disclosure)
            return false;
    }
    return true;
}

// The stream information's direction is the peer's: its sendonly (2) means we receive, its recvonly
// (3) that we send.
bool receives(const StreamInfo* info) noexcept {
    // Without stream information this is false, as in sends(), so such a stream counts as inactive
    // both ways. A peer with sendrecv satisfies both functions.
    return info && (info->Direction == krel::sdp::direction::sendonly ||
                    info->Direction == krel::sdp::direction::sendrecv);
}
bool sends(const StreamInfo* info) noexcept {
    return info && (info->Direction == krel::sdp::direction::recvonly ||
                    info->Direction == krel::sdp::direction::sendrecv);
}

// Keeps the log field readable when no format is known yet, as in "Inactive; -".
krel::string_ref orDash(const krel::string& text) noexcept {
    return text.empty() ? krel::string_ref("-") : text.view();
}

void addMediumFields(krel::incident::hidden::log& s, const char* incoming, const char* outgoing,
                     const Session::MediaStatus::Medium& m) {
    s.add_formatted_field(incoming, "%{}; %{}", krel::string_ref(m.IncomingActive ? "Active" : "Inactive"),
                          orDash(m.IncomingFormat));
    s.add_formatted_field(outgoing, "%{}; %{}", krel::string_ref(m.OutgoingActive ? "Active" : "Inactive"),
                          orDash(m.OutgoingFormat));
}

// The key exchanges write the stream's record under its shared lock; the ZRTP details live beside it
// in the path's ZRTP exchange and are read after that lock is released (the exchange takes it itself).
Private::StreamSecurityStatus streamSecurity(MediaStream& stream, Private::NetworkShared& sessionRecord,
                                             bool hasMediaComponent) {
    Private::StreamSecurityStatus out;
    NetworkHolder* holder = stream.network();
    Private::Network* network = holder ? holder->Network.get() : nullptr;
    // Without a network path the session's own record for the medium is read, so a stream that has
    // not started still yields a state and a key exchange.
    Private::NetworkShared& record = network ? network->sharedRecord() : sessionRecord;
    {
        // The four fields are copied under one lock so that they belong to the same moment. The
        // scope has to end before securityStatus() is called below: std::mutex is not recursive,
        // and taking it twice on one thread would hang or worse.
        const std::lock_guard<std::mutex> guard(record.lock);
        out.State = record.security.securityState;
        out.KeyExchange_ = record.security.keyExchange;
        out.IncomingDescription = record.security.incomingDescription;
        out.OutgoingDescription = record.security.outgoingDescription;
    }
    if (out.KeyExchange_ == Private::KeyExchange::Zrtp && network) {
        // The cast gives null both when the path has no ZRTP exchange and when it is of another
        // type; the ZRTP fields of the result then keep their defaults.
        if (auto* zrtp = dynamic_cast<Private::NetworkZrtpExchange*>(network->zrtpExchange())) {
            const Private::NetworkZrtpEndpoint::SecurityStatus details = zrtp->securityStatus();
            // Only while the details still name ZRTP: a reset exchange keeps nothing worth showing.
            if (details.keyExchange == Private::KeyExchange::Zrtp) {
                // The destination must be at least as long as the source identifier, since
                // std::copy checks no bounds.
                std::copy(details.peerZid.begin(), details.peerZid.end(), out.PeerZid.begin());
                out.CacheFlags = details.cacheFlags;
                // The order rs1, rs2, aux, pbx is part of the record: whoever reads the matches by
                // position relies on it.
                out.Matches = {static_cast<std::uint32_t>(details.matches.rs1),
                               static_cast<std::uint32_t>(details.matches.rs2),
                               static_cast<std::uint32_t>(details.matches.aux),
                               static_cast<std::uint32_t>(details.matches.pbx)};
                out.PeerEnrollment = details.peerEnrollment;
                out.PeerMitm = details.peerMitm;
                out.RetainedSecretUsed = details.retainedSecretUsed;
                // Bounded by the destination, so the exchange must supply at least as many SAS
                // entries as the record holds.
                for (std::size_t i = 0; i < out.Sases.size(); ++i) {
                    const auto& from = details.sas[i];
                    auto& to = out.Sases[i];
                    to.Valid = from.valid;
                    // Built from pointer and length, so the text needs no terminating zero.
                    to.Text = krel::string(
                        krel::string_ref(from.text.data(), static_cast<std::int32_t>(from.text.size())));
                    to.Verified = from.verified;
                    to.Disclosure = from.disclosure;
                }
            }
        }
    }
    // Set last and from the caller's argument alone; it says whether the stream has a media
    // component and does not depend on the key exchange.
    out.Flag = hasMediaComponent;
    return out;
}

using IceStream = Private::SessionIce::StreamState;

// Folds the check lists of both streams into one state, with running ahead of the rest. Audio
// running and video failed gives Running; audio completed and video failed gives taking 2, failed
// 1, so Completed; audio failed with no video list gives 1 and 1, so Failed.
IceState iceStateOf(const IceStream* audio, const IceStream* video) noexcept {
    // A mix of completed and failed lists counts as completed: media runs on the completed stream.
    std::int32_t taking = 0, running = 0, failed = 0;
    for (const IceStream* ice : {audio, video}) {
        // A stream without pairs takes no part in ICE. Counting it would keep failed below taking
        // and turn a lone failed list into Completed.
        if (!ice || ice->checkList.pairs.empty())
            continue;
        ++taking;
        running += ice->checkList.state == krel::ice::check_list_state::running ? 1 : 0;
        failed += ice->checkList.state == krel::ice::check_list_state::failed ? 1 : 0;
    }
    // Has to come before the last comparison, where 0 failed of 0 taking would read as Failed.
    if (taking == 0)
        return IceState::Off;
    if (running > 0)
        return IceState::Running;
    return failed == taking ? IceState::Failed : IceState::Completed;
}

// Both ends must carry the component number; incomplete entries in the list are skipped.
bool hasPairOfComponent(const krel::ice::pair_list& list, std::int32_t component) noexcept {
    for (const auto& pair : list)
        if (pair && pair->local && pair->remote && pair->local->component == component &&
            pair->remote->component == component)
            return true;
    return false;
}

// Component 1 is RTP and must have a valid pair. Component 2, RTCP, is demanded only if the check
// list has pairs for it, so a stream that sends RTCP over the RTP port is complete with component
// 1 alone.
bool allComponentsValid(const IceStream* ice) noexcept {
    if (!ice || !hasPairOfComponent(ice->validList, 1))
        return false;
    return !hasPairOfComponent(ice->checkList.pairs, 2) || hasPairOfComponent(ice->validList, 2);
}

} // namespace

bool Session::StatusReports::sameMediaStatus(const MediaStatus& a, const MediaStatus& b) noexcept {
    return sameMedium(a.Audio, b.Audio) && sameMedium(a.Video, b.Video);
}

// Serves two comparisons: a fresh collection against the cached record, and the cached record
// against what the owner was last told.
bool Session::StatusReports::sameNatTraversalStatus(const NatTraversalStatus& a,
                                                    const NatTraversalStatus& b) noexcept {
    return sameInterface(a.LocalAddress, b.LocalAddress) && a.DetectedNat == b.DetectedNat &&
           a.DetectedSymmetricNat == b.DetectedSymmetricNat && a.UsingRelayServer == b.UsingRelayServer &&
           a.RelayServerAddress == b.RelayServerAddress && a.Ice == b.Ice &&
           a.IceFoundSomeValidPair == b.IceFoundSomeValidPair;
}

bool Session::StatusReports::sameSecurityStatus(const SecurityStatus& a, const SecurityStatus& b) noexcept {
    return sameStreamSecurity(a.Audio, b.Audio) && sameStreamSecurity(a.Video, b.Video);
}

// The initializers already call into the session's common part, so that must be constructed before
// this object.
Session::StatusReports::StatusReports(Session& session)
    : _session(session), _statusChanged(session._common.context()->dispatcher()),
      _pictureUpdateWanted(session._common.context()->dispatcher()) {}

void Session::StatusReports::notifyStatusChanged(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A null message only skips the stamp; it is still moved in below and replaces whatever was
    // installed before.
    if (message)
        message->stamp_origin(KREL_LOCATION);
    _statusChanged = std::move(message);
    // What the owner reads when it installs the message is what it knows; only later changes count.
    _reportedMedia = _media;
    // The baseline is the last collected record; nothing is collected here. A change that happened
    // since that collection therefore still differs at the next update() and is reported.
    _reportedNatTraversal = _natTraversal;
    _reportedSecurity = _security;
}

// The reported records stay as they are; installing a new message sets them afresh.
void Session::StatusReports::cancelStatusChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _statusChanged.reset();
}

void Session::StatusReports::notifyPictureUpdateWanted(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (message)
        message->stamp_origin(KREL_LOCATION);
    _pictureUpdateWanted = std::move(message);
}

void Session::StatusReports::cancelPictureUpdateWanted() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _pictureUpdateWanted.reset();
}

// Posts on request without comparing any state, unlike update().
void Session::StatusReports::postPictureUpdateWanted() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _pictureUpdateWanted.post();
}

// Returns whether the record changed. Works on a copy of the last record, so what is not
// overwritten below carries over.
bool Session::StatusReports::collectMediaStatus() {
    MediaStatus next = _media;
    if (const std::shared_ptr<Private::AudioIo::Session> component = _session._audio.mediaComponent()) {
        Private::AudioIo::AudioMediaStatus audio;
        // The last known formats go in with the request, so a format the component leaves
        // untouched survives instead of turning empty.
        audio.incomingPayloadNumber = next.Audio.IncomingFormat;
        audio.outgoingPayloadNumber = next.Audio.OutgoingFormat;
        component->collectMediaStatus(audio);
        // Active needs both a known format from the component and a direction that allows it. With
        // a peer that is recvonly, outgoing can be active while incoming stays inactive even if
        // its payload is known.
        next.Audio.IncomingActive = audio.incomingKnown && receives(_session._audio.streamInfo());
        next.Audio.OutgoingActive = audio.outgoingKnown && sends(_session._audio.streamInfo());
        next.Audio.IncomingFormat = std::move(audio.incomingPayloadNumber);
        next.Audio.OutgoingFormat = std::move(audio.outgoingPayloadNumber);
    } else {
        // Only the activity is cleared. The formats of the last component stay in the record, so a
        // stopped stream shows as inactive with its last format.
        next.Audio.IncomingActive = next.Audio.OutgoingActive = false;
    }
    // The video stand-in reports neither activity nor formats: until a video I/O exists the video
    // side of the record stays inactive.
    next.Video.IncomingActive = next.Video.OutgoingActive = false;
    if (sameMediaStatus(next, _media))
        return false;
    _media = std::move(next);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::collectMediaStatus");
        s.details("\nMedia status changed.");
        _session.addStateField(s);
        addMediumFields(s, "Audio Incoming", "Audio Outgoing", _media.Audio);
        addMediumFields(s, "Video Incoming", "Video Outgoing", _media.Video);
    }
    return true;
}

// Starts from an empty record, unlike the media status: when a path goes away, its address, NAT
// flags and relay drop out at the next collection.
bool Session::StatusReports::collectNatTraversalStatus() {
    NatTraversalStatus next;
    Private::UdpSocket::SelectedPath paths[2];
    bool present[2] = {false, false};
    MediaStream* streams[2] = {&_session._audio, &_session._video};
    for (int i = 0; i < 2; ++i) {
        NetworkHolder* holder = streams[i]->network();
        if (holder && holder->Network) {
            holder->Network->collectNatTraversalStatus(paths[i]);
            present[i] = true;
        }
    }
    const auto addressSet = [](const Private::UdpSocket::SelectedPath& p) {
        return !(p.localInterface.localAddress == krel::network::address());
    };
    // Audio's interface wins if its path has an address, then video's; with neither, the default
    // stays.
    if (present[0] && addressSet(paths[0]))
        next.LocalAddress = paths[0].localInterface;
    else if (present[1] && addressSet(paths[1]))
        next.LocalAddress = paths[1].localInterface;
    for (int i = 0; i < 2; ++i) {
        if (!present[i])
            continue;
        next.DetectedNat = next.DetectedNat || paths[i].natDetected;
        next.DetectedSymmetricNat = next.DetectedSymmetricNat || paths[i].symmetricNatDetected;
        // The first relayed stream in the order audio, video supplies the server address. If both
        // are relayed through different servers, audio's is shown.
        if (paths[i].relayed && !next.UsingRelayServer) {
            next.UsingRelayServer = true;
            next.RelayServerAddress = paths[i].serverAddress;
        }
    }
    const Ice* ice = _session.ice();
    next.Ice = ice ? iceStateOf(ice->stream(0), ice->stream(1)) : IceState::Off;
    // Judged on stream 0, the audio stream, alone; the test of ice first keeps a session without
    // ICE from being dereferenced.
    next.IceFoundSomeValidPair = ice && allComponentsValid(ice->stream(0));
    if (sameNatTraversalStatus(next, _natTraversal))
        return false;
    _natTraversal = std::move(next);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        const NatTraversalStatus& n = _natTraversal;
        s.message("Rtp::Session::collectNatTraversalStatus");
        s.details("\nNAT traversal status changed.");
        _session.addStateField(s);
        s.add_formatted_field("Local Address", "%{}", n.LocalAddress);
        s.add_field("Detected NAT", krel::string_ref(n.DetectedNat ? "Yes" : "No"));
        s.add_field("Detected Symmetric NAT", krel::string_ref(n.DetectedSymmetricNat ? "Yes" : "No"));
        s.add_field("Using Relay Server", krel::string_ref(n.UsingRelayServer ? "Yes" : "No"));
        s.add_formatted_field("Relay Server Address", "%{}", n.RelayServerAddress);
        s.add_field("Ice State", krel::string_ref(iceStateName(n.Ice)));
        s.add_field("Ice Found Some Valid Pair", krel::string_ref(n.IceFoundSomeValidPair ? "Yes" : "No"));
    }
    return true;
}

// Built anew each time, so ZRTP details vanish from the record once the stream's key exchange is
// no longer ZRTP.
bool Session::StatusReports::collectSecurityStatus() {
    SecurityStatus next;
    next.Audio =
        streamSecurity(_session._audio, _session._common.audio(), _session._audio.hasMediaComponent());
    next.Video =
        streamSecurity(_session._video, _session._common.video(), _session._video.hasMediaComponent());
    if (sameSecurityStatus(next, _security))
        return false;
    _security = std::move(next);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::collectSecurityStatus");
        s.details("\nSecurity status changed.");
        _session.addStateField(s);
        // States and kinds only: SAS texts and peer identities stay with the owner.
        for (const auto& [name, stream] :
             {std::pair{"Audio", &_security.Audio}, std::pair{"Video", &_security.Video}})
            s.add_formatted_field(
                name, "%{}; %{}", krel::string_ref(Private::securityStateName(stream->State)),
                krel::string_ref(Private::NetworkDtls::keyExchangeName(stream->KeyExchange_)));
    }
    return true;
}

// The result of the collection can be ignored, since the cached record is current whether or not
// it changed. The reported baseline is left alone.
Session::MediaStatus Session::StatusReports::mediaStatus() {
    KREL_ASSERT_SEQUENCE(_sequence);
    collectMediaStatus();
    return _media;
}

Session::NatTraversalStatus Session::StatusReports::natTraversalStatus() {
    KREL_ASSERT_SEQUENCE(_sequence);
    collectNatTraversalStatus();
    return _natTraversal;
}

// The returned copy includes the SAS texts and peer identifiers that the log leaves out.
Session::SecurityStatus Session::StatusReports::securityStatus() {
    KREL_ASSERT_SEQUENCE(_sequence);
    collectSecurityStatus();
    return _security;
}

// Collects all three records before deciding, so changes in several of them lead to a single post.
// The collections run even when no message is installed, which keeps the cache and the log
// current.
void Session::StatusReports::update() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Judged against what the owner was told, not against the last collection: an owner that reads
    // a status (which collects it) between a change and this report must still get its notice.
    collectMediaStatus();
    collectNatTraversalStatus();
    collectSecurityStatus();
    // Leaves before the baseline moves; notifyStatusChanged() sets it when a message is installed.
    if (!_statusChanged.holds())
        return;
    // A change back to what the owner was last told is no news.
    if (sameMediaStatus(_media, _reportedMedia) &&
        sameNatTraversalStatus(_natTraversal, _reportedNatTraversal) &&
        sameSecurityStatus(_security, _reportedSecurity))
        return;
    // All three baselines advance together, including those that did not change, so the same
    // change is not reported again at the next update.
    _reportedMedia = _media;
    _reportedNatTraversal = _natTraversal;
    _reportedSecurity = _security;
    _statusChanged.post();
}

// ---- The owner's view

void Session::notifyStatusChanged(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _status.notifyStatusChanged(std::move(message));
}

void Session::cancelStatusChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _status.cancelStatusChanged();
}

Session::MediaStatus Session::mediaStatus() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _status.mediaStatus();
}

Session::NatTraversalStatus Session::natTraversalStatus() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _status.natTraversalStatus();
}

Session::SecurityStatus Session::securityStatus() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _status.securityStatus();
}

} // namespace Rtp
