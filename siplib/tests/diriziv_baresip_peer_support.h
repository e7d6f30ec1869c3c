#pragma once

// Glue-layer calls against baresip peers that carry real audio: each baresip plays a sine made with sox
// and records what it decodes (its sndfile module writes "dump-<time>-dec.wav" into a folder of the
// test's), our accounts' tone devices are stepped and their sessions ticked by the fixture's loop.
// What baresip heard is measured with sox ("stat": RMS amplitude, rough frequency) and, where the
// recording is a mixture of tones, by a Goertzel filter over its samples.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "baresip_peer_support.h"
#include "diriziv_call_media_test_support.h"
#include "rtp_audio_linear_test_support.h"

namespace Diriziv::test {

using ::Sip::test::have_program;

// A folder of the test's own, removed with its contents when the object goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& tag)
        : _path(std::filesystem::temp_directory_path() /
                ("diriziv_peer_" + tag + "_" + std::to_string(::getpid()) + "_" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
        std::filesystem::create_directories(_path);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const noexcept { return _path; }

private:
    std::filesystem::path _path;
};

// A baresip that plays a tone and records what it decodes.
class TonePeer {
public:
    // `account` is the accounts line; `modules` the codec and security modules.
    TonePeer(const std::string& account, double frequency, std::vector<std::string> modules = {"g711.so"})
        : _folder("baresip"), _frequency(frequency) {
        const std::filesystem::path source = _folder.path() / "tone.wav";
        // Half of full scale, 8000 Hz (what baresip's file source takes for a narrow-band call).
        if (!::Sip::test::sox_tone(source, frequency, 0.5))
            return;
        ::Sip::test::baresip_options options;
        options.account = account;
        options.modules = std::move(modules);
        // The file recorder is an audio filter: it needs a player behind it, and the bridge's player
        // takes the samples without a sound card.
        options.modules.push_back("aubridge.so");
        options.modules.push_back("sndfile.so");
        options.audioSource = source.string();
        options.audioPlayer = "aubridge,test";
        options.extraConfig = "snd_path " + (_folder.path() / "recorded").string() + "\n";
        std::filesystem::create_directories(_folder.path() / "recorded");
        _process = std::make_unique<::Sip::test::baresip_process>(options);
    }

    bool running() { return _process && _process->running(); }
    ::Sip::test::baresip_process& process() { return *_process; }
    ::Sip::test::baresip_control& control() { return _process->control(); }
    double frequency() const noexcept { return _frequency; }

    // The largest recording of decoded audio (a later stream of the same call may start a new file).
    std::optional<std::filesystem::path> decodedRecording() const {
        std::optional<std::filesystem::path> best;
        std::uintmax_t size = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(_folder.path() / "recorded", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0 &&
                entry.file_size() > size) {
                size = entry.file_size();
                best = entry.path();
            }
        }
        return best;
    }

private:
    ScratchFolder _folder;
    double _frequency;
    std::unique_ptr<::Sip::test::baresip_process> _process;
};

// The direction attribute of an SDP's (first) audio description: "sendrecv" when none is written.
inline std::string audioDirection(const std::string& sdp) {
    const std::size_t media = sdp.find("m=audio");
    const std::string rest = media == std::string::npos ? sdp : sdp.substr(media);
    for (const char* d : {"sendonly", "recvonly", "inactive", "sendrecv"})
        if (rest.find(std::string("a=") + d) != std::string::npos)
            return d;
    return "sendrecv";
}

// The fixture: the loop, our accounts (each account's calls' sessions ticked), every wait bounded.
class BaresipCallFixture : public CallLoopTest {
protected:
    ~BaresipCallFixture() override {
        accounts.clear();
        settle();
    }
    std::vector<Account*> sides() override {
        std::vector<Account*> out;
        for (const std::unique_ptr<Account>& account : accounts)
            out.push_back(account.get());
        return out;
    }

    // Our account "carol" on a port of its own, whose requests go to 127.0.0.1:`proxyPort`.
    Account& addAccount(double frequency, std::uint16_t proxyPort, Security security = Security::Plain) {
        accounts.push_back(
            std::make_unique<Account>("carol", frequency, ::Sip::test::free_udp_port(), proxyPort, security));
        return *accounts.back();
    }

    // An outgoing call of `account` to `target`, kept by the account.
    SipCall& call(Account& account, const std::string& target) {
        std::unique_ptr<::Sip::Uri> uri = account.agent->parseUri(krel::string(target.c_str()));
        EXPECT_NE(uri, nullptr) << target;
        account.calls.push_back(
            account.agent->createCall(*uri, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {}));
        return *account.calls.back();
    }

    // `account` calls `peer`, which answers; true once both sides have the call established.
    bool callAndAnswer(Account& account, TonePeer& peer, const std::string& target) {
        peer.control().forget();
        SipCall& c = call(account, target);
        if (!runUntil([&] { return peer.control().saw("CALL_INCOMING"); }, 5000)) {
            ADD_FAILURE() << "no INVITE reached baresip: "
                          << Diriziv::Private::BasicCall::stateName(c.state()) << " "
                          << peer.control().messages() << peer.process().log();
            return false;
        }
        peer.control().command("accept");
        const bool up = runUntil(
            [&] { return c.state() == State::Established && peer.control().saw("CALL_ESTABLISHED"); }, 5000);
        if (!up)
            ADD_FAILURE() << Diriziv::Private::BasicCall::stateName(c.state()) << " "
                          << errorsText(c.errors()) << " " << peer.control().messages();
        return up;
    }

    // Ends the call and waits for baresip to see it end.
    void hangUp(Account& account, SipCall& call, TonePeer& peer) {
        peer.control().forget();
        account.hangUp(call);
        EXPECT_TRUE(runUntil([&] { return peer.control().saw("CALL_CLOSED"); }, 5000))
            << peer.control().messages();
    }

    std::vector<std::unique_ptr<Account>> accounts;
};

} // namespace Diriziv::test
