#include "krel_civic_location.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "krel_xml_writer.h"
#include "presence_test_support.h"
#include "xml_test_support.h"

using krel::stable_array;
using krel::xml::tree;
using xml_test::str;
namespace pidf = krel::pidf;

namespace {

std::string compact(const tree& t) {
    return str(krel::xml::to_string(t));
}

std::string written(const pidf::civic_location& location, const char* entity = "pres:alice@example.com",
                    const char* tuple_id = "loc1") {
    tree out;
    pidf::civic_location_to_xml(location, out, entity, tuple_id);
    return compact(out);
}

const std::string prologue = "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                             "xmlns:gp=\"urn:ietf:params:xml:ns:pidf:geopriv10\" "
                             "xmlns:ca=\"urn:ietf:params:xml:ns:pidf:geopriv10:civicAddr\" ";

// Every field set, to its element's name in lower case.
pidf::civic_location every_field() {
    pidf::civic_location l;
    l.country = "AU";
    l.a1 = "a1", l.a2 = "a2", l.a3 = "a3", l.a4 = "a4", l.a5 = "a5", l.a6 = "a6";
    l.prd = "prd", l.sts = "sts", l.hno = "hno", l.hns = "hns", l.lmk = "lmk", l.loc = "loc", l.flr = "flr";
    l.nam = "nam", l.pod = "pod", l.pc = "pc", l.bld = "bld", l.unit = "unit", l.room = "room", l.plc = "plc";
    l.pcn = "pcn", l.pobox = "pobox", l.addcode = "addcode", l.seat = "seat", l.rd = "rd", l.rdsec = "rdsec";
    l.rdbr = "rdbr", l.rdsubbr = "rdsubbr", l.prm = "prm", l.pom = "pom";
    return l;
}

} // namespace

TEST(CivicLocation, WritesTheNestedLocationObject) {
    pidf::civic_location l;
    l.country = "US";
    l.a1 = "NY";
    l.method = pidf::location_method::gps;
    EXPECT_EQ(written(l),
              prologue + "entity=\"pres:alice@example.com\"><tuple id=\"loc1\"><status><gp:geopriv>"
                         "<gp:location-info><ca:civicAddress><ca:country>US</ca:country><ca:A1>NY</ca:A1>"
                         "</ca:civicAddress></gp:location-info><gp:usage-rules/>"
                         "<gp:method>GPS</gp:method></gp:geopriv></status></tuple></presence>");
}

TEST(CivicLocation, FieldsMethodsAndEmptyTexts) {
    pidf::civic_location only_hno;
    only_hno.hno = "42";
    EXPECT_NE(written(only_hno).find("<ca:civicAddress><ca:HNO>42</ca:HNO></ca:civicAddress>"),
              std::string::npos);
    EXPECT_NE(written(pidf::civic_location()).find("<ca:civicAddress/>"), std::string::npos)
        << "an all-empty location still has its civic address";
    EXPECT_NE(written(pidf::civic_location(), "").find("entity=\"\""), std::string::npos);

    const char* const names[] = {"", "GPS", "A-GPS", "Manual", "DHCP", "Triangulation", "Cell", "802.11"};
    for (int m = 0; m <= 8; ++m) {
        SCOPED_TRACE(m);
        pidf::civic_location l;
        l.method = static_cast<pidf::location_method>(m);
        const std::string out = written(l);
        if (m >= 1 && m <= 7) {
            EXPECT_NE(out.find(std::string("<gp:usage-rules/><gp:method>") + names[m] +
                               "</gp:method></gp:geopriv>"),
                      std::string::npos)
                << out;
        } else {
            EXPECT_EQ(out.find("gp:method"), std::string::npos) << out;
        }
    }
}

TEST(CivicLocation, ElementsFollowTheOrderOfTheCivicAddressSchema) {
    const std::string out = written(every_field());
    const char* const order[] = {"country", "A1",   "A2",   "A3",  "A4",  "A5",    "A6",     "PRM",
                                 "PRD",     "RD",   "STS",  "POD", "POM", "RDSEC", "RDBR",   "RDSUBBR",
                                 "HNO",     "HNS",  "LMK",  "LOC", "FLR", "NAM",   "PC",     "BLD",
                                 "UNIT",    "ROOM", "SEAT", "PLC", "PCN", "POBOX", "ADDCODE"};
    std::string expected = "<ca:civicAddress>";
    for (const char* name : order) {
        std::string value = name;
        for (char& c : value)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (value == "country")
            value = "AU";
        expected += std::string("<ca:") + name + ">" + value + "</ca:" + name + ">";
    }
    expected += "</ca:civicAddress>";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

TEST(CivicLocation, MadeUpTupleIdsAreRandomXmlIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        tree out;
        pidf::civic_location_to_xml(pidf::civic_location(), out, "e", stable_array<char>());
        const std::string id = str(out.nodes[0].attributes.value_of("id"));
        ASSERT_EQ(id.size(), 8u) << id;
        for (char c : id)
            ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << id;
        ASSERT_TRUE(id[0] >= 'A' && id[0] <= 'Z') << "an XML ID starts with a letter: " << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u) << "drawn anew for each call";

    tree given;
    pidf::civic_location_to_xml(pidf::civic_location(), given, "e", "2given");
    EXPECT_EQ(str(given.nodes[0].attributes.value_of("id")), "2given") << "a given id is used unchanged";
}

TEST(CivicLocation, OutputValidatesAgainstTheRfcSchemas) {
    if (!xml_test::have_xmllint())
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    std::string why;
    pidf::civic_location full = every_field();
    full.method = pidf::location_method::ieee802_11;
    pidf::civic_location us;
    us.country = "US", us.a1 = "NY", us.a3 = "New York", us.rd = "Broadway", us.sts = "Ave";
    us.hno = "123", us.flr = "4", us.pc = "10001";
    for (const auto& [name, location] : {std::pair{"every field", full}, std::pair{"a street address", us},
                                         std::pair{"empty", pidf::civic_location()}}) {
        SCOPED_TRACE(name);
        tree out;
        pidf::civic_location_to_xml(location, out, "pres:alice@example.com", stable_array<char>());
        EXPECT_TRUE(presence_test::schema_valid(compact(out), why)) << why << compact(out);
        EXPECT_TRUE(presence_test::schema_valid(str(krel::xml::to_string_indented(out, 2, 0)), why)) << why;
    }
    // The schemas do catch the two faults the writer avoids: the street suffix before the road, and a
    // geopriv without usage rules.
    std::string swapped = written(us);
    swapped.replace(swapped.find("<ca:RD>Broadway</ca:RD><ca:STS>Ave</ca:STS>"), 43,
                    "<ca:STS>Ave</ca:STS><ca:RD>Broadway</ca:RD>");
    EXPECT_FALSE(presence_test::schema_valid(swapped, why)) << swapped;
    std::string no_rules = written(us);
    no_rules.erase(no_rules.find("<gp:usage-rules/>"), 17);
    EXPECT_FALSE(presence_test::schema_valid(no_rules, why)) << no_rules;
}
