// The stream updates after an exchange: the audio hub session is made with the negotiated codec and
// hold state, re-made when the codec choice changes and kept when it does not; hold changes, sources
// and the DTMF payload reach it; the peer's hold follows the streams; setHoldState asks once.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Rtp_Audio.h"
#include "krel_sdp_parser.h"
#include "rtp_session_hub_test_support.h"
#include "rtp_session_test_support.h"
#include "sip_log_capture.h"

namespace Rtp {
namespace {

using Private::AudioIo::SessionMode;
using test::text;
using RtpState = Session::State;

// Hands a session ready-made StreamInfo objects through updateStreams and reads the outcome from
// the stream's media component, the hub's session count and the session's getters; one test goes
// the longer way, from a parsed offer. Each test builds its own Fixture, which ties pump, device,
// hub and session together, and takes its audio streams from audioInfo. Tone stands in as a music
// or ring-back source: it writes no samples and can count its own destruction. Hold notifications
// arrive as messages on the pump, so a test has to call settle before it reads their count.
class Tone final : public Bridge::IIndependentAudioDataSource {
public:
    // The counter is borrowed and may be null, in which case nothing is counted; otherwise it has
    // to live until the source is destroyed.
    explicit Tone(int* destroyed = nullptr) : _destroyed(destroyed) {}
    ~Tone() override {
        if (_destroyed)
            ++*_destroyed;
    }
    std::int32_t independentAudioDataSourceRead(std::int32_t, std::span<std::int16_t> block, std::int32_t,
                                                std::uint64_t) override {
        // Claims a full block and leaves the samples as they were, which is enough because the
        // tests look at the hub session's mode and not at audio.
        return static_cast<std::int32_t>(block.size());
    }
    void independentAudioDataSourceReset() override {}
    void independentAudioDataSourceSetBandwidth(std::int32_t) override {}

private:
    int* _destroyed;
};

// The codecs the hub can make a session for. NOPE/8000 is not among them, which
// WithoutAHubTheStreamRunsWithoutMedia relies on.
const std::vector<std::int32_t> hubCodecs = {0, 9, 103};

// The member order matters: members go in reverse, so the session is destroyed before the hub its
// context points to, and the hub before the device it was built from. The notification handler
// captures this, so a fixture must stay where it was made and not be copied or moved.
struct Fixture {
    krel::message_pump pump;
    test::IdleDevice device;
    Private::AudioIo::AudioIo hub{device, Codec::createAudioCodecList(hubCodecs)};
    std::unique_ptr<Session> session;
    int holdNotifications = 0;

    explicit Fixture(Session::HoldPair hold = {}) {
        session = test::makeSession(test::plainSettings(), Direction::Incoming, Session::DesiredAudio, hold);
        // The hub is attached before any stream update, since an update without one makes no hub
        // session. The network gives the audio stream its local addresses without opening sockets.
        session->shared().context()->setAudioIo(&hub);
        test::inside(*session).audioStream().setNetwork(test::network());
        listen();
    }
    // The handler installs itself again each time it runs, so that a second hold change is counted
    // as well as the first; SetHoldStateAsksOnce needs this to reach 2.
    void listen() {
        session->notifyHoldStateChanged(krel::make_message([this] {
            ++holdNotifications;
            listen();
        }));
    }
    // Runs the queued messages until none are left. Before this, holdNotifications may lack
    // changes that have been posted but not delivered.
    void settle() { pump.run_until_idle(); }
};

// Describes one negotiated audio stream. The name is the encoding with its clock rate, as in
// PCMU/8000, and the same payload number goes into the choice, the selected list and the map, so
// the three agree. Telephone events are left empty, which gives a DTMF payload of -1 unless a test
// adds some.
std::unique_ptr<StreamInfo> audioInfo(const char* name, std::int32_t payload,
                                      HoldState ours = HoldState::Active,
                                      HoldState theirs = HoldState::Active) {
    auto info = std::make_unique<StreamInfo>(0, ours, theirs);
    info->ChosenName = krel::string(name);
    info->ChosenPayload = payload;
    info->Selected.push_back({payload, krel::string(name)});
    info->PayloadMap.set(krel::string(name), payload);
    info->RemoteRtp = test::address("198.51.100.7", 30000);
    info->RemoteRtcp = test::address("198.51.100.7", 30001);
    return info;
}

TEST(RtpSessionStreamUpdate, HubSessionFollowsTheCodecChoice) {
    Fixture f;
    // Before the first update there is no stream, and -1 stands for no payload.
    EXPECT_EQ(test::inside(*f.session).audioPayloadNumber(), -1);
    test::inside(*f.session).updateStreams(audioInfo("PCMU/8000", 0), nullptr);
    auto first = test::inside(*f.session).audioStream().mediaComponent();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(text(first->sinkPayloadName().view()), "PCMU/8000");
    EXPECT_EQ(f.hub.sessionCount(), 1);
    EXPECT_EQ(test::inside(*f.session).audioPayloadNumber(), 0);
    // The sending path stamps what the exchange chose (the peer reads a G.722 payload as PCMU otherwise).
    const auto sent = [&] {
        Private::NetworkShared& shared = f.session->shared().audio();
        // Both numbers are read under one lock, so the pair comes from the same update.
        const std::lock_guard<std::mutex> guard(shared.lock);
        return std::pair<int, int>(shared.payloadType, shared.telephoneEventPayloadType);
    };
    {
        // Going to G.722 with events gives 9 and 101; going back to PCMU without events gives 0
        // and -1, so the old event payload has to be cleared and not just left behind.
        auto g722 = audioInfo("G722/8000", 9);
        g722->TelephoneEvents.push_back({8000, 101});
        test::inside(*f.session).updateStreams(std::move(g722), nullptr);
        EXPECT_EQ(sent(), std::make_pair(9, 101));
        test::inside(*f.session).updateStreams(audioInfo("PCMU/8000", 0), nullptr);
        EXPECT_EQ(sent(), std::make_pair(0, -1));
        // The detour through G.722 replaced the hub session, so the component is fetched again
        // before the next check compares against it.
        first = test::inside(*f.session).audioStream().mediaComponent();
    }

    // The same choice keeps the hub session.
    test::inside(*f.session).updateStreams(audioInfo("PCMU/8000", 0), nullptr);
    EXPECT_EQ(test::inside(*f.session).audioStream().mediaComponent(), first);

    // A new payload number, a new codec or new codec options each make a new one.
    const auto changed = [&](std::unique_ptr<StreamInfo> info, const char* name) {
        SCOPED_TRACE(name);
        // Held across the update, so that a new hub session cannot take the old one's address.
        auto before = test::inside(*f.session).audioStream().mediaComponent();
        test::inside(*f.session).updateStreams(std::move(info), nullptr);
        auto now = test::inside(*f.session).audioStream().mediaComponent();
        // A failed assertion leaves only this lambda; the test itself goes on with the next
        // change.
        ASSERT_NE(now, nullptr);
        EXPECT_NE(now, before);
        // Dropped before the count, so that the test's own reference cannot keep the replaced
        // session alive and the 1 stands for the new session alone.
        before.reset();
        EXPECT_EQ(f.hub.sessionCount(), 1);
    };
    // Released for the same reason: this reference would otherwise outlive the replacement that
    // the next call counts.
    first.reset();
    changed(audioInfo("G722/8000", 9), "codec");
    EXPECT_EQ(text(test::inside(*f.session).audioStream().mediaComponent()->sinkPayloadName().view()),
              "G722/8000");
    auto options = audioInfo("G722/8000", 9);
    // Codec and payload number are those of the update before, so only the packet time can be what
    // causes the new hub session here.
    options->StreamSettings.AudioPacketTimeInMilliSeconds = 40;
    changed(std::move(options), "options");
    changed(audioInfo("G722/8000", 120), "payload");

    // Without audio the stream stops: no hub session, no payload.
    test::inside(*f.session).updateStreams(nullptr, nullptr);
    EXPECT_EQ(test::inside(*f.session).audioStream().mediaComponent(), nullptr);
    EXPECT_EQ(f.hub.sessionCount(), 0);
    EXPECT_EQ(test::inside(*f.session).audioPayloadNumber(), -1);
    EXPECT_EQ(test::inside(*f.session).audioStream().streamInfo(), nullptr);
}

TEST(RtpSessionStreamUpdate, WithoutAHubTheStreamRunsWithoutMedia) {
    Fixture f;
    // The fixture has already attached a hub, so it is taken away before the first update.
    f.session->shared().context()->setAudioIo(nullptr);
    test::inside(*f.session).updateStreams(audioInfo("PCMU/8000", 0), nullptr);
    EXPECT_EQ(test::inside(*f.session).audioStream().mediaComponent(), nullptr);
    // The negotiated choice is kept although no media runs: the stream info is there and the
    // payload number is 0, not -1.
    ASSERT_NE(test::inside(*f.session).audioStream().streamInfo(), nullptr);
    EXPECT_EQ(test::inside(*f.session).audioPayloadNumber(), 0);
    // A codec the hub does not know makes no hub session either.
    f.session->shared().context()->setAudioIo(&f.hub);
    test::inside(*f.session).updateStreams(audioInfo("NOPE/8000", 96), nullptr);
    EXPECT_EQ(test::inside(*f.session).audioStream().mediaComponent(), nullptr);
}

// Hold flags reach the hub session at creation and on every later update, and with a music source
// a locally held session plays it.
TEST(RtpSessionStreamUpdate, HoldAndSourcesReachTheHubSession) {
    Fixture f;
    int destroyed = 0;
    // Set before the first update, so the hub session has to get the source as it is made; the
    // mode is already MusicOnHold when it is first read.
    f.session->setMohSource(std::make_unique<Tone>(&destroyed));
    test::inside(*f.session).updateStreams(audioInfo("PCMU/8000", 0, HoldState::Held), nullptr);
    auto component = test::inside(*f.session).audioStream().mediaComponent();
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(component->mode(), SessionMode::MusicOnHold);

    test::inside(*f.session).updateStreams(audioInfo("PCMU/8000", 0, HoldState::Active), nullptr);
    // Only the hold state differs from the update before, so the hub session stays and changes its
    // mode in place.
    EXPECT_EQ(test::inside(*f.session).audioStream().mediaComponent(), component);
    EXPECT_EQ(component->mode(), SessionMode::Normal);
    test::inside(*f.session).updateStreams(audioInfo("PCMU/8000", 0, HoldState::Held), nullptr);
    EXPECT_EQ(component->mode(), SessionMode::MusicOnHold);

    // Replacing the source while held: the hub session has the new one before the old one goes.
    f.session->setMohSource(std::make_unique<Tone>());
    // The pump has not run since the call, so the old source must be gone by the time setMohSource
    // returns.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(component->mode(), SessionMode::MusicOnHold);
    // Removing it leaves nothing to play.
    f.session->setMohSource(nullptr);
    // The stream is still held by us at this point; without a source the hold alone does not give
    // MusicOnHold.
    EXPECT_EQ(component->mode(), SessionMode::Normal);

    // The ring-back source plays while the session is early; the energy periods are taken.
    f.session->setRbtSource(std::make_unique<Tone>());
    // Lifts the local hold left from above. The early session is never concluded in this test,
    // which is why an active stream plays ring-back and not Normal.
    test::inside(*f.session).updateStreams(audioInfo("PCMU/8000", 0), nullptr);
    EXPECT_EQ(component->mode(), SessionMode::RingBackTone);
    f.session->setIncomingAudioEnergyUpdatePeriod(0.5);
    f.session->setOutgoingAudioEnergyUpdatePeriod(1.5);
    EXPECT_DOUBLE_EQ(test::inside(*f.session).audioStream().incomingEnergyPeriod(), 0.5);
    EXPECT_DOUBLE_EQ(test::inside(*f.session).audioStream().outgoingEnergyPeriod(), 1.5);
}

// The peer counts as holding when no stream is active on its side. Audio held with video active
// gives Active, both held gives Held, and no stream at all also gives Held.
TEST(RtpSessionStreamUpdate, TheirHoldFollowsEveryStream) {
    struct Case {
        const char* name;
        bool audio, video;
        HoldState audioHold, videoHold;
        HoldState expected;
    } cases[] = {
        {"audio active", true, false, HoldState::Active, HoldState::Active, HoldState::Active},
        {"audio held", true, false, HoldState::Held, HoldState::Active, HoldState::Held},
        {"audio held, video active", true, true, HoldState::Held, HoldState::Active, HoldState::Active},
        {"both held", true, true, HoldState::Held, HoldState::Held, HoldState::Held},
        {"neither stream", false, false, HoldState::Active, HoldState::Active, HoldState::Held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Built for every case but handed over only when the case has video; otherwise it is
        // dropped with the loop pass.
        auto video = std::make_unique<StreamInfo>(1, HoldState::Active, c.videoHold);
        video->ChosenName = krel::string("H264/90000");
        video->ChosenPayload = 96;
        test::inside(*f.session)
            .updateStreams(c.audio ? audioInfo("PCMU/8000", 0, HoldState::Active, c.audioHold) : nullptr,
                           c.video ? std::move(video) : nullptr);
        f.settle();
        EXPECT_EQ(f.session->holdState().Theirs, c.expected);
        // A fresh session starts with the peer active, so an Active outcome is no change and
        // notifies nobody, while Held is one change and one notification.
        EXPECT_EQ(f.holdNotifications, c.expected == HoldState::Held ? 1 : 0);
        EXPECT_EQ(test::inside(*f.session).videoPayloadNumber(), c.video ? 96 : -1);
        // The same outcome again notifies nobody.
        test::inside(*f.session)
            .updateStreams(c.audio ? audioInfo("PCMU/8000", 0, HoldState::Active, c.audioHold) : nullptr,
                           nullptr);
        f.settle();
        // The second update leaves video out, so for cases with video the outcome can change: held
        // audio with active video goes from Active to Held. The count is therefore compared only
        // where both updates are the same.
        if (!c.video) {
            EXPECT_EQ(f.holdNotifications, c.expected == HoldState::Held ? 1 : 0);
        }
    }
}

// The event entry whose rate equals the codec's clock rate wins; without a match the first entry
// is taken, and an empty list gives -1. With opus/48000 and entries 8000:100 and 16000:120 nothing
// matches, so 100 is used and the fallback is logged. G.722 has an RTP clock of 8000 although it
// samples at 16 kHz, so it takes 101 and not 120.
TEST(RtpSessionStreamUpdate, DtmfPayloadForTheCodecRate) {
    struct Case {
        const char* name;
        const char* codec;
        std::int32_t payload;
        std::vector<std::pair<std::int32_t, std::int32_t>> events;
        std::int32_t dtmf;
    } cases[] = {
        {"8 kHz", "PCMU/8000", 0, {{8000, 101}, {48000, 121}}, 101},
        {"G.722 uses its RTP clock", "G722/8000", 9, {{8000, 101}, {16000, 120}}, 101},
        {"48 kHz", "opus/48000", 111, {{8000, 101}, {48000, 121}}, 121},
        {"no match: the first entry", "opus/48000", 111, {{8000, 100}, {16000, 120}}, 100},
        {"no telephone events", "PCMU/8000", 0, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Has to exist before the update, whose log entries it is there to collect.
        Sip::test::kept_entries kept;
        auto info = audioInfo(c.codec, c.payload);
        for (const auto& [rate, pt] : c.events)
            info->TelephoneEvents.push_back({rate, pt});
        test::inside(*f.session).updateStreams(std::move(info), nullptr);
        EXPECT_EQ(f.session->dtmfPayloadNumber(), c.dtmf);
        EXPECT_EQ(test::inside(*f.session).audioPayloadNumber(), c.payload);
        // The entries are brought through the pump first; the loop below would otherwise read a
        // list that may not be complete.
        ASSERT_TRUE(kept.flush_through(f.pump));
        bool fellBack = false;
        for (const auto& e : kept.got)
            fellBack = fellBack || text(e->details.view()) ==
                                       "\nProper telephone-event/48000 payload is not available.\n"
                                       "Using telephone-event/8000 instead.";
        // The message must appear in the fallback case and be absent in the others, including the
        // one without events, where -1 is no fallback.
        EXPECT_EQ(fellBack, std::string(c.name) == "no match: the first entry");
    }
}

TEST(RtpSessionStreamUpdate, AnEmptyAddressKeepsThePreviousOne) {
    Fixture f;
    test::inside(*f.session).updateStreams(audioInfo("PCMU/8000", 0), nullptr);
    auto next = audioInfo("PCMU/8000", 0);
    // Only the RTP address is emptied; RTCP gets a new one, which shows that each address is kept
    // or replaced on its own.
    next->RemoteRtp = {};
    next->RemoteRtcp = test::address("198.51.100.8", 30003);
    test::inside(*f.session).updateStreams(std::move(next), nullptr);
    const StreamInfo* info = test::inside(*f.session).audioStream().streamInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->RemoteRtp.ipv4, test::address("198.51.100.7", 30000).ipv4);
    EXPECT_EQ(info->RemoteRtp.port, 30000);
    // Only the host part is compared, so the port 1 given here plays no part.
    EXPECT_EQ(info->RemoteRtcp.ipv4, test::address("198.51.100.8", 1).ipv4);
}

// Their offer through the acceptance into the streams: the hub session gets the chosen codec.
TEST(RtpSessionStreamUpdate, AcceptedOfferReachesTheHub) {
    // The offer lists 9 ahead of 0, yet PCMU is expected: the codec lists in our own settings
    // begin with 0. Its sendonly direction is answered with recvonly and counts as the peer
    // holding us, hence one notification.
    Fixture f;
    krel::sdp::session_description theirs;
    const std::string offer =
        "v=0\r\no=- 1 1 IN IP4 198.51.100.1\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n"
        "m=audio 30000 RTP/AVP 9 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendonly\r\n";
    ASSERT_TRUE(krel::sdp::parse(theirs, std::string_view(offer)));
    krel::sdp::session_description ours = f.session->ourDescription();
    std::unique_ptr<StreamInfo> audio, video;
    ASSERT_TRUE(test::inside(*f.session).processTheirSessionDescription(ours, theirs, audio, video));
    // Needs the stream info filled in by the step before, so that step is asserted first; audio
    // would be null to dereference otherwise. It must also come before updateStreams, which takes
    // the pointer away.
    test::inside(*f.session).answerDirection(*audio, theirs, ours);
    EXPECT_EQ(ours.media[0].attributes.direction, krel::sdp::direction::recvonly);
    test::inside(*f.session).updateStreams(std::move(audio), std::move(video));
    f.settle();
    auto component = test::inside(*f.session).audioStream().mediaComponent();
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(text(component->sinkPayloadName().view()), "PCMU/8000");
    EXPECT_EQ(f.session->dtmfPayloadNumber(), 101);
    EXPECT_EQ(f.session->holdState().Theirs, HoldState::Held);
    EXPECT_EQ(f.holdNotifications, 1);
}

// Our hold reaches the hub session as the hold offer is made, not with the peer's answer, and a
// refused offer leaves it held, as the session reports; the resume reaches it as its offer is made.
// A music source makes the hub's local hold visible as its mode.
TEST(RtpSessionStreamUpdate, OurHoldReachesTheHubWhenItsOfferIsMade) {
    Fixture f;
    f.session->setMohSource(std::make_unique<Tone>());
    test::inside(*f.session).updateStreams(audioInfo("PCMU/8000", 0), nullptr);
    // Ends the early phase and leaves no exchange open, so that the setHoldState calls below move
    // the session to PreparingOurOffer.
    f.session->concludeEarlySession(true);
    test::inside(*f.session).setState(RtpState::NotInTransaction);
    const auto component = test::inside(*f.session).audioStream().mediaComponent();
    ASSERT_NE(component, nullptr);
    ASSERT_EQ(component->mode(), SessionMode::Normal);

    // The steps form one sequence, each starting from the state the one before left, so they
    // cannot be reordered or run alone.
    const struct {
        const char* step;
        std::function<void()> act;
        RtpState state;
        HoldState ours;
        SessionMode mode;
    } steps[] = {
        {"hold asked", [&] { f.session->setHoldState(HoldState::Held); }, RtpState::PreparingOurOffer,
         HoldState::Held, SessionMode::MusicOnHold},
        {"hold offer out", [&] { test::inside(*f.session).setState(RtpState::OurOfferChanged); },
         RtpState::OurOfferChanged, HoldState::Held, SessionMode::MusicOnHold},
        {"hold offer refused", [&] { f.session->ourOfferFailed(f.session->ourDescription()); },
         RtpState::NotInTransaction, HoldState::Held, SessionMode::MusicOnHold},
        {"resume asked", [&] { f.session->setHoldState(HoldState::Active); }, RtpState::PreparingOurOffer,
         HoldState::Active, SessionMode::Normal},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        // There is no settle between a step and its checks: state, hold and hub mode must all be
        // in place when the call returns.
        s.act();
        EXPECT_EQ(f.session->state(), s.state);
        EXPECT_EQ(f.session->holdState().Ours, s.ours);
        EXPECT_EQ(f.session->pendingHoldState(), s.ours);
        // Read from the component taken before the first step, so the same hub session has to
        // follow the hold and the resume.
        EXPECT_EQ(component->mode(), s.mode);
    }
}

// The second request for Held changes nothing, so two calls give one notification. The later
// change to Active is a real one and brings the count to 2.
TEST(RtpSessionStreamUpdate, SetHoldStateAsksOnce) {
    Fixture f;
    f.session->setHoldState(HoldState::Held);
    f.session->setHoldState(HoldState::Held);
    f.settle();
    EXPECT_EQ(f.session->pendingHoldState(), HoldState::Held);
    EXPECT_EQ(f.holdNotifications, 1);
    // Before any exchange there is nothing to renegotiate: the first offer or answer carries it.
    EXPECT_EQ(f.session->holdState().Ours, HoldState::Held);
    f.session->setHoldState(HoldState::Active);
    f.settle();
    EXPECT_EQ(f.holdNotifications, 2);
}

} // namespace
} // namespace Rtp
