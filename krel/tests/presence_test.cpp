/*
 * Tests the PIDF presence model, the reader that fills it from an XML tree and the writer that
 * turns it back into one. Text goes through the parser into the model, and a describer flattens
 * the model into lines, so that whole documents compare in one expectation. Writer tests vary the
 * permissions, which decide what is replaced or left out. Round-trip tests read, write and read
 * again, and want the second writing to equal the first. Randomly edited documents, drawn from
 * fixed seeds, send broken and repeated input along the same path.
 */
#include "krel_presence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fuzz_seed_support.h"
#include "krel_presence_reader.h"
#include "krel_presence_writer.h"
#include "krel_xml_writer.h"
#include "presence_test_support.h"
#include "xml_test_support.h"

using krel::auto_ptr;
using krel::auto_ptr_array;
using krel::make_auto;
using krel::stable_array;
using krel::xml::tree;
using xml_test::str;
using xml_test::view;
namespace pidf = krel::pidf;

namespace {

// ---------------------------------------------------------------------------------------------------
// Helpers

auto_ptr<tree> parsed(const std::string& text) {
    // ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
    // with the text as its message and the tree is returned all the same.
    auto t = make_auto<tree>();
    EXPECT_TRUE(t->parse(view(text))) << text;
    return t;
}

// The model takes over the parsed tree. The result is false when the reader refuses the document,
// which several tests want, so nothing is asserted about it here.
bool read(pidf::presence& doc, const std::string& text) {
    return doc.from_xml(parsed(text));
}

// The compact form adds no line breaks or indentation, so an element can be compared with a short
// literal.
std::string compact(const tree& t) {
    return str(krel::xml::to_string(t));
}

// Full rights: with allow and all provide flags set, whatever a test finds missing from the output
// was left out by the writer's own rules.
pidf::permissions everything() {
    pidf::permissions p;
    p.sub_handling = pidf::sub_handling::allow;
    p.provide_activities = p.provide_device_id = p.provide_mood = p.provide_status_icon = p.provide_note =
        true;
    return p;
}

// The provide flags keep their defaults here. The polite-block test relies on those being off, as
// it expects no "rpid:" element at all under these rights.
pidf::permissions polite_block_nothing() {
    pidf::permissions p;
    p.sub_handling = pidf::sub_handling::polite_block;
    return p;
}

// The entity written to the root comes from this argument and not from the model, so a test may
// write a document whose entity field is empty.
std::string written(const pidf::presence& doc, const pidf::permissions& rights = everything(),
                    const char* entity = "pres:alice@example.com") {
    tree out;
    doc.to_xml(out, entity, rights);
    return compact(out);
}

// The model as lines "path field=value", empty fields left out, kept XML in its compact form; one
// description per model, so that whole documents compare in one expectation.
class describer {
public:
    // Grows with each call and is not cleared, so a describer serves for one description.
    std::string text;

    // An absent field and an empty one look the same in a description, because neither produces a
    // line.
    void field(const std::string& path, const char* name, const krel::string& value) {
        if (!value.empty())
            text += path + "." + name + "=" + str(value) + "\n";
    }
    // Attributes appear in the order of the list, so a change of order makes an expectation fail
    // just as a change of value does.
    void attributes(const std::string& path, const char* name, const krel::xml::attribute_list& list) {
        for (const auto& a : list)
            text += path + "." + name + " " + str(a.name) + "=" + str(a.value) + "\n";
    }
    // Elements the model keeps as XML are printed with their prefixes, which shows whether the
    // reader renamed them.
    void nodes(const std::string& path, const char* name, const krel::xml::node_list& list) {
        for (const tree& node : list)
            text += path + "." + name + " " + compact(node) + "\n";
    }
    void texts(const std::string& path, const char* name, const auto_ptr_array<pidf::localized_text>& list) {
        for (const pidf::localized_text* t : list)
            text += path + "." + name + " [" + str(t->lang) + "] " + str(t->text) + "\n";
    }
    // The index is part of the path, as in "tuple2.icon0.uri". An icon gets no heading line, so
    // one without fields and attributes leaves no trace in the text.
    void icons(const std::string& path, const auto_ptr_array<pidf::status_icon>& list) {
        for (std::int32_t i = 0; i < list.size(); ++i) {
            const std::string p = path + ".icon" + std::to_string(i);
            field(p, "id", list[i]->id);
            field(p, "from", list[i]->from);
            field(p, "until", list[i]->until);
            field(p, "uri", list[i]->uri);
            attributes(p, "attr", list[i]->extension_attributes);
        }
    }
    // The index follows the path directly, so the path "person0.mood" gives "person0.mood0". The
    // heading line is written even for an element without content, which keeps the number of
    // elements visible.
    void rpid(const std::string& path, const auto_ptr_array<pidf::rpid_element>& list) {
        for (std::int32_t i = 0; i < list.size(); ++i) {
            const std::string p = path + std::to_string(i);
            text += p + "\n";
            field(p, "id", list[i]->id);
            field(p, "from", list[i]->from);
            field(p, "until", list[i]->until);
            texts(p, "note", list[i]->notes);
            attributes(p, "attr", list[i]->extension_attributes);
            nodes(p, "value", list[i]->values);
        }
    }

    // Without root attributes the OMA willingness of each person is left out too. Both are things
    // the writer adds by itself, so a model that has been written and read back can be compared
    // with the one it came from.
    void document(const pidf::presence& doc, bool with_root_attributes = true) {
        field("doc", "entity", doc.entity);
        if (with_root_attributes)
            attributes("doc", "attr", doc.extension_attributes);
        // The heading line "tupleN" comes first and is not conditional, so a tuple that the reader
        // left empty still shows at its position.
        for (std::int32_t i = 0; i < doc.tuples.size(); ++i) {
            const pidf::tuple& t = *doc.tuples[i];
            const std::string p = "tuple" + std::to_string(i);
            text += p + "\n";
            field(p, "id", t.id);
            field(p, "basic", t.status.basic);
            attributes(p, "status.attr", t.status.extension_attributes);
            nodes(p, "status.ext", t.status.extension_elements);
            for (const krel::string& id : t.device_ids)
                field(p, "deviceID", id);
            attributes(p, "servcaps.attr", t.servcaps_attributes);
            nodes(p, "servcaps", t.servcaps_elements);
            icons(p, t.status_icons);
            field(p, "priority", t.contact_priority);
            field(p, "contact", t.contact);
            texts(p, "note", t.notes);
            field(p, "timestamp", t.timestamp);
            attributes(p, "attr", t.extension_attributes);
            nodes(p, "ext", t.extension_elements);
        }
        // The order is that of the model and not of the document: tuples, document notes, persons,
        // device groups, then extensions. In the RFC 4480 example the device stands before the
        // person, yet it is described after it.
        texts("doc", "note", doc.notes);
        for (std::int32_t i = 0; i < doc.persons.size(); ++i) {
            const pidf::person& person = *doc.persons[i];
            const std::string p = "person" + std::to_string(i);
            text += p + "\n";
            field(p, "id", person.id);
            texts(p, "display-name", person.display_names);
            rpid(p + ".activities", person.activities);
            rpid(p + ".mood", person.moods);
            icons(p, person.status_icons);
            texts(p, "note", person.notes);
            field(p, "timestamp", person.timestamp);
            attributes(p, "attr", person.extension_attributes);
            // The comparison uses the prefixed name, which works because the reader and the writer
            // both use "op" for this namespace.
            for (const tree& node : person.extension_elements)
                if (with_root_attributes || str(node.name) != "op:overriding-willingness")
                    text += p + ".ext " + compact(node) + "\n";
        }
        // Devices sit in groups that share a device ID, so a path needs two numbers:
        // "group0.device1" is the second device of the first group.
        for (std::int32_t g = 0; g < doc.devices.size(); ++g) {
            const pidf::device_group& group = *doc.devices[g];
            for (std::int32_t i = 0; i < group.size(); ++i) {
                const pidf::device& d = *group[i];
                const std::string p = "group" + std::to_string(g) + ".device" + std::to_string(i);
                text += p + "\n";
                field(p, "id", d.id);
                field(p, "deviceID", d.device_id);
                texts(p, "note", d.notes);
                field(p, "timestamp", d.timestamp);
                attributes(p, "attr", d.extension_attributes);
                nodes(p, "ext", d.extension_elements);
            }
        }
        nodes("doc", "ext", doc.extension_elements);
    }
};

// Starts from an empty describer, so two results can be compared directly, and gtest prints the
// lines that differ.
std::string describe(const pidf::presence& doc, bool with_root_attributes = true) {
    describer d;
    d.document(doc, with_root_attributes);
    return d.text;
}

// ---------------------------------------------------------------------------------------------------
// Documents in the forms of the RFCs' examples.

// RFC 3863 section 6, with the default namespace.
const char* const rfc3863_default = R"(<?xml version="1.0" encoding="UTF-8"?>
<presence xmlns="urn:ietf:params:xml:ns:pidf"
    xmlns:im="urn:ietf:params:xml:ns:pidf:im"
    xmlns:myex="http://id.example.com/presence/"
    entity="pres:someone@example.com">
  <tuple id="bs35r9">
    <status>
      <basic>open</basic>
      <im:im>busy</im:im>
      <myex:location>home</myex:location>
    </status>
    <contact priority="0.8">im:someone@mobilecarrier.net</contact>
    <note xml:lang="en">Don't Disturb Please!</note>
    <note xml:lang="fr">Ne derangez pas, s'il vous plait</note>
    <timestamp>2001-10-27T16:49:29Z</timestamp>
  </tuple>
  <tuple id="eg92n8">
    <status>
      <basic>open</basic>
    </status>
    <contact priority="1.0">mailto:someone@example.com</contact>
  </tuple>
  <note>I'll be in Tokyo next week</note>
</presence>)";

// The same document with the prefix "impp" for PIDF.
const char* const rfc3863_prefixed = R"(<?xml version="1.0" encoding="UTF-8"?>
<impp:presence xmlns:impp="urn:ietf:params:xml:ns:pidf"
    xmlns:im="urn:ietf:params:xml:ns:pidf:im"
    xmlns:myex="http://id.example.com/presence/"
    entity="pres:someone@example.com">
  <impp:tuple id="bs35r9">
    <impp:status>
      <impp:basic>open</impp:basic>
      <im:im>busy</im:im>
      <myex:location>home</myex:location>
    </impp:status>
    <impp:contact priority="0.8">im:someone@mobilecarrier.net</impp:contact>
    <impp:note xml:lang="en">Don't Disturb Please!</impp:note>
    <impp:note xml:lang="fr">Ne derangez pas, s'il vous plait</impp:note>
    <impp:timestamp>2001-10-27T16:49:29Z</impp:timestamp>
  </impp:tuple>
  <impp:tuple id="eg92n8">
    <impp:status>
      <impp:basic>open</impp:basic>
    </impp:status>
    <impp:contact priority="1.0">mailto:someone@example.com</impp:contact>
  </impp:tuple>
  <impp:note>I'll be in Tokyo next week</impp:note>
</impp:presence>)";

// Shared by both forms of the document, since the prefix chosen by the sender must not reach the
// model. Namespaces that have no fixed prefix get generated ones: im becomes ns1 and myex becomes
// ns2. The repeated notes differ in language and both stay.
const char* const rfc3863_expected = R"(doc.entity=pres:someone@example.com
tuple0
tuple0.id=bs35r9
tuple0.basic=open
tuple0.status.ext <ns1:im>busy</ns1:im>
tuple0.status.ext <ns2:location>home</ns2:location>
tuple0.priority=0.8
tuple0.contact=im:someone@mobilecarrier.net
tuple0.note [en] Don't Disturb Please!
tuple0.note [fr] Ne derangez pas, s'il vous plait
tuple0.timestamp=2001-10-27T16:49:29Z
tuple1
tuple1.id=eg92n8
tuple1.basic=open
tuple1.priority=1.0
tuple1.contact=mailto:someone@example.com
doc.note [] I'll be in Tokyo next week
)";

// RFC 4480 section 4: services, a device and a person with rich presence.
const char* const rfc4480_document = R"(<?xml version="1.0" encoding="UTF-8"?>
<presence xmlns="urn:ietf:params:xml:ns:pidf"
    xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"
    xmlns:lt="urn:ietf:params:xml:ns:location-type"
    xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid"
    entity="pres:someone@example.com">
  <tuple id="bs35r9">
    <status>
      <basic>open</basic>
    </status>
    <dm:deviceID>urn:device:0003ba4811e3</dm:deviceID>
    <rpid:relationship><rpid:self/></rpid:relationship>
    <rpid:service-class><rpid:electronic/></rpid:service-class>
    <contact priority="0.8">im:someone@mobilecarrier.net</contact>
    <note xml:lang="en">Don't Disturb Please!</note>
    <note xml:lang="fr">Ne derangez pas, s'il vous plait</note>
    <timestamp>2005-10-27T16:49:29Z</timestamp>
  </tuple>
  <tuple id="ty4658">
    <status>
      <basic>open</basic>
    </status>
    <rpid:relationship><rpid:assistant/></rpid:relationship>
    <contact priority="1.0">mailto:secretary@example.com</contact>
  </tuple>
  <tuple id="eg92n8">
    <status>
      <basic>open</basic>
    </status>
    <dm:deviceID>urn:x-mac:0003ba4811e3</dm:deviceID>
    <rpid:class>email</rpid:class>
    <rpid:service-class><rpid:electronic/></rpid:service-class>
    <rpid:status-icon>http://example.com/mail.png</rpid:status-icon>
    <contact priority="1.0">mailto:someone@example.com</contact>
  </tuple>
  <note>I'll be in Tokyo next week</note>
  <dm:device id="pc147">
    <rpid:user-input idle-threshold="600" last-input="2004-10-21T13:20:00.000-05:00">idle</rpid:user-input>
    <dm:deviceID>urn:device:0003ba4811e3</dm:deviceID>
    <dm:note>PC</dm:note>
  </dm:device>
  <dm:person id="p1">
    <rpid:activities from="2005-05-30T12:00:00+05:00" until="2005-05-30T17:00:00+05:00" id="act1">
      <rpid:note>Far away</rpid:note>
      <rpid:away/>
    </rpid:activities>
    <rpid:class>calendar</rpid:class>
    <rpid:mood>
      <rpid:angry/>
      <rpid:other>brooding</rpid:other>
    </rpid:mood>
    <rpid:place-is>
      <rpid:audio>
        <rpid:noisy/>
      </rpid:audio>
    </rpid:place-is>
    <rpid:place-type><lt:residence/></rpid:place-type>
    <rpid:privacy><rpid:unknown/></rpid:privacy>
    <rpid:sphere><rpid:work/></rpid:sphere>
    <rpid:status-icon>http://example.com/play.gif</rpid:status-icon>
    <rpid:time-offset>-240</rpid:time-offset>
    <dm:note>Scoring 120</dm:note>
    <dm:timestamp>2005-05-30T16:09:44+05:00</dm:timestamp>
  </dm:person>
</presence>)";

// Shows where the model's interest ends: notes, device IDs, icons, activities and moods become
// fields, while class, place-is, sphere and the like stay as XML in their original order. The
// location-type prefix "lt" becomes ns1, because that namespace has no fixed prefix.
const char* const rfc4480_expected = R"(doc.entity=pres:someone@example.com
tuple0
tuple0.id=bs35r9
tuple0.basic=open
tuple0.deviceID=urn:device:0003ba4811e3
tuple0.priority=0.8
tuple0.contact=im:someone@mobilecarrier.net
tuple0.note [en] Don't Disturb Please!
tuple0.note [fr] Ne derangez pas, s'il vous plait
tuple0.timestamp=2005-10-27T16:49:29Z
tuple0.ext <rpid:relationship><rpid:self/></rpid:relationship>
tuple0.ext <rpid:service-class><rpid:electronic/></rpid:service-class>
tuple1
tuple1.id=ty4658
tuple1.basic=open
tuple1.priority=1.0
tuple1.contact=mailto:secretary@example.com
tuple1.ext <rpid:relationship><rpid:assistant/></rpid:relationship>
tuple2
tuple2.id=eg92n8
tuple2.basic=open
tuple2.deviceID=urn:x-mac:0003ba4811e3
tuple2.icon0.uri=http://example.com/mail.png
tuple2.priority=1.0
tuple2.contact=mailto:someone@example.com
tuple2.ext <rpid:class>email</rpid:class>
tuple2.ext <rpid:service-class><rpid:electronic/></rpid:service-class>
doc.note [] I'll be in Tokyo next week
person0
person0.id=p1
person0.activities0
person0.activities0.id=act1
person0.activities0.from=2005-05-30T12:00:00+05:00
person0.activities0.until=2005-05-30T17:00:00+05:00
person0.activities0.note [] Far away
person0.activities0.value <rpid:away/>
person0.mood0
person0.mood0.value <rpid:angry/>
person0.mood0.value <rpid:other>brooding</rpid:other>
person0.icon0.uri=http://example.com/play.gif
person0.note [] Scoring 120
person0.timestamp=2005-05-30T16:09:44+05:00
person0.ext <rpid:class>calendar</rpid:class>
person0.ext <rpid:place-is><rpid:audio><rpid:noisy/></rpid:audio></rpid:place-is>
person0.ext <rpid:place-type><ns1:residence/></rpid:place-type>
person0.ext <rpid:privacy><rpid:unknown/></rpid:privacy>
person0.ext <rpid:sphere><rpid:work/></rpid:sphere>
person0.ext <rpid:time-offset>-240</rpid:time-offset>
group0.device0
group0.device0.id=pc147
group0.device0.deviceID=urn:device:0003ba4811e3
group0.device0.note [] PC
group0.device0.ext <rpid:user-input idle-threshold="600" last-input="2004-10-21T13:20:00.000-05:00">idle</rpid:user-input>
)";

// RFC 4482 section 4: contact information for a tuple and a person, under the prefix "c".
const char* const rfc4482_document = R"(<?xml version="1.0" encoding="UTF-8"?>
<presence xmlns="urn:ietf:params:xml:ns:pidf"
    xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"
    xmlns:c="urn:ietf:params:xml:ns:pidf:cipid"
    entity="pres:someone@example.com">
  <tuple id="bs35r9">
    <status>
      <basic>open</basic>
    </status>
    <c:card>http://example.com/~someone/card.vcd</c:card>
    <c:homepage>http://example.com/~someone</c:homepage>
    <c:icon>http://example.com/~someone/icon.gif</c:icon>
    <c:map>http://example.com/~someone/gml-map.xml</c:map>
    <c:sound>http://example.com/~someone/whoosh.wav</c:sound>
    <contact priority="0.8">im:someone@mobilecarrier.net</contact>
  </tuple>
  <dm:person id="p1">
    <c:display-name>Some One</c:display-name>
    <c:card>http://example.com/~someone/card.vcd</c:card>
    <c:homepage>http://example.com/~someone</c:homepage>
    <c:icon>http://example.com/~someone/icon.gif</c:icon>
  </dm:person>
</presence>)";

// The document's prefix "c" becomes "cipid" throughout. Only display-name has a field in the
// model; the card, homepage, icon, map and sound elements are kept as extensions of the tuple or
// person they stand in.
const char* const rfc4482_expected = R"(doc.entity=pres:someone@example.com
tuple0
tuple0.id=bs35r9
tuple0.basic=open
tuple0.priority=0.8
tuple0.contact=im:someone@mobilecarrier.net
tuple0.ext <cipid:card>http://example.com/~someone/card.vcd</cipid:card>
tuple0.ext <cipid:homepage>http://example.com/~someone</cipid:homepage>
tuple0.ext <cipid:icon>http://example.com/~someone/icon.gif</cipid:icon>
tuple0.ext <cipid:map>http://example.com/~someone/gml-map.xml</cipid:map>
tuple0.ext <cipid:sound>http://example.com/~someone/whoosh.wav</cipid:sound>
person0
person0.id=p1
person0.display-name [] Some One
person0.ext <cipid:card>http://example.com/~someone/card.vcd</cipid:card>
person0.ext <cipid:homepage>http://example.com/~someone</cipid:homepage>
person0.ext <cipid:icon>http://example.com/~someone/icon.gif</cipid:icon>
)";

// RFC 5139 section 5: a location object read as a presence document.
const char* const rfc5139_document = R"(<?xml version="1.0" encoding="UTF-8"?>
<presence xmlns="urn:ietf:params:xml:ns:pidf"
    xmlns:gp="urn:ietf:params:xml:ns:pidf:geopriv10"
    xmlns:ca="urn:ietf:params:xml:ns:pidf:geopriv10:civicAddr"
    entity="pres:ness@example.com">
  <tuple id="sg89ab">
    <status>
      <gp:geopriv>
        <gp:location-info>
          <ca:civicAddress xml:lang="en-AU">
            <ca:country>AU</ca:country>
            <ca:A1>NSW</ca:A1>
            <ca:A3>     Wollongong
            </ca:A3><ca:A4>North Wollongong
            </ca:A4>
            <ca:RD>Flinders</ca:RD><ca:STS>Street</ca:STS>
            <ca:RDBR>Campbell Street</ca:RDBR>
            <ca:LMK>
              Gilligan's Island
            </ca:LMK> <ca:LOC>Corner</ca:LOC>
            <ca:NAM> Video Rental Store </ca:NAM>
            <ca:PC>2500</ca:PC>
            <ca:ROOM> Westerns and Classics </ca:ROOM>
            <ca:PLC>store</ca:PLC>
            <ca:POBOX>Private Box 15</ca:POBOX>
          </ca:civicAddress>
        </gp:location-info>
        <gp:usage-rules/>
      </gp:geopriv>
    </status>
    <timestamp>2003-06-22T20:57:29Z</timestamp>
  </tuple>
</presence>)";

// White space around text is trimmed, so " Video Rental Store " loses its outer blanks and keeps
// the inner ones. The apostrophe appears as an entity because this is XML written out again; notes
// in the other expectations are plain text and show it as it is.
const char* const rfc5139_expected =
    "doc.entity=pres:ness@example.com\n"
    "tuple0\n"
    "tuple0.id=sg89ab\n"
    "tuple0.status.ext <ns1:geopriv><ns1:location-info><ns2:civicAddress xml:lang=\"en-AU\">"
    "<ns2:country>AU</ns2:country><ns2:A1>NSW</ns2:A1><ns2:A3>Wollongong</ns2:A3>"
    "<ns2:A4>North Wollongong</ns2:A4><ns2:RD>Flinders</ns2:RD><ns2:STS>Street</ns2:STS>"
    "<ns2:RDBR>Campbell Street</ns2:RDBR><ns2:LMK>Gilligan&apos;s Island</ns2:LMK><ns2:LOC>Corner</ns2:LOC>"
    "<ns2:NAM>Video Rental Store</ns2:NAM><ns2:PC>2500</ns2:PC><ns2:ROOM>Westerns and Classics</ns2:ROOM>"
    "<ns2:PLC>store</ns2:PLC><ns2:POBOX>Private Box 15</ns2:POBOX></ns2:civicAddress></ns1:location-info>"
    "<ns1:usage-rules/></ns1:geopriv>\n"
    "tuple0.timestamp=2003-06-22T20:57:29Z\n";

// One document together with the description it must give when root attributes are left out.
struct example {
    const char* name;
    const char* document;
    const char* expected;
};

// The random tests choose a document by the round number modulo the size of this table, so adding
// or moving an entry changes which texts their seeds produce.
const example examples[] = {
    {"RFC 3863, default namespace", rfc3863_default, rfc3863_expected},
    {"RFC 3863, prefix impp", rfc3863_prefixed, rfc3863_expected},
    {"RFC 4480", rfc4480_document, rfc4480_expected},
    {"RFC 4482", rfc4482_document, rfc4482_expected},
    {"RFC 5139", rfc5139_document, rfc5139_expected},
};

// A model using every record and field, with texts that are valid for the schemas.
void fill_rich(pidf::presence& doc) {
    // The tuple has one of everything a tuple can hold in these tests, so the round trip notices
    // when the reader or the writer loses a field.
    pidf::tuple& t = doc.get_or_add_tuple("t1");
    t.status.basic = "open";
    t.device_ids.push_back("urn:uuid:d4f3c2a1-0000-4000-8000-000000000001");
    t.servcaps_attributes.set("mustUnderstand", "0");
    // The first string is the element's name with its prefix and the second is its text, so this
    // is <caps:audio>true</caps:audio>.
    t.servcaps_elements.append(make_auto<tree>(stable_array<char>("caps:audio"), stable_array<char>("true")));
    auto icon = make_auto<pidf::status_icon>();
    icon->id = "i1";
    icon->uri = "http://example.com/open.png";
    t.status_icons.push_back(std::move(icon));
    t.contact_priority = "0.5";
    t.contact = "sip:alice@example.com";
    pidf::set_text_for_language(t.notes, "en", "at work");
    // The time is given in seconds since 1970 and stored as text: 1714550400 becomes
    // "2024-05-01T08:00:00.000Z".
    pidf::set_timestamp(t.timestamp, 1714550400);

    // A second tuple with nothing but a status covers the sparse case next to the full one.
    pidf::tuple& closed = doc.get_or_add_tuple("t2");
    closed.status.basic = "closed";

    // An empty language means a text without xml:lang.
    pidf::set_text_for_language(doc.notes, "", "document note");

    pidf::person& p = doc.add_person("p1");
    pidf::set_text_for_language(p.display_names, "", "Alice");
    pidf::rpid_element& activities = pidf::get_or_add_rpid_element(p.activities, "a1");
    // Bounds are kept as the text they came in, offset included, and are read as times only when a
    // test for being active needs them.
    activities.from = "2024-05-01T10:00:00+02:00";
    activities.until = "2024-05-01T18:00:00+02:00";
    activities.add_activity(pidf::activity::meeting);
    activities.add_activity(pidf::activity::on_the_phone);
    pidf::set_text_for_language(activities.notes, "en", "all day");
    pidf::rpid_element& mood = pidf::get_or_add_rpid_element(p.moods, "m1");
    // A mood is stored as an element that has the mood's name and no content, the same form that
    // add_activity produces for an activity.
    mood.values.append(make_auto<tree>(stable_array<char>(pidf::mood_name(pidf::mood::happy))));
    auto person_icon = make_auto<pidf::status_icon>();
    person_icon->uri = "http://example.com/alice.png";
    p.status_icons.push_back(std::move(person_icon));
    pidf::set_text_for_language(p.notes, "", "Back at five");
    pidf::set_timestamp(p.timestamp, 1714550400);

    // Groups in descending order of device ID, as the reader makes them.
    for (const char* id : {"urn:uuid:d2", "urn:uuid:d1"}) {
        auto group = make_auto<pidf::device_group>();
        auto d = make_auto<pidf::device>();
        // The prefix "urn:uuid:" has nine characters, so id + 9 points to what follows it:
        // "urn:uuid:d2" gives "dev-d2".
        d->id = std::string("dev-") + (id + 9);
        d->device_id = id;
        pidf::set_text_for_language(d->notes, "", "desk phone");
        d->extension_elements.append(
            make_auto<tree>(stable_array<char>("rpid:user-input"), stable_array<char>("active")));
        // The device goes into its own group because the two IDs differ; only devices with the
        // same ID share a group. Its ownership passes to the group, so d must not be used after
        // this line.
        group->push_back(std::move(d));
        doc.devices.push_back(std::move(group));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Model

TEST(PresenceModel, TuplesAreFoundByIdPersonsAreAlwaysAdded) {
    pidf::presence doc;
    pidf::tuple& a = doc.get_or_add_tuple("t");
    pidf::tuple& b = doc.get_or_add_tuple("t");
    // Comparing addresses proves that the second call returned the existing tuple and not an equal
    // copy. It also needs the first reference to be valid still after the second call.
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(doc.tuples.size(), 1);
    pidf::tuple& empty_id = doc.get_or_add_tuple("");
    EXPECT_EQ(doc.tuples.size(), 2);
    EXPECT_EQ(&doc.get_or_add_tuple(""), &empty_id) << "an empty id is an id like any other";
    EXPECT_EQ(pidf::find_by_id(doc.tuples, "T"), nullptr) << "ids compare byte for byte";

    // Persons are added without a lookup, so two may share an id; a search then gives the first of
    // them.
    doc.add_person("p");
    doc.add_person("p");
    EXPECT_EQ(doc.persons.size(), 2);
    EXPECT_EQ(pidf::find_by_id(doc.persons, "p"), doc.persons[0]);

    pidf::person& p = *doc.persons[0];
    // Activities and moods are found by id in the way tuples are, so asking twice for "m" leaves a
    // single element.
    pidf::rpid_element& m = pidf::get_or_add_rpid_element(p.moods, "m");
    EXPECT_EQ(&pidf::get_or_add_rpid_element(p.moods, "m"), &m);
    EXPECT_EQ(p.moods.size(), 1);
}

TEST(PresenceModel, ActivityAndMoodNames) {
    EXPECT_EQ(str(pidf::activity_name(pidf::activity::appointment)), "rpid:appointment");
    EXPECT_EQ(str(pidf::activity_name(pidf::activity::in_transit)), "rpid:in-transit");
    EXPECT_EQ(str(pidf::activity_name(pidf::activity::worship)), "rpid:worship");
    EXPECT_EQ(str(pidf::activity_name(pidf::activity::unknown)), "rpid:unknown");
    // Numbers outside the enumeration, above or below, map to the name of the unknown entry and do
    // not index past the table of names.
    EXPECT_EQ(str(pidf::activity_name(static_cast<pidf::activity>(99))), "rpid:unknown");
    EXPECT_EQ(str(pidf::activity_name(static_cast<pidf::activity>(-1))), "rpid:unknown");

    EXPECT_EQ(str(pidf::mood_name(pidf::mood::afraid)), "rpid:afraid");
    EXPECT_EQ(str(pidf::mood_name(pidf::mood::other)), "rpid:other");
    // The numbers of the moods are part of what is checked, not just the names. An entry inserted
    // in the middle would shift these values and fail here.
    EXPECT_EQ(static_cast<int>(pidf::mood::other), 43);
    EXPECT_EQ(str(pidf::mood_name(pidf::mood::unknown)), "rpid:unknown");
    EXPECT_EQ(static_cast<int>(pidf::mood::unknown), 59);
    EXPECT_EQ(str(pidf::mood_name(pidf::mood::worried)), "rpid:worried");
    EXPECT_EQ(static_cast<int>(pidf::mood::worried), 60);
    EXPECT_EQ(str(pidf::mood_name(static_cast<pidf::mood>(61))), "rpid:unknown");

    // Every activity reads back from its name; the names are in byte order, so moods numbered in order
    // also come out in order.
    std::string previous;
    // The first name is compared with an empty string, which is less than any name. The strict
    // comparison also rules out two numbers that share a name.
    for (int v = 0; v <= 25; ++v) {
        SCOPED_TRACE(v);
        const std::string name = str(pidf::activity_name(static_cast<pidf::activity>(v)));
        EXPECT_LT(previous, name);
        previous = name;
        // Starts at the enumeration's zero value, which is why the result of the call is asserted
        // before the value is compared.
        pidf::activity back{};
        ASSERT_TRUE(pidf::activity_from_name(view(name), back));
        EXPECT_EQ(static_cast<int>(back), v);
    }
    previous.clear();
    // At 59, the unknown mood, the comparison is left out, yet its name still becomes the previous
    // one, so 60 is checked against it: "rpid:unknown" before "rpid:worried".
    for (int v = 0; v <= 60; ++v) {
        const std::string name = str(pidf::mood_name(static_cast<pidf::mood>(v)));
        if (v != 59) {
            EXPECT_LT(previous, name) << v;
        }
        previous = name;
    }
    pidf::activity ignored{};
    // Names match only in full: "rpid:other" is a mood and no activity here, the letter case
    // counts, and the prefix is required.
    EXPECT_FALSE(pidf::activity_from_name("rpid:other", ignored));
    EXPECT_FALSE(pidf::activity_from_name("rpid:Away", ignored));
    EXPECT_FALSE(pidf::activity_from_name("away", ignored));
}

TEST(PresenceModel, AddActivityAddsAnElementOnlyWhenNoneHasTheName) {
    pidf::rpid_element e;
    // A missing activity gives the number of elements, one past the last index. The list is empty
    // here, so that is 0, and a caller has to compare the result with the size before using it as
    // an index.
    EXPECT_EQ(e.activity_index(pidf::activity::away), 0);
    e.add_activity(pidf::activity::away);
    ASSERT_EQ(e.values.size(), 1);
    EXPECT_EQ(compact(e.values[0]), "<rpid:away/>");
    // The second call finds the name already present and changes nothing.
    e.add_activity(pidf::activity::away);
    EXPECT_EQ(e.values.size(), 1);

    // Appending to the list directly bypasses the check for an existing name, which is how the
    // same activity can appear twice. The list is now away, busy, away, so a search from the end
    // finds away at 2.
    e.values.append(make_auto<tree>(stable_array<char>("rpid:busy")));
    e.values.append(make_auto<tree>(stable_array<char>("rpid:away")));
    EXPECT_EQ(e.activity_index(pidf::activity::away), 2) << "searched from the last";
    EXPECT_EQ(e.activity_index(pidf::activity::busy), 1);
    EXPECT_EQ(e.activity_index(pidf::activity::tv), 3);
}

TEST(PresenceModel, ActiveBetweenInclusiveBoundsAndUnreadableBoundsAreNoBounds) {
    const std::int32_t t = 1714550400; // 2024-05-01T08:00:00Z
    // Both bounds belong to the interval, and offsets are applied before comparing: 07:59:59-00:01
    // is 08:00:59Z and still open at t, while 09:00:00+01:01 is 07:59:00Z and past. A bound that
    // cannot be read is ignored, but the other one still counts, as in the row with "soon". The
    // unreadable end times lie before t where they name a time, so reading one of them leniently
    // would give false.
    struct {
        const char* from;
        const char* until;
        std::int32_t time;
        bool active;
    } cases[] = {
        {"", "", t, true},
        {"2024-05-01T10:00:00+02:00", "", t, true},
        {"2024-05-01T10:00:00+02:00", "", t - 1, false},
        {"2024-05-01T10:00:00+02:00", "", 2147483647, true},
        {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z", t, true},
        {"2024-05-01t08:00:00z", "2024-05-01T08:00:00.999Z", t, true},
        {"", "2024-05-01T07:59:59Z", t, false},
        {"", "2024-05-01T07:59:59-00:01", t, true},
        {"", "2024-05-01T09:00:00+01:00", t, true},
        {"", "2024-05-01T09:00:00+01:01", t, false},
        {"", "tomorrow", t, true},
        {"", "2024-05-01", t, true},
        {"", "2024-05-01T07:00:00", t, true},      // no zone
        {"", "2024-05-01T07:00:00Z ", t, true},    // trailing space
        {"", "2024-02-30T07:00:00Z", t, true},     // no such day
        {"", "2024-05-01T24:00:00Z", t, true},     // no such hour
        {"", "2024-05-01T07:00:00+2:00", t, true}, // short offset
        {"", "2024-05-01T07:00:00.Z", t, true},    // empty fraction
        {"soon", "2024-05-01T07:00:00Z", t, false},
        {"", "2000-02-29T00:00:00Z", 951782400, true},
        {"", "2000-02-29T00:00:00Z", 951782401, false},
        // Bounds outside the 32-bit range still compare by their value.
        {"2100-01-01T00:00:00Z", "", 2147483647, false},
        {"1800-01-01T00:00:00Z", "1850-01-01T00:00:00Z", -2147483647 - 1, false},
        {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z", 0, true},
    };
    // The rows outside 32 bits would expose clamping. A start in 2100 cut down to 2147483647 would
    // equal the time in that row and count as active; an end in 1850 raised to the lowest value
    // would do the same.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " .. " + c.until + " at " + std::to_string(c.time));
        pidf::rpid_element e;
        e.from = c.from;
        e.until = c.until;
        EXPECT_EQ(e.is_active_at(c.time), c.active);
    }
}

TEST(PresenceModel, CollectActivitiesOfActiveElements) {
    const std::int32_t t = 1714550400;
    auto_ptr_array<pidf::rpid_element> list;
    // This element has neither bound and is therefore active at any time.
    pidf::rpid_element& now = pidf::get_or_add_rpid_element(list, "now");
    // The repeated name has to be collected once, and the one with a foreign prefix has no
    // activity to map to, so it does not appear in either result.
    for (const char* name : {"rpid:busy", "rpid:other", "rpid:busy", "x:unknown-thing", "rpid:on-the-phone"})
        now.values.append(make_auto<tree>(stable_array<char>(name)));
    // Index 1 is the "rpid:other" element. Its text is what gets collected, since the name alone
    // says nothing.
    now.values[1].data = "thinking";
    pidf::rpid_element& past = pidf::get_or_add_rpid_element(list, "past");
    // The end lies one hour before t, so neither sleeping nor "dreaming" may show up in the
    // results.
    past.until = "2024-05-01T07:00:00Z";
    past.add_activity(pidf::activity::sleeping);
    past.values.append(make_auto<tree>(stable_array<char>("rpid:other"), stable_array<char>("dreaming")));
    pidf::rpid_element& also = pidf::get_or_add_rpid_element(list, "also");
    // This element adds one new text and one that the first element already gave, so the sets must
    // merge across elements.
    also.values.append(make_auto<tree>(stable_array<char>("rpid:other"), stable_array<char>("think")));
    also.values.append(make_auto<tree>(stable_array<char>("rpid:other"), stable_array<char>("thinking")));

    krel::array_set<pidf::activity> found;
    krel::array_set<krel::string> others;
    pidf::collect_activities(list, t, found, others);
    // Both results are sorted sets: the entries come out in order and without repeats, whatever
    // order the elements had.
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0], pidf::activity::busy);
    EXPECT_EQ(found[1], pidf::activity::on_the_phone);
    ASSERT_EQ(others.size(), 2);
    EXPECT_EQ(str(others[0]), "think") << "a prefix sorts first";
    EXPECT_EQ(str(others[1]), "thinking");
}

TEST(PresenceModel, LocalizedTextsMatchTheLanguageExactly) {
    auto_ptr_array<pidf::localized_text> list;
    pidf::set_text_for_language(list, "en-US", "color");
    // There is no fallback: asking for "en" does not find "en-US", and the empty language finds
    // only a text stored without a language. A miss gives an empty text.
    EXPECT_EQ(str(pidf::text_for_language(list, "en")), "");
    EXPECT_EQ(str(pidf::text_for_language(list, "")), "");
    pidf::set_text_for_language(list, "", "plain");
    // The language exists already, so its text is replaced and the list stays at two entries.
    pidf::set_text_for_language(list, "en-US", "colour");
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(str(pidf::text_for_language(list, "en-US")), "colour");
    EXPECT_EQ(str(pidf::text_for_language(list, "")), "plain");
    EXPECT_EQ(str(pidf::text_for_language(list, "EN-US")), "");
}

TEST(PresenceModel, TimestampsInUtcWithMilliseconds) {
    // Expected texts from Python's datetime.
    struct {
        std::int32_t time;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},          {-1, "1969-12-31T23:59:59.000Z"},
        {951782400, "2000-02-29T00:00:00.000Z"},  {1714550400, "2024-05-01T08:00:00.000Z"},
        {2147483647, "2038-01-19T03:14:07.000Z"}, {-2147483647 - 1, "1901-12-13T20:45:52.000Z"},
    };
    // The rows cover a leap day and both ends of the 32-bit range. For -1 the day has to round
    // down, to the last second of 1969; division that truncates towards zero would give the wrong
    // day.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        // The earlier content must be gone afterwards, as set_timestamp replaces the target where
        // the append functions add to it.
        krel::string target("previous text");
        pidf::set_timestamp(target, c.time);
        EXPECT_EQ(str(target), c.text);
    }
}

// ---------------------------------------------------------------------------------------------------
// Reader

TEST(PresenceReader, ReadsTheRfcExamplesIntoTheExpectedModel) {
    for (const example& e : examples) {
        SCOPED_TRACE(e.name);
        // The same documents also serve as seeds for the fuzz target, with a prefix that marks the
        // kind of input.
        record_fuzz_seed("presence_fuzz", fuzz_prefix(fuzz_seed::presence_document), e.document);
        pidf::presence doc;
        ASSERT_TRUE(read(doc, e.document));
        // Root attributes are left out, so the expected texts need not repeat the namespace
        // declarations; the next test checks those.
        EXPECT_EQ(describe(doc, false), e.expected);
    }
}

TEST(PresenceReader, DeclarationsAreRewrittenToTheCanonicalPrefixesAndKept) {
    pidf::presence doc;
    ASSERT_TRUE(read(doc, rfc3863_default));
    describer d;
    // The attributes method is called on its own, without the rest of the document, so the
    // expectation holds just the declarations. The default namespace has become xmlns:pidf, and
    // the two unknown namespaces have generated prefixes.
    d.attributes("doc", "attr", doc.extension_attributes);
    EXPECT_EQ(d.text, "doc.attr xmlns:pidf=urn:ietf:params:xml:ns:pidf\n"
                      "doc.attr xmlns:ns1=urn:ietf:params:xml:ns:pidf:im\n"
                      "doc.attr xmlns:ns2=http://id.example.com/presence/\n");
}

TEST(PresenceReader, RefusesDocumentsAndLeavesTheModelUnchanged) {
    // In the last text everything before the faulty person is valid. The reader therefore has to
    // finish the whole document before it changes the model, or the tuple and first person would
    // be visible after the refusal.
    const char* const refused[] = {
        // Not the PIDF presence element.
        R"(<presence entity="pres:a@example.com"/>)",
        R"(<presence xmlns="urn:example:other" entity="pres:a@example.com"/>)",
        R"(<p:presence xmlns:p="urn:ietf:params:xml:ns:pidf:data-model" entity="pres:a@example.com"/>)",
        R"(<tuple xmlns="urn:ietf:params:xml:ns:pidf" id="t"><status/></tuple>)",
        // No entity, although everything else is well formed.
        R"(<presence xmlns="urn:ietf:params:xml:ns:pidf"><tuple id="t"><status><basic>open</basic></status>
           </tuple></presence>)",
        // A person without id, also as the last element.
        R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"
           entity="pres:a@example.com"><dm:person/><tuple id="t"><status/></tuple></presence>)",
        R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"
           entity="pres:a@example.com"><dm:person id="p1"/><tuple id="t"><status/></tuple><dm:person/></presence>)",
    };
    pidf::presence doc;
    // The model is filled with a rich document first, because an empty one could not show that
    // something was overwritten.
    ASSERT_TRUE(read(doc, rfc4480_document));
    // Taken with root attributes, so a change to the declarations would be noticed too.
    const std::string before = describe(doc);
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        record_fuzz_seed("presence_fuzz", fuzz_prefix(fuzz_seed::presence_document), text);
        EXPECT_FALSE(read(doc, text));
        EXPECT_EQ(describe(doc), before);
    }
    // A null tree is refused in the same way, with a false result and the model as it was.
    EXPECT_FALSE(doc.from_xml(nullptr));
    EXPECT_EQ(describe(doc), before);
}

TEST(PresenceReader, MalformedTuplesStayEmptyAndMalformedDevicesStayAsExtensions) {
    pidf::presence doc;
    // The second tuple has no status and the third has no id. Either fault empties the whole tuple
    // but keeps its place, so the tuples around it keep their indexes.
    ASSERT_TRUE(read(doc, R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" entity="e">
        <tuple id="t1"><status><basic>open</basic></status></tuple>
        <tuple id="t2"><contact>sip:x@example.com</contact></tuple>
        <tuple><status><basic>open</basic></status></tuple>
        <tuple id="t4"><status><basic>closed</basic></status></tuple></presence>)"));
    ASSERT_EQ(doc.tuples.size(), 4);
    EXPECT_EQ(str(doc.tuples[0]->id), "t1");
    // The contact of t2 is checked as well: a tuple counts in full or not at all, and nothing read
    // before the fault was found may remain.
    for (int i : {1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(str(doc.tuples[i]->id), "");
        EXPECT_EQ(str(doc.tuples[i]->contact), "");
        EXPECT_EQ(str(doc.tuples[i]->status.basic), "");
    }
    EXPECT_EQ(str(doc.tuples[3]->status.basic), "closed");

    // Device IDs b, a, b: two groups, b first.
    const char* const devices = R"(<presence xmlns="urn:ietf:params:xml:ns:pidf"
        xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model" entity="e">
        <dm:device id="d1"><dm:deviceID>b</dm:deviceID></dm:device>
        <dm:device id="d2"><dm:deviceID>a</dm:deviceID><dm:deviceID>second</dm:deviceID></dm:device>
        <dm:device id="d3"><dm:deviceID>b</dm:deviceID></dm:device>%s</presence>)";
    char text[1024];
    std::snprintf(text, sizeof text, devices, "");
    ASSERT_TRUE(read(doc, text));
    ASSERT_EQ(doc.devices.size(), 2);
    // Devices d1 and d3 share a group although d2 stands between them, so grouping goes by device
    // ID and not by neighbourhood. Inside the group the document's order holds.
    ASSERT_EQ(doc.devices[0]->size(), 2);
    EXPECT_EQ(str((*doc.devices[0])[0]->device_id), "b");
    EXPECT_EQ(str((*doc.devices[0])[1]->device_id), "b");
    ASSERT_EQ(doc.devices[1]->size(), 1);
    // The outer star opens the pointer to the group and the inner one the pointer to the device.
    const pidf::device& a = *(*doc.devices[1])[0];
    EXPECT_EQ(str(a.id), "d2");
    ASSERT_EQ(a.extension_elements.size(), 1) << "a second deviceID stays as an extension";
    EXPECT_EQ(compact(a.extension_elements[0]), "<dm:deviceID>second</dm:deviceID>");
    EXPECT_TRUE(doc.extension_elements.empty());

    // A device without deviceID or id stands on its own: it is kept untouched as an extension, and the
    // devices around it are read.
    const struct {
        // The text has to be in the form the compact writer produces, with canonical prefixes,
        // because the last line of the loop compares the kept element with it directly.
        const char* malformed;
    } cases[] = {
        {R"(<dm:device id="d2"><dm:note>no ID</dm:note></dm:device>)"},
        {R"(<dm:device><dm:deviceID>c</dm:deviceID></dm:device>)"},
        {R"(<dm:device x="1"/>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.malformed);
        const std::string text = std::string(R"(<presence xmlns="urn:ietf:params:xml:ns:pidf"
            xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model" entity="e">
            <dm:device id="d1"><dm:deviceID>b</dm:deviceID></dm:device>)") +
                                 c.malformed +
                                 R"(<dm:device id="d3"><dm:deviceID>a</dm:deviceID></dm:device></presence>)";
        // The model still holds the previous document. The counts of two groups and one extension
        // below show that a successful read replaces the content and does not add to it.
        ASSERT_TRUE(read(doc, text));
        ASSERT_EQ(doc.devices.size(), 2);
        // A single malformed device must not stop the reader: the one behind it still becomes a
        // device of the model.
        EXPECT_EQ(str((*doc.devices[0])[0]->id), "d1");
        EXPECT_EQ(str((*doc.devices[1])[0]->id), "d3");
        ASSERT_EQ(doc.extension_elements.size(), 1);
        EXPECT_EQ(compact(doc.extension_elements[0]), c.malformed);
    }
}

TEST(PresenceReader, KeepsWhatItDoesNotInterpretAndDropsWhatThePartsDoNotCarry) {
    pidf::presence doc;
    // Only the first basic is the value, and the second stays as an extension of the status.
    // Foreign attributes are kept on the root, the status and the icon. A note has room for its
    // language and text only, so its extra attribute and the bold child disappear, as does the
    // child of the icon.
    ASSERT_TRUE(read(doc, R"(<presence xmlns="urn:ietf:params:xml:ns:pidf"
        xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model" xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid"
        xmlns:x="urn:example:x" x:flag="on" entity="e">
      <tuple id="t">
        <status x:s="1"><basic>open</basic><basic>closed</basic></status>
        <rpid:status-icon id="i" x:a="b">http://example.com/i.png<child/></rpid:status-icon>
        <note xml:lang="en" x:dropped="yes">hello<b>bold</b></note>
      </tuple>
      <dm:person id="p"><rpid:place-is><rpid:audio><rpid:ok/></rpid:audio></rpid:place-is></dm:person>
    </presence>)"));
    describer d;
    d.document(doc);
    // Rewritten declarations go after the other attributes.
    EXPECT_EQ(d.text, "doc.entity=e\n"
                      "doc.attr ns1:flag=on\n"
                      "doc.attr xmlns:pidf=urn:ietf:params:xml:ns:pidf\n"
                      "doc.attr xmlns:dm=urn:ietf:params:xml:ns:pidf:data-model\n"
                      "doc.attr xmlns:rpid=urn:ietf:params:xml:ns:pidf:rpid\n"
                      "doc.attr xmlns:ns1=urn:example:x\n"
                      "tuple0\n"
                      "tuple0.id=t\n"
                      "tuple0.basic=open\n"
                      "tuple0.status.attr ns1:s=1\n"
                      "tuple0.status.ext <pidf:basic>closed</pidf:basic>\n"
                      "tuple0.icon0.id=i\n"
                      "tuple0.icon0.uri=http://example.com/i.png\n"
                      "tuple0.icon0.attr ns1:a=b\n"
                      "tuple0.note [en] hello\n"
                      "person0\n"
                      "person0.id=p\n"
                      "person0.ext <rpid:place-is><rpid:audio><rpid:ok/></rpid:audio></rpid:place-is>\n");
}

// ---------------------------------------------------------------------------------------------------
// Writer

TEST(PresenceWriter, AnEmptyDocumentIsTheRootWithItsDeclarations) {
    // Even without content the root declares the six namespaces, and the entity follows them as
    // the last attribute.
    pidf::presence doc;
    EXPECT_EQ(
        written(doc),
        R"(<pidf:presence xmlns:pidf="urn:ietf:params:xml:ns:pidf" )"
        R"(xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model" xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid" )"
        R"(xmlns:cipid="urn:ietf:params:xml:ns:pidf:cipid" xmlns:caps="urn:ietf:params:xml:ns:pidf:caps" )"
        R"(xmlns:op="urn:oma:xml:prs:pidf:oma-pres" entity="pres:alice@example.com"/>)");
    ASSERT_EQ(pidf::writer_namespace_declarations().size(), 6);
}

TEST(PresenceWriter, BlockAndConfirmGiveTheRootAlone) {
    pidf::presence doc;
    fill_rich(doc);
    // The expected text is what an empty model gives, so anything of the rich model that slipped
    // through would show as a difference.
    const std::string empty = written(pidf::presence());
    // The last value is no member of the enumeration. It has to be treated like block, so an
    // unknown setting reveals nothing.
    for (auto handling :
         {pidf::sub_handling::block, pidf::sub_handling::confirm, static_cast<pidf::sub_handling>(25)}) {
        SCOPED_TRACE(static_cast<int>(handling));
        // The provide flags are all on, which shows that the handling is decided first and that
        // the flags cannot open it again.
        pidf::permissions rights = everything();
        rights.sub_handling = handling;
        EXPECT_EQ(written(doc, rights), empty);
    }
}

TEST(PresenceWriter, PoliteBlockHidesStatusActivitiesAndMoods) {
    pidf::presence doc;
    pidf::tuple& open = doc.get_or_add_tuple("t1");
    open.status.basic = "open";
    // This tuple has no basic status. The writer must not invent one, so its status element stays
    // empty and does not say closed.
    doc.get_or_add_tuple("t2");
    pidf::person& p = doc.add_person("p1");
    pidf::rpid_element& a = pidf::get_or_add_rpid_element(p.activities, "a");
    a.add_activity(pidf::activity::away);
    a.add_activity(pidf::activity::meeting);
    // A note inside an activities element could give away what the activity was, so it must be
    // absent from the output.
    pidf::set_text_for_language(a.notes, "", "hidden note");
    pidf::get_or_add_rpid_element(p.moods, "m")
        .values.append(make_auto<tree>(stable_array<char>("rpid:sad")));

    pidf::permissions rights = polite_block_nothing();
    // With the flags on, the elements themselves appear, but their content is replaced: two
    // activities become a single rpid:unknown, and so does the mood.
    rights.provide_activities = rights.provide_mood = true;
    const std::string out = written(doc, rights, "e");
    // The entity is the last attribute of the root, and the text entity="e"> has 11 characters, so
    // the rest starts at the first child.
    const std::string body = out.substr(out.find("entity=\"e\">") + 11);
    // The open status of t1 is reported as closed. The willingness still says open, as it does for
    // every person written in these tests, and the ids of the activities and the mood are kept.
    EXPECT_EQ(body,
              "<pidf:tuple id=\"t1\"><pidf:status><pidf:basic>closed</pidf:basic></pidf:status></pidf:tuple>"
              "<pidf:tuple id=\"t2\"><pidf:status/></pidf:tuple>"
              "<dm:person id=\"p1\"><op:overriding-willingness><op:basic>open</op:basic>"
              "</op:overriding-willingness>"
              "<rpid:activities id=\"a\"><rpid:unknown/></rpid:activities>"
              "<rpid:mood id=\"m\"><rpid:unknown/></rpid:mood></dm:person></pidf:presence>");

    // Without the provide flags, neither activities nor moods.
    EXPECT_EQ(written(doc, polite_block_nothing(), "e").find("rpid:"), std::string::npos);
}

TEST(PresenceWriter, ChildrenFollowTheSchemaOrderAndTheProvideFlags) {
    pidf::presence doc;
    // A person without any data is written all the same, with the willingness as its only child.
    pidf::person& empty = doc.add_person("nobody");
    (void)empty;
    auto group = make_auto<pidf::device_group>();
    auto d = make_auto<pidf::device>();
    d->id = "d";
    d->device_id = "urn:x";
    // An extension of the device is needed to see the order, since the writer puts extensions
    // ahead of the device ID.
    d->extension_elements.append(
        make_auto<tree>(stable_array<char>("rpid:user-input"), stable_array<char>("idle")));
    group->push_back(std::move(d));
    doc.devices.push_back(std::move(group));
    pidf::tuple& t = doc.get_or_add_tuple("t");
    t.device_ids.push_back("urn:x");
    auto icon = make_auto<pidf::status_icon>();
    // The icon has an id and no URI. The URI is its content, so without one the element would be
    // empty and is left out.
    icon->id = "no-uri";
    t.status_icons.push_back(std::move(icon));

    // The checks below look for exact fragments, closing tags included, so any additional child in
    // between makes them fail.
    const std::string all = written(doc, everything(), "e");
    EXPECT_NE(all.find("<dm:person id=\"nobody\"><op:overriding-willingness><op:basic>open</op:basic>"
                       "</op:overriding-willingness></dm:person>"),
              std::string::npos)
        << all;
    EXPECT_NE(
        all.find(
            "<dm:device id=\"d\"><rpid:user-input>idle</rpid:user-input><dm:deviceID>urn:x</dm:deviceID>"),
        std::string::npos)
        << "extensions come before the device ID: " << all;
    EXPECT_EQ(all.find("no-uri"), std::string::npos) << "an icon without URI is not written";
    EXPECT_NE(all.find("<pidf:tuple id=\"t\"><pidf:status/><dm:deviceID>urn:x</dm:deviceID></pidf:tuple>"),
              std::string::npos)
        << all;

    pidf::permissions rights = everything();
    // The flag governs the device IDs inside tuples only. In a device element the ID is what
    // identifies it, so it stays.
    rights.provide_device_id = false;
    const std::string without = written(doc, rights, "e");
    EXPECT_NE(without.find("<pidf:tuple id=\"t\"><pidf:status/></pidf:tuple>"), std::string::npos) << without;
    EXPECT_NE(without.find("<dm:deviceID>urn:x</dm:deviceID></dm:device>"), std::string::npos)
        << "devices keep theirs: " << without;
}

TEST(PresenceWriter, KeptRootDeclarationsKeepTheirPlaceAndMissingOnesFollow) {
    pidf::presence doc;
    // The document declares two namespaces; the second has no fixed prefix and is kept as
    // xmlns:ns1.
    ASSERT_TRUE(read(doc, R"(<pidf:presence xmlns:pidf="urn:ietf:params:xml:ns:pidf" xmlns:x="urn:x"
        entity="pres:bob@example.com"/>)"));
    tree out;
    // The entity differs on purpose from the one that was read, to tell the argument and the
    // model's field apart.
    doc.to_xml(out, "pres:carol@example.com", everything());
    std::string names;
    for (const auto& a : out.attributes)
        names += str(a.name) + " ";
    // The two kept declarations come first in their old order, then the four that the writer
    // misses, then the entity. A second xmlns:pidf would make the document malformed, so those
    // present are not added again.
    EXPECT_EQ(names, "xmlns:pidf xmlns:ns1 xmlns:dm xmlns:rpid xmlns:cipid xmlns:caps xmlns:op entity ");
    EXPECT_EQ(str(out.attributes.value_of("xmlns:pidf")), "urn:ietf:params:xml:ns:pidf");
    EXPECT_EQ(str(out.attributes.value_of("entity")), "pres:carol@example.com")
        << "the argument, not the field";
}

TEST(PresenceWriter, OutputValidatesAgainstTheRfcSchemas) {
    // The schema check runs an external program, so the test is skipped on machines without it.
    if (!xml_test::have_xmllint())
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    std::string why;
    pidf::presence rich;
    fill_rich(rich);
    std::vector<std::pair<std::string, std::string>> documents = {
        {"empty", written(pidf::presence())},
        {"rich, allow", written(rich)},
        {"rich, polite block",
         [&] {
             // The lambda is called on the spot, which allows the rights to be adjusted inside the
             // initialiser. With both flags on, the rpid:unknown replacements are validated too.
             pidf::permissions rights = polite_block_nothing();
             rights.provide_activities = rights.provide_mood = true;
             return written(rich, rights);
         }()},
    };
    for (const example& e : examples) {
        pidf::presence doc;
        EXPECT_TRUE(read(doc, e.document));
        documents.emplace_back(std::string("read and written: ") + e.name, written(doc));
        // The source text is validated as well. If it fails, the fault lies in the example or the
        // schema setup and not in the writer.
        EXPECT_TRUE(presence_test::schema_valid(e.document, why)) << e.name << ": the example itself\n"
                                                                  << why;
    }
    for (const auto& [name, text] : documents) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(presence_test::schema_valid(text, why)) << why << text;
    }
    // The check catches what it should: a device whose ID comes before its extensions.
    std::string broken = written(rich);
    // Moves the extension of the first device behind its ID, which breaks the order the schema
    // demands. Without this step a validator that accepts anything would pass the whole test.
    const auto from = broken.find("<rpid:user-input>active</rpid:user-input>");
    ASSERT_NE(from, std::string::npos);
    // The element is 41 characters long: 17 for the start tag, 6 for "active" and 18 for the end
    // tag.
    broken.erase(from, 41);
    // The search starts at "<dm:device " with its trailing blank, because a tuple earlier in the
    // text also holds a dm:deviceID. Adding 14, the length of the end tag, puts the position right
    // behind it.
    const auto to = broken.find("</dm:deviceID>", broken.find("<dm:device ")) + 14;
    broken.insert(to, "<rpid:user-input>active</rpid:user-input>");
    EXPECT_FALSE(presence_test::schema_valid(broken, why)) << broken;
}

// ---------------------------------------------------------------------------------------------------
// Round trips

TEST(PresenceRoundTrip, ModelWriterReaderGivesTheModelBack) {
    pidf::presence model;
    // The model is built by code, so this checks the writer and the reader against each other
    // without relying on an example document.
    fill_rich(model);
    const std::string text = written(model);
    pidf::presence back;
    ASSERT_TRUE(read(back, text));
    // The reader keeps the root's declarations, and the OMA willingness every person is written with,
    // as extensions; everything else comes back as it was.
    model.entity = "pres:alice@example.com";
    // The description covers the order of the device groups as well, which is why fill_rich builds
    // them in the order the reader makes.
    EXPECT_EQ(describe(back, false), describe(model, false));
    ASSERT_EQ(back.persons.size(), 1);
    // The person had no extensions before, so the single one that comes back must be the
    // willingness.
    ASSERT_EQ(back.persons[0]->extension_elements.size(), 1);
    EXPECT_EQ(compact(back.persons[0]->extension_elements[0]),
              "<op:overriding-willingness><op:basic>open</op:basic></op:overriding-willingness>");
}

TEST(PresenceRoundTrip, ReaderWriterReaderKeepsTheExamples) {
    for (const example& e : examples) {
        SCOPED_TRACE(e.name);
        pidf::presence first;
        ASSERT_TRUE(read(first, e.document));
        tree out;
        // The temporary string behind c_str lives until the call is complete, which is as long as
        // the pointer is used.
        first.to_xml(out, str(first.entity).c_str(), everything());
        // The indented form puts line breaks and blanks between elements. The reader must ignore
        // these, so this also tests that layout has no effect on the model.
        const std::string text = str(krel::xml::to_string_indented(out, 2, 0));
        pidf::presence second;
        ASSERT_TRUE(read(second, text)) << text;
        // Extensions, attributes and order all take part in this comparison; only what the writer
        // adds by itself is left out.
        EXPECT_EQ(describe(second, false), describe(first, false)) << text;
        // Writing what was read is a fixed point: nothing is added again on each pass.
        tree again;
        second.to_xml(again, str(second.entity).c_str(), everything());
        EXPECT_EQ(str(krel::xml::to_string_indented(again, 2, 0)), text);
    }
}

// The first attribute name that an element of the tree carries twice (no longer well-formed XML), or "".
std::string repeated_attribute(const tree& root) {
    // An explicit stack takes the place of recursion, so a deep tree does not use up the call
    // stack. The pointers refer to nodes of the tree, which must not change while the loop runs.
    std::vector<const tree*> pending{&root};
    while (!pending.empty()) {
        const tree* node = pending.back();
        pending.pop_back();
        // The set is new for each element, because a name may be repeated in the tree but not
        // within one element.
        std::set<std::string> seen;
        for (const krel::xml::attribute& a : node->attributes)
            if (!seen.insert(str(a.name)).second)
                return str(a.name);
        for (const tree& child : node->nodes)
            pending.push_back(&child);
    }
    return "";
}

// Read, written with every permission, read again: the second model must describe as the first, the
// text must write the same again, and no element may carry an attribute twice.
void expect_stable_round_trip(const std::string& document) {
    pidf::presence first;
    // A document that the reader refuses has no round trip to check, so the helper returns without
    // recording a failure.
    if (!read(first, document))
        return;
    const std::string entity = str(first.entity);
    tree out;
    first.to_xml(out, entity.c_str(), everything());
    // Checked on the tree before it becomes text, because a repeated attribute would otherwise
    // show up only as a parse error further down.
    EXPECT_EQ(repeated_attribute(out), "");
    const std::string text = str(krel::xml::to_string_indented(out, 2, 0));
    pidf::presence second;
    // ASSERT leaves just this helper and not the test that called it, so the remaining cases in a
    // loop still run.
    ASSERT_TRUE(read(second, text)) << text;
    // The root gains the writer's declarations; everything else comes back as it was.
    EXPECT_EQ(describe(second, false), describe(first, false)) << text;
    tree again;
    second.to_xml(again, entity.c_str(), everything());
    EXPECT_EQ(str(krel::xml::to_string_indented(again, 2, 0)), text);
}

TEST(PresenceRoundTrip, RepeatsUndeclaredPrefixesAndMalformedDevicesReadBackTheSame) {
    const char* const head = R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" )"
                             R"(xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model" entity="e">)";
    const struct {
        // The checks after the loop pick cases by index: 0 for the repeated device ID, 2 for the
        // repeated contact and 8 for the undeclared prefix. New cases belong at the end of the
        // table.
        const char* name;
        // Placed between the common head and the closing tag. The head declares the default
        // namespace and dm, so any other prefix has to be declared in the body or is undeclared on
        // purpose.
        const char* body;
    } cases[] = {
        {"a device ID repeated",
         R"(<dm:device id="d1"><dm:deviceID>first</dm:deviceID><dm:deviceID>second</dm:deviceID>
            <dm:deviceID>third</dm:deviceID></dm:device>)"},
        {"a device timestamp repeated",
         R"(<dm:device id="d1"><dm:deviceID>a</dm:deviceID><dm:timestamp>2024-01-01T00:00:00Z</dm:timestamp>
            <dm:timestamp>2025-01-01T00:00:00Z</dm:timestamp></dm:device>)"},
        {"a contact repeated",
         R"(<tuple id="t"><status><basic>open</basic></status><contact priority="0.1">sip:a@example.com</contact>
            <contact>sip:b@example.com</contact></tuple>)"},
        {"an empty contact before a full one",
         R"(<tuple id="t"><status/><contact/><contact priority="1">sip:b@example.com</contact></tuple>)"},
        {"a priority without contact", R"(<tuple id="t"><status/><contact priority="0.5"/></tuple>)"},
        {"a tuple timestamp repeated",
         R"(<tuple id="t"><status/><timestamp>1</timestamp><timestamp>2</timestamp></tuple>)"},
        {"a person timestamp repeated",
         R"(<dm:person id="p"><dm:timestamp>1</dm:timestamp><dm:timestamp>2</dm:timestamp></dm:person>)"},
        {"a malformed device between two",
         R"(<dm:device id="d1"><dm:deviceID>b</dm:deviceID></dm:device><dm:device id="d2"/>
            <dm:device id="d3"><dm:deviceID>a</dm:deviceID></dm:device>)"},
        {"an undeclared prefix named like a generated one",
         R"(<tuple id="t" ns1:x="undeclared" o:x="declared" xmlns:o="urn:example:other"><status/></tuple>)"},
        {"undeclared prefixes on elements and in children",
         R"(<tuple id="t" xmlns:o="urn:example:o" xmlns:p="urn:example:p" o:y="1" p:y="2"><status/>
            <ns2:z ns1:y="3" ns2:y="4"/></tuple>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A repeated child has to survive as an extension and be written after the real value;
        // otherwise the next reading would take the wrong one and the descriptions would differ.
        expect_stable_round_trip(std::string(head) + c.body + "</presence>");
    }

    // The first of repeated single-valued children is the value, whatever the number of passes.
    pidf::presence doc;
    ASSERT_TRUE(read(doc, std::string(head) + cases[0].body + cases[2].body + "</presence>"));
    // One pass could hide a swap that a second one undoes, so the values are checked on what was
    // read first and after each of the next two passes.
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_EQ(doc.devices.size(), 1);
        EXPECT_EQ(str((*doc.devices[0])[0]->device_id), "first");
        ASSERT_EQ(doc.tuples.size(), 1);
        EXPECT_EQ(str(doc.tuples[0]->contact), "sip:a@example.com");
        // The priority belongs to the contact it was written on. The second contact has none, and
        // "0.1" shows that the first contact's value and priority stay together.
        EXPECT_EQ(str(doc.tuples[0]->contact_priority), "0.1");
        // The text is complete before the reading starts, so the same model can serve as source
        // and as target.
        ASSERT_TRUE(read(doc, written(doc, everything(), "e")));
    }

    // Prefixes of our own skip those the document uses without declaring them.
    ASSERT_TRUE(read(doc, std::string(head) + cases[8].body + "</presence>"));
    ASSERT_EQ(doc.tuples.size(), 1);
    describer d;
    d.attributes("t", "attr", doc.tuples[0]->extension_attributes);
    // The document uses ns1 without declaring it. Giving that name to the namespace of "o" would
    // pull the undeclared attribute into it and repeat ns1:x, so the generated number moves on to
    // ns2.
    EXPECT_EQ(d.text, "t.attr ns1:x=undeclared\nt.attr ns2:x=declared\nt.attr xmlns:ns2=urn:example:other\n");
}

TEST(PresenceRoundTrip, ReadingWhatWasWrittenIsAFixedPointForMutatedDocuments) {
    // The examples, damaged at random (repeated and misplaced elements, stray prefixes): whatever reads
    // once reads back the same after a write.
    std::mt19937 rng(4479);
    // The characters are those of markup and of the prefixes and element names in use, so that an
    // inserted one is more likely to matter.
    const std::string alphabet = "<>/=\"' :xmlnsdpidfrpidtupleperson\n";
    for (int round = 0; round < 1500; ++round) {
        // With a fixed seed, and the generator's output taken directly by modulo and not through a
        // distribution, the same texts arise with every standard library. A failure can be
        // repeated.
        std::string text = examples[round % std::size(examples)].document;
        for (int i = 1 + static_cast<int>(rng() % 6); i > 0; --i) {
            // An insertion may go behind the last character, hence the + 1. The start of a slice
            // has to be inside the text, so it goes without. The edits only insert, so the text
            // does not become empty.
            const std::size_t at = rng() % (text.size() + 1);
            const std::size_t from = rng() % text.size();
            switch (rng() % 3) {
            case 0:
                text.insert(at, 1, alphabet[rng() % alphabet.size()]);
                break;
            case 1:
                // Copies up to 299 characters to another place; substr stops at the end of the
                // text if fewer are left.
                text.insert(at, text.substr(from, rng() % 300));
                break;
            default: {
                // A whole line again right after itself, its text marked: most lines are one element,
                // so this repeats children in place with other values.
                const std::size_t begin = text.rfind('\n', from);
                // The two searches may meet: if from is itself a line break, begin and end are
                // equal, the copy is empty and the text stays as it is.
                const std::size_t end = text.find('\n', from);
                // The first line has no line break before it and the last one none behind it. This
                // break leaves the switch and goes on to the next edit.
                if (begin == std::string::npos || end == std::string::npos)
                    break;
                // The copy starts with its line break, so when inserted at the end of the line it
                // forms a new line of its own.
                std::string copy = text.substr(begin, end - begin);
                // The mark goes behind the first tag: <basic>open</basic> is repeated as
                // <basic>again open</basic>. The values then differ, which shows which of the two
                // the reader chose.
                const std::size_t close = copy.find('>');
                if (close != std::string::npos)
                    copy.insert(close + 1, "again ");
                text.insert(end, copy);
            }
            }
        }
        auto t = make_auto<tree>();
        // A damaged text that no longer parses, or that the reader refuses below, has no round
        // trip, so the round ends there.
        if (!t->parse(view(text)))
            continue;
        pidf::presence first;
        if (!first.from_xml(std::move(t)))
            continue;
        // Prints the edited document with any failure below, which is enough to replay it by hand.
        SCOPED_TRACE(text);
        tree out;
        first.to_xml(out, str(first.entity).c_str(), everything());
        ASSERT_EQ(repeated_attribute(out), "");
        const std::string once = str(krel::xml::to_string_indented(out, 2, 0));
        pidf::presence second;
        ASSERT_TRUE(read(second, once));
        tree again;
        second.to_xml(again, str(second.entity).c_str(), everything());
        const std::string twice = str(krel::xml::to_string_indented(again, 2, 0));
        pidf::presence third;
        ASSERT_TRUE(read(third, twice));
        // Comparing the two writings covers what the first reading kept, in content and in order.
        EXPECT_EQ(twice, once);
        // Root attributes are included here, unlike in the other round trips. The second model
        // already holds the writer's declarations, so nothing may be added any more.
        EXPECT_EQ(describe(third), describe(second));
    }
}

// ---------------------------------------------------------------------------------------------------
// Hostile input

TEST(PresenceHostile, MutatedDocumentsNeverBreakTheReaderOrTheWriter) {
    std::mt19937 rng(20240501);
    const std::string alphabet = "<>/=\"' :xmlnsdpidfrpidtupleperson\n&;#";
    // Counts the rounds that got as far as the writer, which the check after the loop needs.
    std::int32_t accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = examples[round % std::size(examples)].document;
        // One to eight edits: few enough to leave many documents readable, and enough to combine
        // several kinds of damage.
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < edits; ++i) {
            // May equal the size, which is a valid place to insert but not to erase or overwrite,
            // so those two edits test it first.
            const std::size_t at = rng() % (text.size() + 1);
            switch (rng() % 4) {
            case 0:
                text.insert(at, 1, alphabet[rng() % alphabet.size()]);
                break;
            case 1:
                if (at < text.size())
                    text.erase(at, 1 + rng() % 16);
                break;
            case 2:
                // Any byte is possible, including NUL and bytes that do not form valid UTF-8.
                if (at < text.size())
                    text[at] = static_cast<char>(rng() % 256);
                break;
            default: {
                // Duplicate a slice elsewhere: repeated and misplaced elements.
                const std::size_t from = rng() % text.size();
                // Even after eight erasures of 16 characters each the text is not empty, since
                // every example is much longer than 128, so the modulo above does not divide by
                // zero.
                text.insert(at, text.substr(from, rng() % 200));
            }
            }
        }
        auto t = make_auto<tree>();
        if (!t->parse(view(text)))
            continue;
        pidf::presence doc;
        if (!doc.from_xml(std::move(t)))
            continue;
        ++accepted;
        tree out;
        // The rights change with the parity of the round and the example with the round modulo 5.
        // As 2 and 5 have no common factor, each example is written under both.
        doc.to_xml(out, "e", round % 2 ? everything() : polite_block_nothing());
        (void)krel::xml::to_string(out);
    }
    // Without this limit the test would also pass if the reader refused everything and the writer
    // was not reached at all.
    EXPECT_GT(accepted, 100) << "the mutations should leave many documents readable";
}

TEST(PresenceHostile, DeepAndWideDocumentsAreHandledWithoutRecursion) {
    // Deeper than the parser lets through (xml::max_nesting_depth): built by code, as a tree from
    // elsewhere could be. (Not deeper still: the prefix rewriting resolves through every ancestor.)
    auto root = make_auto<tree>(stable_array<char>("presence"));
    // The declarations are set as ordinary attributes, the form the reader expects to find them in
    // after parsing.
    root->attributes.set("xmlns", "urn:ietf:params:xml:ns:pidf");
    root->attributes.set("xmlns:dm", "urn:ietf:params:xml:ns:pidf:data-model");
    root->attributes.set("entity", "e");
    tree* at = &root->add_node("dm:person");
    // The id is necessary, because a person without one makes the reader refuse the entire
    // document.
    at->attributes.set("id", "p");
    // Each new node is the child of the one before, which gives a chain of 5000 elements inside
    // the person.
    for (int i = 0; i < 5000; ++i)
        at = &at->add_node("x");
    // Many siblings, interleaved, so that taking elements out of the middle would be quadratic.
    for (int i = 0; i < 20000; ++i) {
        // The reference is used only until the next node is added to the root.
        tree& t = root->add_node("tuple");
        t.attributes.set("id", stable_array<char>(std::to_string(i)));
        t.add_node("status").add_node("basic", "open");
        root->add_node("other");
    }
    pidf::presence doc;
    ASSERT_TRUE(doc.from_xml(std::move(root)));
    EXPECT_EQ(doc.tuples.size(), 20000);
    // The last tuple still has the last id, so taking out 20000 tuples did not change their order.
    EXPECT_EQ(str(doc.tuples[19999]->id), "19999");
    // The elements between the tuples are unknown to the model and have to survive as extensions,
    // all of them.
    EXPECT_EQ(doc.extension_elements.size(), 20000);
    ASSERT_EQ(doc.persons.size(), 1);
    tree out;
    doc.to_xml(out, "e", everything());
    // A modest lower bound. The point is that writing, serialising and then destroying these trees
    // completes without exhausting the call stack.
    EXPECT_GT(krel::xml::to_string(out).size(), 5000 * 4);
}
