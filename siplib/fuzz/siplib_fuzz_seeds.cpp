// Writes the seed corpora of the codec fuzz targets into <folder>/<target>/: the cases the codec tests
// use (the mu-law table's codes, G.722 streams of a tone and of full-scale squares, iLBC streams of the
// concealment tests' tone with lost, flagged and missized frames) in the targets' input framing.
#include "codecs/amrwb/amrwb_frame.h"
#include "codecs/g711/g711_mulaw.h"
#include "codecs/g722/g722_core.h"
#include "codecs/ilbc/ilbc_core.h"

#include <vo-amrwbenc/enc_if.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void write(const std::filesystem::path& folder, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> g722_stream(const std::vector<std::int16_t>& samples) {
    Codecs::g722_core_state state;
    Codecs::g722_core_reset_tx(Codecs::g722_core_clear(&state));
    std::vector<std::uint8_t> codes(samples.size() / 2);
    Codecs::g722_core_encode_block(&state, samples.data(), static_cast<std::int32_t>(samples.size()), codes.data());
    return codes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::filesystem::path root = argv[1];

    // Every code, and the rows of the table test, in a 160-sample frame and in a frame too short for them.
    std::vector<std::uint8_t> all{160};
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<std::uint8_t>(b));
    write(root / "g711_fuzz", "all_codes", all);
    write(root / "g711_fuzz", "rows_short_frame", {3, 0xFF, 0x7F, 0x00, 0x80, 0xEF, 0xDF, 0xC0, 0xB0, 0x9F, 0x81});

    std::vector<std::int16_t> tone(640), square(640);
    for (int i = 0; i < 640; ++i) {
        tone[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * 3.14159265358979 * 1000 * i / 16000)));
        square[static_cast<std::size_t>(i)] = (i / 20) % 2 ? 32767 : -32768;
    }
    for (std::uint8_t mode : {1, 2, 3}) {
        for (const auto& [name, samples] : {std::pair{"tone", tone}, std::pair{"square", square}}) {
            std::vector<std::uint8_t> input{mode, 254};
            const auto codes = g722_stream(samples);
            input.insert(input.end(), codes.begin(), codes.end());
            write(root / "g722_fuzz", std::string(name) + "_mode" + std::to_string(mode), input);
        }
    }
    write(root / "g722_fuzz", "short_frame", {1, 5, 0x00, 0x3F, 0xC0, 0xFF, 0x7E});

    // AMR-WB frames as the frame tests use them: a good mode-0 frame (18 bytes with its header), the same
    // cut short, a SID, a no-data frame, a damaged frame (Q clear), a reserved type, and an empty frame.
    std::vector<std::uint8_t> mode0{0x00, 0x04};
    mode0.resize(2 + 17, 0xA5);
    write(root / "amrwb_frame_fuzz", "good_mode0", mode0);
    write(root / "amrwb_frame_fuzz", "short_mode0", {0x00, 0x04, 0xA5, 0xA5});
    write(root / "amrwb_frame_fuzz", "sid_first", {0x00, 0x4C, 0x12, 0x34, 0x56, 0x78, 0x08});
    write(root / "amrwb_frame_fuzz", "no_data", {0x00, 0x7C});
    write(root / "amrwb_frame_fuzz", "damaged_mode8", {0x21, 0x40, 0x00, 0xFF});
    write(root / "amrwb_frame_fuzz", "reserved_type", {0x00, 0x54});
    write(root / "amrwb_frame_fuzz", "lost_no_bytes", {0x02});

    // AMR-WB decoder streams as the decoder tests build them: a tone and then faint noise encoded in a
    // low, a middle and the highest mode with DTX (speech, SID and no-data frames), some frames lost or
    // missing, the encoder homing frame's answer in the middle, and one frame cut short.
    for (int mode : {0, 2, 8}) {
        void* encoder = E_IF_init();
        std::vector<std::uint8_t> stream;
        std::uint32_t noise = 7;
        for (int frame = 0; frame < 60; ++frame) {
            std::int16_t pcm[320];
            for (int i = 0; i < 320; ++i) {
                noise = noise * 1664525u + 1013904223u;
                pcm[i] = frame == 20 ? std::int16_t{8}
                         : frame < 30 ? static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * 3.14159265358979 * 1000 * (frame * 320 + i) / 16000)))
                                      : static_cast<std::int16_t>(static_cast<int>(noise >> 28) - 8);
            }
            std::uint8_t out[64] = {};
            const int size = E_IF_encode(encoder, mode, pcm, out, 1);
            const std::uint8_t indication = frame % 11 == 5 ? 2 : frame % 13 == 7 ? 3 : frame % 17 == 3 ? 1 : 0;
            stream.push_back(indication);
            const int kept = frame == 40 ? size / 2 : size;
            stream.push_back(static_cast<std::uint8_t>(kept));
            stream.insert(stream.end(), out, out + kept);
        }
        E_IF_exit(encoder);
        write(root / "amrwb_decoder_fuzz", "stream_mode" + std::to_string(mode), stream);
    }

    // iLBC streams as the concealment tests build them: our encoder's frames of a 1 kHz tone in each mode,
    // one lost, one with its empty-frame flag set, one cut short and one too long; then the coding path
    // over the tone and over full-scale squares.
    for (int mode : {20, 30}) {
        Codecs::ilbc_encoder_state encoder;
        const std::size_t bytes = std::size_t(Codecs::ilbc_encoder_init(encoder, mode));
        const std::size_t length = mode == 20 ? 160 : 240;
        std::vector<std::uint8_t> stream{static_cast<std::uint8_t>(mode == 20 ? 0 : 1)};
        std::vector<std::uint8_t> coding{static_cast<std::uint8_t>(mode == 20 ? 2 : 3)};
        std::vector<std::uint8_t> squares{static_cast<std::uint8_t>(mode == 20 ? 2 : 3)};
        for (int f = 0; f < 12; ++f) {
            std::vector<std::int16_t> pcm(length);
            for (std::size_t i = 0; i < length; ++i) {
                const double n = double(std::size_t(f) * length + i);
                pcm[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * 3.14159265358979 * 1000 * n / 8000)));
                for (int b = 0; b < 2; ++b) {
                    coding.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(pcm[i]) >> (8 * b)));
                    squares.push_back((std::size_t(n) / 20) % 2 ? (b ? 0x7F : 0xFF) : (b ? 0x80 : 0x00));
                }
            }
            std::vector<std::uint8_t> frame(bytes);
            Codecs::ilbc_encode_frame(frame, pcm, encoder);
            if (f == 4) frame.back() |= 1;
            std::size_t kept = f == 7 ? bytes - 3 : bytes;
            if (f == 9) {
                frame.push_back(0x5A);
                kept = bytes + 1;
            }
            if (f == 5) kept = 0;
            stream.push_back(static_cast<std::uint8_t>(kept));
            stream.insert(stream.end(), frame.begin(), frame.begin() + std::ptrdiff_t(kept));
        }
        const std::string suffix = std::to_string(mode) + "ms";
        write(root / "ilbc_fuzz", "tone_frames_" + suffix, stream);
        write(root / "ilbc_fuzz", "tone_coding_" + suffix, coding);
        write(root / "ilbc_fuzz", "squares_coding_" + suffix, squares);
    }

    // Message-summary bodies as the parser's tests read them: every line end, urgent counts, a bad count.
    const char* summaries[] = {"Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n",
                               "messages-waiting: YES\nvoicemail: 3/1\nEmail: 1/2\nVideo: 3/4 (5/6)",
                               "Messages-Waiting: yes\n\rFax-Message: 1/0\n\rMessage-Account: sip:*97@example.com\r",
                               "Voicemail: 1/2147483648\r\nFax: 2/8 x\r\n Messages-Waiting: yes\r\n"};
    for (std::size_t i = 0; i < std::size(summaries); ++i) {
        const std::string body = summaries[i];
        write(root / "message_summary_fuzz", "body" + std::to_string(i), std::vector<std::uint8_t>(body.begin(), body.end()));
    }

    // Feature values as the feature-tag tests use them.
    const char* features[] = {"INVITE,BYE", "<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>", "#>=3", "#1:5", "#5:1",
                              "!MESSAGE", "!FALSE", "#=- 5", "<a\\\"b\\\\c>", "a,  b", "TRUE"};
    for (std::size_t i = 0; i < std::size(features); ++i) {
        const std::string value = features[i];
        write(root / "sip_feature_fuzz", "value" + std::to_string(i), std::vector<std::uint8_t>(value.begin(), value.end()));
    }

    // Known-address sets as the settings tests write them.
    const char* known_addresses[] = {"10.0.0.0/8 , 2001:db8::/32", "0.0.0.0", "::, 0.0.0.0/0, 192.0.2.1",
                                     "\t192.0.2.0/24,,[2001:db8::1]", "10.0.0.0/8, pbx.example.com", "10.0.0.0/33",
                                     "2001:db8::/129", "2001:db8::/32, 2001:db8:1::/48, ::1"};
    for (std::size_t i = 0; i < std::size(known_addresses); ++i) {
        const std::string value = known_addresses[i];
        write(root / "sip_ip_set_fuzz", "set" + std::to_string(i), std::vector<std::uint8_t>(value.begin(), value.end()));
    }

    // SDP connection addresses as the hint-address tests read them.
    const char* connection_addresses[] = {"192.0.2.1", "[2001:db8::1]", "2001:DB8:0:0:0:0:0:1", "[192.0.2.1]",
                                          "::ffff:192.0.2.1", "sip.example.com", "224.2.1.1/127", "192.0.2",
                                          "[[2001:db8::1]]", "[2001:db8::1", "[]", "0.0.0.0", "fe80::1%eth0"};
    for (std::size_t i = 0; i < std::size(connection_addresses); ++i) {
        const std::string value = connection_addresses[i];
        write(root / "rtp_connection_address_fuzz", "address" + std::to_string(i),
              std::vector<std::uint8_t>(value.begin(), value.end()));
    }

    // The SIP parser: every RFC 4475 torture message, as a datagram and as a stream cut in two.
    const std::filesystem::path torture = std::filesystem::path(SIPLIB_SHARED_VECTORS_DIR) / "sip-torture";
    for (const auto& file : std::filesystem::directory_iterator(torture)) {
        if (file.path().extension() != ".dat")
            continue;
        std::ifstream in(file.path(), std::ios::binary);
        const std::vector<std::uint8_t> message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::uint8_t control : {0x00, 0x15}) {
            std::vector<std::uint8_t> input{control};
            input.insert(input.end(), message.begin(), message.end());
            write(root / "sip_message_fuzz", file.path().stem().string() + (control & 1 ? "_stream" : "_datagram"), input);
        }
    }

    // The transaction layer: the exchanges the transaction tests drive, one record per message.
    const auto record = [](std::vector<std::uint8_t>& out, std::uint8_t control, const std::string& text) {
        out.push_back(control);
        out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    };
    const auto sip = [](const std::string& start, const std::string& method, const std::string& branch) {
        return start + "\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" + branch +
               "\r\nTo: <sip:bob@example.com>;tag=t1\r\nFrom: <sip:alice@example.com>;tag=f1\r\nCall-ID: c1"
               "\r\nCSeq: 7 " + method + "\r\nContent-Length: 0\r\n\r\n";
    };
    const std::string invite = sip("INVITE sip:bob@example.com SIP/2.0", "INVITE", "z9hG4bKs1");
    const std::string ack = sip("ACK sip:bob@example.com SIP/2.0", "ACK", "z9hG4bKs1");
    const std::string busy = sip("SIP/2.0 486 Busy Here", "INVITE", "z9hG4bKs1");
    const std::string ok = sip("SIP/2.0 200 OK", "INVITE", "z9hG4bKs1");
    const std::string cancel = sip("CANCEL sip:bob@example.com SIP/2.0", "CANCEL", "z9hG4bKc1");
    const std::string cancel_ok = sip("SIP/2.0 200 OK", "CANCEL", "z9hG4bKc1");
    const std::string options = sip("OPTIONS sip:bob@example.com SIP/2.0", "OPTIONS", "z9hG4b");
    std::vector<std::uint8_t> server_reject, server_accept, client_calls;
    for (auto [control, text] : {std::pair{0x00, invite}, {0x10, invite}, {0x02, busy}, {0x10, invite}, {0x20, ack}, {0xF0, ack}})
        record(server_reject, static_cast<std::uint8_t>(control), text);
    for (auto [control, text] : {std::pair{0x04, invite}, {0x06, ok}, {0x06, ok}, {0x04, ack}, {0x00, options}, {0x02, ok}, {0xF3, ""}})
        record(server_accept, static_cast<std::uint8_t>(control), text);
    for (auto [control, text] : {std::pair{0x01, invite}, {0x01, cancel}, {0x10, cancel_ok}, {0x00, cancel_ok}, {0x05, options}, {0x33, ""}, {0xF0, ok}})
        record(client_calls, static_cast<std::uint8_t>(control), text);
    write(root / "sip_transaction_fuzz", "server_reject", server_reject);
    write(root / "sip_transaction_fuzz", "server_accept", server_accept);
    write(root / "sip_transaction_fuzz", "client_calls", client_calls);
    return 0;
}
