// The RTP session's construction and destruction: what it takes from the settings for each call
// direction, its fresh description, its sources, its log (never a key), its notifications, its
// streams' sinks when idle, and the release of the shared context.

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "Rtp_Network.h"
#include "krel_base64.h"
#include "krel_xml_tree.h"
#include "rtp_session_test_support.h"
#include "sip_log_capture.h"

namespace Rtp {
namespace {

using test::text;

// Gives the two directions different modes for each key exchange, so a session that read the wrong
// direction's part would fail a mode check. Incoming ZRTP is not set here and keeps what
// plainSettings() gives.
Settings directionalSettings() {
    Settings settings = test::plainSettings();
    settings.Srtp_.Incoming.Dtls_.Mode = Settings::SecurityMode::BestEffort;
    settings.Srtp_.Incoming.Sdes_.Mode = Settings::SecurityMode::Disabled;
    settings.Srtp_.Outgoing.Dtls_.Mode = Settings::SecurityMode::Disabled;
    settings.Srtp_.Outgoing.Sdes_.Mode = Settings::SecurityMode::Required;
    settings.Srtp_.Outgoing.Zrtp_.Mode = Settings::SecurityMode::BestEffort;
    settings.NatTraversal_.Mode_ = Settings::NatTraversal::Mode::IceWithStun;
    settings.NatTraversal_.MaxCandidatePairCountPerMediaStream = 17;
    // The entry is appended and then reached as index 0, which works because plainSettings()
    // brings no TURN server of its own; the later check for exactly one server would fail
    // otherwise.
    settings.NatTraversal_.TurnServers.emplace_back();
    settings.NatTraversal_.TurnServers[0].Password = krel::string("turn-secret");
    return settings;
}

// Gives a std::string, so that keys can be compared, cut with substr and searched for in log text.
std::string base64(const krel::array<unsigned char>& bytes) {
    krel::string out;
    krel::base64::append_encoded(out, bytes.view());
    return text(out.view());
}

// Builds one session per direction from the same settings and checks that each took only its own
// half. The pump is declared before the loop, so it outlives both sessions.
TEST(RtpSessionConstruction, EachDirectionTakesItsOwnSrtpPart) {
    krel::message_pump pump;
    for (const Direction direction : {Direction::Incoming, Direction::Outgoing}) {
        SCOPED_TRACE(directionName(direction));
        auto session = test::makeSession(directionalSettings(), direction);
        const bool incoming = direction == Direction::Incoming;
        EXPECT_EQ(session->direction(), direction);
        // Nothing here passes a number, so 3 comes from makeSession; it is the same in both passes
        // and is not a count of sessions.
        EXPECT_EQ(session->number(), 3u);
        EXPECT_EQ(session->dtlsMode(), incoming ? Settings::SecurityMode::BestEffort : Settings::SecurityMode::Disabled);
        EXPECT_EQ(session->sdesMode(), incoming ? Settings::SecurityMode::Disabled : Settings::SecurityMode::Required);
        // Disabled for incoming is the value that directionalSettings() left alone, while best
        // effort was set for outgoing only.
        EXPECT_EQ(session->zrtpMode(), incoming ? Settings::SecurityMode::Disabled : Settings::SecurityMode::BestEffort);
        // A certificate only where DTLS may run, and its fingerprint with it.
        EXPECT_EQ(static_cast<bool>(test::inside(*session).srtp().Dtls_.Certificate), incoming);
        EXPECT_EQ(session->shared().certificateFingerprint().empty(), !incoming);
        // The NAT-traversal copy.
        EXPECT_EQ(test::inside(*session).natTraversal().Mode_, Settings::NatTraversal::Mode::IceWithStun);
        EXPECT_EQ(test::inside(*session).natTraversal().MaxCandidatePairCountPerMediaStream, 17);
        // An ASSERT and not an EXPECT, because the next line indexes the first server.
        ASSERT_EQ(test::inside(*session).natTraversal().TurnServers.size(), 1);
        EXPECT_EQ(text(test::inside(*session).natTraversal().TurnServers[0].Password.view()), "turn-secret");

        // Both streams get SDES contexts of the direction's suites (the two enabled by default), each
        // with keys of its own.
        const auto& audio = test::inside(*session).audioStream().cryptoContexts();
        const auto& video = test::inside(*session).videoStream().cryptoContexts();
        // The sizes are asserted first, since the key comparison below reads element 0 of both
        // lists.
        ASSERT_EQ(audio.size(), 2u);
        ASSERT_EQ(video.size(), 2u);
        EXPECT_NE(base64(audio[0].OurMasterKey), base64(video[0].OurMasterKey));
        // Keys, sources and certificate exist already, yet construction alone does not move the
        // state machine: the first state change is left to a later call.
        EXPECT_EQ(session->state(), Session::State::NotInitialized);
    }
}

// Checks each of two sessions on its own, then compares them with each other, which shows that the
// random parts are drawn per session and not once per process.
TEST(RtpSessionConstruction, SourcesAndFreshDescription) {
    krel::message_pump pump;
    auto a = test::makeSession(test::plainSettings());
    auto b = test::makeSession(test::plainSettings());
    // The loop borrows raw pointers; a and b keep ownership and are still needed for the
    // comparison after it.
    for (Session* session : {a.get(), b.get()}) {
        // The SSRCs are the shared state's draws; the msid stream is the session's, tracks per stream.
        EXPECT_EQ(test::inside(*session).audioSource().Ssrc, session->shared().audio().ssrc);
        EXPECT_EQ(test::inside(*session).videoSource().Ssrc, session->shared().video().ssrc);
        // RTP tells sources apart by SSRC, so audio and video of one session must not share one.
        EXPECT_NE(test::inside(*session).audioSource().Ssrc, test::inside(*session).videoSource().Ssrc);
        EXPECT_EQ(text(test::inside(*session).audioSource().StreamId.view()),
                  text(test::inside(*session).videoSource().StreamId.view()));
        EXPECT_EQ(test::inside(*session).audioSource().TrackId.size(), 16);
        // The stream id is equal for both sources and the track ids differ: a peer can group the
        // two tracks into one media stream and still tell them apart.
        EXPECT_NE(text(test::inside(*session).audioSource().TrackId.view()),
                  text(test::inside(*session).videoSource().TrackId.view()));

        const auto& d = session->ourDescription();
        EXPECT_EQ(text(d.version.view()), "0");
        EXPECT_EQ(text(d.origin_user_name.view()), "-");
        const std::string id = text(d.session_id.view());
        // The length is asserted before the characters are checked, because an empty id would pass
        // the loop without a single check.
        ASSERT_EQ(id.size(), 10u);
        for (char c : id)
            EXPECT_TRUE(c >= '0' && c <= '9') << id;
        const std::string version = text(d.session_version.view());
        // The description carries the counter as decimal text, so text and number must agree. The
        // bounds below hold whatever was drawn: zero would fail, and so would anything above 16
        // bits.
        EXPECT_EQ(version, std::to_string(test::inside(*session).sessionVersion()));
        EXPECT_GE(test::inside(*session).sessionVersion(), 1u);
        EXPECT_LE(test::inside(*session).sessionVersion(), 65535u);
        EXPECT_EQ(text(d.origin_network_type.view()), "IN");
        // The address type stays empty because there is no connection yet whose family it could
        // follow; a later setState fills it in, as the origin address test shows.
        EXPECT_TRUE(d.origin_address_type.empty());
        const std::string name = text(d.session_name.view());
        ASSERT_EQ(name.size(), 7u);
        for (char c : name)
            EXPECT_TRUE(c >= 'a' && c <= 'z') << name;
        ASSERT_EQ(d.times.size(), 1);
        EXPECT_EQ(text(d.times[0].start.view()), "0");
        // A start and a stop of 0 mean in SDP that the session has no time limits.
        EXPECT_EQ(text(d.times[0].stop.view()), "0");
        // Media sections come only when a stream writes itself into a description, as
        // updateAudioMediaDescription does in the next test.
        EXPECT_TRUE(d.media.empty());
    }
    // Two sessions in a row draw independently.
    EXPECT_NE(text(a->ourDescription().session_id.view()), text(b->ourDescription().session_id.view()));
    EXPECT_NE(text(test::inside(*a).audioSource().StreamId.view()),
              text(test::inside(*b).audioSource().StreamId.view()));
}

// The construction entry names the state, direction, hold pair and desired media, and carries the
// settings tree; no log entry of a session's life holds a key, a salt or the TURN password.
TEST(RtpSessionConstruction, LogsItsSettingsButNoSecret) {
    krel::message_pump pump;
    // The capture starts before the session is made, otherwise the construction entry would be
    // missed.
    Sip::test::kept_entries kept;
    Settings settings = directionalSettings();
    // The hold pair and the desired media are chosen uneven (active against held, video outgoing
    // only), so swapped or dropped parts would show in the logged text.
    auto session = test::makeSession(std::move(settings), Direction::Outgoing,
                                     Session::DesiredAudio | Session::DesiredOutgoingVideo,
                                     {HoldState::Active, HoldState::Held});
    test::inside(*session).audioStream().setNetwork(test::network());
    // A copy, not a reference: the session's own description stays as it was, and the keys in the
    // copy can still be read after the session is gone.
    krel::sdp::session_description offer = session->ourDescription();
    test::inside(*session).updateAudioMediaDescription(offer, TransportRtpAvp, TransportRtpSavp);
    ASSERT_FALSE(offer.media.empty());
    ASSERT_FALSE(offer.media[0].attributes.crypto.empty());
    const std::string masked = text(Private::maskedSdpText(offer).view());
    // The line break straight after the asterisks is part of the search, so the text must end
    // there, with no remainder of the key behind the mask.
    EXPECT_NE(masked.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***\n"), std::string::npos) << masked;
    // The session is destroyed before the flush, so entries written by its destruction are
    // searched for secrets as well.
    session.reset();
    ASSERT_TRUE(kept.flush_through(pump));

    // Without this flag the loop would pass silently if no construction entry had been logged.
    bool sawConstruction = false;
    for (const auto& e : kept.got) {
        if (text(e->message.view()) != "Rtp::Session::Session")
            continue;
        sawConstruction = true;
        // A missing field becomes the text "(none)", so it fails as a readable mismatch instead of
        // dereferencing a null pointer.
        const auto field = [&](const char* key) {
            const auto* v = e->find(krel::string_ref(key));
            return v ? text(v->view()) : std::string("(none)");
        };
        EXPECT_EQ(field("State"), "NotInitialized");
        EXPECT_EQ(field("Direction"), "Outgoing");
        EXPECT_EQ(field("Hold State"), "Active / Held");
        EXPECT_EQ(field("Desired Media"), "Audio,OutgoingVideo");
        // rfind with position 0 can match only at the very start, so this is a test for a prefix.
        EXPECT_EQ(field("Settings").rfind("<RtpSettings", 0), 0u) << field("Settings");
    }
    EXPECT_TRUE(sawConstruction);

    // Every key and salt of the offer, in the form the SDP carries and in hexadecimal.
    std::vector<std::string> secrets{"turn-secret"};
    for (const auto& crypto : offer.media[0].attributes.crypto) {
        const auto& ks = crypto.key_parameters[0].key_and_salt;
        // The SDP structure holds key and salt as characters; they are viewed as raw bytes here to
        // be encoded again.
        krel::array<unsigned char> bytes(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(ks.data()), ks.size()));
        // Sixteen base64 characters stand for the first 12 bytes. Searching for this prefix also
        // finds a key that was logged cut short, and end padding plays no part.
        secrets.push_back(base64(bytes).substr(0, 16));
    }
    for (const auto& e : kept.got)
        for (const std::string& secret : secrets) {
            // Field values and the details text are searched separately, and in every captured
            // entry, not just those of the constructor.
            for (const auto* node : e->data)
                EXPECT_EQ(text(node->value.view()).find(secret), std::string::npos) << text(e->message.view());
            EXPECT_EQ(text(e->details.view()).find(secret), std::string::npos);
        }
}

// An owner that builds its sessions with the same settings keeps their text: the first session writes
// it, the next logs it as kept, and each gives what a session of its own would have written.
TEST(RtpSessionConstruction, SessionsOfOneOwnerLogTheSettingsTextWrittenOnce) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    // The expected text is made straight from equal settings, without a session, so it does not
    // depend on the cache under test.
    const krel::string expected = Private::SessionTestAccess::settingsText(directionalSettings());
    ASSERT_EQ(text(expected.view()).rfind("<RtpSettings", 0), 0u);
    krel::stable_array<char> ownersText;
    // The three passes are an empty cache that gets filled, the same cache already filled, and no
    // cache at all. The cast is needed because a bare nullptr has another type, and the list's
    // element type could not be deduced.
    for (krel::stable_array<char>* cache :
         {&ownersText, &ownersText, static_cast<krel::stable_array<char>*>(nullptr)}) {
        Session::Parameters p;
        p.Context = krel::make_shared<SharedContext>();
        p.RtpSettings = directionalSettings();
        p.LogOrigin = krel::string("Call[1]");
        p.SettingsLogText = cache;
        (void)Session::create(std::move(p));
        // The new session is already dropped here, and the text must remain with the owner. In the
        // third pass the check shows that a session without a cache leaves the owner's text as it
        // was.
        EXPECT_EQ(text(ownersText.view()), text(expected.view()));
    }
    ASSERT_TRUE(kept.flush_through(pump));
    int constructions = 0;
    for (const auto& e : kept.got) {
        if (text(e->message.view()) != "Rtp::Session::Session")
            continue;
        ++constructions;
        // The field is looked up by name and may be absent, so the pointer is asserted before it
        // is read.
        const auto* field = e->find(krel::string_ref("Settings"));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(text(field->view()), text(expected.view()));
    }
    // All three sessions must log the full text, including the one that found it written and the
    // one without a cache.
    EXPECT_EQ(constructions, 3);
}

TEST(RtpSessionConstruction, DestructionReleasesTheSharedContext) {
    krel::message_pump pump;
    auto context = krel::make_shared<SharedContext>();
    // A weak pointer sees whether the context is alive without keeping it alive.
    const krel::weak_ptr<SharedContext> watch(context);
    Session::Parameters p;
    p.Context = context;
    p.RtpSettings = test::plainSettings();
    auto first = Session::create(std::move(p));
    Session::Parameters q;
    // Moved, where the first session got a copy, so the test holds no reference from here on. Both
    // parameter structs live until the end of the test, so the final check also needs create to
    // have taken the context out of them.
    q.Context = std::move(context);
    q.RtpSettings = test::plainSettings();
    auto second = Session::create(std::move(q));
    // The creator let go of its reference: the sessions hold the context.
    first.reset();
    EXPECT_FALSE(watch.expired());
    // The last session gets a network on its audio stream, so the release is checked for a stream
    // in use and not just for a fresh one.
    test::inside(*second).audioStream().setNetwork(test::network());
    second.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(RtpSessionConstruction, ErrorDomain) {
    const krel::error_domain& domain = Session::Error::domain();
    EXPECT_EQ(text(domain.name()), "RTP");
    // Codes 0 and 1 are the named ones; 2 and -1 lie just outside on either side and must give the
    // placeholder.
    const struct {
        std::int32_t code;
        const char* text;
    } cases[] = {{0, "NoAcceptableMediaStream"}, {1, "NoNetwork"}, {2, "!!!"}, {-1, "!!!"}};
    for (const auto& c : cases) {
        // The string starts with a prefix, which must survive: code_text appends to its output and
        // does not replace it.
        krel::string out("x:");
        domain.code_text(out, c.code);
        EXPECT_EQ(text(out.view()), std::string("x:") + c.text);
    }
    EXPECT_STREQ(Session::stateName(Session::State::OurAnswerReady), "OurAnswerReady");
    // The value 7 belongs to no named state, so this takes the fallback path of the name lookup.
    EXPECT_STREQ(Session::stateName(static_cast<Session::State>(7)), "!!!");
    EXPECT_STREQ(Private::SessionTestAccess::keyExchangeModeName(Settings::SecurityMode::BestEffort),
                 "Best Effort");
}

// Each installed notification is posted once at its event, later on the loop.
TEST(RtpSessionConstruction, StateNotificationAndOriginAddress) {
    krel::message_pump pump;
    auto session = test::makeSession(test::plainSettings());
    int posted = 0;
    session->notifyStateChanged(krel::make_message([&] { ++posted; }));
    test::inside(*session).setState(Session::State::NotInitialized); // unchanged: nothing
    test::inside(*session).setState(Session::State::PreparingOurOffer);
    // Posting instead of calling lets the owner's handler run outside the state change, so it may
    // call back into the session without re-entering setState.
    EXPECT_EQ(posted, 0); // never from inside setState
    pump.run_until_idle();
    EXPECT_EQ(posted, 1);
    // Not installed again: the next change is not queued for later.
    test::inside(*session).setState(Session::State::NotInTransaction);
    pump.run_until_idle();
    EXPECT_EQ(posted, 1);

    // The origin address follows the family of the first connection.
    auto& d = session->ourDescription();
    // The reference is to the session's live description, so what is edited here is what the next
    // setState reads. At first only the media section has a connection, which makes the family
    // IPv6.
    d.media.emplace_back();
    d.media[0].connections.push_back({krel::string("IN"), krel::string("IP6"), krel::string("2001:db8::1")});
    test::inside(*session).setState(Session::State::OurOfferChanged);
    EXPECT_EQ(text(d.origin_address_type.view()), "IP6");
    // Just the family is taken over: the origin address differs from the one in the connection.
    EXPECT_EQ(text(d.origin_address.view()), "::1");
    // A connection at session level now stands beside the IPv6 one of the media section, and it is
    // the one that decides.
    d.connection = krel::sdp::connection{krel::string("IN"), krel::string("IP4"), krel::string("192.0.2.1")};
    // The state is OurOfferChanged already and setting it again would do nothing, so the test
    // steps out of it and back in to have the origin written again.
    test::inside(*session).setState(Session::State::NotInTransaction);
    test::inside(*session).setState(Session::State::OurOfferChanged);
    EXPECT_EQ(text(d.origin_address_type.view()), "IP4");
    EXPECT_EQ(text(d.origin_address.view()), "172.26.170.170");
}

// A sudden loss of incoming packets asks the owner for a new offer only when the settings say so.
TEST(RtpSessionConstruction, SuddenLossReachesTheOwnerWhenEnabled) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        // Each pass has a pump of its own, so a message left over from one setting cannot be
        // counted under the other.
        krel::message_pump pump;
        Settings settings = test::plainSettings();
        settings.EnableReinviteOnSuddenIncomingPacketLoss = enabled;
        auto session = test::makeSession(std::move(settings));
        int events = 0;
        // The handler must be installed before the bus is written to, and it runs only when the
        // pump turns, so the count is read after that.
        test::inside(*session).notifyNetworkEvent(krel::make_message([&] { ++events; }));
        session->shared().bus().write(
            krel::make_shared<const krel::xml::tree>(krel::stable_array<char>("SomethingElse")));
        session->shared().bus().write(
            krel::make_shared<const krel::xml::tree>(krel::stable_array<char>("DetectedSuddenIncomingPacketLoss")));
        pump.run_until_idle();
        EXPECT_EQ(events, enabled ? 1 : 0);
    }
}

// Keeps the payload type of each packet in order of arrival, which tells both how many packets
// came through and which.
class RecordingSink final : public Private::IPacketSink {
public:
    void packetSinkWrite(const Private::ReceivedRtpPacket& packet) override { types.push_back(packet.payloadType); }
    std::vector<std::uint8_t> types;
};

// Idle streams: payloads go nowhere (DTMF is logged as ignored), packets reach a media component
// only while there is one, and a reset drops network, component and stream information but keeps
// the keys.
TEST(RtpSessionConstruction, IdleStreamSinks) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    auto session = test::makeSession(test::plainSettings());
    AudioStream& audio = test::inside(*session).audioStream();
    EXPECT_FALSE(audio.payloadSinkReady());
    // The timestamp 160, the code 5 and the end flag reappear as fields of the warning checked at
    // the end; the result is 0 because no event went out.
    EXPECT_EQ(audio.payloadSinkWriteDTMF(160, 5, true), 0);
    const std::uint8_t payload[4] = {};
    audio.payloadSinkWrite(false, 0, payload, 4);
    audio.payloadSinkTick(false, 0, payload, 4, true);
    EXPECT_DOUBLE_EQ(audio.incomingEnergyPeriod(), 0.25);
    EXPECT_DOUBLE_EQ(audio.outgoingEnergyPeriod(), 0.25);

    VideoStream& video = test::inside(*session).videoStream();
    // The test keeps its own reference, so the recorded list can still be read after reset has
    // dropped the stream's.
    auto sink = std::make_shared<RecordingSink>();
    Private::ReceivedRtpPacket packet;
    packet.payloadType = 96;
    video.packetSinkWrite(packet); // no component yet
    video.setMediaComponent(sink);
    video.packetSinkWrite(packet);
    video.setNetwork(test::network());
    video.setStreamInfo(std::make_unique<StreamInfo>(1, HoldState::Active, HoldState::Active));
    // The number of contexts is taken before the reset, to be compared after it.
    const auto keys = video.cryptoContexts().size();
    video.reset();
    video.packetSinkWrite(packet);
    // The same packet was written three times: without a component, with one, and after the reset.
    // Only the second may arrive, so the list holds a single 96.
    EXPECT_EQ(sink->types, std::vector<std::uint8_t>{96});
    EXPECT_FALSE(video.hasMediaComponent());
    EXPECT_EQ(video.network(), nullptr);
    EXPECT_EQ(video.streamInfo(), nullptr);
    EXPECT_EQ(video.cryptoContexts().size(), keys);

    ASSERT_TRUE(kept.flush_through(pump));
    // The flag makes sure that the warning was logged at all; the checks in the loop run only for
    // entries that are found.
    bool warned = false;
    for (const auto& e : kept.got) {
        if (text(e->message.view()) != "Rtp::Session::AudioStream::payloadSinkWriteDTMF")
            continue;
        warned = true;
        EXPECT_EQ(e->level, static_cast<std::int32_t>(krel::incident::level::warning));
        EXPECT_EQ(text(e->find("Timestamp")->view()), "160");
        EXPECT_EQ(text(e->find("Code")->view()), "5");
        EXPECT_EQ(text(e->find("Is End")->view()), "Yes");
        EXPECT_EQ(text(e->find("Reason")->view()), "Network system is not available.");
        EXPECT_NE(text(e->details.view()).find("Ignoring DTMF event."), std::string::npos);
    }
    EXPECT_TRUE(warned);
}

} // namespace
} // namespace Rtp
