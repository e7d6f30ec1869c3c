// libFuzzer target: received bytes through a record layer. The selector byte names the reader: below 16,
// (protection * 2 + DTLS) for the client of a connected pair in its protected epoch; from 16,
// 16 + (reader kind * 2 + DTLS) for a reader of the malformed-record table. A TLS reader takes the rest
// in two chunks split where the second byte says; a DTLS reader takes it as one datagram. A TLS reader
// either stays open or fails with exactly one error and at most one alert record; a DTLS reader fails
// only on application data outside the application epochs, with unexpected_message and one alert, and
// otherwise never answers; no delivered fragment exceeds 2^14 bytes, and application data is only
// delivered from an epoch of application keys.
#include "fuzz_support.h"
#include "tls_record_layer_support.h"

#include <memory>

using namespace tls_record_layer_support;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > fuzz::max_input)
        return -1;
    const unsigned selector = data[0] % 26;
    const auto transport = (selector & 1) ? tls::transport_type::dtls : tls::transport_type::tls;
    std::unique_ptr<connected_pair> pair;
    std::unique_ptr<reader_setup> setup;
    endpoint* reader = nullptr;
    if (selector < 16) {
        const unsigned kind = (selector >> 1) % 6;
        pair = std::make_unique<connected_pair>(transport, static_cast<protection>(kind));
        reader = &pair->client;
    } else {
        const unsigned kind = ((selector - 16) >> 1) % 5;
        setup = std::make_unique<reader_setup>(static_cast<reader_kind>(kind), transport);
        reader = &setup->reader;
    }
    const bytes input(data + 1, data + size);
    if (transport == tls::transport_type::tls) {
        const std::size_t split = input.empty() ? 0 : data[1] % input.size();
        reader->feed(bytes(input.begin(), input.begin() + static_cast<long>(split)));
        reader->feed(bytes(input.begin() + static_cast<long>(split), input.end()));
        if (reader->layer.state == record3::state::failed) {
            FUZZ_CHECK(reader->layer.errors.size() == 1);
            FUZZ_CHECK(reader->sent.size() <= 1);
        } else {
            FUZZ_CHECK(reader->layer.state == record3::state::open);
            FUZZ_CHECK(reader->layer.errors.empty());
        }
    } else {
        reader->feed(input);
        if (reader->layer.state == record3::state::failed) {
            FUZZ_CHECK(reader->layer.errors.size() == 1);
            FUZZ_CHECK(reader->first_error() == 10);
            FUZZ_CHECK(reader->sent.size() == 1);
        } else {
            FUZZ_CHECK(reader->layer.state == record3::state::open);
            FUZZ_CHECK(reader->layer.errors.empty());
            FUZZ_CHECK(reader->sent.empty());
        }
        FUZZ_CHECK(reader->layer.held_bytes <= record3::max_held_bytes);
    }
    for (const auto& r : reader->received.entries) {
        FUZZ_CHECK(r.fragment.size() <= record3::max_plaintext_length);
        if (r.content_type == app_data)
            FUZZ_CHECK(r.epoch >= (reader->layer.record_version >= tls::tls_1_3 ? 3 : 1));
    }
    return 0;
}
