// ZRTP between two accounts of the glue layer on 127.0.0.1 (diriziv_call_media_test_support.h): each
// account's calls key their media by ZRTP alone, over a cache of the account's own (its ZID and the
// retained secrets), so the two ends are two ZRTP identities as two processes would be. The first call
// agrees on a fresh DH secret: both ends encrypted by ZRTP with one SAS, the tones crossing. A second
// call between the same two accounts finds the retained secret of the first (rs1 matches on both
// ends) and again agrees on one SAS; an account that lost its cache is a new peer, with nothing
// retained. A Hello that does not match the hash the signalling announced is refused. Best effort
// keys the call when both ends can and leaves it in the clear against an end without ZRTP, where a
// required end sends nothing.
//
// Then linphonec (its ZRTP from bzrtp) as the far end, headless: its audio comes from a wav file made
// with sox and goes to a wav file, measured with `sox stat` after the call. We call it and it calls us;
// both ends show the same SAS, the tones cross, and a second call finds the first call's retained
// secret in both caches, with the SAS linphonec's user marked verified in the first.
//
// The sockets run on the real clock, so the devices are stepped in 20 ms steps of real time; every
// wait is bounded.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "diriziv_call_media_test_support.h"
#include "peer_audio_test_support.h"
#include "sip_peer_support.h"
#include "udp_impairment_relay.h"

namespace {

using namespace Diriziv::test;
using Rtp::Private::KeyExchange;
using Rtp::Private::SecurityState;
using Mode = Rtp::Settings::SecurityMode;

std::string textOf(const krel::string& s) {
    return Rtp::test::text(s.view());
}

// ZRTP in `mode` in both call directions, no SDES or DTLS; the account's ZRTP identity is `cache`.
AccountOptions zrtpOptions(const std::shared_ptr<Rtp::Bridge::Zrtp::ICache>& cache,
                           Mode mode = Mode::Required) {
    AccountOptions options;
    options.media.zrtp = mode;
    options.zrtpCache = cache;
    return options;
}

class DirizivCallZrtp : public TwoAccountsTest {
protected:
    DirizivCallZrtp() { makeAccounts(zrtpOptions(aliceCache), zrtpOptions(bobCache)); }

    // A calls B, B accepts, both calls established and both ends encrypted; fatal failures on the way.
    void establishEncryptedCall() {
        ASSERT_NO_FATAL_FAILURE(establishCall());
        ASSERT_TRUE(runUntil([&] { return bothEncrypted(); }, 8000))
            << "A " << Rtp::Private::securityStateName(a->session()->securityStatus().Audio.State) << ", B "
            << Rtp::Private::securityStateName(b->session()->securityStatus().Audio.State);
    }

    // Both ends' records name ZRTP and show one SAS, which is returned; each names the other's ZID.
    std::string checkZrtpRecords() {
        const Rtp::Private::StreamSecurityStatus sa = a->session()->securityStatus().Audio;
        const Rtp::Private::StreamSecurityStatus sb = b->session()->securityStatus().Audio;
        EXPECT_EQ(sa.KeyExchange_, KeyExchange::Zrtp);
        EXPECT_EQ(sb.KeyExchange_, KeyExchange::Zrtp);
        EXPECT_TRUE(sa.Sases[0].Valid);
        EXPECT_TRUE(sb.Sases[0].Valid);
        EXPECT_FALSE(textOf(sa.Sases[0].Text).empty());
        EXPECT_EQ(textOf(sa.Sases[0].Text), textOf(sb.Sases[0].Text)) << "the two ends read out different SASes";
        EXPECT_EQ(sa.PeerZid, bobCache->ourZid());
        EXPECT_EQ(sb.PeerZid, aliceCache->ourZid());
        return textOf(sa.Sases[0].Text);
    }

    std::shared_ptr<Rtp::Bridge::Zrtp::ICache> aliceCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
    std::shared_ptr<Rtp::Bridge::Zrtp::ICache> bobCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
};

TEST_F(DirizivCallZrtp, SecondCallUsesTheRetainedSecretOfTheFirst) {
    openBobsPort();

    ASSERT_NO_FATAL_FAILURE(establishEncryptedCall());
    const std::string firstSas = checkZrtpRecords();
    for (Account* side : {a.get(), b.get()}) {
        const Rtp::Private::StreamSecurityStatus s = side->session()->securityStatus().Audio;
        EXPECT_FALSE(s.RetainedSecretUsed) << "nothing was retained before the first call";
        EXPECT_NE(s.Matches[0], 0u);
    }
    expectTonesBothWays();
    ASSERT_NO_FATAL_FAILURE(aHangsUp());

    ASSERT_NO_FATAL_FAILURE(establishEncryptedCall());
    const std::string secondSas = checkZrtpRecords();
    for (const auto& [name, side] : {std::tuple{"A", a.get()}, std::tuple{"B", b.get()}}) {
        SCOPED_TRACE(name);
        const Rtp::Private::StreamSecurityStatus s = side->session()->securityStatus().Audio;
        EXPECT_TRUE(s.RetainedSecretUsed);
        EXPECT_EQ(s.Matches[0], 0u) << "rs1 of the first call";
        EXPECT_NE(s.CacheFlags & Rtp::Bridge::Zrtp::CacheEntry::Rs1Valid, 0u);
    }
    // Each agreement has its own nonces and DH values, so its SAS is its own (a 20-bit value: equal
    // by chance once in a million runs).
    EXPECT_NE(firstSas, secondSas);
    expectTonesBothWays();
    ASSERT_NO_FATAL_FAILURE(aHangsUp());

    // B loses its cache: a new ZID, which A has never met, so nothing is retained on either end.
    bobCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
    b->shared->media()->setZrtpCache(bobCache);
    ASSERT_NO_FATAL_FAILURE(establishEncryptedCall());
    checkZrtpRecords();
    for (Account* side : {a.get(), b.get()})
        EXPECT_FALSE(side->session()->securityStatus().Audio.RetainedSecretUsed);
    ASSERT_NO_FATAL_FAILURE(aHangsUp());
}

// ZRTP modes on the two ends: best effort on both keys the call; best effort against an end without
// ZRTP carries the call in the clear; a required end against one without ZRTP sends nothing in the
// clear.
struct ModeCase {
    const char* Name;
    Mode Alice;
    Mode Bob;
    bool Encrypted;
    bool AliceHeard; // B hears A's tone
};

class DirizivCallZrtpModes : public TwoAccountsTest, public testing::WithParamInterface<ModeCase> {
protected:
    DirizivCallZrtpModes() {
        makeAccounts(zrtpOptions(std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>(), GetParam().Alice),
                     zrtpOptions(std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>(), GetParam().Bob));
    }
};

TEST_P(DirizivCallZrtpModes, KeysOrClearMediaAsTheModesAllow) {
    const ModeCase& c = GetParam();
    openBobsPort();
    ASSERT_NO_FATAL_FAILURE(establishCall());
    const auto encrypted = [](Account& side) {
        return side.session() && side.session()->securityStatus().Audio.State == SecurityState::Encrypted;
    };
    if (c.Encrypted) {
        EXPECT_TRUE(runUntil([&] { return encrypted(*a) && encrypted(*b); }, 8000));
    }
    runFor(1500);
    for (Account* side : {a.get(), b.get()}) {
        ASSERT_NE(side->session(), nullptr);
        EXPECT_EQ(encrypted(*side), c.Encrypted);
        EXPECT_EQ(side->session()->securityStatus().Audio.KeyExchange_, c.Encrypted ? KeyExchange::Zrtp : KeyExchange::None);
    }
    const double heard = b->device.heard(a->device.frequency(), 400);
    if (c.AliceHeard) {
        EXPECT_GT(heard, a->device.level() * 0.5) << "A's tone is missing";
    } else {
        EXPECT_LT(heard, 0.01) << "A's media went out in the clear";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DirizivCallZrtpModes,
                         testing::Values(ModeCase{"BothBestEffort", Mode::BestEffort, Mode::BestEffort, true, true},
                                         ModeCase{"BestEffortAgainstNone", Mode::BestEffort, Mode::Disabled, false, true},
                                         ModeCase{"NoneAgainstBestEffort", Mode::Disabled, Mode::BestEffort, false, true},
                                         ModeCase{"RequiredAgainstNone", Mode::Required, Mode::Disabled, false, false}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.Name); });

// The signalling announces a Hello hash (RFC 6189 section 8.1) that the Hello on the media path does
// not have, as when someone between the two ends answers each with a Hello of its own: the relay's SIP
// pipe changes one digit of every a=zrtp-hash. Neither end takes the other's Hello, so no keys are
// agreed and no media flows in the clear (ZRTP is required); the calls end with the ZRTP error.
class DirizivCallZrtpForgedHello : public TwoAccountsTest {
protected:
    DirizivCallZrtpForgedHello() {
        const std::uint16_t sipFront = relay.addSipPipe(bobPort, Rtp::test::Impairment{}, [](std::string& body) {
            constexpr std::string_view marker = "a=zrtp-hash:1.10 ";
            for (std::size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) {
                char& digit = body[at + marker.size()];
                digit = digit == '0' ? '1' : '0';
            }
        });
        makeAccounts(zrtpOptions(std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>()),
                     zrtpOptions(std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>()), sipFront);
    }
    // The accounts go while the relay still carries their last messages.
    ~DirizivCallZrtpForgedHello() override { dropAccounts(); }

    Rtp::test::UdpImpairmentRelay relay;
};

TEST_F(DirizivCallZrtpForgedHello, AHelloThatDoesNotMatchTheSignalledHashIsRefused) {
    openBobsPort();
    ASSERT_NO_FATAL_FAILURE(aCallsB());
    b->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});

    // The end that refuses a Hello first fails its call and hangs up, so the other may end by the BYE.
    const auto over = [](const Account& side) { return side.state() == State::Error || side.state() == State::Terminated; };
    bool encrypted = false;
    const bool ended = runUntil(
        [&] {
            for (Account* side : {a.get(), b.get()})
                if (side->session() && side->session()->securityStatus().Audio.State == SecurityState::Encrypted)
                    encrypted = true;
            return encrypted || (over(*a) && over(*b));
        },
        6000);
    EXPECT_FALSE(encrypted) << "a Hello other than the signalled one was taken";
    EXPECT_TRUE(ended) << Diriziv::Private::BasicCall::stateName(a->state()) << " "
                       << Diriziv::Private::BasicCall::stateName(b->state());
    int zrtpErrors = 0;
    for (const auto& [name, side, other] : {std::tuple{"A", a.get(), b.get()}, std::tuple{"B", b.get(), a.get()}}) {
        SCOPED_TRACE(name);
        ASSERT_NE(side->call(), nullptr);
        zrtpErrors += errorsText(side->call()->errors()).find("ZRTP") != std::string::npos ? 1 : 0;
        EXPECT_LT(side->device.heard(other->device.frequency(), 400), 0.01) << "media crossed without keys";
    }
    EXPECT_GE(zrtpErrors, 1) << "A: " << errorsText(a->call()->errors()) << " B: " << errorsText(b->call()->errors());
}

// ---- linphonec as the far end

constexpr const char* linphonecPath = "/usr/bin/linphonec";

// One headless linphonec on 127.0.0.1 with ZRTP mandatory, in a folder of its own (its HOME, so its
// ZRTP cache lives there for the life of the object). Driven through its standard input; what it
// prints goes to a file the test reads. Its audio is a file mode: it plays `tone` and records each
// call to record.wav. Ended by "quit", then by its PID.
class Linphonec {
public:
    Linphonec(std::uint16_t sipPort, std::uint16_t rtpPort, const std::filesystem::path& tone, bool autoAnswer)
        : _dir(std::filesystem::temp_directory_path() /
               ("diriziv_linphonec_" + std::to_string(::getpid()) + "_" + std::to_string(sipPort))) {
        std::filesystem::remove_all(_dir);
        std::filesystem::create_directories(_dir / ".local/share/linphone");
        std::ofstream(_dir / "rc") << "[sip]\nsip_port=" << sipPort
                                   << "\nbind_address=127.0.0.1\nuse_ipv6=0\nmedia_encryption=zrtp\n"
                                      "media_encryption_mandatory=1\n[rtp]\naudio_rtp_port="
                                   << rtpPort << "\n[sound]\nechocancellation=0\n[video]\nautomatically_initiate=0\n";
        int in[2];
        if (::pipe(in) != 0)
            return;
        const std::string rc = (_dir / "rc").string(), log = (_dir / "debug.log").string(),
                          out = (_dir / "out.txt").string(), home = _dir.string();
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(in[1]);
            ::setenv("HOME", home.c_str(), 1);
            std::vector<const char*> argv{linphonecPath, "-c", rc.c_str(), "-d", "6", "-l", log.c_str()};
            if (autoAnswer)
                argv.push_back("-a");
            argv.push_back(nullptr);
            ::execv(linphonecPath, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(in[0]);
        _input = in[1];
        command("ports sip " + std::to_string(sipPort));
        command("soundcard use files");
        command("play " + tone.string());
        command("record " + recording().string());
    }
    ~Linphonec() {
        if (_pid > 0) {
            command("quit");
            krel_test::wait_until([this] { return ::waitpid(_pid, nullptr, WNOHANG) == _pid; },
                                  std::chrono::milliseconds(3000)) ||
                (::kill(_pid, SIGKILL), ::waitpid(_pid, nullptr, 0), true);
        }
        if (_input >= 0)
            ::close(_input);
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
    Linphonec(const Linphonec&) = delete;
    Linphonec& operator=(const Linphonec&) = delete;

    bool started() const { return _pid > 0 && _input >= 0; }
    void command(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(_input, text.data(), text.size());
    }
    std::string output() const {
        std::ifstream in(_dir / "out.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // How often `text` appears in what it printed.
    int count(const std::string& text) const {
        const std::string all = output();
        int n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    // Where its output ends now: what a later call prints comes after it.
    std::size_t mark() const { return output().size(); }
    // The SAS of the first call that became fully encrypted after `from`, once printed. (It prints the
    // line again when the SAS is marked verified.)
    std::optional<std::string> sasAfter(std::size_t from) const {
        const std::string all = output();
        constexpr std::string_view marker = "is fully encrypted and auth token is ";
        const std::size_t at = all.find(marker, from);
        if (at == std::string::npos)
            return std::nullopt;
        const std::size_t start = at + marker.size();
        const std::size_t end = all.find_first_of(" .\r\n", start);
        if (end == std::string::npos)
            return std::nullopt; // not all printed yet
        return all.substr(start, end - start);
    }
    std::filesystem::path recording() const { return _dir / "record.wav"; }

private:
    std::filesystem::path _dir;
    pid_t _pid = -1;
    int _input = -1;
};

class DirizivCallZrtpLinphonec : public CallLoopTest {
protected:
    void SetUp() override {
        if (::access(linphonecPath, X_OK) != 0)
            GTEST_SKIP() << "linphonec is not installed (linphone-cli)";
        if (!::Sip::test::have_program("sox"))
            GTEST_SKIP() << "sox is not installed";
        tone = std::filesystem::temp_directory_path() / ("diriziv_linphonec_tone_" + std::to_string(::getpid()) + ".wav");
        ASSERT_TRUE(::Sip::test::sox_tone(tone, 1000, 0.5));
        ourPort = Rtp::test::freePortBlock(1);
    }
    void TearDown() override {
        a.reset();
        linphonec.reset();
        settle();
        std::error_code ignored;
        std::filesystem::remove(tone, ignored);
    }
    std::vector<Account*> sides() override { return {a.get()}; }

    // linphonec on a free port, then our account with linphonec as its proxy. A port that another
    // test's program took between the choice and linphonec's bind gets another try on a new one.
    void startLinphonec(bool autoAnswer) {
        std::string lastOutput;
        for (int attempt = 0; attempt < 3 && !a; ++attempt) {
            peerPort = static_cast<std::uint16_t>(::Sip::test::free_udp_port());
            linphonec = std::make_unique<Linphonec>(peerPort, Rtp::test::freePortBlock(2), tone, autoAnswer);
            ASSERT_TRUE(linphonec->started());
            if (krel_test::wait_until([&] { return ::Sip::test::port_taken(SOCK_DGRAM, peerPort); },
                                      std::chrono::milliseconds(5000))) {
                a = std::make_unique<Account>("alice", 700, ourPort, peerPort, zrtpOptions(aliceCache));
            } else {
                lastOutput = linphonec->output();
                linphonec.reset();
            }
        }
        ASSERT_NE(a, nullptr) << "linphonec never held its SIP port:\n" << lastOutput;
    }

    // Our call and linphonec's call (the first encrypted after `from` in its output) encrypted by ZRTP
    // with one SAS; our record is returned.
    Rtp::Private::StreamSecurityStatus checkEncrypted(std::size_t from) {
        Rtp::Private::StreamSecurityStatus ours;
        EXPECT_TRUE(runUntil(
            [&] {
                return a->session() &&
                       a->session()->securityStatus().Audio.State == SecurityState::Encrypted &&
                       linphonec->sasAfter(from).has_value();
            },
            8000))
            << linphonec->output();
        if (!a->session())
            return ours;
        ours = a->session()->securityStatus().Audio;
        EXPECT_EQ(ours.KeyExchange_, KeyExchange::Zrtp);
        EXPECT_TRUE(ours.Sases[0].Valid);
        EXPECT_EQ(textOf(ours.Sases[0].Text), linphonec->sasAfter(from).value_or("(none)"))
            << "the two ends read out different SASes";
        return ours;
    }

    void expectLinphonecTone() {
        runFor(1500);
        const double heard = a->device.heard(1000, 400);
        // linphonec plays its file's sine at amplitude 0.5.
        EXPECT_GT(heard, 0.25) << "linphonec's tone is missing";
        EXPECT_LT(a->device.heard(700, 400), heard * 0.2);
    }

    // What linphonec recorded of its last call: our 700 Hz tone.
    void expectOurToneRecorded() {
        // From its second second on: the first holds the ZRTP exchange, during which nothing is sent.
        const std::optional<::Sip::test::sox_stats> stat =
            ::Sip::test::sox_stat(linphonec->recording(), {1.0, 0});
        ASSERT_TRUE(stat) << "no recording at " << linphonec->recording();
        EXPECT_NEAR(stat->frequency, 700, 70);
        // Half the RMS of our sine: the first second is trimmed, but ZRTP may hold the media a little
        // longer.
        EXPECT_GT(stat->rms, a->device.level() * 0.707 * 0.5);
    }

    std::filesystem::path tone;
    std::uint16_t ourPort = 0;
    std::uint16_t peerPort = 0;
    std::shared_ptr<Rtp::Bridge::Zrtp::ICache> aliceCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
    std::unique_ptr<Account> a;
    std::unique_ptr<Linphonec> linphonec;
};

TEST_F(DirizivCallZrtpLinphonec, WeCallLinphonecTwiceAndTheSecondCallUsesTheRetainedVerifiedSecret) {
    ASSERT_NO_FATAL_FAILURE(startLinphonec(true));
    std::unique_ptr<::Sip::Uri> peer =
        a->agent->parseUri(krel::string(("sip:linphone@127.0.0.1:" + std::to_string(peerPort)).c_str()));
    ASSERT_NE(peer, nullptr);
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call == 0 ? "first call" : "second call");
        const std::size_t from = linphonec->mark();
        a->calls.push_back(a->agent->createCall(*peer, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {}));
        ASSERT_TRUE(runUntil([&] { return a->state() == State::Established; }, 8000))
            << Diriziv::Private::BasicCall::stateName(a->state()) << " " << errorsText(a->call()->errors()) << "\n"
            << linphonec->output();
        const Rtp::Private::StreamSecurityStatus ours = checkEncrypted(from);
        EXPECT_EQ(ours.RetainedSecretUsed, call == 1);
        // linphonec's user compared the SAS in the first call and said so: its Confirm in the second
        // call carries the verified flag, which our record shows and our cache keeps.
        EXPECT_EQ(ours.Sases[0].Verified, call == 1);
        if (call == 1) {
            EXPECT_EQ(ours.Matches[0], 0u) << "rs1 of the first call";
            EXPECT_NE(ours.CacheFlags & Rtp::Bridge::Zrtp::CacheEntry::PeerSasVerified, 0u);
        } else {
            linphonec->command("zrtp-set-verified");
        }
        expectLinphonecTone();

        a->hangUp(*a->call());
        ASSERT_TRUE(runUntil([&] { return linphonec->count(" ended (") > call; }, 5000)) << linphonec->output();
        ASSERT_TRUE(runUntil([&] { return a->shared->activeCallCount() == 0; }, 5000));
        expectOurToneRecorded();
    }
}

TEST_F(DirizivCallZrtpLinphonec, LinphonecCallsUs) {
    ASSERT_NO_FATAL_FAILURE(startLinphonec(false));
    // The engine opens its socket on its first request: an OPTIONS to linphonec puts our port up.
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe = ::Sip::test::send_to_bob(a->agent->core().engine(), "OPTIONS");
    ASSERT_TRUE(runUntil([&] { return ::Sip::test::port_taken(SOCK_DGRAM, ourPort); }, 3000));
    linphonec->command("call sip:alice@127.0.0.1:" + std::to_string(ourPort));
    ASSERT_TRUE(runUntil([&] { return a->call() != nullptr; }, 8000)) << linphonec->output();
    EXPECT_EQ(a->state(), State::IncomingActive);
    a->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    ASSERT_TRUE(runUntil([&] { return a->state() == State::Established; }, 8000))
        << Diriziv::Private::BasicCall::stateName(a->state()) << " " << errorsText(a->call()->errors()) << "\n"
        << linphonec->output();
    const Rtp::Private::StreamSecurityStatus ours = checkEncrypted(0u);
    EXPECT_FALSE(ours.RetainedSecretUsed);
    expectLinphonecTone();

    linphonec->command("terminate");
    ASSERT_TRUE(runUntil([&] { return a->state() == State::Terminated; }, 5000))
        << Diriziv::Private::BasicCall::stateName(a->state());
    ASSERT_TRUE(runUntil([&] { return linphonec->count(" ended (") > 0; }, 5000)) << linphonec->output();
    expectOurToneRecorded();
}

} // namespace
