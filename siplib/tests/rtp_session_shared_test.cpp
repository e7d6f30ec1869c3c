// The session's shared state: the bus's delivery order, cancellation and lifetime on the real
// default loop; what construction takes from the settings (direction, DTLS certificate made once,
// its fingerprint as openssl computes it, its validity on a fake clock, no key in the log); the
// stream records' draws; the security status reset; the sticky flag.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "../../krel/tests/command_test_support.h"
#include "Rtp_SelfSignedCertificate.h"
#include "Rtp_SessionShared.h"
#include "krel_base64.h"
#include "krel_message_pump.h"
#include "krel_sdp_attributes.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "sip_log_capture.h"

namespace Rtp::Private {
namespace {

using Bus = SessionShared::Bus;

std::string s(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

Bus::Event event(const char* name) {
    return krel::make_shared<const krel::xml::tree>(krel::stable_array<char>(name));
}

// Records "reader:event" for each delivery.
Bus::Reader recorder(std::vector<std::string>& log, std::string who) {
    return Bus::Reader([&log, who](const Bus::Event& e) { log.push_back(who + ":" + s(e->name.view())); });
}

TEST(RtpSessionBus, DeliveryOrderAndLateSubscription) {
    krel::message_pump pump;
    Bus bus({});
    std::vector<std::string> log;
    krel::handle2 a = bus.subscribe(recorder(log, "a"));
    bus.write(event("One"));
    bus.write(event("Two"));
    // Subscribed after the writes but before their first hop ran: it gets both as well.
    krel::handle2 b = bus.subscribe(recorder(log, "b"));
    EXPECT_TRUE(log.empty()); // never called from inside write
    pump.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"a:One", "b:One", "a:Two", "b:Two"}));
}

TEST(RtpSessionBus, ReleasedReadersGetNothingAndAreDropped) {
    krel::message_pump pump;
    Bus bus({});
    std::vector<std::string> log;
    krel::handle2 a = bus.subscribe(recorder(log, "a"));
    krel::handle2 b;
    // Runs just before b's delivery, which is queued by then: releasing b cancels it.
    krel::handle2 x = bus.subscribe(Bus::Reader([&](const Bus::Event& e) {
        log.push_back("x:" + s(e->name.view()));
        b = nullptr;
    }));
    b = bus.subscribe(recorder(log, "b"));
    krel::handle2 c = bus.subscribe(recorder(log, "c"));
    // Released before the first hop: skipped, and dropped from the list by it.
    a = nullptr;
    bus.write(event("E"));
    pump.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"x:E", "c:E"}));
    EXPECT_EQ(bus.readerCount(), 3);
    bus.write(event("F"));
    pump.run_until_idle();
    EXPECT_EQ(bus.readerCount(), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"x:E", "c:E", "x:F", "c:F"}));
}

// Work a write posted holds the bus weakly: a bus destroyed before it runs is not reached, also for
// a write made from another thread.
TEST(RtpSessionBus, WritesOutliveNoBus) {
    krel::message_pump pump;
    std::vector<std::string> log;
    {
        Bus bus({});
        krel::handle2 r = bus.subscribe(recorder(log, "r"));
        bus.write(event("Local"));
        std::thread([&] { bus.write(event("Remote")); }).join();
    }
    pump.run_until_idle();
    EXPECT_TRUE(log.empty());

    Bus bus({});
    krel::handle2 r = bus.subscribe(recorder(log, "r"));
    std::thread([&] { bus.write(event("FromThread")); }).join();
    ASSERT_TRUE(pump.run_until([&] { return !log.empty(); }, 5000));
    EXPECT_EQ(log, (std::vector<std::string>{"r:FromThread"}));
}

TEST(RtpSessionBus, EmptyReaderIsAProgrammingError) {
    krel::message_pump pump;
    Bus bus({});
    EXPECT_THROW((void)bus.subscribe(Bus::Reader()), krel::exception);
    EXPECT_EQ(bus.readerCount(), 0);
}

// ---- Construction

Settings settingsWith(Settings::SecurityMode incoming, Settings::SecurityMode outgoing) {
    Settings settings;
    settings.Srtp_.Incoming.Dtls_.Mode = incoming;
    settings.Srtp_.Outgoing.Dtls_.Mode = outgoing;
    settings.Srtp_.Outgoing.Sdes_.Mode = Settings::SecurityMode::Required;
    settings.NatTraversal_.Mode_ = Settings::NatTraversal::Mode::IceWithStun;
    settings.NatTraversal_.TurnServers.emplace_back();
    return settings;
}

std::string pem(const char* label, const krel::string& der) {
    krel::string b64;
    krel::base64::append_encoded(b64, krel::array_const_ref<unsigned char>(
                                          reinterpret_cast<const unsigned char*>(der.data()), der.size()));
    const std::string body = s(b64.view());
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64)
        out += body.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

TEST(RtpSessionShared, DirectionPicksItsSrtpSettings) {
    krel::message_pump pump;
    auto context = krel::make_shared<SharedContext>();
    for (const Direction direction : {Direction::Incoming, Direction::Outgoing}) {
        SCOPED_TRACE(directionName(direction));
        // Incoming runs DTLS, outgoing does not.
        SessionShared shared(
            context, 7, settingsWith(Settings::SecurityMode::BestEffort, Settings::SecurityMode::Disabled),
            direction, krel::string_ref("Call[1]"));
        EXPECT_EQ(shared.direction(), direction);
        EXPECT_EQ(shared.serial(), 7u);
        const bool incoming = direction == Direction::Incoming;
        EXPECT_EQ(shared.srtp().Dtls_.Mode,
                  incoming ? Settings::SecurityMode::BestEffort : Settings::SecurityMode::Disabled);
        EXPECT_EQ(shared.srtp().Sdes_.Mode,
                  incoming ? Settings::SecurityMode::Disabled : Settings::SecurityMode::Required);
        // Disabled DTLS makes no certificate.
        EXPECT_EQ(static_cast<bool>(shared.srtp().Dtls_.Certificate), incoming);
        EXPECT_EQ(shared.certificateFingerprint().empty(), !incoming);
        // The record's own copy keeps neither direction's certificate.
        EXPECT_FALSE(shared.settings().Srtp_.Incoming.Dtls_.Certificate);
        EXPECT_EQ(shared.natTraversal().Mode_, Settings::NatTraversal::Mode::IceWithStun);
        EXPECT_EQ(shared.natTraversal().TurnServers.size(), 1);

        const std::string label = s(shared.label());
        EXPECT_EQ(label.rfind("Call[1]RtpSession[", 0), 0u) << label;
        EXPECT_EQ(s(shared.audioLabel()).rfind(label + "RtpAudioStream[", 0), 0u);
        EXPECT_EQ(s(shared.videoLabel()).rfind(label + "RtpVideoStream[", 0), 0u);
        EXPECT_NE(s(shared.audioLabel()), s(shared.videoLabel()));
    }
}

// The stream records draw, in order, the audio sequence number and SSRC, then the video ones.
TEST(RtpSessionShared, StreamRecordsDrawFromTheSharedGenerator) {
    krel::message_pump pump;
    auto context = krel::make_shared<SharedContext>(krel::shared_ptr<krel::message::dispatcher>(), 4242u);
    SessionShared shared(context, 1, Settings(), Direction::Outgoing, krel::string_ref(""));
    krel::random::uniform::generator same(4242);
    const std::uint32_t audioSequence = same.next(), audioSsrc = same.next();
    const std::uint32_t videoSequence = same.next(), videoSsrc = same.next();
    EXPECT_EQ(shared.audio().initialSequence, audioSequence);
    EXPECT_EQ(shared.audio().sequenceCounter, audioSequence);
    EXPECT_EQ(shared.audio().ssrc, audioSsrc);
    EXPECT_EQ(shared.video().initialSequence, videoSequence);
    EXPECT_EQ(shared.video().ssrc, videoSsrc);
}

// One certificate per session: what openssl reads from its PEM (fingerprint, validity three days
// before to four days after the made time), what the SDP attribute writes, and what the log shows,
// which never includes the private key.
TEST(RtpSessionShared, CertificateMadeOncePerSession) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    krel::time::fake_clock clock;
    // 2031-05-09 12:00:00 UTC.
    const std::int64_t noon =
        krel::time::seconds64_from_calendar(krel::time::parts{2031, 5, 9, 12, 0, 0, 0}).value;
    clock.set_realtime_us(noon * 1000000);
    auto context = krel::make_shared<SharedContext>();
    SessionShared shared(context, 1,
                         settingsWith(Settings::SecurityMode::Disabled, Settings::SecurityMode::Required),
                         Direction::Outgoing, krel::string_ref("Call"));
    ASSERT_TRUE(shared.srtp().Dtls_.Certificate);
    const auto& sections = shared.srtp().Dtls_.Certificate->entries;
    ASSERT_EQ(sections.size(), 2);
    EXPECT_EQ(s(sections[0].label.view()), "CERTIFICATE");
    EXPECT_EQ(s(sections[1].label.view()), "EC PRIVATE KEY"); // P-256 by default

    // Copies of the session's SRTP settings share it.
    const Settings::Srtp copy = shared.srtp();
    EXPECT_EQ(copy.Dtls_.Certificate.get(), shared.srtp().Dtls_.Certificate.get());

    krel_test::temp_folder folder;
    ASSERT_TRUE(folder.valid());
    ASSERT_TRUE(krel_test::write_file(folder.path("c.pem"), pem("CERTIFICATE", sections[0].data)));
    const auto out =
        krel_test::run_command("openssl x509 -in " + krel_test::shell_quote(folder.path("c.pem")) +
                               " -noout -fingerprint -sha256 -startdate -enddate 2>&1");
    ASSERT_EQ(out.status, 0) << out.output;
    krel::string written;
    krel::sdp::write_fingerprint(written, shared.certificateFingerprint());
    const std::string attribute = s(written.view());
    ASSERT_EQ(attribute.rfind("sha-256 ", 0), 0u);
    const std::string hex = attribute.substr(8);
    EXPECT_NE(out.output.find("Fingerprint=" + hex + "\n"), std::string::npos) << out.output << hex;
    EXPECT_NE(out.output.find("notBefore=May  6 12:00:00 2031 GMT"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("notAfter=May 13 12:00:00 2031 GMT"), std::string::npos) << out.output;
    EXPECT_EQ(s(shared.certificateFingerprint().hash_name.view()), "sha-256");
    EXPECT_EQ(shared.certificateFingerprint().digest.size(), 64);

    // A second session makes a certificate of its own.
    SessionShared other(context, 2,
                        settingsWith(Settings::SecurityMode::Disabled, Settings::SecurityMode::Required),
                        Direction::Outgoing, krel::string_ref("Call"));
    EXPECT_FALSE(other.certificateFingerprint() == shared.certificateFingerprint());

    ASSERT_TRUE(kept.flush_through(pump));
    krel::string keyB64;
    krel::base64::append_encoded(keyB64, krel::array_const_ref<unsigned char>(
                                             reinterpret_cast<const unsigned char*>(sections[1].data.data()),
                                             sections[1].data.size()));
    // Any 16 characters of the key's Base64 would betray it; the key's middle stands for them.
    const std::string keyPiece = s(keyB64.view()).substr(40, 16);
    bool sawFingerprint = false;
    for (const auto& e : kept.got) {
        if (const auto* f = e->find("Certificate Fingerprint"))
            sawFingerprint = sawFingerprint || s(f->view()) == attribute;
        for (const auto* node : e->data)
            EXPECT_EQ(s(node->value.view()).find(keyPiece), std::string::npos);
        EXPECT_EQ(s(e->details.view()).find(keyPiece), std::string::npos);
    }
    EXPECT_TRUE(sawFingerprint);
}

// A certificate the settings already carry is kept, and the fingerprint is of that one.
TEST(RtpSessionShared, GivenCertificateIsKept) {
    krel::message_pump pump;
    Settings settings = settingsWith(Settings::SecurityMode::Required, Settings::SecurityMode::Required);
    makeSessionCertificate(settings.Srtp_.Incoming.Dtls_, krel::time::now_seconds64().value);
    const auto given = settings.Srtp_.Incoming.Dtls_.Certificate;
    ASSERT_TRUE(given);
    SessionShared shared(krel::make_shared<SharedContext>(), 1, std::move(settings), Direction::Incoming,
                         krel::string_ref("Call"));
    EXPECT_EQ(shared.srtp().Dtls_.Certificate.get(), given.get());
    krel::string colons = certificateFingerprintSha256(*given);
    std::string expected = s(colons.view());
    expected.erase(std::remove(expected.begin(), expected.end(), ':'), expected.end());
    EXPECT_EQ(s(shared.certificateFingerprint().digest.view()), expected);
}

// What the session's sockets read of it; a loss event a socket thread writes reaches the session's
// reader on the loop.
TEST(RtpSessionShared, SocketEnvironment) {
    krel::message_pump pump;
    Settings settings;
    settings.DetailedLogging_.LoggedPacketsCount = 33;
    settings.NatTraversal_.SendJustInCasePrimingPackets = true;
    auto context = krel::make_shared<SharedContext>(krel::shared_ptr<krel::message::dispatcher>(), 99u);
    SessionShared shared(context, 1, std::move(settings), Direction::Outgoing, krel::string_ref(""));
    SocketEnvironment& environment = shared;
    EXPECT_EQ(environment.loggedPacketsCount(), 33);
    EXPECT_TRUE(environment.sendJustInCasePrimingPackets());
    // After the four draws of the stream records.
    krel::random::uniform::generator same(99);
    for (int i = 0; i < 4; ++i)
        (void)same.next();
    EXPECT_EQ(environment.drawUniform(1000), same(1000));

    std::vector<std::string> log;
    krel::handle2 reader = shared.bus().subscribe(recorder(log, "session"));
    std::thread([&] { environment.writeBus(event("DetectedSuddenIncomingPacketLoss")); }).join();
    ASSERT_TRUE(pump.run_until([&] { return !log.empty(); }, 5000));
    EXPECT_EQ(log, (std::vector<std::string>{"session:DetectedSuddenIncomingPacketLoss"}));
}

TEST(RtpSessionShared, SecurityStatusReset) {
    StreamSecurityStatus status;
    status.Flag = true;
    status.State = SecurityState::Encrypted;
    status.KeyExchange_ = KeyExchange::Zrtp;
    status.IncomingDescription = krel::string("AES_CM_128_HMAC_SHA1_80, ZRTP");
    status.OutgoingDescription = status.IncomingDescription;
    status.PeerZid.fill(0xAB);
    status.CacheFlags = 0xFFFFFFFF;
    status.Matches = {0, 1, 0, 1};
    status.PeerEnrollment = status.PeerMitm = status.RetainedSecretUsed = true;
    status.Sases[1] = {true, krel::string("abcd"), true, true};
    status.reset();
    const StreamSecurityStatus fresh;
    EXPECT_FALSE(status.Flag);
    EXPECT_EQ(status.State, SecurityState::Unencrypted);
    EXPECT_EQ(status.KeyExchange_, KeyExchange::None);
    EXPECT_TRUE(status.IncomingDescription.empty() && status.OutgoingDescription.empty());
    EXPECT_EQ(status.PeerZid, fresh.PeerZid);
    EXPECT_EQ(status.CacheFlags, 0u);
    EXPECT_EQ(status.Matches, (std::array<std::uint32_t, 4>{2, 2, 2, 2}));
    EXPECT_FALSE(status.PeerEnrollment || status.PeerMitm || status.RetainedSecretUsed);
    for (const auto& sas : status.Sases)
        EXPECT_FALSE(sas.Valid || sas.Verified || sas.Disclosure || !sas.Text.empty());
}

TEST(RtpSessionShared, StickyFlagOnlyClearsAndTimingRoundTrips) {
    krel::message_pump pump;
    SessionShared shared(krel::make_shared<SharedContext>(), 1, Settings(), Direction::Incoming,
                         krel::string_ref(""));
    EXPECT_TRUE(shared.stickyFlag());
    shared.writeStickyFlag(true);
    EXPECT_TRUE(shared.stickyFlag());
    shared.writeStickyFlag(false);
    EXPECT_FALSE(shared.stickyFlag());
    shared.writeStickyFlag(true);
    EXPECT_FALSE(shared.stickyFlag());

    const auto initial = shared.audioTiming();
    EXPECT_FALSE(initial.Valid);
    EXPECT_EQ(initial.Value, 0u);
    EXPECT_EQ(initial.Time, 0);
    EXPECT_EQ(initial.Value64, 0u);
    shared.setAudioTiming({true, 160, 123456789, 1ull << 40});
    const auto read = shared.audioTiming();
    EXPECT_TRUE(read.Valid);
    EXPECT_EQ(read.Value, 160u);
    EXPECT_EQ(read.Time, 123456789);
    EXPECT_EQ(read.Value64, 1ull << 40);
}

} // namespace
} // namespace Rtp::Private
