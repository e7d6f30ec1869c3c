// Short-message PDUs: the relay and transfer messages read and written byte for byte (the SMS-DELIVER and
// SMS-SUBMIT examples that circulate with 3GPP TS 23.040, and messages built field by field), the address
// and time-stamp fields, and malformed input refused with the text of the field that failed.
#include "krel_protocol_umts_short_message_codec.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "sms_test_support.h"

namespace sms = krel::protocol::umts::short_message::codec;

namespace {

using sms_test::from_hex;
using sms_test::to_hex;

// The using-declaration above puts sms_test::to_hex in the same overload set as this function, so
// the call on a byte_view picks that one and does the conversion there.
std::string to_hex(const sms::bytes& bytes) { return to_hex(bytes.view()); }

// The parsers see an exact-size heap copy, so a read one byte too far is an ASan report.
sms::byte_view view_of(const std::vector<unsigned char>& v) {
    // The view borrows the vector's storage, as does any rest view cut from it, so each test keeps
    // the vector in a named local until its checks are done. An empty vector is passed as a null
    // pointer with size 0, because data() on an empty vector has no specified value.
    return sms::byte_view(v.empty() ? nullptr : v.data(), static_cast<std::int32_t>(v.size()));
}

// Pointer and length are passed together, so the text needs no terminator and may be empty.
std::string text_of(krel::array_const_ref<char> t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

std::string digits_of(const sms::address& a) { return text_of(a.digits.view()); }

// The digits are stored as given, with any "+", blanks and hyphens. Dropping those is the writer's
// work, which AddressesWriteAndReadBack checks.
sms::address make_address(const char* digits, std::uint8_t type_of_number, std::uint8_t numbering_plan) {
    sms::address a;
    a.digits = krel::string(digits);
    a.type_of_number = type_of_number;
    a.numbering_plan = numbering_plan;
    return a;
}

// The SMS-DELIVER that the TS 23.040 tutorials decode: from +31641600986, "How are you?" in 7 bits.
const char deliver_example[] = "040B911346610089F60000208062917314080CC8F71D14969741F977FD07";

} // namespace

// An empty view has no type octet, so both functions return an empty optional. 0xFD is 1111 1101:
// the relay type is the low three bits, 101 = 5, and the transfer type the low two, 01 = 1.
// Neither masks out the same bits, so one octet tells the two functions apart.
TEST(SmsPdu, MessageTypes) {
    EXPECT_FALSE(sms::rp_message_type(sms::byte_view()).has_value());
    EXPECT_FALSE(sms::tp_message_type(sms::byte_view()).has_value());
    const std::vector<unsigned char> octet = {0xFD};
    EXPECT_EQ(*sms::rp_message_type(view_of(octet)), 5);
    EXPECT_EQ(*sms::tp_message_type(view_of(octet)), 1);
}

// Number octets hold the earlier digit in the low nibble: 13 46 61 00 89 F6 reads 31 64 16 00 98
// 6, with F as filler after the eleventh digit (length 0x0B). The type octet 0x91 is bit 7 set,
// type of number 001 and plan 0001.
TEST(SmsPdu, DeliverExampleParses) {
    const std::vector<unsigned char> pdu = from_hex(deliver_example);
    // The bytes are also recorded as input for "sms_fuzz", with a prefix built from the kind of
    // message they hold.
    record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_deliver), pdu);
    sms::tp_deliver m;
    krel::array_const_ref<char> error;
    sms::byte_view rest;
    // ASSERT rather than EXPECT: the field checks below mean nothing when the parse was refused,
    // and the streamed error tells which field failed.
    ASSERT_TRUE(sms::parse_tp_deliver(m, view_of(pdu), &rest, error)) << text_of(error);
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(digits_of(m.originating), "31641600986");
    EXPECT_EQ(m.originating.type_of_number, 1);
    EXPECT_EQ(m.originating.numbering_plan, 1);
    EXPECT_TRUE(m.more_messages_to_send);
    EXPECT_FALSE(m.loop_prevention || m.status_report_indication || m.user_data_header_indicator || m.reply_path);
    EXPECT_EQ(m.protocol_identifier, 0);
    EXPECT_EQ(m.data_coding_scheme, 0);
    // Time-stamp octets are nibble-swapped too: 20 80 62 is year 02, month 08, day 26, and the
    // two-digit year is counted from 2000.
    EXPECT_EQ(m.service_centre_time.year, 2002);
    EXPECT_EQ(m.service_centre_time.month, 8);
    EXPECT_EQ(m.service_centre_time.day, 26);
    EXPECT_EQ(m.service_centre_time.hour, 19);
    EXPECT_EQ(m.service_centre_time.minute, 37);
    EXPECT_EQ(m.service_centre_time.second, 41);
    // The length stays in septets as sent, while the data is in octets: 12 septets are 84 bits,
    // which round up to the 11 octets compared next.
    EXPECT_EQ(m.user_data_length, 12);
    EXPECT_EQ(to_hex(m.user_data), "C8F71D14969741F977FD07");
}

// The first octet 0xEC is 1110 1100: the low two bits 00 make it a Deliver, and bits 7, 6, 5, 3
// and 2 are the five flags. Then come a two-digit address, protocol identifier 0x11, coding scheme
// 0x08, seven time-stamp octets, length 4 and its four octets; the final AA belongs to no field.
TEST(SmsPdu, DeliverFlagsAndOctetCountedUserData) {
    // Every flag set, UCS2 (UDL counts octets) and bytes after the message left to the caller.
    const std::vector<unsigned char> pdu = from_hex("EC028121" "1108" "42105121436500" "04" "00480069" "AA");
    sms::tp_deliver m;
    krel::array_const_ref<char> error;
    sms::byte_view rest;
    ASSERT_TRUE(sms::parse_tp_deliver(m, view_of(pdu), &rest, error)) << text_of(error);
    EXPECT_TRUE(m.more_messages_to_send && m.loop_prevention && m.status_report_indication &&
                m.user_data_header_indicator && m.reply_path);
    EXPECT_EQ(digits_of(m.originating), "12");
    EXPECT_EQ(m.protocol_identifier, 0x11);
    EXPECT_EQ(m.data_coding_scheme, 0x08);
    // A complete message followed by more bytes is accepted, and the surplus is returned through
    // rest.
    EXPECT_EQ(to_hex(rest), "AA");
    EXPECT_EQ(to_hex(m.user_data), "00480069");
}

// In the expected first octet 0x11, the low bits 01 mark a Submit and bits 4-3, 10, announce a
// relative validity period. The reference, protocol identifier and coding scheme are not set here
// and are written as 00.
TEST(SmsPdu, SubmitExampleWritesByteForByte) {
    // SMS-SUBMIT to +46708251358, relative validity of four days, "hellohello" in 7 bits.
    sms::tp_submit m;
    m.destination = make_address("+46708251358", 1, 1);
    // Four days are 5760 minutes. In the range counted in days the value is 166 plus the days, so
    // 170, the AA in the expected text.
    const sms::relative_validity validity = sms::encode_relative_validity(4 * 24 * 60);
    m.validity_period_format = validity.format;
    // A relative period fills just the first element of validity_period, and one octet is written
    // for it; the absolute form below writes seven.
    m.validity_period[0] = validity.value;
    m.user_data_length = 10;
    // The text is packed before it gets here, since the writer takes octets and a separate length:
    // 10 septets are 70 bits, hence 9 octets.
    m.user_data = krel::array<unsigned char>({0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 0xEC, 0x37});
    sms::bytes out;
    sms::write_tp_submit(m, out);
    EXPECT_EQ(to_hex(out), "11000B916407281553F80000AA0AE8329BFD4697D9EC37");

    // The other flags and the absolute validity period.
    sms::tp_submit all;
    // The expected first octet 0xFD is 1111 1101: type 01, the four flags in bits 7, 6, 5 and 2,
    // and 11 in bits 4-3 for the absolute format. The address "5" becomes 01 80 F5: one digit, a
    // type octet with just bit 7 set, and the digit with F as filler.
    all.message_reference = 0x7F;
    all.destination = make_address("5", 0, 0);
    all.reply_path = all.user_data_header_indicator = all.status_report_request = all.reject_duplicates = true;
    all.validity_period_format = sms::validity_period_format::absolute;
    // Seven different values, so an octet dropped or out of order shows in the output. They are
    // written as they stand; the writer does no date encoding on them.
    for (int i = 0; i < 7; ++i)
        all.validity_period[i] = static_cast<std::uint8_t>(i + 1);
    // No user data was set, so the message ends with a length octet of 00; the length is written
    // even when nothing follows it.
    sms::bytes out2;
    sms::write_tp_submit(all, out2);
    EXPECT_EQ(to_hex(out2), "FD7F0180F500000102030405060700");
}

TEST(SmsPdu, AddressesWriteAndReadBack) {
    // wire is what the writer must produce and read_back what the parser makes of it. They can
    // differ from the input: separators are dropped, the letters a to c come back in upper case,
    // and text or digits that do not fit are cut.
    struct {
        const char* digits;
        std::uint8_t type_of_number, numbering_plan;
        // Selects the meaning of the length octet. The transfer form counts semi-octets of the
        // value; the relay form counts octets, including the type octet. "+44 7785-016005" has 12
        // digits in 6 octets, so its relay length is 7. For "123" both forms happen to give 3. For
        // text, "MyBank" is 6 septets or 42 bits, which round up to 11 semi-octets, 0x0B, stored
        // in 6 octets.
        bool relay;
        const char* wire;
        const char* read_back;
    } cases[] = {
        {"+420 123", 1, 1, false, "0691241032", "420123"},
        {"123", 0, 1, false, "038121F3", "123"},
        {"123", 0, 1, true, "038121F3", "123"},
        {"+44 7785-016005", 1, 1, true, "0791447758100650", "447785016005"},
        {"*#abcABC", 2, 9, false, "08A9BADCCEED", "*#ABCABC"},
        {"", 5, 0, false, "00D0", ""},
        {"", 5, 0, true, "01D0", ""},
        // Alphanumeric (type 5) values are GSM 7-bit default-alphabet text; the length counts
        // semi-octets, so seven characters in seven octets never read back an eighth "@".
        {"MyBank", 5, 0, false, "0BD0CDBC30EC5E03", "MyBank"},
        {"Info@", 5, 0, false, "09D049B7F90D00", "Info@"},
        {"ABCDEFG", 5, 0, false, "0DD041E19058341E01", "ABCDEFG"},
        {"A\xE2\x82\xAC", 5, 0, false, "06D0C14D19", "A\xE2\x82\xAC"}, // the euro sign is escaped
        {"A\xE4\xB8\x80" "B", 5, 0, false, "04D04121", "AB"},           // outside the alphabet: left out
        {"ABCDEFGHIJKL", 5, 0, false, "14D041E19058341E9149E512", "ABCDEFGHIJK"}, // ten octets hold 11
        // Only the 20 digits a field holds are written.
        {"1234567890123456789012", 1, 1, false, "149121436587092143658709", "12345678901234567890"},
    };
    for (const auto& c : cases) {
        // The same digits occur in both forms, so the trace names the form as well.
        SCOPED_TRACE(std::string(c.digits) + (c.relay ? " relay" : " transfer"));
        sms::bytes out;
        sms::write_address(make_address(c.digits, c.type_of_number, c.numbering_plan), out, c.relay);
        EXPECT_EQ(to_hex(out), c.wire);
        // The parser is given the table's bytes, not the writer's output, so a failure in the
        // writer cannot make the reader's check fail or pass by accident.
        const std::vector<unsigned char> wire = from_hex(c.wire);
        // The relay flag goes into the prefix because the same address bytes are read differently
        // in the two forms.
        record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_address, c.relay ? 1 : 0), wire);
        sms::address back;
        krel::array_const_ref<char> error;
        // A null rest pointer is accepted when the caller has no use for the bytes that follow.
        ASSERT_TRUE(sms::parse_address(back, view_of(wire), nullptr, error, c.relay)) << text_of(error);
        EXPECT_EQ(digits_of(back), c.read_back);
        EXPECT_EQ(back.type_of_number, c.type_of_number);
        EXPECT_EQ(back.numbering_plan, c.numbering_plan);
    }
}

// What a transfer-layer address reads as: the length field counts useful semi-octets, so an odd count's
// last high nibble is filler whatever it holds, and alphanumeric values are text, never digits.
TEST(SmsPdu, AddressesReadAsTheirLengthAndTypeSay) {
    // 04D0C1E2 holds 4 semi-octets, or 16 bits, so two septets: the low seven bits of C1 are 0x41,
    // "A", and its top bit with the low six bits of E2 gives 0x45, "E". The two bits left over are
    // ignored. In the relay form 0391214F has two value octets, with nibbles 1, 2, F and 4; F is
    // skipped, giving "124".
    struct {
        const char* wire;
        bool relay;
        const char* digits;
    } cases[] = {
        {"04D0C1E2", false, "AE"},
        {"03912143", false, "123"},  // the nibble 4 after the third digit is not a digit
        {"0291214F", false, "12"},   // an even count reads both nibbles of its octet and no more
        {"03912143", true, "1234"},  // the relay layer counts octets, the type octet among them
        {"0391214F", true, "124"},
        {"00D0", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        const std::vector<unsigned char> wire = from_hex(c.wire);
        record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_address, c.relay ? 1 : 0), wire);
        sms::address a;
        krel::array_const_ref<char> error;
        ASSERT_TRUE(sms::parse_address(a, view_of(wire), nullptr, error, c.relay)) << text_of(error);
        EXPECT_EQ(digits_of(a), c.digits);
    }
}

TEST(SmsPdu, MalformedAddressesAreRefused) {
    // A relay length of 0 is refused because it cannot cover even the type octet. 058121 has one
    // value octet, but the relay length asks for four and the transfer length for three. In the
    // last two rows every octet is present, so it is the limit of ten that refuses them: 0x0C is
    // the type octet plus 11, and 0x15 is 21 digits, which also need 11.
    struct {
        const char* wire;
        bool relay;
        const char* error;
    } cases[] = {
        {"", false, "Address: Unexpected end of data"},
        {"03", true, "Address: Unexpected end of data"},
        {"0301", false, "Address: Invalid address type field (bit7 == 0)"},
        {"0081", true, "Address: Invalid address length"},
        {"058121", true, "Address: Invalid address length"},
        {"058121", false, "Address: Invalid address length"},
        // Eleven value octets: past the ten an address may have, in both forms.
        {"0C811111111111111111111111", true, "Address: Invalid address length"},
        {"15811111111111111111111111", false, "Address: Invalid address length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wire) + (c.relay ? " relay" : " transfer"));
        const std::vector<unsigned char> wire = from_hex(c.wire);
        record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_address, c.relay ? 1 : 0), wire);
        // Filled beforehand, so that a parser storing part of its result before it fails would be
        // noticed.
        sms::address a = make_address("9", 3, 3);
        krel::array_const_ref<char> error;
        EXPECT_FALSE(sms::parse_address(a, view_of(wire), nullptr, error, c.relay));
        EXPECT_EQ(text_of(error), c.error);
        EXPECT_EQ(digits_of(a), "9"); // untouched
    }
}

// Each octet has its tens in the low nibble. For the zone 0x23 that gives 32 quarter hours, or 480
// minutes. Bit 3 of the low nibble is the sign, so 0x2B is the same offset negated.
TEST(SmsPdu, Timestamps) {
    struct {
        const char* wire;
        std::uint16_t year, month, day, hour, minute, second;
        std::int32_t zone;
    } cases[] = {
        {"42105121436523", 2024, 1, 15, 12, 34, 56, 480},
        {"4210512143652B", 2024, 1, 15, 12, 34, 56, -480},
        // Zone 0x99: tens digit 1 (bits 2-0 of 9), sign bit set, units 9: -19 quarter hours. Fields are
        // taken without range checks.
        {"99999999999999", 2099, 99, 99, 99, 99, 99, -19 * 15},
        {"00000000000000", 2000, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        // The extra octet 77 must come back in rest, which shows that exactly seven octets are
        // consumed.
        const std::vector<unsigned char> wire = from_hex(std::string(c.wire) + "77");
        sms::timestamp t;
        krel::array_const_ref<char> error;
        sms::byte_view rest;
        ASSERT_TRUE(sms::parse_timestamp(t, view_of(wire), &rest, error)) << text_of(error);
        EXPECT_EQ(to_hex(rest), "77");
        EXPECT_EQ(t.year, c.year);
        EXPECT_EQ(t.month, c.month);
        EXPECT_EQ(t.day, c.day);
        EXPECT_EQ(t.hour, c.hour);
        EXPECT_EQ(t.minute, c.minute);
        EXPECT_EQ(t.second, c.second);
        EXPECT_EQ(t.millisecond, 0);
        EXPECT_EQ(t.zone_offset_minutes, c.zone);
    }
}

TEST(SmsPdu, MalformedTimestampsAreRefused) {
    // Six octets are one too few; each other row has a nibble above 9 in one field, sometimes the
    // tens and sometimes the units. The zone is spoiled through its units, A0, because its low
    // nibble may exceed 9 when the sign bit is set, as in 0x2B.
    struct {
        const char* wire;
        const char* error;
    } cases[] = {
        {"421051214365", "Timestamp: Unexpected end of data"},
        {"4A105121436500", "Timestamp: Invalid year encoding"},
        {"42A05121436500", "Timestamp: Invalid month encoding"},
        {"42105F21436500", "Timestamp: Invalid day encoding"},
        {"421051B1436500", "Timestamp: Invalid hour encoding"},
        {"42105121C36500", "Timestamp: Invalid minute encoding"},
        {"42105121436D00", "Timestamp: Invalid second encoding"},
        {"421051214365A0", "Timestamp: Invalid time-zone encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        const std::vector<unsigned char> wire = from_hex(c.wire);
        sms::timestamp t;
        // A year the parser cannot produce, since it adds two digits to 2000; finding it again
        // proves that nothing was stored.
        t.year = 1999;
        krel::array_const_ref<char> error;
        EXPECT_FALSE(sms::parse_timestamp(t, view_of(wire), nullptr, error));
        EXPECT_EQ(text_of(error), c.error);
        EXPECT_EQ(t.year, 1999);
    }
}

TEST(SmsPdu, MalformedDeliversAreRefused) {
    // The rows follow the order of parsing, each one getting further: type, address, protocol
    // identifier and coding scheme, time stamp, length, data. Errors of the address and time-stamp
    // parsers come out with their own prefix, not "Deliver:". The type is checked before more
    // bytes are asked for, so a lone 01 is a wrong type and not a short message.
    struct {
        const char* wire;
        const char* error;
    } cases[] = {
        {"", "Deliver: Unexpected end of data."},
        {"01", "Deliver: Not a Deliver message."},
        {"02", "Deliver: Not a Deliver message."},
        {"00", "Address: Unexpected end of data"},
        {"000201", "Address: Invalid address type field (bit7 == 0)"},
        {"000281", "Address: Invalid address length"},
        {"00018131", "Deliver: Unexpected end of data."},
        {"0001813100", "Deliver: Unexpected end of data."},
        {"000181310000421051214365", "Timestamp: Unexpected end of data"},
        {"0001813100004210512143652B", "Deliver: Unexpected end of data."},
        // Septet counts past the end: 160 septets need 140 octets.
        {"0001813100004210512143652BA0C8329BFD06", "Deliver: Unexpected end of data."},
        // UCS2 counts octets: 4 announced, 3 present.
        {"0001813100084210512143652B04004800", "Deliver: Unexpected end of data."},
        {"0001813100004210512143652B01", "Deliver: Unexpected end of data."},
        // TS 23.040 allows 140 octets of user data: 161 septets or 141 UCS2 octets are refused before
        // anything is read, even when the bytes are there.
        {"0001813100004210512143652BA1", "Deliver: Invalid user data length."},
        {"0001813100084210512143652B8D", "Deliver: Invalid user data length."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        const std::vector<unsigned char> wire = from_hex(c.wire);
        record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_deliver), wire);
        sms::tp_deliver m;
        // A value that no row carries in this field, so a partly stored message would show.
        m.protocol_identifier = 0x55;
        krel::array_const_ref<char> error;
        EXPECT_FALSE(sms::parse_tp_deliver(m, view_of(wire), nullptr, error));
        EXPECT_EQ(text_of(error), c.error);
        EXPECT_EQ(m.protocol_identifier, 0x55); // untouched
    }
}

TEST(SmsPdu, RelayDataFromNetwork) {
    const std::string tpdu = deliver_example;
    // After type 01 and reference 2A come the originator in relay form, a destination length of
    // 00, and the user-data length 0x1E, the 30 octets of the example. FF lies outside that length
    // and must be left in rest.
    const std::vector<unsigned char> pdu = from_hex("012A0791447758100650" "00" "1E" + tpdu + "FF");
    record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_rp_mt_data), pdu);
    sms::rp_mt_data m;
    krel::array_const_ref<char> error;
    sms::byte_view rest;
    ASSERT_TRUE(sms::parse_rp_mt_data(m, view_of(pdu), &rest, error)) << text_of(error);
    EXPECT_EQ(m.message_reference, 0x2A);
    EXPECT_EQ(digits_of(m.originator), "447785016005");
    // The relay parser hands over the inner message as raw octets. Decoding it takes a separate
    // call to parse_tp_deliver.
    EXPECT_EQ(to_hex(m.user_data), tpdu);
    EXPECT_EQ(to_hex(rest), "FF");

    // Bits 7-3 of the type octet are ignored.
    std::vector<unsigned char> high_bits = pdu;
    // 0xF9 is 1111 1001, whose low three bits are still 001.
    high_bits[0] = 0xF9;
    EXPECT_TRUE(sms::parse_rp_mt_data(m, view_of(high_bits), nullptr, error));
}

TEST(SmsPdu, MalformedRelayDataIsRefused) {
    // The destination length must be present and 0: 012A029121 ends before it, while 012A02912101
    // gives 1. A user-data length larger than what remains, 3 with one octet present or 255 with
    // none, has its own error, distinct from a missing length octet.
    struct {
        const char* wire;
        const char* error;
    } cases[] = {
        {"", "MT Data: Unexpected end of data."},
        {"00", "MT Data: Not an MT Data message."},
        {"03", "MT Data: Not an MT Data message."},
        {"01", "MT Data: Unexpected end of data."},
        {"012A", "Address: Unexpected end of data"},
        {"012A0291", "Address: Invalid address length"},
        {"012A029121", "MT Data: Unexpected end of data."},
        {"012A02912101", "MT Data: Unexpected destination address length (not 0)."},
        {"012A02912100", "MT Data: Unexpected end of data."},
        {"012A0291210003AA", "MT Data: Invalid user data length."},
        {"012A02912100FF", "MT Data: Invalid user data length."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        const std::vector<unsigned char> wire = from_hex(c.wire);
        record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_rp_mt_data), wire);
        sms::rp_mt_data m;
        m.message_reference = 0x55;
        krel::array_const_ref<char> error;
        EXPECT_FALSE(sms::parse_rp_mt_data(m, view_of(wire), nullptr, error));
        EXPECT_EQ(text_of(error), c.error);
        EXPECT_EQ(m.message_reference, 0x55);
    }
}

// This holds because both messages end in data whose length was announced, so no shorter prefix is
// complete. A status report would not fit in this loop: it may end right after its status octet,
// so a longer one has valid prefixes.
TEST(SmsPdu, EveryTruncationOfAValidMessageIsRefused) {
    const std::string deliver = deliver_example;
    const std::string relay = "012A0791447758100650001E" + deliver;
    for (const auto& [hex, is_relay] : {std::pair{deliver, false}, std::pair{relay, true}}) {
        const std::vector<unsigned char> full = from_hex(hex);
        for (std::size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(n);
            // A new vector for each length, not a shorter view of full: reading past the cut then
            // leaves the allocation, where it can be detected, instead of finding the real next
            // octet.
            const std::vector<unsigned char> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
            krel::array_const_ref<char> error;
            if (is_relay) {
                sms::rp_mt_data m;
                EXPECT_FALSE(sms::parse_rp_mt_data(m, view_of(cut), nullptr, error));
            } else {
                sms::tp_deliver m;
                EXPECT_FALSE(sms::parse_tp_deliver(m, view_of(cut), nullptr, error));
            }
            // A refusal must also carry a text; which one depends on where the cut falls, so it is
            // not compared.
            EXPECT_FALSE(error.empty());
        }
    }
}

// The indicator octet after the status tells which optional fields follow: bit 0 the protocol
// identifier, bit 1 the coding scheme, bit 2 the user data. Fields not announced read as 0. In the
// second row the coding scheme is therefore 0 and the length 5 counts septets: 35 bits, 5 octets.
TEST(SmsPdu, StatusReports) {
    const std::string head = "062A0B911346610089F6" "42105121436500" "42105121436523";
    struct {
        std::string wire;
        std::uint8_t indicator, pid, dcs, udl;
        const char* user_data;
    } cases[] = {
        // Ends right after TP-ST: no optional field.
        {head + "00", 0, 0, 0, 0, ""},
        // 0x84 announces an extension octet; bits 2-0 of 0x84 stand: user data present.
        {head + "00" "8401" "05C8329BFD06", 4, 0, 0, 5, "C8329BFD06"},
        {head + "00" "07" "7F08" "0400480069", 7, 0x7F, 0x08, 4, "00480069"},
        {head + "00" "01" "3F", 1, 0x3F, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        const std::vector<unsigned char> wire = from_hex(c.wire);
        record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_status_report), wire);
        sms::tp_status_report m;
        krel::array_const_ref<char> error;
        sms::byte_view rest;
        ASSERT_TRUE(sms::parse_tp_status_report(m, view_of(wire), &rest, error)) << text_of(error);
        EXPECT_TRUE(rest.empty());
        EXPECT_EQ(m.message_reference, 0x2A);
        EXPECT_EQ(digits_of(m.recipient), "31641600986");
        // The two time stamps differ only in the zone octet, 00 and 23, so these two checks would
        // catch them being swapped.
        EXPECT_EQ(m.service_centre_time.zone_offset_minutes, 0);
        EXPECT_EQ(m.discharge_time.zone_offset_minutes, 480);
        EXPECT_TRUE(m.more_messages_to_send);
        EXPECT_EQ(m.parameter_indicator, c.indicator);
        EXPECT_EQ(m.protocol_identifier, c.pid);
        EXPECT_EQ(m.data_coding_scheme, c.dcs);
        EXPECT_EQ(m.user_data_length, c.udl);
        EXPECT_EQ(to_hex(m.user_data), c.user_data);
    }
}

TEST(SmsPdu, MalformedStatusReportsAreRefused) {
    // With the status 00 added, the optional part begins. 80 has the extension bit set with no
    // octet after it, and in 8081 the extension octet asks for another one. The last two rows
    // announce more data than is there: 5 septets need 5 octets with 2 present, and coding scheme
    // 08 needs 3 with 1 present.
    const std::string head = "022A0381F111" "42105121436500" "42105121436523";
    struct {
        std::string wire;
        const char* error;
    } cases[] = {
        {"", "Status Report: Unexpected end of data."},
        {"00", "Status Report: Not a Status Report message."},
        {"02", "Status Report: Unexpected end of data."},
        {"022A", "Address: Unexpected end of data"},
        {"022A0381F111", "Timestamp: Unexpected end of data"},
        {"022A0381F111" "42105121436500", "Timestamp: Unexpected end of data"},
        {head, "Status Report: Unexpected end of data."},
        {head + "0080", "Parameter Indicator: Unexpected end of data."},
        {head + "00" "8081", "Parameter Indicator: Unexpected end of data."},
        {head + "00" "01", "Status Report: Unexpected end of data."},
        {head + "00" "02", "Status Report: Unexpected end of data."},
        {head + "00" "04", "Status Report: Unexpected end of data."},
        {head + "00" "04" "05C832", "Status Report: Unexpected end of data."},
        {head + "00" "06" "08" "0300", "Status Report: Unexpected end of data."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        const std::vector<unsigned char> wire = from_hex(c.wire);
        record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_status_report), wire);
        sms::tp_status_report m;
        m.status = 0x55;
        krel::array_const_ref<char> error;
        EXPECT_FALSE(sms::parse_tp_status_report(m, view_of(wire), nullptr, error));
        EXPECT_EQ(text_of(error), c.error);
        EXPECT_EQ(m.status, 0x55);
    }
}

// From the device the address order is reversed: the 00 after the reference is the empty
// originator, and the destination follows in relay form.
TEST(SmsPdu, RelayMessagesFromDevice) {
    sms::rp_mo_data data;
    data.message_reference = 0x11;
    data.destination = make_address("+44 7785 016005", 1, 1);
    data.user_data = krel::array<unsigned char>({0x01, 0x02, 0x03});
    sms::bytes out;
    sms::write_rp_mo_data(data, out);
    EXPECT_EQ(to_hex(out), "001100079144775810065003010203");

    sms::rp_ack ack;
    ack.message_reference = 0x22;
    sms::bytes ack_out;
    sms::write_rp_ack(ack, 0xFA, ack_out); // only the low 3 bits of the type
    EXPECT_EQ(to_hex(ack_out), "0222");
    // User data in an acknowledgement is optional and goes out as an element: 41, its length 02,
    // then the octets. With no data the whole element is left out, as in 0222 above.
    ack.user_data = krel::array<unsigned char>({0x00, 0x00});
    ack_out.clear();
    sms::write_rp_ack(ack, 2, ack_out);
    EXPECT_EQ(to_hex(ack_out), "022241020000");

    sms::rp_error error;
    error.message_reference = 0x33;
    // The cause is preceded by its own length: 01 when it stands alone, 02 once has_diagnostic
    // adds the diagnostic octet after it.
    error.cause = 0x6F;
    sms::bytes error_out;
    sms::write_rp_error(error, 4, error_out);
    EXPECT_EQ(to_hex(error_out), "0433016F");
    error.has_diagnostic = true;
    error.diagnostic = 0x01;
    error.user_data = krel::array<unsigned char>({0x00, 0xD3});
    error_out.clear();
    sms::write_rp_error(error, 5, error_out);
    EXPECT_EQ(to_hex(error_out), "0533026F01410200D3");
}

TEST(SmsPdu, DeliverReports) {
    // Every optional field of the report is filled in each case, so what is missing from wire is
    // missing because of the indicator alone. A negative report has the failure cause D0 between
    // the first octet and the indicator. The header flag is bit 6 of the first octet, the 40 in
    // two of the rows.
    struct {
        std::uint8_t indicator;
        bool udhi, negative;
        const char* wire;
    } cases[] = {
        {0, false, false, "0000"},
        {0, true, false, "0000"}, // UDHI only counts with user data
        {0, false, true, "00D000"},
        {7, true, false, "40077F0803050003"},
        {4, true, true, "40D00403050003"},
        {3, false, false, "00037F08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        sms::tp_deliver_report r;
        r.failure_cause = 0xD0;
        r.parameter_indicator = c.indicator;
        r.protocol_identifier = 0x7F;
        r.data_coding_scheme = 0x08;
        r.user_data_length = 3;
        r.user_data = krel::array<unsigned char>({0x05, 0x00, 0x03});
        r.user_data_header_indicator = c.udhi;
        sms::bytes out;
        sms::write_tp_deliver_report(r, c.negative, out);
        EXPECT_EQ(to_hex(out), c.wire);
    }
}

TEST(SmsPdu, UserDataOctetsFollowTheCodingScheme) {
    // Septets are rounded up to whole octets: 9 are 63 bits, so 8 octets, while 7 and 8 both take
    // 7. In group 00xx bit 5 forces octets whatever bits 3-2 say, as 0x3F shows; without it, 01
    // and 10 there mean octets, and 00 and 11 septets. In group 1111 bit 2 decides: 0xF4 counts
    // octets, 0xFB septets.
    struct {
        std::uint8_t dcs;
        std::int32_t udl, octets;
    } cases[] = {
        {0x00, 160, 140}, {0x00, 7, 7},     {0x00, 8, 7},      {0x00, 9, 8},   {0x04, 10, 10},
        {0x08, 10, 10},   {0x0C, 8, 7},     {0x20, 10, 10},    {0x3F, 10, 10}, {0x18, 10, 10},
        {0x40, 8, 7},     {0xBF, 8, 7},     {0xC0, 8, 7},      {0xDF, 8, 7},   {0xE0, 10, 10},
        {0xEF, 10, 10},   {0xF0, 8, 7},     {0xF4, 10, 10},    {0xFB, 8, 7},   {0xFF, 10, 10},
        // Group 01xx (marked for automatic deletion) reads bits 5 to 0 as group 00xx does.
        {0x44, 10, 10},   {0x48, 10, 10},   {0x60, 10, 10},    {0x4C, 8, 7},   {0x7F, 10, 10},
    };
    for (const auto& c : cases) {
        // Converted so that the trace prints a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(static_cast<int>(c.dcs));
        EXPECT_EQ(sms::user_data_octets(c.dcs, c.udl), c.octets);
    }
}

TEST(SmsPdu, RelativeValidityRoundsUp) {
    // The step grows with the range: 5 minutes up to 720, 30 minutes up to 1440, days up to 43200,
    // then weeks. Rounding up means that 721 gives 144, which stands for 750 minutes, and 43201,
    // just over 30 days, gives 197, five weeks. 635040 minutes are 63 weeks, the largest value;
    // longer periods stay at 255, and the largest 32-bit input must not wrap while being rounded.
    struct {
        std::uint32_t minutes;
        std::uint8_t value;
    } cases[] = {
        {0, 0},       {1, 0},        {5, 0},        {6, 1},       {720, 143},   {721, 144},   {750, 144},
        {751, 145},   {1440, 167},   {1441, 168},   {4320, 169},  {43200, 196}, {43201, 197}, {635040, 255},
        {635041, 255}, {700000, 255}, {0xFFFFFFFF, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        const sms::relative_validity v = sms::encode_relative_validity(c.minutes);
        EXPECT_EQ(v.format, sms::validity_period_format::relative);
        EXPECT_EQ(v.value, c.value);
    }
}
