// libFuzzer target: short-message PDUs, user data and text.
//
// Input: a selector byte (fuzz_seed_support.h), then:
//  - RP-DATA, SMS-DELIVER, SMS-STATUS-REPORT: the message. Nothing is read outside it; a parsed message's
//    rest lies inside the input, its address writes and reads back the same, and its user data decodes
//    to valid UTF-8;
//  - address: a form byte, then the field; a parsed address writes and reads back the same;
//  - user data: DCS, UDHI, UDL, then the bytes; decoding and joining give valid UTF-8 and stay inside
//    the bytes whatever UDL says;
//  - text: a locking language byte, then UTF-8; every segment fits one message and the segments join
//    back to the text (bytes that are not UTF-8 left out);
//  - transliteration: UTF-8; the result fits the default alphabet.
#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_protocol_umts_short_message_codec.h"
#include "krel_protocol_umts_short_message_text.h"
#include "krel_protocol_umts_short_message_transliteration.h"
#include "krel_utf.h"

#include <vector>

namespace {

namespace sms = krel::protocol::umts::short_message::codec;

bool valid_utf8(krel::array_const_ref<char> text) {
    std::int32_t at = 0;
    while (at < text.size()) {
        char32_t cp = 0;
        const std::int32_t n = krel::utf::decode_utf8(cp, text.sub(at));
        if (n <= 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        at += n;
    }
    return true;
}

// The text as the encoder reads it: well-formed scalar values only.
krel::string scalar_values(krel::array_const_ref<char> text) {
    krel::string out;
    std::int32_t at = 0;
    while (at < text.size()) {
        char32_t cp = 0;
        const std::int32_t n = krel::utf::decode_utf8(cp, text.sub(at));
        if (n > 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
            out.append(text.sub(at, n));
            at += n;
        } else {
            at += 1;
        }
    }
    return out;
}

bool inside(sms::byte_view part, sms::byte_view whole) {
    return part.size() == 0 || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_segment(const sms::user_data_segment& segment) {
    krel::string text;
    (void)sms::decode_text(segment, text);
    FUZZ_CHECK(valid_utf8(text.view()));
    krel::string joined;
    (void)sms::join_segments(krel::array_const_ref<sms::user_data_segment>(&segment, 1), joined);
    FUZZ_CHECK(valid_utf8(joined.view()));
}

void check_address_round_trip(const sms::address& a, bool relay) {
    sms::bytes wire;
    sms::write_address(a, wire, relay);
    sms::address again;
    krel::array_const_ref<char> error;
    FUZZ_CHECK(sms::parse_address(again, wire.view(), nullptr, error, relay));
    FUZZ_CHECK(again.digits.view() == a.digits.view());
    FUZZ_CHECK(again.type_of_number == a.type_of_number && again.numbering_plan == a.numbering_plan);
}

void deliver(sms::byte_view in) {
    sms::tp_deliver m;
    krel::array_const_ref<char> error;
    sms::byte_view rest;
    if (!sms::parse_tp_deliver(m, in, &rest, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(inside(rest, in));
    // An alphanumeric originator carries up to 11 characters of the default alphabet as UTF-8.
    FUZZ_CHECK(m.originating.digits.size() <= (m.originating.type_of_number == 5 ? 33 : 20));
    check_address_round_trip(m.originating, false);
    check_segment(sms::segment_from(m));
}

void status_report(sms::byte_view in) {
    sms::tp_status_report m;
    krel::array_const_ref<char> error;
    sms::byte_view rest;
    if (!sms::parse_tp_status_report(m, in, &rest, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(inside(rest, in));
    check_address_round_trip(m.recipient, false);
    const krel::optional<sms::user_data_segment> segment = sms::segment_from(m);
    if (segment.has_value())
        check_segment(*segment);
}

void relay_data(sms::byte_view in) {
    sms::rp_mt_data m;
    krel::array_const_ref<char> error;
    sms::byte_view rest;
    if (!sms::parse_rp_mt_data(m, in, &rest, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(inside(rest, in));
    check_address_round_trip(m.originator, true);
    // The TPDU inside, as the receiving side reads it.
    const std::vector<unsigned char> tpdu(m.user_data.data(), m.user_data.data() + m.user_data.size());
    const sms::byte_view view(tpdu.data(), static_cast<std::int32_t>(tpdu.size()));
    const krel::optional<std::uint8_t> type = sms::tp_message_type(view);
    if (type.has_value() && *type == 0)
        deliver(view);
    else if (type.has_value() && *type == 2)
        status_report(view);
}

void address(sms::byte_view in) {
    if (in.empty())
        return;
    const bool relay = (in[0] & 1) != 0;
    const std::vector<unsigned char> field(in.data() + 1, in.data() + in.size());
    sms::address a;
    krel::array_const_ref<char> error;
    sms::byte_view rest;
    const sms::byte_view view(field.data(), static_cast<std::int32_t>(field.size()));
    if (!sms::parse_address(a, view, &rest, error, relay))
        return;
    FUZZ_CHECK(inside(rest, view));
    check_address_round_trip(a, relay);
}

void user_data(sms::byte_view in) {
    if (in.size() < 3)
        return;
    sms::user_data_segment segment;
    segment.data_coding_scheme = in[0];
    segment.user_data_header_indicator = (in[1] & 1) != 0;
    segment.user_data_length = in[2];
    segment.user_data.append(in.sub(3));
    (void)sms::read_concatenation(segment.user_data.view(), segment);
    check_segment(segment);
}

void text(sms::byte_view in) {
    // Long enough for several segments, short enough that the count fits its octet.
    if (in.empty() || in.size() > 4000)
        return;
    const std::int32_t locking = in[0] % 16; // 14 and 15: out of range, read as 0
    const krel::array_const_ref<char> utf8(reinterpret_cast<const char*>(in.data() + 1), in.size() - 1);
    krel::array<sms::user_data_segment> segments;
    sms::encode_text(utf8, 0x1234, locking, segments);
    FUZZ_CHECK(segments.size() >= 1 && segments.size() <= 255);
    for (const sms::user_data_segment& s : segments) {
        FUZZ_CHECK(s.user_data.size() <= 140);
        FUZZ_CHECK(s.total == segments.size());
        if (sms::is_gsm_7bit(s.data_coding_scheme)) {
            FUZZ_CHECK(s.user_data_length <= 160);
            FUZZ_CHECK(s.user_data.size() == (s.user_data_length * 7 + 7) / 8);
        } else {
            FUZZ_CHECK(s.user_data_length == s.user_data.size());
        }
    }
    krel::string joined;
    FUZZ_CHECK(sms::join_segments(segments.view(), joined) == sms::decode_result::ok);
    FUZZ_CHECK(joined.view() == scalar_values(utf8).view());
}

void transliteration(sms::byte_view in) {
    const krel::array_const_ref<char> utf8(reinterpret_cast<const char*>(in.data()), in.size());
    const krel::string out = sms::transliterate(utf8);
    FUZZ_CHECK(valid_utf8(out.view()));
    FUZZ_CHECK(sms::find_single_shift(out.view(), 0) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    // An exact-size copy, so reading one byte too far is caught.
    const std::vector<unsigned char> bytes(data + 1, data + size);
    const sms::byte_view in(bytes.empty() ? nullptr : bytes.data(), static_cast<std::int32_t>(bytes.size()));
    switch (data[0] % fuzz_seed::sms_selectors) {
    case fuzz_seed::sms_rp_mt_data:
        relay_data(in);
        break;
    case fuzz_seed::sms_deliver:
        deliver(in);
        break;
    case fuzz_seed::sms_status_report:
        status_report(in);
        break;
    case fuzz_seed::sms_address:
        address(in);
        break;
    case fuzz_seed::sms_user_data:
        user_data(in);
        break;
    case fuzz_seed::sms_text:
        text(in);
        break;
    case fuzz_seed::sms_transliterate:
        transliteration(in);
        break;
    default:
        break;
    }
    return 0;
}
