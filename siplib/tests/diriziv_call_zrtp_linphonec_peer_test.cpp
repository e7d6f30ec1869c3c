// ZRTP between an account of the glue layer on 127.0.0.1 (diriziv_call_media_test_support.h) and
// linphonec (its ZRTP from bzrtp) as the far end, headless: its audio comes from a wav file made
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
#include "diriziv_call_zrtp_test_support.h"
#include "peer_audio_test_support.h"
#include "sip_peer_support.h"

namespace {

using namespace Diriziv::test;
using Rtp::Private::KeyExchange;
using Rtp::Private::SecurityState;
using Mode = Rtp::Settings::SecurityMode;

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
