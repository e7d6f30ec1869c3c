// The RTP session's networks and ICE: networks made on real RTP UDP sockets on 127.0.0.1 with their
// host candidates, the wait for every network's candidates and for some network at all, the decision
// whether ICE runs for an exchange, two sessions whose ICE runs back to back over their real networks
// until media flows, and the pacing and order of checks on the session's tick with a role conflict.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Rtp_Network.h"
#include "Rtp_NetworkZrtp.h"
#include "Rtp_Session_Formats.h"
#include "Rtp_Session_IceLink.h"
#include "krel_net_stun.h"
#include "krel_time.h"
#include "krel_xml_writer.h"
#include "rtp_network_socket_test_support.h"
#include "rtp_session_test_support.h"
#include "sip_log_capture.h"

namespace {

using namespace Rtp;
namespace ice = krel::ice;
namespace sdp = krel::sdp;
namespace stun = krel::network::stun;
namespace ll = krel::network::low_latency;
using NetState = Private::Network::State;
using test::inside;
using test::networksOf;
using test::text;

// Copies by pointer and length, so the view needs no terminating null and the result no longer
// depends on the buffer the view looked at.
std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// With no port given, the range from the plain settings stays. Otherwise the range covers the
// eight ports that the callers reserve with freePortBlock(8): a first port of 40000 gives Start
// 40000 and End 40007. The two sizes have to change together.
Settings iceSettings(std::uint16_t firstPort = 0) {
    Settings s = test::plainSettings();
    s.NatTraversal_.Mode_ = Settings::NatTraversal::Mode::IceWithStun;
    if (firstPort != 0) {
        s.RtpPortRange.Start = firstPort;
        s.RtpPortRange.End = static_cast<std::uint16_t>(firstPort + 7);
    }
    return s;
}

// Compares the whole text, so an entry with anything added before or after it does not count. The
// callers flush the capture through the pump first, because the count only sees entries that have
// already arrived.
std::size_t countMessages(const Sip::test::kept_entries& kept, const std::string& message) {
    std::size_t n = 0;
    for (const auto& e : kept.got)
        n += str(krel::string_ref(e->message.data(), e->message.size())) == message ? 1 : 0;
    return n;
}

// The network holder's path, or null.
Private::Network* pathOf(MediaStream& stream) {
    // Two things may be missing here: the stream has no holder when no network was made for it,
    // and a holder may have an empty Network. Both come back as null, so tests can assert on one
    // value.
    NetworkHolder* h = stream.network();
    return h ? h->Network.get() : nullptr;
}

// A session on loopback sockets: the signalling channel's local end is 127.0.0.1, which puts a
// "Signaling" interface on that address first (loopback interfaces are otherwise not feasible).
std::unique_ptr<Session> loopbackSession(ll::communicator& communicator, std::uint16_t firstPort, Direction direction,
                                         std::uint32_t desired) {
    // The session gets the communicator by plain pointer, so the caller's communicator has to
    // outlive it; the tests declare it before the session for that reason. Environment and local
    // address are both in place before the caller runs initializeNetworks, which is what makes use
    // of them.
    auto session = test::makeSession(iceSettings(firstPort), direction, desired);
    Session::NetworkEnvironment env;
    env.Communicator = &communicator;
    session->setNetworkEnvironment(std::move(env));
    session->interfaceHints().SignallingChannel_.Local = test::address("127.0.0.1", 5060);
    return session;
}

bool hasCandidates(const Session& s, const MediaStream& stream) {
    // One host candidate is expected for RTP and one for RTCP, so two means both components have
    // gathered. A smaller number would let a test go on while the RTCP socket is still at work.
    return inside(s).localCandidates(stream).size() >= 2;
}

// A network made from the desired media binds real sockets, gathers a host candidate per
// component on 127.0.0.1 and takes the default candidates' addresses as its SDP addresses; the
// network check that follows finds every network ready once.
TEST(RtpSessionNetworks, InitializeNetworksOnLoopbackSockets) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    const auto communicator = ll::make_communicator();
    // Eight free ports are reserved up front so that the assertions below can bound the port the
    // network picks.
    const std::uint16_t base = test::freePortBlock(8);
    auto session = loopbackSession(*communicator, base, Direction::Outgoing, Session::DesiredAudio);
    // The state is set by hand in place of a real signalling exchange, so the networks are made as
    // they would be while an offer is being prepared.
    inside(*session).setState(Session::State::PreparingOurOffer);
    networksOf(*session).initializeNetworks();
    ASSERT_NE(pathOf(inside(*session).audioStream()), nullptr);
    EXPECT_EQ(inside(*session).videoStream().network(), nullptr); // video is not desired
    // Real sockets gather asynchronously, so the pump has to run until the candidates are there.
    // The ten seconds are only an upper bound; the wait ends as soon as the condition holds.
    ASSERT_TRUE(
        pump.run_until([&] { return hasCandidates(*session, inside(*session).audioStream()); }, 10'000));
    // Drains whatever is still queued once the candidates exist, so that the network state and the
    // log count below are read after the follow-up work has run.
    pump.run_until_idle();

    const auto& candidates = inside(*session).localCandidates(inside(*session).audioStream());
    ASSERT_EQ(candidates.size(), 2);
    const NetworkHolder& holder = *inside(*session).audioStream().network();
    for (const auto& c : candidates) {
        EXPECT_EQ(c->type, ice::candidate_type::host);
        EXPECT_EQ(c->address.ipv4, 0x7F000001u);
        // Component 1 is RTP and the other one RTCP, as ICE numbers them for RTP media. The
        // comparison takes in the port too, so it ties the SDP addresses to the sockets that
        // gathered.
        EXPECT_EQ(c->address, c->component == 1 ? holder.LocalRtp : holder.LocalRtcp);
    }
    EXPECT_GE(holder.LocalRtp.port, base);
    // RTCP takes the port after RTP, so in a block from base to base + 7 the highest RTP port that
    // still leaves room for its partner is base + 6.
    EXPECT_LE(holder.LocalRtp.port, base + 6);
    EXPECT_EQ(holder.LocalRtcp.port, holder.LocalRtp.port + 1);
    EXPECT_EQ(pathOf(inside(*session).audioStream())->state(), NetState::Ready);
    // Our offer's media carries them with our credentials.
    auto offer = session->ourDescription();
    inside(*session).updateAudioMediaDescription(offer, TransportRtpAvp, TransportRtpSavp);
    ASSERT_EQ(offer.media.size(), 1);
    EXPECT_EQ(offer.media[0].attributes.candidates.size(), 2);
    EXPECT_EQ(text(offer.media[0].attributes.ice_ufrag.view()),
              text(inside(*session).localIceCredentials(inside(*session).audioStream()).ufrag.view()));
    ASSERT_TRUE(kept.flush_through(pump));
    // Exactly one entry is expected: with both components gathering separately, a check that
    // reported readiness per candidate would log it twice.
    EXPECT_EQ(countMessages(kept, "Rtp::Session::someNetworkChanged\nEvery network has its candidates."), 1u);
    // A network that works is not made again.
    const Private::Network* before = pathOf(inside(*session).audioStream());
    networksOf(*session).initializeNetworks();
    EXPECT_EQ(pathOf(inside(*session).audioStream()), before);
}

// Sockets in memory, every one made kept, whose gathering the test releases.
class HeldSockets final : public Private::NetworkSocketFactory {
public:
    // Passes the request on to the memory factory and notes the socket before handing ownership to
    // the caller. The cast down relies on the inner factory making nothing but MemorySocket
    // objects. A failed creation is not recorded, so the indexes in the list count only sockets
    // that exist.
    std::unique_ptr<Private::NetworkSocket> create(Private::SocketKind kind, std::uint16_t port,
                                                   Bridge::IIncomingUdpDataSink& sink, Result& result) override {
        auto made = inner.create(kind, port, sink, result);
        if (made)
            sockets.push_back(static_cast<test::MemorySocket*>(made.get()));
        return made;
    }
    // Posts the held gathering step through the socket's own queue, so nothing happens until the
    // pump runs. The step is moved out, which makes this good for one call per socket.
    void release(std::size_t i) { sockets[i]->posts.post(std::move(sockets[i]->heldGathering)); }

    test::MemorySocketFactory inner{1};
    // Non-owning, in order of creation. The networks own the sockets, so an entry may be used only
    // as long as the network it was made for exists.
    std::vector<test::MemorySocket*> sockets;
};

// An offer with audio and video being prepared on sockets whose gathering the test releases.
std::unique_ptr<Session> preparingOnHeldSockets(HeldSockets& sockets) {
    // Has to be set before initializeNetworks creates the sockets; otherwise they could gather
    // right away and the test would have nothing left to release.
    sockets.inner.holdGathering = true;
    auto session = test::makeSession(iceSettings(), Direction::Outgoing,
                                     Session::DesiredAudio | Session::DesiredOutgoingVideo);
    Session::NetworkEnvironment env;
    // Only a pointer is handed over, so the factory must outlive the session that is returned. The
    // tests get this by declaring the factory first, as locals are destroyed in reverse order.
    env.Sockets = &sockets;
    session->setNetworkEnvironment(std::move(env));
    inside(*session).setState(Session::State::PreparingOurOffer);
    networksOf(*session).initializeNetworks();
    return session;
}

// The offer waits until the audio and the video network have both gathered.
TEST(RtpSessionNetworks, TheNetworkCheckWaitsForEveryNetwork) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    HeldSockets sockets;
    auto session = preparingOnHeldSockets(sockets);
    // Two streams with an RTP and an RTCP socket each. The audio network is made first, so indexes
    // 0 and 1 are audio and 2 and 3 are video; the releases below depend on this order.
    ASSERT_EQ(sockets.sockets.size(), 4u);
    const std::string ready = "Rtp::Session::someNetworkChanged\nEvery network has its candidates.";
    pump.run_until_idle();
    // An extra check at a moment when no socket has gathered. It must neither report readiness nor
    // spoil the later report, which is why the count at the end still has to be one.
    networksOf(*session).someNetworkChanged();
    sockets.release(0);
    sockets.release(1);
    pump.run_until_idle();
    EXPECT_TRUE(hasCandidates(*session, inside(*session).audioStream()));
    EXPECT_FALSE(hasCandidates(*session, inside(*session).videoStream()));
    ASSERT_TRUE(kept.flush_through(pump));
    // Audio is complete here and video is not, so a check that was content with the first finished
    // network would already have logged the message.
    EXPECT_EQ(countMessages(kept, ready), 0u);
    sockets.release(2);
    sockets.release(3);
    pump.run_until_idle();
    EXPECT_TRUE(hasCandidates(*session, inside(*session).videoStream()));
    ASSERT_TRUE(kept.flush_through(pump));
    // One report in total, although the check was also called by hand and four sockets finished
    // one after the other.
    EXPECT_EQ(countMessages(kept, ready), 1u);
    EXPECT_FALSE(inside(*session).waitingForNetwork());
}

// A network that fails while the offer is prepared is dropped, and the offer goes on without it.
TEST(RtpSessionNetworks, AFailedNetworkIsDroppedWhilePreparing) {
    krel::message_pump pump;
    HeldSockets sockets;
    auto session = preparingOnHeldSockets(sockets);
    // Socket 2 is the first of the video network's two. Its partner, socket 3, is neither failed
    // nor released, so the test shows that one broken component is enough to drop the whole
    // network.
    sockets.sockets[2]->setState(test::MemorySocket::State::Error);
    sockets.release(0);
    sockets.release(1);
    pump.run_until_idle();
    // Audio must survive: its two sockets were released after the failure, and dropping video must
    // not disturb the stream that works.
    EXPECT_NE(inside(*session).audioStream().network(), nullptr);
    EXPECT_EQ(inside(*session).videoStream().network(), nullptr);
    EXPECT_FALSE(inside(*session).waitingForNetwork());
}

// With no network at all the session waits, arming the no-network timer once; it fires after the
// configured time from the first wait, and a network that comes stops the wait.
TEST(RtpSessionNetworks, NoNetworkTimerOnTheFakeClock) {
    krel::time::fake_clock clock;
    krel::message_pump pump;
    Settings settings = iceSettings();
    // The times below add up to this limit: 2000 + 999 = 2999 ms still waits, and one more
    // millisecond makes 3000 and ends the wait.
    settings.MaxTimeToWaitForWorkingNetworkInMilliSeconds = 3000;
    auto session = test::makeSession(std::move(settings));
    inside(*session).setState(Session::State::PreparingOurOffer);
    networksOf(*session).initializeNetworks(); // no environment: no network can be made
    EXPECT_EQ(inside(*session).audioStream().network(), nullptr);
    networksOf(*session).someNetworkChanged();
    EXPECT_TRUE(inside(*session).waitingForNetwork());
    clock.advance_ms(2000);
    pump.run_until_idle();
    // Called 2000 ms into the wait. If it started the timer afresh, the wait would run until 5000
    // ms and the check at 3000 ms would fail.
    networksOf(*session).someNetworkChanged(); // does not arm the timer again
    clock.advance_ms(999);
    pump.run_until_idle();
    EXPECT_TRUE(inside(*session).waitingForNetwork());
    clock.advance_ms(1);
    pump.run_until_idle();
    // The wait is over because the time ran out, not because a network came: audio still has none
    // at this point.
    EXPECT_FALSE(inside(*session).waitingForNetwork());

    // A second session shows the other way out of the wait. It never runs initializeNetworks; its
    // network is put into the audio stream by hand and the check is then called to notice it.
    auto other = test::makeSession(iceSettings());
    inside(*other).setState(Session::State::PreparingOurOffer);
    networksOf(*other).someNetworkChanged();
    EXPECT_TRUE(inside(*other).waitingForNetwork());
    inside(*other).audioStream().setNetwork(test::network());
    networksOf(*other).someNetworkChanged();
    EXPECT_FALSE(inside(*other).waitingForNetwork());
    // Two more minutes on the fake clock: once a network has ended the wait, the passing of time
    // must not bring it back.
    clock.advance_ms(120'000);
    pump.run_until_idle();
    EXPECT_FALSE(inside(*other).waitingForNetwork());
}

// Component 1 stands for RTP and 2 for RTCP. Candidates made with the default foundation share it,
// which matters to the check list, where pairs of one foundation are not all started at once;
// tests about order pass their own foundation and priority.
ice::candidate_ref remoteCandidate(std::int32_t component, const char* ip, std::uint16_t port,
                                   const char* foundation = "R1", std::uint32_t priority = 2000) {
    auto c = krel::make_shared<ice::candidate>();
    c->component = component;
    c->address = test::address(ip, port);
    c->priority = priority;
    c->foundation = krel::string(foundation);
    return c;
}

// Built to be just valid, so that a case can spoil one thing at a time. The default addresses
// equal the candidates' addresses, and the credentials have the shortest lengths ICE allows: 4
// characters for the user fragment and 22 for the password. One character less in either must turn
// ICE off.
StreamInfo streamInfo(std::int32_t index, bool withCandidates) {
    StreamInfo info(index, HoldState::Active, HoldState::Active);
    info.RemoteRtp = test::address("198.51.100.7", 5000);
    info.RemoteRtcp = test::address("198.51.100.7", 5001);
    info.RemoteCredentials.ufrag = krel::string("abcd");
    info.RemoteCredentials.password = krel::string("0123456789012345678901");
    if (withCandidates) {
        info.RemoteCandidates.push_back(remoteCandidate(1, "198.51.100.7", 5000));
        info.RemoteCandidates.push_back(remoteCandidate(2, "198.51.100.7", 5001));
    }
    return info;
}

// The settings' mode against what the peer's ICE attributes say.
TEST(RtpSessionNetworks, DecideIceUse) {
    using Mode = Settings::NatTraversal::Mode;
    // Each case starts from the same valid input, and shape changes it in place. The last flag is
    // looked at only when ICE is not used, since a used exchange leaves the answer as it was.
    struct Case {
        const char* name;
        Mode mode;
        std::int32_t pairLimit;
        // The video argument arrives empty; a case that wants a second stream fills it. The
        // description passed last is the peer's, where attributes such as ice-mismatch are set.
        std::function<void(StreamInfo& audio, krel::optional<StreamInfo>& video, sdp::session_description& theirs)> shape;
        bool used;
        bool answerMismatch; // our answer's audio carries ice-mismatch
    };
    const auto none = [](StreamInfo&, krel::optional<StreamInfo>&, sdp::session_description&) {};
    const std::vector<Case> cases = {
        {"valid", Mode::IceWithStun, 512, none, true, false},
        {"valid with TURN", Mode::IceWithTurn, 512, none, true, false},
        {"local mode without ICE", Mode::Stun, 512, none, false, false},
        {"no pair allowed", Mode::IceWithStun, 0, none, false, false},
        {"default address contradicts the candidates", Mode::IceWithStun, 512,
         [](StreamInfo& a, auto&, auto&) { a.RemoteRtp = test::address("198.51.100.8", 5000); }, false, true},
        {"RTCP default contradicts", Mode::IceWithStun, 512,
         [](StreamInfo& a, auto&, auto&) { a.RemoteRtcp.port = 6001; }, false, true},
        {"mismatch without local ICE", Mode::Disabled, 512,
         [](StreamInfo& a, auto&, auto&) { a.RemoteRtp.port = 4000; }, false, false},
        {"mismatch the peer itself reported", Mode::IceWithStun, 512,
         [](StreamInfo& a, auto&, sdp::session_description& t) {
             // The addresses contradict each other as in the cases above, but the peer has already
             // said so itself. The decision is the same, while our answer does not carry the
             // attribute back.
             a.RemoteRtp.port = 4000;
             t.media[0].attributes.ice_mismatch = true;
         },
         false, false},
        {"peer says ice-mismatch", Mode::IceWithStun, 512,
         [](StreamInfo&, auto&, sdp::session_description& t) { t.media[0].attributes.ice_mismatch = true; }, false,
         false},
        {"user fragment of 3", Mode::IceWithStun, 512,
         [](StreamInfo& a, auto&, auto&) { a.RemoteCredentials.ufrag = krel::string("abc"); }, false, false},
        {"password of 21", Mode::IceWithStun, 512,
         [](StreamInfo& a, auto&, auto&) { a.RemoteCredentials.password = krel::string("012345678901234567890"); },
         false, false},
        {"no RTP candidate", Mode::IceWithStun, 512,
         [](StreamInfo& a, auto&, auto&) { a.RemoteCandidates.erase(0, 1); }, false, false},
        {"video with candidates, audio without", Mode::IceWithStun, 512,
         [](StreamInfo& a, krel::optional<StreamInfo>& v, auto&) {
             // Candidates on one stream only: ICE has to hold for every stream of the exchange, so
             // audio without any pulls video down with it, and our answer's audio reports the
             // mismatch.
             a.RemoteCandidates.clear();
             v.emplace(streamInfo(1, true));
         },
         false, true},
        {"both streams valid", Mode::IceWithStun, 512,
         [](StreamInfo&, krel::optional<StreamInfo>& v, auto&) { v.emplace(streamInfo(1, true)); }, true, false},
        {"remote-candidates with port 0", Mode::IceWithStun, 512,
         [](StreamInfo&, auto&, sdp::session_description& t) {
             // Everything else about the stream stays valid, so the port of 0 in this attribute is
             // the one thing that can make the decision negative.
             sdp::remote_candidate r;
             r.component_id = krel::string("1");
             r.connection_address = krel::string("198.51.100.7");
             r.port = krel::string("0");
             t.media[0].attributes.remote_candidates.push_back(r);
         },
         false, false},
    };
    krel::message_pump pump;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = test::plainSettings();
        settings.NatTraversal_.Mode_ = c.mode;
        settings.NatTraversal_.MaxCandidatePairCountPerMediaStream = c.pairLimit;
        // Incoming makes us the answering side, which is where an answer of ours exists for the
        // decision to edit.
        auto session = test::makeSession(std::move(settings), Direction::Incoming);
        StreamInfo audio = streamInfo(0, true);
        krel::optional<StreamInfo> video;
        sdp::session_description theirs;
        // Two media are always present, even in cases without video, so that a case can write to
        // media[0] and a video stream with index 1 has a description to match.
        theirs.media.resize(2);
        c.shape(audio, video, theirs);
        sdp::session_description answer;
        answer.media.resize(2);
        // The answer starts out with full ICE attributes. Only then can the checks below tell an
        // answer that was left alone from one that was stripped; a single default-made candidate
        // is enough for that.
        answer.media[0].attributes.ice_ufrag = krel::string("ours");
        answer.media[0].attributes.ice_pwd = krel::string("0123456789ABCDEF01234567");
        answer.media[0].attributes.candidates.emplace_back();
        EXPECT_EQ(networksOf(*session).decideIceUse(&answer, &audio, video ? &*video : nullptr, theirs),
                  c.used);
        if (c.used) {
            // When ICE is used the answer has to keep what it offers, or the peer would have no
            // candidates to check against.
            EXPECT_EQ(answer.media[0].attributes.candidates.size(), 1);
            continue;
        }
        // When ICE is not used the answer must not go on offering it: credentials and candidates
        // are removed, and the mismatch attribute is set only where the case expects it.
        EXPECT_TRUE(answer.media[0].attributes.ice_ufrag.empty());
        EXPECT_TRUE(answer.media[0].attributes.candidates.empty());
        EXPECT_EQ(answer.media[0].attributes.ice_mismatch, c.answerMismatch);
        // Without our answer (their answer to our offer) only the decision is made.
        EXPECT_FALSE(networksOf(*session).decideIceUse(nullptr, &audio, video ? &*video : nullptr, theirs));
    }
}

// What the session learns of a stream from the peer's description.
std::unique_ptr<StreamInfo> infoFrom(const sdp::session_description& d, std::int32_t index) {
    // Lets the session's own parser do the work, so tests feed a stream the same values a received
    // description would give. The index selects the medium and is also used directly for rtcp-mux,
    // so it has to exist in the description.
    const auto p = Private::SessionIce::parametersFrom(d, index);
    auto info = std::make_unique<StreamInfo>(index, HoldState::Active, HoldState::Active);
    info->RemoteRtp = p.defaultRtp;
    info->RemoteRtcp = p.defaultRtcp;
    info->RemoteCredentials = p.ice.credentials;
    info->RemoteCandidates = p.ice.candidates;
    info->RtcpMux = d.media[index].attributes.rtcp_mux;
    return info;
}

// Meant for failure messages: googletest evaluates what is streamed into an assertion only when
// the assertion fails. The session must already have its ICE object, as it is dereferenced
// unchecked.
std::string iceDump(const Session& s) {
    krel::xml::tree root(krel::stable_array<char>("Ice"));
    inside(s).ice()->dumpState(root);
    return str(krel::xml::to_string_indented(root, 2, 0).view());
}

// Audio is written before video, so audio becomes medium 0 and video medium 1. The indexes passed
// to infoFrom and the ICE stream number 1 used for video below rest on this order.
void describe(Session& s, sdp::session_description& d) {
    inside(s).updateAudioMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
    inside(s).updateVideoMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
}

// Two sessions, the offerer controlling, check each other over their real loopback networks until
// both conclude, and their networks then point at each other: media written into one session's
// video network arrives at the other's video stream.
TEST(RtpSessionNetworks, TwoSessionsBackToBackOverLoopback) {
    krel::message_pump pump;
    const auto communicator = ll::make_communicator();
    const std::uint32_t media = Session::DesiredAudio | Session::DesiredIncomingVideo | Session::DesiredOutgoingVideo;
    auto alice = loopbackSession(*communicator, test::freePortBlock(8), Direction::Outgoing, media);
    auto bob = loopbackSession(*communicator, test::freePortBlock(8), Direction::Incoming, media);
    inside(*alice).setState(Session::State::PreparingOurOffer);
    inside(*bob).setState(Session::State::PreparingOurAnswer);
    networksOf(*alice).initializeNetworks();
    networksOf(*bob).initializeNetworks();
    // All four networks have to finish gathering before the descriptions are written, because the
    // candidates are copied into them at that point and later ones would not reach the other side.
    ASSERT_TRUE(pump.run_until(
        [&] {
            return hasCandidates(*alice, inside(*alice).audioStream()) &&
                   hasCandidates(*alice, inside(*alice).videoStream()) &&
                   hasCandidates(*bob, inside(*bob).audioStream()) &&
                   hasCandidates(*bob, inside(*bob).videoStream());
        },
        10'000));

    auto offer = alice->ourDescription();
    describe(*alice, offer);
    ASSERT_EQ(offer.media.size(), 2);
    auto answer = bob->ourDescription();
    describe(*bob, answer);
    ASSERT_EQ(answer.media.size(), 2);

    inside(*bob).audioStream().setStreamInfo(infoFrom(offer, 0));
    inside(*bob).videoStream().setStreamInfo(infoFrom(offer, 1));
    // The update may strip ICE from the answer it is given, so it works on a copy. Comparing the
    // copy's user fragment with the original afterwards shows that ICE was accepted and the answer
    // left intact; Alice is then given the original.
    auto written = answer;
    networksOf(*bob).updateIceFromTheirDescription(&written, inside(*bob).audioStream().streamInfo(),
                                                   inside(*bob).videoStream().streamInfo(), offer);
    EXPECT_EQ(inside(*bob).ice()->role(), ice::role::controlled);
    EXPECT_EQ(text(written.media[0].attributes.ice_ufrag.view()), text(answer.media[0].attributes.ice_ufrag.view()));
    inside(*alice).audioStream().setStreamInfo(infoFrom(answer, 0));
    inside(*alice).videoStream().setStreamInfo(infoFrom(answer, 1));
    // Alice made the offer, so there is no answer of her own to adjust and null is passed. Her
    // stream information now comes from Bob's answer, the mirror image of the step above.
    networksOf(*alice).updateIceFromTheirDescription(nullptr, inside(*alice).audioStream().streamInfo(),
                                                     inside(*alice).videoStream().streamInfo(), answer);
    EXPECT_EQ(inside(*alice).ice()->role(), ice::role::controlling);

    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    // The wait's condition also drives the sessions: no other code in the test calls onTick, and
    // each tick sends at most one check. The 10 ms gate keeps the pump's frequent polling from
    // turning into a flood of ticks. Both sides have to complete, since each finishes on its own
    // messages.
    const auto done = [&] {
        if (clock::now() - last >= std::chrono::milliseconds(10)) {
            last = clock::now();
            inside(*alice).onTick();
            inside(*bob).onTick();
        }
        return inside(*alice).ice()->state() == ice::check_list_state::completed &&
               inside(*bob).ice()->state() == ice::check_list_state::completed;
    };
    ASSERT_TRUE(pump.run_until(done, 15'000)) << iceDump(*alice) << "\n" << iceDump(*bob);
    for (Session* s : {alice.get(), bob.get()})
        for (MediaStream* stream : {static_cast<MediaStream*>(&inside(*s).audioStream()),
                                    static_cast<MediaStream*>(&inside(*s).videoStream())}) {
            SCOPED_TRACE(s == alice.get() ? "Alice" : "Bob");
            // The stream's slot in the ICE object is looked up instead of assumed, so the loop
            // holds for audio and video alike.
            const auto* st = inside(*s).ice()->stream(Private::SessionTestAccess::iceSlot(*stream));
            ASSERT_NE(st, nullptr);
            ASSERT_TRUE(st->selectedRtp);
            // Completing ICE is what starts the networks here; the test itself never calls
            // startOrUpdateNetwork.
            EXPECT_EQ(pathOf(*stream)->state(), NetState::Started);
        }
    // Each side's selected RTP pair ends at the other's RTP socket.
    EXPECT_EQ(inside(*alice).ice()->stream(1)->selectedRtp->remote->address,
              inside(*bob).videoStream().network()->LocalRtp);
    EXPECT_EQ(inside(*bob).ice()->stream(1)->selectedRtp->remote->address,
              inside(*alice).videoStream().network()->LocalRtp);

    // Installed before the first write, so that none of the packets can arrive while Bob's stream
    // still has no receiver.
    auto received = std::make_shared<test::LockedPacketSink>();
    inside(*bob).videoStream().setMediaComponent(received);
    constexpr int count = 20;
    for (int i = 0; i < count; ++i) {
        // The last byte numbers the packet, which lets the final check recognise which one arrived
        // last.
        const std::uint8_t payload[4] = {0xC0, 0xFF, 0xEE, static_cast<std::uint8_t>(i)};
        pathOf(inside(*alice).videoStream())
            ->payloadSink()
            .payloadSinkWrite(false, 3000u * static_cast<std::uint32_t>(i), payload, 4);
    }
    ASSERT_TRUE(pump.run_until([&] { return received->count() >= static_cast<std::size_t>(count); }, 10'000))
        << received->count();
    const auto got = received->snapshot();
    // The packet written last has 19 as its final byte. Finding it at the end shows that the
    // payload came through intact and that the stream ended in order.
    EXPECT_EQ(got.back().payload, (test::Bytes{0xC0, 0xFF, 0xEE, static_cast<std::uint8_t>(count - 1)}));
}

// Without ICE the network goes to the peer's SDP addresses; a call that changes nothing leaves a
// started network alone, a change of hold (the recovery switch) updates it, and with
// UseIncomingMediaAddressForOutgoingMedia the source of incoming packets replaces the SDP address.
TEST(RtpSessionNetworks, StartOrUpdateNetworkFromTheSdp) {
    krel::message_pump pump;
    test::MemorySocketFactory sockets{1};
    Settings settings = test::plainSettings();
    // Without this setting the network would stay aimed at the SDP address, and the last part of
    // the test, where packets come from somewhere else, would see no change.
    settings.NatTraversal_.UseIncomingMediaAddressForOutgoingMedia = true;
    auto session = test::makeSession(std::move(settings));
    Session::NetworkEnvironment env;
    env.Sockets = &sockets;
    session->setNetworkEnvironment(std::move(env));
    inside(*session).setState(Session::State::PreparingOurOffer);
    networksOf(*session).initializeNetworks();
    pump.run_until_idle();
    MediaStream& audio = inside(*session).audioStream();
    ASSERT_NE(pathOf(audio), nullptr);
    networksOf(*session).startOrUpdateNetwork(audio); // no stream information yet: nothing to aim at
    // With no stream information there is no peer address, so the call has to return without
    // starting a socket.
    EXPECT_EQ(sockets.data->starts, 0);

    auto info = std::make_unique<StreamInfo>(0, HoldState::Active, HoldState::Active);
    info->RemoteRtp = test::address("198.51.100.7", 5000);
    info->RemoteRtcp = test::address("198.51.100.7", 5001);
    audio.setStreamInfo(std::move(info));
    networksOf(*session).startOrUpdateNetwork(audio);
    ASSERT_EQ(pathOf(audio)->state(), NetState::Started);
    EXPECT_EQ(sockets.data->starts, 1);
    // The data socket is the RTP one and the control socket the RTCP one, so each must get its own
    // address from the description: port 5000 for one and 5001 for the other.
    EXPECT_EQ(sockets.data->peer, test::address("198.51.100.7", 5000));
    EXPECT_EQ(sockets.control->peer, test::address("198.51.100.7", 5001));
    EXPECT_EQ(sockets.data->local, audio.network()->LocalRtp);
    EXPECT_TRUE(sockets.data->recovery);
    // The counter is remembered rather than compared with a fixed number, since starting the
    // network may already have counted updates.
    const int updates = sockets.data->updates;
    networksOf(*session).startOrUpdateNetwork(audio);
    EXPECT_EQ(sockets.data->updates, updates);
    // Changed directly in the stream's own information, which the next call compares with what the
    // network was last given.
    audio.streamInfo()->OurHold = HoldState::Held;
    networksOf(*session).startOrUpdateNetwork(audio);
    EXPECT_GT(sockets.data->updates, updates);
    EXPECT_FALSE(sockets.data->recovery);

    // Packets from elsewhere: the tick follows their source once the path has learnt it.
    const krel::network::address elsewhere = test::address("203.0.113.9", 7000);
    // A complete RTP packet used as a template; the loop below changes it so that each one looks
    // like the next of the same stream.
    test::Bytes rtp = {0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0x12, 0x34, 0x56, 0x78, 0xAA, 0xBB};
    // A single packet from a new address does not move the path; it takes addressLearningCount of
    // them. Two more are sent so that the test does not depend on the exact edge.
    for (int i = 0; i < Private::NetworkReceiver::addressLearningCount + 2; ++i) {
        // In an RTP header byte 3 is the low half of the sequence number and byte 7 the lowest
        // byte of the timestamp. Both move on with each packet, so none of them is a repeat of the
        // one before.
        rtp[3] = static_cast<std::uint8_t>(i + 1);
        rtp[7] = static_cast<std::uint8_t>(0xA0 + i);
        sockets.data->receive(rtp, elsewhere);
    }
    krel::network::address learnedRtp, learnedRtcp;
    pathOf(audio)->learnedRemoteAddresses(learnedRtp, learnedRtcp);
    // Checked before the tick to keep two steps apart: the path learns the address by itself, and
    // only the tick then points the sending side at it.
    ASSERT_EQ(learnedRtp, elsewhere);
    inside(*session).onTick();
    EXPECT_EQ(sockets.data->peer, elsewhere);
}

// The negotiated SDES keys reach the network path when they are new, and only then: an update that
// changes only the hold keeps the SRTP context in use, new keys replace it. Our negotiated DTLS role
// goes with them.
TEST(RtpSessionNetworks, StreamKeysReachTheNetworkWhenNew) {
    krel::message_pump pump;
    test::MemorySocketFactory sockets{1};
    Settings settings = test::plainSettings();
    // DTLS is allowed but not required, so the path has a DTLS part whose role can be checked
    // while SDES supplies the keys.
    settings.Srtp_.Outgoing.Dtls_.Mode = Settings::SecurityMode::BestEffort;
    auto session = test::makeSession(std::move(settings));
    Session::NetworkEnvironment env;
    env.Sockets = &sockets;
    session->setNetworkEnvironment(std::move(env));
    inside(*session).setState(Session::State::PreparingOurOffer);
    networksOf(*session).initializeNetworks();
    pump.run_until_idle();
    MediaStream& audio = inside(*session).audioStream();
    ASSERT_NE(pathOf(audio), nullptr);

    // Makes a record whose keys are recognisable by their fill: 0x11 gives a key of sixteen 0x11
    // bytes and a salt of fourteen 0x12 bytes, the lengths AES_CM_128_HMAC_SHA1_80 calls for. Both
    // directions share the same values, since the test only asks whether a context is replaced and
    // sends no media.
    const auto crypto = [](unsigned char fill) {
        auto c = std::make_unique<Private::SessionFormats::CryptoRecord>();
        c->Tag = krel::string("1");
        c->Suite = krel::srtp::crypto_suite::aes_cm_128_hmac_sha1_80;
        const std::vector<unsigned char> key(16, fill), salt(14, static_cast<unsigned char>(fill + 1));
        c->OurMasterKey = krel::array<unsigned char>(krel::array_const_ref<unsigned char>(key.data(), 16));
        c->OurMasterSalt = krel::array<unsigned char>(krel::array_const_ref<unsigned char>(salt.data(), 14));
        c->TheirMasterKey = c->OurMasterKey;
        c->TheirMasterSalt = c->OurMasterSalt;
        return c;
    };
    // Reads the context under the lock that guards the state shared with the network path. The
    // address is returned as an untyped pointer, meant for comparison and not for use once the
    // lock is released. Each call also confirms that SDES is the key exchange in force.
    const auto context = [&] {
        Private::NetworkShared& shared = session->shared().audio();
        const std::lock_guard<std::mutex> guard(shared.lock);
        EXPECT_EQ(shared.security.keyExchange, Private::KeyExchange::Sdes);
        return static_cast<const void*>(shared.srtp.get());
    };
    auto info = std::make_unique<StreamInfo>(0, HoldState::Active, HoldState::Active);
    info->RemoteRtp = test::address("198.51.100.7", 5000);
    info->RemoteRtcp = test::address("198.51.100.7", 5001);
    info->NegotiatedCrypto = crypto(0x11);
    info->SetupRole = krel::sdp::setup_role::active;
    audio.setStreamInfo(std::move(info));
    networksOf(*session).startOrUpdateNetwork(audio);
    ASSERT_EQ(pathOf(audio)->state(), NetState::Started);
    const void* first = context();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pathOf(audio)->dtls().role(), Private::NetworkDtls::Mode::Active);

    audio.streamInfo()->OurHold = HoldState::Held;
    // The hold change makes sure the network really is updated, which the counter proves. Only
    // then does an unchanged context mean something: a call that did nothing would keep it as
    // well.
    const int updates = sockets.data->updates;
    networksOf(*session).startOrUpdateNetwork(audio);
    EXPECT_GT(sockets.data->updates, updates);
    // A fresh context would lose what SRTP tracks per stream, such as the rollover counter, so a
    // mere change of hold has to leave it in place.
    EXPECT_EQ(context(), first);

    // A new record with different bytes, as after a renegotiation; this time the old context must
    // go.
    audio.streamInfo()->NegotiatedCrypto = crypto(0x55);
    networksOf(*session).startOrUpdateNetwork(audio);
    EXPECT_NE(context(), first);
}

// A network failure after the exchange ends the session only for the error of a required key
// exchange; anything else becomes the owner's network event.
TEST(RtpSessionNetworks, NetworkFailureAfterTheExchange) {
    using Mode = Settings::SecurityMode;
    // Each case pairs the configured modes with the kind of error reported. Required alone is not
    // fatal: the error must also come from that very exchange, so a DTLS error under required ZRTP
    // is only an event.
    struct Case {
        const char* name;
        Mode dtls;
        Mode zrtp;
        int errorKind; // 0 generic, 1 DTLS, 2 ZRTP
        bool fatal;
    } cases[] = {
        {"DTLS required, DTLS error", Mode::Required, Mode::Disabled, 1, true},
        {"DTLS required, other error", Mode::Required, Mode::Disabled, 0, false},
        {"DTLS best effort, DTLS error", Mode::BestEffort, Mode::Disabled, 1, false},
        {"ZRTP required, ZRTP error", Mode::Disabled, Mode::Required, 2, true},
        {"ZRTP required, DTLS error", Mode::Disabled, Mode::Required, 1, false},
    };
    krel::message_pump pump;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = test::plainSettings();
        settings.Srtp_.Outgoing.Dtls_.Mode = c.dtls;
        settings.Srtp_.Outgoing.Zrtp_.Mode = c.zrtp;
        auto session = test::makeSession(std::move(settings));
        int events = 0;
        inside(*session).notifyNetworkEvent(krel::make_message([&] { ++events; }));
        // Puts the session past its offer and answer. While an offer is still being prepared a
        // failing network is handled differently, by being dropped.
        inside(*session).setState(Session::State::NotInTransaction);
        krel::error_stack errors;
        // The kind of error is carried by its domain, so each branch builds a value in the domain
        // of the exchange it stands for, and the generic one belongs to neither.
        const krel::error_value error = c.errorKind == 1   ? Dtls::Error::make(Dtls::Error::dtlsError)
                                        : c.errorKind == 2 ? krel::error_value(1, Zrtp::Error::domain())
                                                           : krel::generic_error::make(krel::generic_error::subcomponent_failure);
        errors.push(error, krel::location::current(), krel::string_ref("failed"));
        networksOf(*session).networkFailed(errors);
        // The owner's callback is a message, so the counter may change only once the pump has run.
        pump.run_until_idle();
        // Comparing two truth values checks both directions in one line: a fatal case must end in
        // Error and a harmless one must not.
        EXPECT_EQ(session->state() == Session::State::Error, c.fatal);
        // The two outcomes exclude each other: a session that ends does not also raise the event,
        // and one that lives on raises it exactly once.
        EXPECT_EQ(events, c.fatal ? 0 : 1);
        if (c.fatal) {
            EXPECT_TRUE(session->errors().contains(error));
        }
    }
}

// --- the tick and incoming checks, over sockets in memory ---

// A peer with four RTP candidates: two share the first's foundation (so they start Frozen), one has
// its own (Waiting from the start), in falling priority.
sdp::session_description peerOffer(const ice::credentials& peer) {
    sdp::session_description d;
    d.media.emplace_back();
    sdp::media_description& m = d.media[0];
    m.media = krel::string("audio");
    m.protocol = krel::string("RTP/AVP");
    m.port = krel::string("6000");
    sdp::connection c;
    c.network_type = krel::string("IN");
    c.address_type = krel::string("IP4");
    c.address = krel::string("127.0.0.2");
    m.connections.push_back(c);
    m.attributes.ice_ufrag = peer.ufrag;
    m.attributes.ice_pwd = peer.password;
    const struct {
        std::uint16_t port;
        const char* foundation;
        std::uint32_t priority;
    } candidates[] = {{6000, "A", 4000}, {6002, "A", 3000}, {6004, "B", 2000}, {6006, "A", 1000}};
    for (const auto& e : candidates)
        m.attributes.candidates.push_back(ice::to_sdp_candidate(*remoteCandidate(1, "127.0.0.2", e.port, e.foundation, e.priority)));
    return d;
}

// Brings a session to the point where ICE has its check list but has sent nothing. The peer exists
// only as credentials and a description; the test plays its part, sending checks with peerCheck
// and replying to ours with answer. The clock stands still and ticks come only from the test, so
// each message written can be traced to one step.
struct TickFixture {
    explicit TickFixture(Direction direction) {
        session = test::makeSession(iceSettings(), direction);
        Session::NetworkEnvironment env;
        env.Sockets = &sockets;
        session->setNetworkEnvironment(std::move(env));
        inside(*session).setState(direction == Direction::Outgoing ? Session::State::PreparingOurOffer
                                                                   : Session::State::PreparingOurAnswer);
        networksOf(*session).initializeNetworks();
        // Lets the memory sockets finish gathering, since the check list is formed from the local
        // candidates that exist when the peer's description is taken in.
        pump.run_until_idle();
        peer = ice::generate_credentials();
        theirs = peerOffer(peer);
        inside(*session).audioStream().setStreamInfo(infoFrom(theirs, 0));
        // The answering side needs an answer to work on, and a copy of the peer's description has
        // the same single audio medium. The offering side has none and passes null.
        auto answer = theirs;
        networksOf(*session).updateIceFromTheirDescription(
            direction == Direction::Outgoing ? nullptr : &answer, inside(*session).audioStream().streamInfo(),
            nullptr, theirs);
    }

    test::MemorySocket& data() { return *sockets.data; }
    const ice::credentials& ours() {
        return inside(*session).localIceCredentials(inside(*session).audioStream());
    }

    // A check of the peer's from one of its candidates, with its role attribute.
    void peerCheck(std::uint16_t fromPort, bool controlling, std::uint64_t tieBreaker) {
        stun::message m;
        m.message_class = stun::message_class::request;
        m.method = stun::method::binding;
        // Fills the whole identifier with one byte derived from the port, so checks from different
        // candidates stay distinct: 6006 % 64 is 54, which gives 0x76, and 6000 gives 0x70.
        std::memset(m.transaction_id, 0x40 + fromPort % 64, sizeof m.transaction_id);
        // ICE puts the receiver's user fragment first and the sender's after the colon. As this
        // request comes from the peer, ours leads.
        krel::string name(ours().ufrag.view());
        name += krel::string_ref(":");
        name += peer.ufrag.view();
        auto ref = stun::add_attribute(m.attributes, stun::attribute::username);
        // Taken after the attribute is opened and before its value is written, then handed to
        // finish_attribute together with the reference. The same order is repeated for each
        // attribute, and it has to be kept for each value to be closed off correctly.
        auto before = m.attributes.size();
        stun::set_bytes(m.attributes, ref, name.view());
        stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
        ref = stun::add_attribute(m.attributes, stun::attribute::ice_priority);
        before = m.attributes.size();
        stun::set_u32(m.attributes, ref, 1000);
        stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
        // The attribute's type states the role the peer claims, and its value is the tie-breaker
        // that decides when both sides claim the same one.
        ref = stun::add_attribute(m.attributes, controlling ? stun::attribute::ice_controlling : stun::attribute::ice_controlled);
        before = m.attributes.size();
        stun::set_u64(m.attributes, ref, tieBreaker);
        stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
        krel::array<char> bytes;
        // A request is signed with the password of the side that receives it, hence ours and not
        // the peer's.
        stun::encode_with_key(m, bytes, ours().password.view(), true);
        auto packet = std::make_unique<Private::IcePacket>();
        packet->component = 1;
        packet->localAddress = data().local;
        packet->remoteAddress = test::address("127.0.0.2", fromPort);
        // Decoding the encoded bytes gives the agent a message just as a socket would deliver it.
        // A failed assertion leaves only this helper, not the test that called it. The packet
        // takes over the bytes afterwards, so they last as long as the message decoded from them.
        ASSERT_TRUE(stun::decode(packet->message, packet->messageBytes, bytes.data(), static_cast<std::size_t>(bytes.size())));
        packet->bytes = std::move(bytes);
        data().handToAgent(std::move(packet));
        // Runs the agent's handling to its end, so the reply is already among the written packets
        // when the caller looks.
        pump.run_until_idle();
    }

    // The peer's answer to our request: success from where it went (with the address it came from
    // as the mapped address), or the request handed back failed.
    void answer(const Private::IcePacket& request, bool success) {
        auto packet = std::make_unique<Private::IcePacket>();
        packet->component = request.component;
        // The addresses stay as they are in the request, because a packet names them from our
        // side: the reply arrives at the socket that sent and comes from where the request went.
        // ICE accepts a success only with this symmetry.
        packet->localAddress = request.localAddress;
        packet->remoteAddress = request.remoteAddress;
        if (!success) {
            // A failure carries our own request instead of a reply, which tells the agent which
            // check it belongs to.
            packet->message = request.message;
            packet->failed = true;
        } else {
            stun::message m;
            m.message_class = stun::message_class::success_response;
            m.method = stun::method::binding;
            // The transaction identifier is what matches a reply to its request. Both copies also
            // have to come before xor_address, which masks the address with values taken from this
            // message.
            std::memcpy(m.magic_cookie, request.message.magic_cookie, 4);
            std::memcpy(m.transaction_id, request.message.transaction_id, 12);
            // Reporting our own local address means no translation lies in between, so the check
            // confirms the known pair and no new local candidate comes up.
            krel::network::address mapped = request.localAddress;
            stun::xor_address(mapped, m);
            const auto ref = stun::add_attribute(m.attributes, stun::attribute::xor_mapped_address);
            const auto before = m.attributes.size();
            stun::set_address(m.attributes, ref, mapped);
            stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
            krel::array<char> bytes;
            // The reply is signed with the same password as the request it answers, which was the
            // peer's.
            stun::encode_with_key(m, bytes, peer.password.view(), true);
            ASSERT_TRUE(stun::decode(packet->message, packet->messageBytes, bytes.data(),
                                     static_cast<std::size_t>(bytes.size())));
            packet->bytes = std::move(bytes);
        }
        data().handToAgent(std::move(packet));
        pump.run_until_idle();
    }

    // The ports the requests written so far went to, in order.
    std::vector<std::uint16_t> requestPorts() {
        // Replies to the peer's checks land in the same list of written packets, so they are
        // filtered out here and only our own checks count.
        std::vector<std::uint16_t> out;
        for (const auto& p : data().iceWritten)
            if (p->message.message_class == stun::message_class::request)
                out.push_back(p->remoteAddress.port);
        return out;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // session goes before the socket factory it points to, the pump and the clock.
    krel::time::fake_clock clock;
    krel::message_pump pump;
    test::MemorySocketFactory sockets{1};
    std::unique_ptr<Session> session;
    ice::credentials peer;
    sdp::session_description theirs;
};

// One check per 200 ms tick: the triggered check first, then the Waiting pairs in check-list
// order, then the Frozen ones.
TEST(RtpSessionNetworks, TickSendsOneCheckPerTickInOrder) {
    TickFixture f(Direction::Incoming);
    ASSERT_EQ(inside(*f.session).ice()->role(), ice::role::controlled);
    const auto* st = inside(*f.session).ice()->stream(0);
    ASSERT_NE(st, nullptr);
    // One local RTP candidate against four remote ones gives four pairs. The states that follow
    // come from the foundations: 6000 is the first of A and 6004 the only one of B, so these two
    // start Waiting, while 6002 and 6006 stay Frozen behind 6000.
    ASSERT_EQ(st->checkList.pairs.size(), 4);
    EXPECT_EQ(st->checkList.pairs[0]->state, ice::pair_state::waiting);
    EXPECT_EQ(st->checkList.pairs[1]->state, ice::pair_state::frozen);
    EXPECT_EQ(st->checkList.pairs[2]->state, ice::pair_state::waiting);
    EXPECT_EQ(st->checkList.pairs[3]->state, ice::pair_state::frozen);
    f.peerCheck(6006, true, 7); // triggers the last, frozen pair
    // The peer's check is answered at once, but the check it triggers is only queued; like every
    // other check it has to wait for a tick.
    ASSERT_EQ(f.data().iceWritten.size(), 1u);
    EXPECT_EQ(f.data().iceWritten[0]->message.message_class, stun::message_class::success_response);

    // 6006 goes first because it was triggered, despite its lowest priority. The Waiting pairs
    // 6000 and 6004 follow, and 6002 comes last although its priority of 3000 beats the 2000 of
    // 6004, as it was still Frozen. 6006 does not appear a second time.
    const std::vector<std::uint16_t> expected = {6006, 6000, 6004, 6002};
    // Runs one tick more than there are pairs. On the fifth, min(5, 4) still expects four
    // requests, so a pair that has been checked must not be sent again.
    for (std::size_t tick = 1; tick <= expected.size() + 1; ++tick) {
        f.clock.advance_ms(200);
        inside(*f.session).onTick();
        const auto sent = f.requestPorts();
        ASSERT_EQ(sent.size(), std::min(tick, expected.size())) << "tick " << tick;
        EXPECT_EQ(sent.back(), expected[sent.size() - 1]);
    }
    for (const auto& p : f.data().iceWritten)
        if (p->message.message_class == stun::message_class::request) {
            EXPECT_EQ(p->localAddress, f.data().local);
            // We are controlled: our checks say so.
            EXPECT_LT(stun::find_attribute(p->message.attributes, stun::attribute::ice_controlled).offset,
                      p->message.attributes.size());
        }
}

// The controlling side concludes on a pair other than the peer's default address: the tick then
// starts our updated offer, once the session is out of its transaction.
TEST(RtpSessionNetworks, TickStartsTheUpdatedOffer) {
    TickFixture f(Direction::Outgoing);
    ASSERT_EQ(inside(*f.session).ice()->role(), ice::role::controlling);
    // The clock is not moved: the spacing of checks comes from how often onTick is called, so four
    // calls send the four checks.
    for (int tick = 0; tick < 4; ++tick)
        inside(*f.session).onTick();
    ASSERT_EQ(f.data().iceWritten.size(), 4u);
    // Only port 6004 answers; the other three fail, among them 6000, the peer's default address.
    // That leaves a single valid pair, which differs from the default.
    for (const auto& request : f.data().iceWritten)
        f.answer(*request, request->remoteAddress.port == 6004);
    // Emptied so that the nomination can be counted by itself.
    f.data().iceWritten.clear();
    inside(*f.session).onTick(); // the nomination check
    ASSERT_EQ(f.data().iceWritten.size(), 1u);
    const auto& nomination = *f.data().iceWritten[0];
    EXPECT_EQ(nomination.remoteAddress.port, 6004);
    // An attribute that is missing is reported with an offset that is not inside the list, so an
    // offset below the size means it is present.
    EXPECT_LT(stun::find_attribute(nomination.message.attributes, stun::attribute::ice_use_candidate).offset,
              nomination.message.attributes.size());
    f.answer(nomination, true);
    ASSERT_EQ(inside(*f.session).ice()->state(), ice::check_list_state::completed);
    // The peer's default port is 6000 and the selected one 6004. The description it holds no
    // longer matches the pair in use, which is what calls for an updated offer.
    EXPECT_TRUE(inside(*f.session).ice()->updateOurOfferFlag());
    EXPECT_EQ(inside(*f.session).selectedRtpPair(inside(*f.session).audioStream())->remote->address.port,
              6004);
    // The network now sends to the selected pair's remote candidate.
    EXPECT_EQ(pathOf(inside(*f.session).audioStream())->state(), NetState::Started);
    EXPECT_EQ(f.data().peer, test::address("127.0.0.2", 6004));

    inside(*f.session).onTick(); // still preparing: the flag waits
    EXPECT_TRUE(inside(*f.session).ice()->updateOurOfferFlag());
    inside(*f.session).setState(Session::State::NotInTransaction);
    // Read before the tick so that the increase can be checked: a changed offer has to carry a
    // session version exactly one higher than the last.
    const std::uint32_t version = inside(*f.session).sessionVersion();
    inside(*f.session).onTick();
    EXPECT_FALSE(inside(*f.session).ice()->updateOurOfferFlag());
    // The networks stand, so the updated offer is written at once.
    EXPECT_EQ(f.session->state(), Session::State::OurOfferChanged);
    EXPECT_EQ(inside(*f.session).sessionVersion(), version + 1);
}

// A controlling peer's check against our controlling role: the larger tie-breaker keeps the role;
// ours larger answers 487, ours smaller makes us switch to controlled.
TEST(RtpSessionNetworks, RoleConflict) {
    for (const bool oursLarger : {true, false}) {
        SCOPED_TRACE(oursLarger ? "our tie-breaker larger" : "our tie-breaker smaller");
        TickFixture f(Direction::Outgoing);
        ASSERT_EQ(inside(*f.session).ice()->role(), ice::role::controlling);
        // A fixed value puts the random tie-breaker out of play. Against our 1000 the peer brings
        // 10 in the first round and 100000 in the second, so each side wins once.
        inside(*f.session).ice()->setTieBreaker(1000);
        f.peerCheck(6000, true, oursLarger ? 10 : 100'000);
        // Both outcomes produce one reply at once; only its kind differs, an error or a success.
        ASSERT_EQ(f.data().iceWritten.size(), 1u);
        const auto& reply = f.data().iceWritten[0]->message;
        if (oursLarger) {
            EXPECT_EQ(inside(*f.session).ice()->role(), ice::role::controlling);
            ASSERT_EQ(reply.message_class, stun::message_class::error_response);
            std::int32_t errorClass = 0, number = 0;
            krel::string reason;
            const auto ref = stun::find_attribute(reply.attributes, stun::attribute::error_info);
            ASSERT_TRUE(stun::get_error_info(errorClass, number, reason, reply.attributes, ref));
            // STUN carries the code in two parts, a class of 4 and a number of 87, so 4 * 100 + 87
            // makes 487.
            EXPECT_EQ(errorClass * 100 + number, 487);
            EXPECT_EQ(text(reason.view()), "Role Conflict");
        } else {
            EXPECT_EQ(inside(*f.session).ice()->role(), ice::role::controlled);
            // Having given way, we no longer conflict with the peer, so the same check is
            // processed normally instead of being refused.
            EXPECT_EQ(reply.message_class, stun::message_class::success_response);
            // The next check of ours says so.
            inside(*f.session).onTick();
            // The reply is still the first entry in the list, so our own check is the one at the
            // end.
            const auto& check = f.data().iceWritten.back()->message;
            ASSERT_EQ(check.message_class, stun::message_class::request);
            EXPECT_LT(stun::find_attribute(check.attributes, stun::attribute::ice_controlled).offset,
                      check.attributes.size());
        }
    }
}

} // namespace
