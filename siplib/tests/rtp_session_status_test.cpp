// The session's status records and statistics. The status notification: posted only when a record
// differs from the copy last reported, once per installed message, and installing it takes the
// current records as reported. Security status for plain, SDES, DTLS and ZRTP streams, from the
// stream's shared record (written directly, and by real network paths over memory sockets: SDES keys
// installed at start, a whole ZRTP exchange with its SAS). NAT traversal status from the paths'
// selected paths and the streams' ICE lists. Media status from the audio hub session and the
// negotiated direction. Statistics: the fill, the loss histories and the video bit-rate decisions
// (as a table, then through updateStats with its log).

#include "Rtp_Session_Statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rtp_Network.h"
#include "Rtp_Session_IceLink.h"
#include "krel_message_pump.h"
#include "rtp_network_zrtp_test_support.h"
#include "rtp_session_hub_test_support.h"
#include "sip_log_capture.h"

namespace Rtp::test {
namespace {

using Private::KeyExchange;

// The ICE coordinator's state of a stream slot (0 audio, 1 video), the slot made present first.
Private::SessionIce::StreamState& iceOf(Session& session, std::int32_t slot) {
    // An existing slot is returned as it is, so repeated calls see the lists and state that
    // earlier calls left. A test that wants a fresh start has to empty the lists itself.
    if (!inside(session).ice()->stream(slot))
        inside(session).ice()->setLocal(slot, {}, 2, {}, {});
    return *inside(session).ice()->stream(slot);
}

using Private::SecurityState;

// A stream network in the session that is a real path: the path end's network moves into the
// session's holder (the end keeps the record and sink the path writes to, and must outlive it).
std::unique_ptr<NetworkHolder> holderOf(PathEnd& end) {
    // The end gives up its network here but keeps its record and its sockets' sent data, so a test
    // can go on watching those. Anything that needs the network through the end, such as starting
    // it or reading its state, has to come before this call.
    auto holder = std::make_unique<NetworkHolder>();
    holder->LocalRtp = end.data().local;
    holder->LocalRtcp = end.control().local;
    holder->Network = std::move(end.network);
    return holder;
}

// Both descriptions get the same text, so a test can check either direction against one string.
// Only these four fields change; SAS, match values and the rest of the security record keep what
// they held.
void writeSecurity(Private::NetworkShared& record, SecurityState state, KeyExchange kind,
                   const char* description) {
    const std::lock_guard<std::mutex> guard(record.lock);
    record.security.securityState = state;
    record.security.keyExchange = kind;
    record.security.incomingDescription = krel::string(description);
    record.security.outgoingDescription = krel::string(description);
}

// Members are built in this order and destroyed in reverse: the pump exists before the session is
// made and outlives it. Hubs, links and path ends are locals of the tests and die before the
// session, so each test has to detach them before it returns.
struct StatusTest : testing::Test {
    StatusTest() {
        session->notifyStatusChanged({}); // no observer yet
    }
    // One message counts at most one post, because the session uses it up when it reports. A test
    // that expects another post has to install a new counter. The lambda holds a plain pointer to
    // the fixture, so the message must not run after the fixture is gone.
    krel::auto_ptr<krel::message> counter() {
        return krel::make_message([this] { ++posted; });
    }
    // A post is counted when the pump delivers it, not when the session posts it, hence the run
    // before the read. The count goes back to zero, so each call answers only for what happened
    // since the previous one.
    int postsAfter() {
        pump.run_until_idle();
        const int n = posted;
        posted = 0;
        return n;
    }

    krel::message_pump pump;
    std::unique_ptr<Session> session = makeSession(plainSettings());
    int posted = 0;
};

// The steps share one session and each starts from the reported copy and the installed message
// that the steps before it left. They cannot be reordered or run singly without changing the
// expected counts.
TEST_F(StatusTest, NotificationPostsOnlyWhenARecordDiffersFromTheReportedCopy) {
    auto& audio = session->shared().audio();
    const struct {
        const char* step;
        std::function<void()> action;
        int posts;
    } steps[] = {
        {"a change without observer",
         [&] { writeSecurity(audio, SecurityState::Encrypted, KeyExchange::Sdes, "AES"); }, 0},
        {"installing takes it as reported", [&] { session->notifyStatusChanged(counter()); }, 0},
        {"refresh without change", [] {}, 0},
        {"a change", [&] { writeSecurity(audio, SecurityState::Unencrypted, KeyExchange::None, ""); }, 1},
        {"the message was used up",
         [&] { writeSecurity(audio, SecurityState::KeyExchange, KeyExchange::Zrtp, ""); }, 0},
        {"reinstalled: the unreported change is now known", [&] { session->notifyStatusChanged(counter()); },
         0},
        {"a change back to what was reported",
         [&] {
             // The reported copy is the ZRTP key exchange state taken at the reinstallation. The
             // record leaves it, is read in between, and returns to it, so the comparison finds
             // nothing to report. Comparing with the last record read instead would give one post
             // here.
             writeSecurity(audio, SecurityState::Unencrypted, KeyExchange::None, "");
             (void)session->securityStatus(); // the current record moves, the reported one not
             writeSecurity(audio, SecurityState::KeyExchange, KeyExchange::Zrtp, "");
         },
         0},
        {"another record: NAT traversal (ICE starts)",
         [&] {
             // Only the NAT traversal record changes; the security record still equals its
             // reported copy. The message installed two steps earlier is still waiting, since the
             // step before posted nothing, so this change can use it.
             auto pair = krel::make_shared<krel::ice::candidate_pair>();
             pair->local = krel::make_shared<krel::ice::candidate>();
             pair->remote = krel::make_shared<krel::ice::candidate>();
             iceOf(*session, 0).checkList.pairs.push_back(pair);
         },
         1},
        {"a change the owner read before the report",
         [&] {
             // Reading the status brings the current record up to date but leaves the reported
             // copy alone. The next refresh therefore still sees a difference and posts, even
             // though the owner has already read the new values.
             session->notifyStatusChanged(counter());
             writeSecurity(audio, SecurityState::Encrypted, KeyExchange::Zrtp, "AES");
             (void)session->securityStatus();
         },
         1},
        {"cancelled",
         [&] {
             // The state change after the cancellation is a real difference, so the missing post
             // is due to the cancellation and not to equal records. The check after the loop
             // confirms that the status did move to Failed.
             session->notifyStatusChanged(counter());
             session->cancelStatusChanged();
             iceOf(*session, 0).checkList.state = krel::ice::check_list_state::failed;
         },
         0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.action();
        // The refresh is called directly, so the comparison happens at a known point after each
        // action. Reading the count next lets the pump deliver whatever the refresh posted.
        inside(*session).updateStatusReports();
        EXPECT_EQ(postsAfter(), s.posts);
    }
    EXPECT_EQ(session->natTraversalStatus().Ice, IceState::Failed);
}

// The records the key exchanges leave, as the owner reads them; the first flag says whether the
// stream has a media component.
TEST_F(StatusTest, SecurityStatusOfPlainSdesAndDtlsRecords) {
    TestHub hub;
    RecordedStream sent;
    const struct {
        const char* name;
        SecurityState state;
        KeyExchange kind;
        const char* description;
        bool audioComponent;
    } cases[] = {
        {"plain", SecurityState::Unencrypted, KeyExchange::None, "", false},
        {"SDES", SecurityState::Encrypted, KeyExchange::Sdes, "AES_CM_128_HMAC_SHA1_80", true},
        {"DTLS handshaking", SecurityState::KeyExchange, KeyExchange::Dtls, "", true},
        {"DTLS", SecurityState::Encrypted, KeyExchange::Dtls, "AEAD_AES_128_GCM, DTLS", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The component is switched independently of the security state, which shows that the flag
        // follows the component alone: the last case is encrypted and still has no flag.
        inside(*session).audioStream().setMediaComponent(c.audioComponent ? hub.component(sent) : nullptr);
        writeSecurity(session->shared().audio(), c.state, c.kind, c.description);
        const Session::SecurityStatus status = session->securityStatus();
        EXPECT_EQ(status.Audio.Flag, c.audioComponent);
        EXPECT_EQ(status.Audio.State, c.state);
        EXPECT_EQ(status.Audio.KeyExchange_, c.kind);
        EXPECT_EQ(text(status.Audio.IncomingDescription.view()), c.description);
        EXPECT_EQ(text(status.Audio.OutgoingDescription.view()), c.description);
        // The four values stand in the order rs1, rs2, aux, pbx, as the ZRTP exchange test below
        // compares them. Without such an exchange each of them stays at 2.
        EXPECT_EQ(status.Audio.Matches, (std::array<std::uint32_t, 4>{2, 2, 2, 2})) << "no ZRTP comparison";
        EXPECT_FALSE(status.Audio.Sases[0].Valid);
        EXPECT_EQ(status.Video.State, SecurityState::Unencrypted) << "the video record is its own";
        EXPECT_FALSE(status.Video.Flag);
    }
    // A bare packet sink is enough to raise the video flag; no hub is needed, because the flag
    // asks only whether there is a component.
    inside(*session).videoStream().setMediaComponent(std::make_shared<RecordingPacketSink>());
    EXPECT_TRUE(session->securityStatus().Video.Flag);
    // The hub and the recorded stream are locals and go away before the fixture's session, so the
    // component made from them has to leave the stream first.
    inside(*session).audioStream().setMediaComponent(nullptr);
}

// Two real paths with SDES keys: the path's own record reaches the session's status once the path is
// the stream's network.
TEST_F(StatusTest, SecurityStatusFromAPathWithSdesKeys) {
    LinkedPaths link;
    // The path gets to Ready while the pump runs. The check that follows stops the test early if
    // it did not, because the path is started next.
    pump.run_until_idle();
    ASSERT_EQ(link.alice.network->state(), Network::State::Ready);
    auto a = link.parametersFor(link.alice, link.bob, true);
    // The keys travel with the start parameters, so alice's path becomes encrypted without bob's
    // ever being started.
    a.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(1, true));
    link.alice.network->start(std::move(a));
    pump.run_until_idle();
    // The keys were installed before the session got this path, so the status has to be taken from
    // what the path's record already holds; it cannot depend on having seen the change happen.
    inside(*session).audioStream().setNetwork(holderOf(link.alice));
    const auto status = session->securityStatus();
    EXPECT_EQ(status.Audio.State, SecurityState::Encrypted);
    EXPECT_EQ(status.Audio.KeyExchange_, KeyExchange::Sdes);
    EXPECT_FALSE(status.Audio.IncomingDescription.empty());
    // The path writes to a record owned by the link, which is destroyed before the session.
    // Leaving the network in place would let it outlive its record and sink.
    inside(*session).audioStream().setNetwork(nullptr);
}

// The stream's tick goes through the path's tick: besides the keep-alive it serves the peer's request
// for a key frame, which a tick straight to the sender left pending for good. Without a network the
// payload operations drop everything and the stream is not ready.
TEST_F(StatusTest, StreamTickServesTheKeyFrameRequestThroughThePath) {
    LinkedPaths link;
    pump.run_until_idle();
    link.alice.network->start(link.parametersFor(link.alice, link.bob, true));
    pump.run_until_idle();
    ASSERT_EQ(link.alice.network->state(), Network::State::Started);
    Private::NetworkShared& record = link.alice.shared;
    VideoStream& video = inside(*session).videoStream();
    const Bytes payload(20, 0x5A);
    // This tick runs while the stream has no network. It has to return without touching a path,
    // and the stream stays not ready, which the next line checks.
    video.payloadSinkTick(false, 900, payload.data(), static_cast<std::int32_t>(payload.size()), true);
    EXPECT_FALSE(video.payloadSinkReady());

    // The network now belongs to the stream, while the record and the list of sent datagrams stay
    // with alice's end. That is how the checks below can see what the stream's tick did.
    video.setNetwork(holderOf(link.alice));
    EXPECT_TRUE(video.payloadSinkReady());
    {
        // The lock is held only for this block, not across the tick, because the tick itself works
        // on the same flag in the same record.
        const std::lock_guard<std::mutex> guard(record.lock);
        record.firPending = true;
    }
    // Starting the path may already have sent something. Emptying the list makes the later check
    // speak only about datagrams sent by the tick.
    link.alice.data().sent.clear();
    video.payloadSinkTick(false, 1000, payload.data(), static_cast<std::int32_t>(payload.size()), true);
    {
        const std::lock_guard<std::mutex> guard(record.lock);
        EXPECT_FALSE(record.firPending);
    }
    EXPECT_FALSE(link.alice.data().sent.empty()) << "the forced keep-alive and the full intra request";
    video.setNetwork(nullptr);
    EXPECT_FALSE(video.payloadSinkReady());
}

// A whole ZRTP exchange: the session's record carries the path's ZRTP details, SAS and peer ZID.
TEST(StatusZrtpTest, SecurityStatusOfAZrtpStream) {
    FakeClockLoop loop;
    ZrtpPairOptions o;
    ZrtpPair call(o, loop);
    ASSERT_TRUE(call.bringUp(true));
    ASSERT_TRUE(call.runUntilSecure());
    // The SAS and the details are copied from alice's exchange first and serve as the expected
    // values. The session is made only after the exchange is secure, so it has to pick up a
    // finished record.
    const std::string sas = call.exchanges[0]->sas();
    ASSERT_FALSE(sas.empty());
    const auto details = call.exchanges[0]->securityStatus();
    auto session = makeSession(plainSettings());
    inside(*session).audioStream().setNetwork(holderOf(call.link->alice));
    const auto status = session->securityStatus();
    EXPECT_EQ(status.Audio.State, SecurityState::Encrypted);
    EXPECT_EQ(status.Audio.KeyExchange_, KeyExchange::Zrtp);
    EXPECT_TRUE(status.Audio.Sases[0].Valid);
    EXPECT_EQ(text(status.Audio.Sases[0].Text.view()), sas);
    // Exchange 0 is alice's and cache 1 is bob's. Alice's path is the one in the session, so the
    // peer ZID it reports has to be the ZID that bob's cache calls its own.
    const auto zid = call.caches[1].ourZid();
    EXPECT_TRUE(std::equal(zid.begin(), zid.end(), status.Audio.PeerZid.begin()));
    EXPECT_EQ(status.Audio.CacheFlags, details.cacheFlags);
    EXPECT_EQ(status.Audio.Matches,
              (std::array<std::uint32_t, 4>{static_cast<std::uint32_t>(details.matches.rs1),
                                            static_cast<std::uint32_t>(details.matches.rs2),
                                            static_cast<std::uint32_t>(details.matches.aux),
                                            static_cast<std::uint32_t>(details.matches.pbx)}));
    EXPECT_EQ(
        text(status.Audio.OutgoingDescription.view()),
        std::string(call.link->alice.shared.security.outgoingDescription.view().data(),
                    static_cast<std::size_t>(call.link->alice.shared.security.outgoingDescription.size())));
    // The session drops alice's network here, while the call still holds the record and the sink
    // that the network writes to.
    session.reset();
}

// The shared context knows its sessions and keeps the ZRTP total hashes of all of them: an exchange of
// one session's stream lands in its context's list, and a second session of the context sees it.
TEST(SharedContextTest, SessionsAndTheirZrtpTotalHashes) {
    FakeClockLoop loop;
    const auto contextOf = [](Session& s) { return s.shared().context(); };
    // Makes a session on a context that is handed in. The sessions from makeSession get a context
    // of their own, so this is the way to put two of them on one context.
    auto makeOn = [](krel::shared_ptr<SharedContext> context) {
        Session::Parameters p;
        p.Context = std::move(context);
        p.Codecs = testCodecs();
        p.RtpSettings = plainSettings();
        p.LogOrigin = krel::string("Call[2]");
        return Session::create(std::move(p));
    };
    auto first = makeSession(plainSettings());
    auto second = makeOn(contextOf(*first));
    auto elsewhere = makeSession(plainSettings());
    // The whole vector is compared, so this checks three things at once: both sessions are listed,
    // they stand in the order of creation, and the session of the other context is absent.
    EXPECT_EQ(contextOf(*first)->sessions(),
              (std::vector<const Private::SessionShared*>{&first->shared(), &second->shared()}));
    // These compare pointers, not contents: the sessions of one context share a single list
    // object, and the session of another context has a different one. Equal contents would prove
    // nothing here, as no exchange has run yet.
    EXPECT_EQ(first->shared().zrtp()->contextHashes, contextOf(*first)->usedZrtpTotalHashes());
    EXPECT_EQ(second->shared().zrtp()->contextHashes, first->shared().zrtp()->contextHashes);
    EXPECT_NE(elsewhere->shared().zrtp()->contextHashes, first->shared().zrtp()->contextHashes);

    {
        // The two ends belong to different contexts, so each context's list receives one hash from
        // this call.
        ZrtpPairOptions o;
        o.aliceSession = first->shared().zrtp();
        o.bobSession = elsewhere->shared().zrtp();
        ZrtpPair call(o, loop);
        ASSERT_TRUE(call.bringUp(true));
        ASSERT_TRUE(call.runUntilSecure());
    }
    // The second session took no part in the call but still sees one hash, because it reads the
    // list it shares with the first. The lists that belong to the sessions themselves stay empty.
    for (Session* s : {first.get(), second.get(), elsewhere.get()}) {
        const auto& hashes = *s->shared().zrtp()->contextHashes;
        EXPECT_EQ(hashes.usedTotalHashes.hashes.size(), 1u);
        EXPECT_TRUE(s->shared().zrtp()->usedTotalHashes.hashes.empty()) << "not the session's own list";
    }
    // The role, then the hash.
    const auto used = first->shared().zrtp()->contextHashes->usedTotalHashes.hashes.front();
    // An entry is one role byte, non-zero for the initiator, followed by the hash. The role has to
    // be split off before the hash can be offered to insertIfNew again.
    const bool initiator = used.front() != 0;
    const krel::array_const_ref<unsigned char> hash(used.data() + 1, static_cast<std::int32_t>(used.size() - 1));
    // The trial insertions go into a copy. The second one succeeds, and in the real list it would
    // raise the final count from 3 to 4.
    auto copy = second->shared().zrtp()->contextHashes->usedTotalHashes;
    // An entry counts as known only if hash and role both match. The same hash in the same role is
    // refused, while the same hash in the opposite role is accepted, and that is what lets both
    // ends of one call share a list.
    EXPECT_FALSE(copy.insertIfNew(hash, initiator)) << "the second session's exchanges would refuse it as nonce reuse";
    EXPECT_TRUE(copy.insertIfNew(hash, !initiator)) << "the other end of that exchange";

    // Two sessions of one context calling each other (two of our accounts): both ends keep the
    // exchange's total hash in the one list, each in its own role, and the call is secure.
    {
        ZrtpPairOptions o;
        o.aliceSession = first->shared().zrtp();
        o.bobSession = second->shared().zrtp();
        ZrtpPair call(o, loop);
        ASSERT_TRUE(call.bringUp(true));
        ASSERT_TRUE(call.runUntilSecure());
    }
    // One entry from the first call plus two from the second, one for each role, gives 3.
    EXPECT_EQ(contextOf(*first)->usedZrtpTotalHashes()->usedTotalHashes.hashes.size(), 3u);

    // A session leaves its context's list when it is destroyed, so the list does not keep a
    // pointer to it.
    second.reset();
    EXPECT_EQ(contextOf(*first)->sessions(), (std::vector<const Private::SessionShared*>{&first->shared()}));
}

TEST_F(StatusTest, NatTraversalStatusFromThePathsAndTheIceLists) {
    PathEnd audio(1, 0x1111, defaultNetworkSettings()), video(2, 0x2222, defaultNetworkSettings());
    // Each flag is set on one path only, so the combined status shows where it came from: plain
    // NAT on audio, symmetric NAT and the relay on video. The local address is set on both, with
    // different values, to show that audio's is the one reported.
    Private::UdpSocket::SelectedPath& a = audio.data().selectedPath;
    a.localInterface.localAddress = testAddress(1, 4000);
    a.localInterface.interfaceName = krel::string("eth0");
    a.natDetected = true;
    Private::UdpSocket::SelectedPath& v = video.data().selectedPath;
    v.localInterface.localAddress = testAddress(2, 5000);
    v.symmetricNatDetected = true;
    v.relayed = true;
    v.serverAddress = testAddress(9, 3478);
    inside(*session).audioStream().setNetwork(holderOf(audio));
    inside(*session).videoStream().setNetwork(holderOf(video));

    auto status = session->natTraversalStatus();
    EXPECT_EQ(status.LocalAddress.localAddress, testAddress(1, 4000)) << "the audio path's";
    EXPECT_EQ(text(status.LocalAddress.interfaceName.view()), "eth0");
    EXPECT_TRUE(status.DetectedNat);
    EXPECT_TRUE(status.DetectedSymmetricNat) << "either path";
    EXPECT_TRUE(status.UsingRelayServer);
    EXPECT_EQ(status.RelayServerAddress, testAddress(9, 3478)) << "the video path relays";
    EXPECT_EQ(status.Ice, IceState::Off);

    // Both candidates of a pair carry the same component number, 1 for RTP and 2 for RTCP.
    const auto pairOf = [](std::int32_t component) {
        auto p = krel::make_shared<krel::ice::candidate_pair>();
        p->local = krel::make_shared<krel::ice::candidate>();
        p->local->component = component;
        p->remote = krel::make_shared<krel::ice::candidate>();
        p->remote->component = component;
        return p;
    };
    using L = krel::ice::check_list_state;
    // The table fixes how two check lists become one state: running if either runs, otherwise
    // completed if either completed, and failed when both failed. So failed audio with completed
    // video gives Completed. A valid pair is reported only with both audio components valid, as in
    // "both completed"; with component 1 alone the flag stays false although the list is
    // completed.
    const struct {
        const char* name;
        krel::optional<L> audio, video; // none: the stream takes no part
        bool audioValid1, audioValid2;
        IceState expected;
        bool foundValid;
    } cases[] = {
        {"audio running", L::running, {}, false, false, IceState::Running, false},
        {"both completed", L::completed, L::completed, true, true, IceState::Completed, true},
        {"one running", L::completed, L::running, true, true, IceState::Running, true},
        {"completed and failed", L::failed, L::completed, false, false, IceState::Completed, false},
        {"all failed", L::failed, L::failed, false, false, IceState::Failed, false},
        {"RTCP pair not valid", L::completed, {}, true, false, IceState::Completed, false},
        {"video only", {}, L::completed, false, false, IceState::Completed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The slots live on from case to case, so both lists are emptied for both streams each
        // time. A stream without a state then gets no pairs, which is how the table keeps it out
        // of ICE; its old check list state is left as it was.
        for (auto [slot, state] : {std::pair{0, c.audio}, std::pair{1, c.video}}) {
            auto& ice = iceOf(*session, slot);
            ice.checkList.pairs.clear();
            ice.validList.clear();
            if (state) {
                ice.checkList.pairs.push_back(pairOf(1));
                ice.checkList.pairs.push_back(pairOf(2));
                ice.checkList.state = *state;
            }
        }
        if (c.audioValid1)
            iceOf(*session, 0).validList.push_back(pairOf(1));
        if (c.audioValid2)
            iceOf(*session, 0).validList.push_back(pairOf(2));
        status = session->natTraversalStatus();
        EXPECT_EQ(status.Ice, c.expected);
        EXPECT_EQ(status.IceFoundSomeValidPair, c.foundValid);
    }
    // Both path ends are locals and die before the session, so their networks are taken out. The
    // address then falls back to a default one, which shows that the status follows the current
    // network and keeps no earlier value.
    inside(*session).audioStream().setNetwork(nullptr);
    inside(*session).videoStream().setNetwork(nullptr);
    EXPECT_EQ(session->natTraversalStatus().LocalAddress.localAddress, krel::network::address());
}

// Activity needs the hub session and a direction of the last exchange that lets that way through;
// the formats are the codecs' payload numbers.
TEST_F(StatusTest, MediaStatusFromTheHubSessionAndTheDirection) {
    TestHub hub;
    RecordedStream sent;
    // Installed before the component is set, so the reported copy is the media status of a stream
    // without media. The post at the end is measured against that copy.
    session->notifyStatusChanged(counter());
    EXPECT_FALSE(session->mediaStatus().Audio.OutgoingActive);
    inside(*session).audioStream().setMediaComponent(hub.component(sent));
    using D = krel::sdp::direction;
    // The direction reads as the peer's: with sendonly the peer sends, so our incoming side is
    // active and our outgoing side is not, and recvonly is the reverse.
    const struct {
        krel::optional<D> direction; // none: no stream information
        bool incoming, outgoing;
    } cases[] = {
        {{}, false, false},         {D::sendrecv, true, true},   {D::sendonly, true, false},
        {D::recvonly, false, true}, {D::inactive, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction ? static_cast<int>(*c.direction) : -1);
        std::unique_ptr<StreamInfo> info;
        if (c.direction) {
            info = std::make_unique<StreamInfo>(0, HoldState::Active, HoldState::Active);
            info->Direction = *c.direction;
        }
        // A null pointer stands for a stream without information from an exchange. With the
        // component present, neither way is active then.
        inside(*session).audioStream().setStreamInfo(std::move(info));
        const auto status = session->mediaStatus();
        EXPECT_EQ(status.Audio.IncomingActive, c.incoming);
        EXPECT_EQ(status.Audio.OutgoingActive, c.outgoing);
        EXPECT_EQ(text(status.Audio.OutgoingFormat.view()), "0");
        EXPECT_FALSE(status.Video.IncomingActive);
    }
    // The table ends on inactive, so both activity flags are false again, as they were without a
    // component. The one post must therefore come from another field of the media record that the
    // component changed.
    inside(*session).updateStatusReports();
    EXPECT_EQ(postsAfter(), 1) << "the media record differs from the one reported at installation";
    inside(*session).audioStream().setMediaComponent(nullptr);
}

// ---- Statistics

TEST(LossHistoryTest, MedianOfTheLastFive) {
    // The median is the middle of the sorted samples: 5, 1, 4, 2, 3 gives 3. With 9 five times and
    // then 0, 0, 0 the ring holds 9, 9, 0, 0, 0 and gives 0; with only two zeros it still holds
    // three nines and gives 9. Before five samples a median is available, but full() is false.
    const struct {
        std::vector<std::int32_t> samples;
        bool full;
        std::int32_t median;
    } cases[] = {
        {{}, false, 0},
        {{9, 9, 9, 9}, false, 9},
        {{0, 0, 0, 9, 9}, true, 0}, // two lossy samples do not move it
        {{0, 0, 9, 9, 9}, true, 9},
        {{5, 1, 4, 2, 3}, true, 3},
        {{9, 9, 9, 9, 9, 0, 0, 0}, true, 0}, // the ring keeps the last five
        {{9, 9, 9, 9, 9, 0, 0}, true, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.samples));
        Private::LossHistory h;
        for (const std::int32_t s : c.samples)
            h.add(s);
        EXPECT_EQ(h.full(), c.full);
        EXPECT_EQ(h.median(), c.median);
    }
}

TEST(VideoBitRateTest, DecisionTable) {
    using V = std::vector<std::int32_t>;
    const V none, good5{0, 0, 1, 0, 0};
    // The reduction equals the median loss in percent, held between 10 and 50: 3 gives 10, 30
    // gives 30, 80 gives 50. Reported loss counts only when a new report came, while incoming loss
    // needs none. An increase by 1.1 needs low medians in both reported histories and a new
    // report; a video median of 2 still qualifies, 3 does not.
    const struct {
        const char* name;
        V audioIncoming, audioReported, videoIncoming, videoReported;
        bool newAudio, newVideo;
        float factor; // 0: no decision
        const char* reason;
        std::int32_t percent;
    } cases[] = {
        {"nothing yet", none, none, none, none, false, false, 0, nullptr, 0},
        {"incoming audio loss, no reports", V{2, 2, 2, 0, 3}, none, none, none, false, false, 0.9f,
         "Incoming audio packet loss too high.", 10},
        {"incoming audio loss, median below 2", V{0, 5, 5, 0, 1}, none, none, none, false, false, 0, nullptr,
         0},
        {"incoming rule ends with five reports", V{9, 9, 9, 9, 9}, good5, none, none, false, false, 0,
         nullptr, 0},
        {"reported audio 3 %", none, V{3, 3, 3, 3, 3}, none, none, true, false, 0.9f,
         "Reported outgoing audio packet loss too high.", 10},
        {"reported audio 20 %", none, V{20, 20, 20, 20, 20}, none, none, true, false, 0.8f,
         "Reported outgoing audio packet loss too high.", 20},
        {"reported audio 30 %", none, V{30, 30, 30, 30, 30}, none, none, true, false, 0.7f,
         "Reported outgoing audio packet loss too high.", 30},
        {"reported audio 80 %", none, V{80, 80, 80, 80, 80}, none, none, true, false, 0.5f,
         "Reported outgoing audio packet loss too high.", 50},
        {"reported audio loss, but no new report", none, V{30, 30, 30, 30, 30}, none, none, false, false, 0,
         nullptr, 0},
        {"one lossy report of five", none, V{0, 0, 40, 0, 0}, none, V{0, 0, 0, 0, 0}, true, false, 1.1f,
         nullptr, 0},
        {"incoming video 5 %", none, none, V{5, 5, 5, 5, 5}, none, false, false, 0.9f,
         "Incoming video packet loss too high.", 10},
        {"incoming video 4 %", none, none, V{4, 4, 4, 4, 4}, none, false, false, 0, nullptr, 0},
        {"reported video 6 %", none, good5, none, V{6, 6, 6, 6, 6}, false, true, 0.9f,
         "Reported outgoing video packet loss too high.", 10},
        {"audio rule first", V{40, 40, 40, 40, 40}, none, V{60, 60, 60, 60, 60}, none, false, false, 0.6f,
         "Incoming audio packet loss too high.", 40},
        {"good reception", none, good5, none, V{2, 2, 2, 2, 2}, false, true, 1.1f, nullptr, 0},
        {"video reported 3 % is not good", none, good5, none, V{3, 3, 3, 3, 3}, true, false, 0, nullptr, 0},
        {"good but nothing new", none, good5, none, good5, false, false, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with empty histories, and the samples go in oldest first, the order in
        // which updateStats would have collected them.
        Private::LossHistories h;
        for (auto [history, samples] :
             {std::pair{&h.AudioIncoming, &c.audioIncoming}, std::pair{&h.AudioReported, &c.audioReported},
              std::pair{&h.VideoIncoming, &c.videoIncoming}, std::pair{&h.VideoReported, &c.videoReported}})
            for (const std::int32_t s : *samples)
                history->add(s);
        const auto d = Private::decideVideoBitRate(h, c.newAudio, c.newVideo);
        // A factor of 0 marks a row that expects no decision. The rest of the loop reads the
        // decision, so it is skipped for such rows.
        if (c.factor == 0) {
            EXPECT_FALSE(d.has_value());
            continue;
        }
        ASSERT_TRUE(d.has_value());
        EXPECT_FLOAT_EQ(d->Factor, c.factor);
        // An increase carries no reason, so the pointer is null. Both sides turn null into an
        // empty string, because building a std::string from a null pointer is not allowed.
        EXPECT_EQ(d->Reason ? std::string(d->Reason) : std::string(), c.reason ? c.reason : "");
        if (c.reason) {
            EXPECT_EQ(d->reductionPercent(), c.percent);
        }
    }
}

// The interval remembers the totals of the previous collection, so each step depends on the one
// before. First step: 1009 - 1000 + 1 = 10 expected, 9 received, 10 % lost. Last step: 100
// expected, 174 - 124 = 50 received, 50 %. With nothing expected, or with more received than
// expected, the result is 0 instead of a division by zero or a wrapped unsigned value.
TEST(ReceptionIntervalTest, LossBetweenCollections) {
    Private::Rtcp::ReceptionStats source;
    source.ssrc = 7;
    source.baseSequence = 1000;
    Private::ReceptionInterval interval;
    const struct {
        std::uint32_t highest, received, percent;
    } steps[] = {
        {1009, 9, 10},  // 10 expected from the first packet on, 9 received
        {1009, 9, 0},   // nothing expected
        {1109, 109, 0}, // 100 of 100
        {1119, 124, 0}, // duplicates: more than expected
        {1219, 174, 50},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.highest);
        source.extendedMaxSequence = s.highest;
        source.received = s.received;
        EXPECT_EQ(interval.takeLossPercent(source), s.percent);
    }
    // The new source's highest number, 8, lies far below the old 1219, so the old totals must not
    // be subtracted from it. Counted from its own base it is 8 - 5 + 1 = 4 expected and 2
    // received, hence 50 %.
    source.ssrc = 8; // a new source starts over
    source.baseSequence = 5;
    source.extendedMaxSequence = 8;
    source.received = 2;
    EXPECT_EQ(interval.takeLossPercent(source), 50u);
}

// updateStats end to end: the caller's record filled from the stream's shared record, one sample per
// request, and the decisions in the log.
struct StatsTest : testing::Test {
    StatsTest() { freshSession(); }
    // A session of its own (the histories are the session's), with the streams asked for active.
    void freshSession(Session::HoldPair hold = {}, bool audio = true, bool video = true) {
        // The old session is destroyed before the new one is made, so the two are not attached to
        // the shared hub and recorded stream at the same time.
        session.reset();
        session = makeSession(plainSettings(), Direction::Outgoing, Session::DesiredAudio, hold);
        if (audio) {
            inside(*session).audioStream().setMediaComponent(hub.component(sent));
            inside(*session).audioStream().setNetwork(network());
        }
        if (video) {
            inside(*session).videoStream().setMediaComponent(std::make_shared<RecordingPacketSink>());
            inside(*session).videoStream().setNetwork(network("192.0.2.10", 40002));
        }
        // Both records get a source, even for a stream that was left out, because interval()
        // writes through it without checking. With base sequence 1 the highest sequence number
        // equals the number of packets expected, which keeps the loss figures easy to follow.
        for (Private::NetworkShared* record : {&session->shared().audio(), &session->shared().video()}) {
            record->remoteSource.emplace();
            record->remoteSource->ssrc = 0x77;
            record->remoteSource->baseSequence = 1;
        }
    }
    // One interval of 100 expected packets with `lost` lost, and (when `report` >= 0) a new report
    // from the peer saying `report` percent.
    void interval(Private::NetworkShared& record, std::uint32_t lost, std::int32_t report) {
        // `lost` must not exceed 100, since the subtraction is unsigned. A report of 0 percent is
        // still a report; only a negative value means that none arrived.
        const std::lock_guard<std::mutex> guard(record.lock);
        record.remoteSource->extendedMaxSequence += 100;
        record.remoteSource->received += 100 - lost;
        if (report >= 0) {
            // The raised count is what marks the report as new. A peer that repeats the same
            // percentage in each interval still delivers five samples.
            ++record.peer.reportsAboutUs;
            record.peer.fractionLostPercent = static_cast<std::uint32_t>(report);
        }
    }
    // The updateStats decisions logged so far: the reason line, or "increase".
    std::vector<std::string> decisions() {
        // Log entries arrive through the pump, so they are flushed before the list is read.
        EXPECT_TRUE(kept.flush_through(pump));
        std::vector<std::string> out;
        for (const auto& e : kept.got) {
            if (text(e->message.view()) != "Rtp::Session::updateStats")
                continue;
            const std::string d = text(e->details.view());
            out.push_back(d.find("Increasing") != std::string::npos ? "increase" : d);
        }
        // Emptying the list makes each call return only the decisions since the last one. Called
        // for its effect alone, it discards what the setup logged.
        kept.got.clear();
        return out;
    }

    // The session is declared last and so destroyed first, while the hub and the recorded stream
    // that its components use still exist. The tests of this fixture need no detaching at their
    // end for that reason.
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    TestHub hub;
    RecordedStream sent;
    std::unique_ptr<Session> session = makeSession(plainSettings());
};

TEST_F(StatsTest, FillsTheCallersRecord) {
    auto& audio = session->shared().audio();
    {
        const std::lock_guard<std::mutex> guard(audio.lock);
        audio.packetsSent = 50;
        audio.bytesSent = 8000;
        audio.datagramsReceived = 45;
        audio.bytesReceived = 7200;
        // With base sequence 1, a highest number of 10 means 10 packets expected; 9 arrived, so
        // the loss is 10 %.
        audio.remoteSource->extendedMaxSequence = 10;
        audio.remoteSource->received = 9;
        audio.peer.reportsAboutUs = 3;
        audio.peer.fractionLostPercent = 4;
    }
    Private::StreamStatistics record;
    EXPECT_EQ(&session->updateStats(record), &record);
    EXPECT_EQ(record.Counters[0], 50u);
    EXPECT_EQ(record.Counters[1], 8000u);
    EXPECT_EQ(record.Counters[2], 45u);
    EXPECT_EQ(record.Counters[3], 7200u);
    EXPECT_EQ(record.LossPercent, 10u);
    EXPECT_EQ(record.ReportMark, 3u);
    EXPECT_EQ(record.ReportedLoss, 4u);
    // Nothing changed since the first request, so no packets were expected in this interval. The
    // loss is that of the interval, not of the whole stream, and drops to 0.
    session->updateStats(record);
    EXPECT_EQ(record.LossPercent, 0u) << "nothing expected since";

    // Without a network the stream is not active: the record is left as it was.
    inside(*session).audioStream().setNetwork(nullptr);
    Private::StreamStatistics untouched;
    // The marker value would be overwritten if updateStats filled or cleared the record of an
    // inactive stream.
    untouched.Counters[0] = 99;
    session->updateStats(untouched);
    EXPECT_EQ(untouched.Counters[0], 99u);
}

// The incoming jitter by the stream's RTP clock and the mean round trip of the peer's reports, as
// the call screens read them; -1 where there is nothing to measure by.
TEST_F(StatsTest, JitterAndRoundTripComeFromTheSourceAndThePeersReports) {
    // Jitter in clock units divided by the clock in kHz gives milliseconds: 80 / 8 and 480 / 48
    // are both 10 ms, or 10000 us, and 0.5 / 8 is 62.5 us, cut to 62. Round trips are in 1/65536
    // s: 65536, 32768 and 1 average about 32768, which is 500 ms, and 655 is 9.99 ms, cut to 9.
    // The two values are independent: without a source the jitter is -1 and the round trip is
    // still given.
    const struct {
        const char* name;
        bool source;
        double jitterUnits;
        std::uint32_t clockKhz;
        std::vector<std::uint32_t> roundTrips; // 1/65536 s
        std::int64_t jitterUs;
        std::int32_t roundTripMs;
    } cases[] = {
        {"80 units at 8 kHz, no report yet", true, 80, 8, {}, 10000, -1},
        {"the same time at 48 kHz", true, 480, 48, {6554}, 10000, 100},
        {"a fraction of a unit is cut", true, 0.5, 8, {}, 62, -1},
        {"the mean of the reports, cut to whole milliseconds", true, 0, 8, {65536, 32768, 1}, 0, 500},
        {"no source: no jitter", false, 0, 8, {655}, -1, 9},
        {"no RTP clock: no jitter", true, 80, 0, {}, -1, -1},
    };
    auto& audio = session->shared().audio();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const std::lock_guard<std::mutex> guard(audio.lock);
            if (c.source) {
                audio.remoteSource.emplace();
                audio.remoteSource->ssrc = 0x77;
                audio.remoteSource->jitter = c.jitterUnits;
            } else {
                audio.remoteSource.reset();
            }
            audio.clockRateKhz = c.clockKhz;
            // The samples of the previous case would otherwise enter the mean of this one.
            audio.peer.roundTrips = {};
            for (std::uint32_t sample : c.roundTrips)
                audio.peer.roundTrips.add(sample);
        }
        Private::StreamStatistics record;
        session->updateStats(record);
        EXPECT_EQ(record.JitterUs, c.jitterUs);
        EXPECT_EQ(record.RoundTripMs, c.roundTripMs);
    }
}

// Loss sequences, one request each; the log shows the decisions in order.
TEST_F(StatsTest, LossSequencesAndTheirWarnings) {
    // A decision needs five samples, so six lossy intervals give two warnings, at the fifth and
    // the sixth request, while five reports of 30 % give one. In the last case the reports also
    // number five by the fifth request, which silences the incoming rule just when it could first
    // fire.
    const struct {
        const char* name;
        std::vector<std::uint32_t> audioLost;
        std::vector<std::int32_t> audioReports; // -1: no report in that interval
        std::vector<std::string> expected;
    } cases[] = {
        {"incoming audio loss without reports, after five requests",
         {5, 5, 5, 5, 5, 5},
         {-1, -1, -1, -1, -1, -1},
         {"\nIncoming audio packet loss too high.\nReducing outgoing video bit rate by 10%.",
          "\nIncoming audio packet loss too high.\nReducing outgoing video bit rate by 10%."}},
        {"one lossy interval of five", {0, 0, 30, 0, 0}, {-1, -1, -1, -1, -1}, {}},
        {"reported audio loss of 30 %",
         {0, 0, 0, 0, 0},
         {30, 30, 30, 30, 30},
         {"\nReported outgoing audio packet loss too high.\nReducing outgoing video bit rate by 30%."}},
        {"reports stop the incoming rule", {9, 9, 9, 9, 9, 9}, {0, 0, 0, 0, 0, -1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshSession();
        // Called after the new session is set up, so entries from the previous case and from the
        // setup do not count.
        decisions();
        for (std::size_t i = 0; i < c.audioLost.size(); ++i) {
            interval(session->shared().audio(), c.audioLost[i], c.audioReports[i]);
            // The video runs without loss and without reports. Its own rules stay quiet, and the
            // increase, which needs good video reports as well, cannot appear among the expected
            // lines.
            interval(session->shared().video(), 0, -1);
            // A new record for each request shows that the histories are kept in the session; the
            // caller does not have to carry anything from one request to the next.
            Private::StreamStatistics record;
            session->updateStats(record);
        }
        EXPECT_EQ(decisions(), c.expected);
    }
}

// Video bit rates change only in a call with audio and video that neither side holds.
TEST_F(StatsTest, AudioOnlyVideoOnlyAndHeldCallsLeaveTheVideoAlone) {
    // Loss is the same in all cases and only the shape of the call differs. The first row is the
    // control: it proves that this loss does lead to a decision, so the zeros below it come from
    // the missing stream or the hold.
    const struct {
        const char* name;
        bool audio, video;
        Session::HoldPair hold;
        std::size_t decisions;
    } cases[] = {
        {"audio and video", true, true, {}, 1},
        {"audio only", true, false, {}, 0},
        {"video only", false, true, {}, 0},
        {"held by us", true, true, {HoldState::Held, HoldState::Active}, 0},
        {"held by the peer", true, true, {HoldState::Active, HoldState::Held}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshSession(c.hold, c.audio, c.video);
        decisions();
        // Five requests fill the histories exactly once, so a decision can come only at the fifth.
        // Audio and video both lose 10 %, but a request yields a single decision, which is why the
        // control row expects 1.
        for (int i = 0; i < 5; ++i) {
            interval(session->shared().audio(), 10, -1);
            interval(session->shared().video(), 10, -1);
            Private::StreamStatistics record;
            session->updateStats(record);
        }
        EXPECT_EQ(decisions().size(), c.decisions);
    }
}

} // namespace
} // namespace Rtp::test
