#include "krel_protocol_umts_short_message_codec.h"

#include "krel_protocol_umts_short_message_text.h"
#include "krel_utf.h"

namespace krel::protocol::umts::short_message::codec {

namespace {

// A forward-only reader over the input. Every take checks the remaining count first, so no field can
// reach past the bytes the caller handed in.
class reader {
public:
    explicit reader(byte_view in) noexcept : _p(in.data()), _n(in.size()) {}

    std::int32_t remaining() const noexcept { return _n; }
    byte_view rest() const noexcept { return byte_view(_p, _n); }

    bool take(std::uint8_t& out) noexcept {
        if (_n < 1)
            return false;
        out = *_p++;
        --_n;
        return true;
    }
    bool take(byte_view& out, std::int32_t count) noexcept {
        if (count < 0 || count > _n)
            return false;
        out = byte_view(_p, count);
        _p += count;
        _n -= count;
        return true;
    }
    void skip_to(byte_view rest) noexcept {
        _p = rest.data();
        _n = rest.size();
    }

private:
    const unsigned char* _p;
    std::int32_t _n;
};

template <std::size_t N> array_const_ref<char> text(const char (&literal)[N]) noexcept {
    return array_const_ref<char>(literal, static_cast<std::int32_t>(N - 1));
}

bool fail(array_const_ref<char>& error, array_const_ref<char> why) noexcept {
    error = why;
    return false;
}

constexpr char digit_chars[] = "0123456789*#ABC";

// The nibble value of an address character, -1 for characters outside the address alphabet.
int nibble_of(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    switch (c) {
    case '*':
        return 10;
    case '#':
        return 11;
    case 'A':
    case 'a':
        return 12;
    case 'B':
    case 'b':
        return 13;
    case 'C':
    case 'c':
        return 14;
    default:
        return -1;
    }
}

constexpr std::int32_t max_address_digits = 20;
constexpr std::int32_t max_address_octets = 10;
// TS 23.040 §9.2.3.24: at most 140 octets of user data (160 septets).
constexpr std::int32_t max_user_data_octets = 140;
// Type of number 101: the address value is text in the GSM 7-bit default alphabet (TS 23.040 §9.1.2.5).
constexpr std::uint8_t alphanumeric_type = 5;
constexpr unsigned char escape_septet = 0x1B;

// The septet at position k of 7-bit packed octets, or -1 past them.
int septet_at(byte_view octets, std::int32_t k) noexcept {
    const std::int32_t bit = k * 7;
    const std::int32_t at = bit / 8;
    const std::int32_t offset = bit % 8;
    if (at >= octets.size())
        return -1;
    std::uint32_t value = octets[at] >> offset;
    if (offset > 1) {
        if (at + 1 >= octets.size())
            return -1;
        value |= static_cast<std::uint32_t>(octets[at + 1]) << (8 - offset);
    }
    return static_cast<int>(value & 0x7F);
}

// An alphanumeric address value as UTF-8: `semi_octets` (the length field) gives the number of
// septets, floor(semi_octets * 4 / 7), so a last octet's spare bits are never read as a character.
// Septets the alphabet leaves unassigned read as "?".
string decode_alphanumeric(byte_view octets, std::int32_t semi_octets) {
    string out;
    const std::int32_t count = semi_octets * 4 / 7;
    bool escaped = false;
    for (std::int32_t k = 0; k < count; ++k) {
        const int septet = septet_at(octets, k);
        if (septet < 0)
            break;
        if (!escaped && septet == escape_septet) {
            escaped = true;
            continue;
        }
        char32_t cp = escaped ? tables::single_shift_tables[0][septet] : tables::locking_shift_tables[0][septet];
        escaped = false;
        if (cp == 0)
            cp = U'?';
        utf::append_utf8(out, cp);
    }
    return out;
}

void put_septet(bytes& out, std::int32_t bit, unsigned char septet) {
    const std::int32_t at = bit / 8;
    const std::int32_t offset = bit % 8;
    while (out.size() <= at + (offset > 1 ? 1 : 0))
        out.push_back(0);
    out[at] = static_cast<unsigned char>(out[at] | (septet << offset));
    if (offset > 1)
        out[at + 1] = static_cast<unsigned char>(out[at + 1] | (septet >> (8 - offset)));
}

// The UTF-8 text packed into the default alphabet, characters outside it left out and the value cut
// where the field's ten octets end; returns the septets written.
std::int32_t encode_alphanumeric(array_const_ref<char> text, bytes& packed) {
    constexpr std::int32_t max_septets = max_address_octets * 8 / 7;
    std::int32_t septets = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        char32_t cp = 0;
        const std::int32_t used = utf::decode_utf8(cp, array_const_ref<char>(p, static_cast<std::int32_t>(end - p)));
        p += used > 0 ? used : 1;
        if (used <= 0)
            continue;
        const std::int32_t plain = locking_position(0, cp);
        const std::int32_t shifted = plain < 0 ? single_shift_position(0, cp) : -1;
        if (plain < 0 && shifted < 0)
            continue;
        const std::int32_t needed = plain >= 0 ? 1 : 2;
        if (septets + needed > max_septets)
            break;
        if (plain < 0)
            put_septet(packed, septets++ * 7, escape_septet);
        put_septet(packed, septets++ * 7, static_cast<unsigned char>(plain >= 0 ? plain : shifted));
    }
    packed.resize((septets * 7 + 7) / 8);
    return septets;
}

bool take_timestamp(reader& r, timestamp& out, array_const_ref<char>& error) {
    byte_view octets;
    if (!r.take(octets, 7))
        return fail(error, text("Timestamp: Unexpected end of data"));
    static const char* const field_errors[6] = {
        "Timestamp: Invalid year encoding",   "Timestamp: Invalid month encoding",
        "Timestamp: Invalid day encoding",    "Timestamp: Invalid hour encoding",
        "Timestamp: Invalid minute encoding", "Timestamp: Invalid second encoding"};
    std::uint16_t values[6];
    for (int i = 0; i < 6; ++i) {
        const unsigned char o = octets[i];
        // Semi-octets in swapped order: the low nibble is the tens digit.
        if ((o & 0x0F) > 9 || o > 0x9F)
            return fail(error, array_const_ref<char>(field_errors[i]));
        values[i] = static_cast<std::uint16_t>((o & 0x0F) * 10 + (o >> 4));
    }
    const unsigned char zone = octets[6];
    if (zone > 0x9F)
        return fail(error, text("Timestamp: Invalid time-zone encoding"));
    // Quarter hours: tens digit in bits 2-0 of the low nibble, bit 3 the sign, units in the high nibble.
    const std::int32_t quarters = (zone & 0x07) * 10 + (zone >> 4);
    timestamp t;
    t.year = static_cast<std::uint16_t>(2000 + values[0]);
    t.month = values[1];
    t.day = values[2];
    t.hour = values[3];
    t.minute = values[4];
    t.second = values[5];
    t.millisecond = 0;
    t.zone_offset_minutes = ((zone & 0x08) ? -quarters : quarters) * 15;
    out = t;
    return true;
}

bool take_address(reader& r, address& out, array_const_ref<char>& error, bool relay_form) {
    std::uint8_t length = 0;
    std::uint8_t type = 0;
    if (r.remaining() < 2)
        return fail(error, text("Address: Unexpected end of data"));
    (void)r.take(length);
    (void)r.take(type);
    if (!(type & 0x80))
        return fail(error, text("Address: Invalid address type field (bit7 == 0)"));
    const std::int32_t limit = r.remaining() < max_address_octets ? r.remaining() : max_address_octets;
    std::int32_t octet_count = 0;
    if (relay_form) {
        if (length < 1 || length - 1 > limit)
            return fail(error, text("Address: Invalid address length"));
        octet_count = length - 1;
    } else {
        octet_count = (length + 1) / 2;
        if (octet_count > limit)
            return fail(error, text("Address: Invalid address length"));
    }
    byte_view octets;
    (void)r.take(octets, octet_count);
    address a;
    a.type_of_number = static_cast<std::uint8_t>((type >> 4) & 0x07);
    a.numbering_plan = static_cast<std::uint8_t>(type & 0x0F);
    if (!relay_form && a.type_of_number == alphanumeric_type) {
        a.digits = decode_alphanumeric(octets, length);
        out = std::move(a);
        return true;
    }
    // The transfer layer's length counts the useful semi-octets (TS 23.040 §9.1.2.5): with an odd
    // count the last octet's high nibble is filler whatever it holds. The relay layer's counts octets,
    // and its filler is the nibble 0xF.
    const std::int32_t semi_octets = relay_form ? octet_count * 2 : length;
    for (std::int32_t k = 0; k < semi_octets; ++k) {
        const unsigned char o = octets[k / 2];
        const int nibble = (k % 2) == 0 ? (o & 0x0F) : (o >> 4);
        if (nibble == 15)
            continue; // filler
        if (a.digits.size() == max_address_digits)
            return fail(error, text("Address: Address field too long"));
        a.digits.push_back(digit_chars[nibble]);
    }
    out = std::move(a);
    return true;
}

} // namespace

optional<std::uint8_t> rp_message_type(byte_view message) {
    if (message.empty())
        return optional<std::uint8_t>();
    return optional<std::uint8_t>(static_cast<std::uint8_t>(message[0] & 0x07));
}

optional<std::uint8_t> tp_message_type(byte_view message) {
    if (message.empty())
        return optional<std::uint8_t>();
    return optional<std::uint8_t>(static_cast<std::uint8_t>(message[0] & 0x03));
}

bool parse_address(address& out, byte_view in, byte_view* rest, array_const_ref<char>& error, bool relay_form) {
    reader r(in);
    if (!take_address(r, out, error, relay_form))
        return false;
    if (rest)
        *rest = r.rest();
    return true;
}

bool parse_timestamp(timestamp& out, byte_view in, byte_view* rest, array_const_ref<char>& error) {
    reader r(in);
    if (!take_timestamp(r, out, error))
        return false;
    if (rest)
        *rest = r.rest();
    return true;
}

bool parse_rp_mt_data(rp_mt_data& out, byte_view in, byte_view* rest, array_const_ref<char>& error) {
    reader r(in);
    std::uint8_t first = 0;
    if (!r.take(first))
        return fail(error, text("MT Data: Unexpected end of data."));
    if ((first & 0x07) != 1)
        return fail(error, text("MT Data: Not an MT Data message."));
    rp_mt_data m;
    if (!r.take(m.message_reference))
        return fail(error, text("MT Data: Unexpected end of data."));
    if (!take_address(r, m.originator, error, true))
        return false;
    std::uint8_t destination_length = 0;
    if (!r.take(destination_length))
        return fail(error, text("MT Data: Unexpected end of data."));
    if (destination_length != 0)
        return fail(error, text("MT Data: Unexpected destination address length (not 0)."));
    std::uint8_t user_data_length = 0;
    if (!r.take(user_data_length))
        return fail(error, text("MT Data: Unexpected end of data."));
    byte_view user_data;
    if (!r.take(user_data, user_data_length))
        return fail(error, text("MT Data: Invalid user data length."));
    m.user_data.append(user_data);
    out = std::move(m);
    if (rest)
        *rest = r.rest();
    return true;
}

std::int32_t user_data_octets(std::uint8_t dcs, std::int32_t udl) {
    bool octets = false;
    // Groups 00xx and 01xx (marked for automatic deletion) share the meaning of bits 5 to 0
    // (TS 23.038 §4).
    if (dcs <= 0x7F)
        octets = (dcs & 0x20) || ((dcs >> 2) & 0x03) == 1 || ((dcs >> 2) & 0x03) == 2;
    else if (dcs >= 0xE0 && dcs <= 0xEF)
        octets = true;
    else if (dcs >= 0xF0)
        octets = (dcs & 0x04) != 0;
    return octets ? udl : (udl * 7 + 7) / 8;
}

bool parse_tp_deliver(tp_deliver& out, byte_view in, byte_view* rest, array_const_ref<char>& error) {
    reader r(in);
    std::uint8_t first = 0;
    if (!r.take(first))
        return fail(error, text("Deliver: Unexpected end of data."));
    if ((first & 0x03) != 0)
        return fail(error, text("Deliver: Not a Deliver message."));
    tp_deliver m;
    m.more_messages_to_send = (first & 0x04) != 0;
    m.loop_prevention = (first & 0x08) != 0;
    m.status_report_indication = (first & 0x20) != 0;
    m.user_data_header_indicator = (first & 0x40) != 0;
    m.reply_path = (first & 0x80) != 0;
    if (!take_address(r, m.originating, error, false))
        return false;
    if (r.remaining() < 2)
        return fail(error, text("Deliver: Unexpected end of data."));
    (void)r.take(m.protocol_identifier);
    (void)r.take(m.data_coding_scheme);
    if (!take_timestamp(r, m.service_centre_time, error))
        return false;
    if (!r.take(m.user_data_length))
        return fail(error, text("Deliver: Unexpected end of data."));
    byte_view user_data;
    const std::int32_t user_data_size = user_data_octets(m.data_coding_scheme, m.user_data_length);
    if (user_data_size > max_user_data_octets)
        return fail(error, text("Deliver: Invalid user data length."));
    if (!r.take(user_data, user_data_size))
        return fail(error, text("Deliver: Unexpected end of data."));
    m.user_data.append(user_data);
    out = std::move(m);
    if (rest)
        *rest = r.rest();
    return true;
}

bool parse_tp_status_report(tp_status_report& out, byte_view in, byte_view* rest, array_const_ref<char>& error) {
    reader r(in);
    std::uint8_t first = 0;
    if (!r.take(first))
        return fail(error, text("Status Report: Unexpected end of data."));
    if ((first & 0x03) != 2)
        return fail(error, text("Status Report: Not a Status Report message."));
    tp_status_report m;
    m.more_messages_to_send = (first & 0x04) != 0;
    m.loop_prevention = (first & 0x08) != 0;
    m.status_report_qualifier = (first & 0x20) != 0;
    m.user_data_header_indicator = (first & 0x40) != 0;
    if (!r.take(m.message_reference))
        return fail(error, text("Status Report: Unexpected end of data."));
    if (!take_address(r, m.recipient, error, false))
        return false;
    if (!take_timestamp(r, m.service_centre_time, error) || !take_timestamp(r, m.discharge_time, error))
        return false;
    if (!r.take(m.status))
        return fail(error, text("Status Report: Unexpected end of data."));
    if (r.remaining() > 0) {
        std::uint8_t indicator = 0;
        (void)r.take(indicator);
        m.parameter_indicator = static_cast<std::uint8_t>(indicator & 0x07);
        // Octets with bit 7 set announce another parameter-indicator octet; this system uses none of
        // their bits.
        std::uint8_t extension = indicator;
        while (extension & 0x80) {
            if (!r.take(extension))
                return fail(error, text("Parameter Indicator: Unexpected end of data."));
        }
        if ((m.parameter_indicator & 0x01) && !r.take(m.protocol_identifier))
            return fail(error, text("Status Report: Unexpected end of data."));
        if ((m.parameter_indicator & 0x02) && !r.take(m.data_coding_scheme))
            return fail(error, text("Status Report: Unexpected end of data."));
        if (m.parameter_indicator & 0x04) {
            if (!r.take(m.user_data_length))
                return fail(error, text("Status Report: Unexpected end of data."));
            byte_view user_data;
            const std::int32_t user_data_size = user_data_octets(m.data_coding_scheme, m.user_data_length);
            if (user_data_size > max_user_data_octets)
                return fail(error, text("Status Report: Invalid user data length."));
            if (!r.take(user_data, user_data_size))
                return fail(error, text("Status Report: Unexpected end of data."));
            m.user_data.append(user_data);
        }
    }
    out = std::move(m);
    if (rest)
        *rest = r.rest();
    return true;
}

void write_address(const address& value, bytes& out, bool relay_form) {
    const std::int32_t length_at = out.size();
    out.push_back(0);
    out.push_back(static_cast<unsigned char>(0x80 | (value.type_of_number & 0x07) << 4 |
                                             (value.numbering_plan & 0x0F)));
    if (!relay_form && (value.type_of_number & 0x07) == alphanumeric_type) {
        bytes packed;
        const std::int32_t septets = encode_alphanumeric(value.digits.view(), packed);
        out.append(packed.view());
        out[length_at] = static_cast<unsigned char>((septets * 7 + 3) / 4); // semi-octets
        return;
    }
    std::int32_t digits = 0;
    int pending = -1;
    for (const char c : value.digits.view()) {
        const int nibble = nibble_of(c);
        if (nibble < 0)
            continue;
        // A longer number would make a field no receiver takes (and past 255 digits a length octet
        // that wraps), so the digits a field can hold are all that is written.
        if (digits == max_address_digits)
            break;
        ++digits;
        if (pending < 0) {
            pending = nibble;
        } else {
            out.push_back(static_cast<unsigned char>(pending | nibble << 4));
            pending = -1;
        }
    }
    if (pending >= 0)
        out.push_back(static_cast<unsigned char>(pending | 0xF0));
    out[length_at] = static_cast<unsigned char>(relay_form ? out.size() - length_at - 1 : digits);
}

void write_rp_mo_data(const rp_mo_data& message, bytes& out) {
    out.push_back(0x00);
    out.push_back(message.message_reference);
    out.push_back(0x00); // no originator address from the device
    write_address(message.destination, out, true);
    out.push_back(static_cast<unsigned char>(message.user_data.size() & 0xFF));
    out.append(message.user_data.view());
}

namespace {

void write_rp_user_data(const bytes& user_data, bytes& out) {
    if (user_data.empty())
        return;
    out.push_back(0x41); // RP-User-Data element identifier
    out.push_back(static_cast<unsigned char>(user_data.size() & 0xFF));
    out.append(user_data.view());
}

} // namespace

void write_rp_ack(const rp_ack& message, std::uint8_t message_type, bytes& out) {
    out.push_back(static_cast<unsigned char>(message_type & 0x07));
    out.push_back(message.message_reference);
    write_rp_user_data(message.user_data, out);
}

void write_rp_error(const rp_error& message, std::uint8_t message_type, bytes& out) {
    out.push_back(static_cast<unsigned char>(message_type & 0x07));
    out.push_back(message.message_reference);
    out.push_back(message.has_diagnostic ? 2 : 1);
    out.push_back(message.cause);
    if (message.has_diagnostic)
        out.push_back(message.diagnostic);
    write_rp_user_data(message.user_data, out);
}

void write_tp_submit(const tp_submit& message, bytes& out) {
    out.push_back(static_cast<unsigned char>((message.reply_path ? 0x80 : 0) |
                                             (message.user_data_header_indicator ? 0x40 : 0) |
                                             (message.status_report_request ? 0x20 : 0) |
                                             (message.validity_period_format & 0x03) << 3 |
                                             (message.reject_duplicates ? 0x04 : 0) | 0x01));
    out.push_back(message.message_reference);
    write_address(message.destination, out, false);
    out.push_back(message.protocol_identifier);
    out.push_back(message.data_coding_scheme);
    if (message.validity_period_format == validity_period_format::relative)
        out.push_back(message.validity_period[0]);
    else if (message.validity_period_format == validity_period_format::absolute)
        out.append(byte_view(message.validity_period, 7));
    out.push_back(message.user_data_length);
    out.append(message.user_data.view());
}

void write_tp_deliver_report(const tp_deliver_report& message, bool negative, bytes& out) {
    const bool has_user_data = (message.parameter_indicator & 0x04) != 0;
    out.push_back(has_user_data && message.user_data_header_indicator ? 0x40 : 0x00);
    if (negative)
        out.push_back(message.failure_cause);
    out.push_back(message.parameter_indicator);
    if (message.parameter_indicator & 0x01)
        out.push_back(message.protocol_identifier);
    if (message.parameter_indicator & 0x02)
        out.push_back(message.data_coding_scheme);
    if (has_user_data) {
        out.push_back(message.user_data_length);
        out.append(message.user_data.view());
    }
}

relative_validity encode_relative_validity(std::uint32_t m) {
    relative_validity v;
    std::uint32_t value = 0;
    if (m <= 720)
        value = m == 0 ? 0 : (m + 4) / 5 - 1;
    else if (m <= 1440)
        value = (m - 691) / 30 + 143;
    else if (m <= 43200)
        value = (m + 1439) / 1440 + 166;
    else if (m <= 635040)
        value = (m + 10079) / 10080 + 192;
    else
        value = 255;
    v.value = static_cast<std::uint8_t>(value);
    return v;
}

} // namespace krel::protocol::umts::short_message::codec
