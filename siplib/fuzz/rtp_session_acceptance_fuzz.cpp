// libFuzzer target: their SDP through the session's acceptance of a remote description.
//
// Input: a flag byte (the settings of tests/rtp_session_acceptance_cases.h: SDES mode, opportunistic
// SRTP, rtcp-mux, their codec order, video and text messages desired), then SDP text. For a text
// that parses, the acceptance runs on a session whose audio and video streams have networks, and
// every property of acceptanceFault holds: one line of ours per line of theirs, accepted records
// that name real lines, codecs, ports and crypto answers, rejected lines disabled with nothing of
// theirs left, and our description written and read back line for line.
#include "tests/rtp_session_acceptance_cases.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& c : Rtp::test::acceptanceCases) {
        const std::string text = Rtp::test::acceptanceText(c.media);
        std::vector<std::uint8_t> seed{c.flags};
        seed.insert(seed.end(), text.begin(), text.end());
        out.push_back(std::move(seed));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("rtp_session_acceptance_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 0x8000)
        return 0;
    krel::sdp::session_description theirs;
    const krel::string_ref text(reinterpret_cast<const char*>(data + 1), static_cast<std::int32_t>(size - 1));
    if (!krel::sdp::parse(theirs, text))
        return 0;
    static krel::message_pump pump;
    // DTLS stays disabled: a certificate per input would make the run crawl, and the DTLS lines are
    // read by the same code whatever the mode.
    auto session = Rtp::test::makeSession(Rtp::test::acceptanceSettings(data[0]), Rtp::Direction::Incoming,
                                          Rtp::test::acceptanceDesiredMedia(data[0]));
    const auto inside = Rtp::test::inside(*session);
    inside.audioStream().setNetwork(Rtp::test::network());
    inside.videoStream().setNetwork(Rtp::test::network("192.0.2.10", 40002));
    krel::sdp::session_description ours = session->ourDescription();
    std::unique_ptr<Rtp::StreamInfo> audio, video;
    const bool accepted = inside.processTheirSessionDescription(ours, theirs, audio, video);
    const std::string fault = Rtp::test::acceptanceFault(theirs, ours, audio.get(), video.get(), accepted);
    if (!fault.empty())
        std::fprintf(stderr, "broken: %s\n", fault.c_str());
    SIPLIB_FUZZ_CHECK(fault.empty());
    pump.run_until_idle();
    return 0;
}
