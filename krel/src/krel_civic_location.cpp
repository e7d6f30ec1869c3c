#include "krel_civic_location.h"

#include "krel_base64.h"
#include "krel_random_fortuna.h"

namespace krel::pidf {

namespace {

struct civic_field {
    const char* element;
    stable_array<char> civic_location::*field;
};

// The order of the sequence in RFC 5139's schema (section 4), which validating receivers enforce.
constexpr civic_field fields[] = {
    {"ca:country", &civic_location::country}, {"ca:A1", &civic_location::a1},
    {"ca:A2", &civic_location::a2},           {"ca:A3", &civic_location::a3},
    {"ca:A4", &civic_location::a4},           {"ca:A5", &civic_location::a5},
    {"ca:A6", &civic_location::a6},           {"ca:PRM", &civic_location::prm},
    {"ca:PRD", &civic_location::prd},         {"ca:RD", &civic_location::rd},
    {"ca:STS", &civic_location::sts},         {"ca:POD", &civic_location::pod},
    {"ca:POM", &civic_location::pom},         {"ca:RDSEC", &civic_location::rdsec},
    {"ca:RDBR", &civic_location::rdbr},       {"ca:RDSUBBR", &civic_location::rdsubbr},
    {"ca:HNO", &civic_location::hno},         {"ca:HNS", &civic_location::hns},
    {"ca:LMK", &civic_location::lmk},         {"ca:LOC", &civic_location::loc},
    {"ca:FLR", &civic_location::flr},         {"ca:NAM", &civic_location::nam},
    {"ca:PC", &civic_location::pc},           {"ca:BLD", &civic_location::bld},
    {"ca:UNIT", &civic_location::unit},       {"ca:ROOM", &civic_location::room},
    {"ca:SEAT", &civic_location::seat},       {"ca:PLC", &civic_location::plc},
    {"ca:PCN", &civic_location::pcn},         {"ca:POBOX", &civic_location::pobox},
    {"ca:ADDCODE", &civic_location::addcode},
};

constexpr const char* method_names[] = {"",     "GPS",           "A-GPS", "Manual",
                                        "DHCP", "Triangulation", "Cell",  "802.11"};

// A tuple id is an xs:ID (RFC 3863), so it must not start with one of the digits of the base32 alphabet.
stable_array<char> random_tuple_id() {
    for (;;) {
        unsigned char bytes[5];
        random::secure_bytes(bytes, sizeof bytes);
        char buffer[8];
        const array_ref<char> id =
            base32::encode_into(array_ref<char>(buffer, 8), array_const_ref<unsigned char>(bytes, 5));
        if (id.size() == 8 && id[0] >= 'A' && id[0] <= 'Z')
            return stable_array<char>(array_const_ref<char>(id));
    }
}

} // namespace

array_const_ref<char> location_method_name(location_method method) noexcept {
    const auto index = static_cast<std::int32_t>(method);
    if (index < 1 || index >= static_cast<std::int32_t>(std::size(method_names)))
        return array_const_ref<char>();
    return method_names[index];
}

xml::tree& civic_location_to_xml(const civic_location& location, xml::tree& out, stable_array<char> entity,
                                 stable_array<char> tuple_id) {
    if (tuple_id.empty())
        tuple_id = random_tuple_id();

    xml::tree root("presence");
    root.attributes.set("xmlns", "urn:ietf:params:xml:ns:pidf");
    root.attributes.set("xmlns:gp", "urn:ietf:params:xml:ns:pidf:geopriv10");
    root.attributes.set("xmlns:ca", "urn:ietf:params:xml:ns:pidf:geopriv10:civicAddr");
    root.attributes.set("entity", std::move(entity));

    xml::tree& tuple = root.add_node("tuple");
    tuple.attributes.set("id", std::move(tuple_id));
    xml::tree& geopriv = tuple.add_node("status").add_node("gp:geopriv");
    xml::tree& address = geopriv.add_node("gp:location-info").add_node("ca:civicAddress");
    for (const civic_field& f : fields) {
        const stable_array<char>& value = location.*f.field;
        if (!value.empty())
            address.add_node(f.element, value);
    }
    // RFC 4119 section 2.2.2: every geopriv element carries usage rules; empty ones are the most private
    // defaults (no retransmission, retention for 24 hours).
    geopriv.add_node("gp:usage-rules");
    const array_const_ref<char> method = location_method_name(location.method);
    if (!method.empty())
        geopriv.add_node("gp:method", stable_array<char>(method));

    out.swap(root);
    return out;
}

} // namespace krel::pidf
