// The byte-level messages of SMS over IP (the body of SIP MESSAGE requests of type
// "application/vnd.3gpp.sms"): the relay-layer messages of 3GPP TS 24.011 (RP-DATA, RP-ACK, RP-ERROR)
// and the transfer-layer messages of 3GPP TS 23.040 they carry (SMS-DELIVER, SMS-STATUS-REPORT,
// SMS-SUBMIT, SMS-DELIVER-REPORT), with their address and time-stamp fields.
//
// Only the directions a device needs are here: what the network sends is parsed, what the device sends
// is written. Every input is taken as hostile: a parser reads nothing outside the bytes it is given,
// stops at the first problem and returns false with a fixed error text naming the field that failed;
// its output record is replaced only when the whole message parsed. Writers do not fail. Nothing here
// raises except the capacity error of an output array, keeps state or locks.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::protocol::umts::short_message::codec {

using bytes = array<unsigned char>;
using byte_view = array_const_ref<unsigned char>;

// An address field. `digits` holds at most 20 characters, each a decimal digit or one of "*#ABC"; for
// the alphanumeric type of number (5) in a transfer-layer field it holds the text (at most 11 characters
// of the GSM 7-bit default alphabet, as UTF-8) instead.
struct address {
    string digits;
    std::uint8_t type_of_number = 0; // bits 6-4 of the type-of-address octet
    std::uint8_t numbering_plan = 0; // bits 3-0
};

// A service-centre time stamp or discharge time. The millisecond is always 0.
struct timestamp {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t millisecond = 0;
    std::int32_t zone_offset_minutes = 0;
};

// RP-DATA from the network (message type 1). The originator is the service centre; the user data is the
// TPDU.
struct rp_mt_data {
    std::uint8_t message_reference = 0;
    address originator;
    bytes user_data;
};

// RP-DATA to the network (message type 0). The destination is the service centre.
struct rp_mo_data {
    std::uint8_t message_reference = 0;
    address destination;
    bytes user_data;
};

struct rp_ack {
    std::uint8_t message_reference = 0;
    bytes user_data; // may be empty: the RP-User-Data element is then left out
};

struct rp_error {
    std::uint8_t message_reference = 0;
    std::uint8_t cause = 0;
    std::uint8_t diagnostic = 0;
    bool has_diagnostic = false;
    bytes user_data;
};

// SMS-DELIVER (TP-MTI 0).
struct tp_deliver {
    address originating;
    std::uint8_t protocol_identifier = 0;
    std::uint8_t data_coding_scheme = 0;
    timestamp service_centre_time;
    std::uint8_t user_data_length = 0; // TP-UDL: septets or octets, as the coding scheme says
    bytes user_data;
    bool more_messages_to_send = false; // TP-MMS, bit 2 of the first octet
    bool loop_prevention = false;       // TP-LP, bit 3
    bool status_report_indication = false; // TP-SRI, bit 5
    bool user_data_header_indicator = false; // TP-UDHI, bit 6
    bool reply_path = false;            // TP-RP, bit 7
};

// SMS-STATUS-REPORT (TP-MTI 2). The fields after TP-ST are present as `parameter_indicator` says.
struct tp_status_report {
    std::uint8_t message_reference = 0;
    address recipient;
    timestamp service_centre_time;
    timestamp discharge_time;
    std::uint8_t status = 0;
    std::uint8_t parameter_indicator = 0; // bits 2-0: TP-UDL and user data, TP-DCS, TP-PID
    std::uint8_t protocol_identifier = 0;
    std::uint8_t data_coding_scheme = 0;
    std::uint8_t user_data_length = 0;
    bytes user_data;
    bool more_messages_to_send = false;      // TP-MMS, bit 2
    bool loop_prevention = false;            // TP-LP, bit 3
    bool status_report_qualifier = false;    // TP-SRQ, bit 5
    bool user_data_header_indicator = false; // TP-UDHI, bit 6
};

namespace validity_period_format {
inline constexpr std::uint8_t none = 0;
inline constexpr std::uint8_t relative = 2;
inline constexpr std::uint8_t absolute = 3;
} // namespace validity_period_format

// SMS-SUBMIT (TP-MTI 1).
struct tp_submit {
    std::uint8_t message_reference = 0;
    address destination;
    std::uint8_t protocol_identifier = 0;
    std::uint8_t data_coding_scheme = 0;
    std::uint8_t validity_period_format = codec::validity_period_format::none;
    std::uint8_t validity_period[7] = {}; // the relative form uses the first octet
    std::uint8_t user_data_length = 0;
    bytes user_data;
    bool reject_duplicates = false;          // TP-RD
    bool reply_path = false;                 // TP-RP
    bool user_data_header_indicator = false; // TP-UDHI
    bool status_report_request = false;      // TP-SRR
};

// SMS-DELIVER-REPORT (TP-MTI 0, device to network).
struct tp_deliver_report {
    std::uint8_t failure_cause = 0;       // TP-FCS, written only for a negative report
    std::uint8_t parameter_indicator = 0; // bits 2-0: TP-UDL and user data, TP-DCS, TP-PID
    std::uint8_t protocol_identifier = 0;
    std::uint8_t data_coding_scheme = 0;
    std::uint8_t user_data_length = 0;
    bytes user_data;
    bool user_data_header_indicator = false;
};

// The relay message type (low 3 bits of the first octet); empty for empty input.
[[nodiscard]] optional<std::uint8_t> rp_message_type(byte_view message);
// The transfer message type indicator (low 2 bits of the first octet); empty for empty input.
[[nodiscard]] optional<std::uint8_t> tp_message_type(byte_view message);

// Parsers. `in` is the input cursor; on success `rest` (when given) receives the bytes after the
// message and `out` the record. On failure `error` names the first field that failed and `out` is left
// alone. The relay form of an address counts octets in its length octet (TS 24.011), the transfer form
// counts digits (TS 23.040).
[[nodiscard]] bool parse_address(address& out, byte_view in, byte_view* rest, array_const_ref<char>& error,
                                 bool relay_form);
[[nodiscard]] bool parse_timestamp(timestamp& out, byte_view in, byte_view* rest, array_const_ref<char>& error);
[[nodiscard]] bool parse_rp_mt_data(rp_mt_data& out, byte_view in, byte_view* rest, array_const_ref<char>& error);
[[nodiscard]] bool parse_tp_deliver(tp_deliver& out, byte_view in, byte_view* rest, array_const_ref<char>& error);
[[nodiscard]] bool parse_tp_status_report(tp_status_report& out, byte_view in, byte_view* rest,
                                          array_const_ref<char>& error);

// Writers: each appends one message or field to `out`. Address characters outside "0-9*#ABCabc" are
// left out ("+", spaces and dashes of a dialled number vanish); digits past the 20th as well, so the
// field stays one that a parser takes.
void write_address(const address& value, bytes& out, bool relay_form);
void write_rp_mo_data(const rp_mo_data& message, bytes& out);
void write_rp_ack(const rp_ack& message, std::uint8_t message_type, bytes& out);
void write_rp_error(const rp_error& message, std::uint8_t message_type, bytes& out);
void write_tp_submit(const tp_submit& message, bytes& out);
void write_tp_deliver_report(const tp_deliver_report& message, bool negative, bytes& out);

// The octets the user data of a TP-UDL occupies under a coding scheme: UDL itself when the scheme
// counts octets (compressed, 8-bit data, UCS2), else the octets of UDL septets.
[[nodiscard]] std::int32_t user_data_octets(std::uint8_t data_coding_scheme, std::int32_t user_data_length);

// The relative validity period (TS 23.040 section 9.2.3.12.1) for a period in minutes, rounded up to
// the next representable period.
struct relative_validity {
    std::uint8_t format = validity_period_format::relative;
    std::uint8_t value = 0;
};
[[nodiscard]] relative_validity encode_relative_validity(std::uint32_t minutes);

} // namespace krel::protocol::umts::short_message::codec
