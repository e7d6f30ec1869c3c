// The feature-event bodies of the device feature-key package: what a server's NOTIFY bodies report
// (single documents and the multipart body of a subscription's first NOTIFY), which bodies are
// refused whole and which events are skipped, the report written back reading the same, and the Set
// requests our SUBSCRIBEs carry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_seed_support.h"
#include "krel_xml_tree.h"
#include "shared/BroadSoft/FeatureEvents.h"

namespace {

using Broadsoft::FeatureStates;
using Broadsoft::Forwarding;

// Copies by length and not up to a terminator, since a view may point into the middle of a larger
// buffer. The cast is needed because krel sizes are signed.
std::string str(krel::string_ref t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// Shared by the bodies built here and by the check on the xmlns of our Set requests, so a change
// to it alters both directions at once.
const std::string ns = "http://www.ecma-international.org/standards/ecma-323/csta/ed3";
const std::string prolog = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n";

// The flag text goes in as given, so a case can pass "FALSE" or a word that is no boolean.
std::string dnd(const std::string& on) {
    return prolog + "<DoNotDisturbEvent xmlns=\"" + ns + "\"><device>alice</device><doNotDisturbOn>" + on +
           "</doNotDisturbOn></DoNotDisturbEvent>";
}
// An empty target leaves out the forwardTo element altogether instead of writing an empty one.
// Target and extra are inserted without escaping: a caller writes entities itself, as in
// "a&amp;b&lt;c", and extra has to be well-formed XML that fits just before the closing tag.
std::string forwarding(const std::string& type, const std::string& on, const std::string& target = "",
                       const std::string& extra = "") {
    return prolog + "<ForwardingEvent xmlns=\"" + ns + "\">\r\n  <device>alice</device>\r\n  <forwardingType>" + type +
           "</forwardingType>\r\n  <forwardStatus>" + on + "</forwardStatus>\r\n" +
           (target.empty() ? "" : "  <forwardTo>" + target + "</forwardTo>\r\n") + extra + "</ForwardingEvent>";
}

const std::string boundary = "feature-boundary-42";
// With closed set to false the body stops after the last part's line end, without the final
// "--boundary--" delimiter.
std::string multipart(const std::vector<std::string>& parts, bool closed = true,
                      const std::string& partType = "application/x-as-feature-event+xml") {
    std::string body;
    // The first delimiter has no line end before it, so the body starts with "--", which read()
    // depends on to recognise a multipart. Before later delimiters the CRLF belongs to the
    // delimiter and not to the part it follows.
    for (std::size_t i = 0; i < parts.size(); ++i)
        body += (i ? "\r\n--" : "--") + boundary + "\r\nContent-Type: " + partType + "\r\n\r\n" + parts[i];
    return body + (closed ? "\r\n--" + boundary + "--\r\n" : "\r\n");
}

// As the fuzz target reads its input: a body starting with "--" is multipart with the boundary of
// its first line.
bool read(const std::string& body, FeatureStates& states) {
    const bool parts = body.rfind("--", 0) == 0;
    const std::string type = parts ? "multipart/mixed" : "application/x-as-feature-event+xml";
    // Skips the two dashes and takes the rest of the first line. For "--feature-boundary-42" the
    // line end is at offset 21, so 19 characters are taken. Without any line end the count is huge
    // and substr stops at the end of the body.
    const std::string mark = parts ? body.substr(2, body.find_first_of("\r\n") - 2) : "";
    return Broadsoft::readFeatureEventBody(krel::string_ref(type), krel::string_ref(mark), krel::string_ref(body),
                                           states);
}

// In each flag 0 means the feature was not reported, 1 that it is on and 2 that it is off. Off and
// unreported must stay apart: a "false" in the body gives 2, while a skipped event leaves 0.
FeatureStates states(std::int32_t d, std::int32_t a, const char* an, std::int32_t b, const char* bn, std::int32_t n,
                     const char* nn) {
    FeatureStates s;
    s.doNotDisturb = d;
    s.forwardAlways = a;
    s.forwardAlwaysNumber = krel::string(an);
    s.forwardBusy = b;
    s.forwardBusyNumber = krel::string(bn);
    s.forwardNoAnswer = n;
    s.forwardNoAnswerNumber = krel::string(nn);
    return s;
}

std::string show(const FeatureStates& s) {
    return "dnd " + std::to_string(s.doNotDisturb) + ", always " + std::to_string(s.forwardAlways) + " '" +
           str(s.forwardAlwaysNumber.view()) + "', busy " + std::to_string(s.forwardBusy) + " '" +
           str(s.forwardBusyNumber.view()) + "', no answer " + std::to_string(s.forwardNoAnswer) + " '" +
           str(s.forwardNoAnswerNumber.view()) + "'";
}

// A skipped event still counts as a successful read, so those cases expect true and default
// states. A forwarding target with a control character drops its whole event, status included. A
// target is kept even when forwarding is off, as with "300" in FirstNotifyWithEveryFeature, and in
// a multipart a later part overrides an earlier one about the same feature.
TEST(FeatureEvents, BodiesReportTheirFeaturesAndTheReportReadsBackFromItsOwnBody) {
    const struct {
        const char* name;
        std::string body;
        FeatureStates expected;
    } cases[] = {
        {"DndOn", dnd("true"), states(1, 0, "", 0, "", 0, "")},
        {"DndOffUpperCase", dnd("FALSE"), states(2, 0, "", 0, "", 0, "")},
        {"DndFlagThatIsNoBoolean", dnd("sometimes"), FeatureStates()},
        {"DndPrefixedElements",
         "<csta:DoNotDisturbEvent xmlns:csta=\"" + ns +
             "\"><csta:device>alice</csta:device><csta:doNotDisturbOn>1</csta:doNotDisturbOn></csta:DoNotDisturbEvent>",
         states(1, 0, "", 0, "", 0, "")},
        {"AlwaysWithTargetTrimmed", forwarding("forwardImmediate", "true", "  5551234 "),
         states(0, 1, "5551234", 0, "", 0, "")},
        {"BusyOffWithoutTarget", forwarding("forwardBusy", "false"), states(0, 0, "", 2, "", 0, "")},
        {"NoAnswerWithRingCount", forwarding("forwardNoAns", "true", "sip:vm@pbx.example.com", "<ringCount>4</ringCount>"),
         states(0, 0, "", 0, "", 1, "sip:vm@pbx.example.com")},
        {"TargetWithEscapes", forwarding("forwardImmediate", "true", "a&amp;b&lt;c"), states(0, 1, "a&b<c", 0, "", 0, "")},
        {"UnknownForwardingType", forwarding("forwardDND", "true", "1"), FeatureStates()},
        {"ForwardingWithoutStatus",
         prolog + "<ForwardingEvent><forwardingType>forwardBusy</forwardingType></ForwardingEvent>", FeatureStates()},
        {"TargetWithControlCharacter", forwarding("forwardImmediate", "true", "55&#9;5"), FeatureStates()},
        {"NamedForwardingEvents",
         multipart({"<CallForwardingAlwaysEvent><forwardingOn>true</forwardingOn><forwardTo>100</forwardTo>"
                    "</CallForwardingAlwaysEvent>",
                    "<CallForwardingBusyEvent><forwardingOn>false</forwardingOn></CallForwardingBusyEvent>",
                    "<CallForwardingNoAnswerEvent><forwardingOn>true</forwardingOn><forwardTo>200</forwardTo>"
                    "</CallForwardingNoAnswerEvent>"}),
         states(0, 1, "100", 2, "", 1, "200")},
        {"OtherEventsAreSkipped", prolog + "<ACDAgentEvent xmlns=\"" + ns + "\"><agentState>ready</agentState></ACDAgentEvent>",
         FeatureStates()},
        {"FirstNotifyWithEveryFeature",
         multipart({dnd("false"), forwarding("forwardImmediate", "true", "+420 123"), forwarding("forwardBusy", "false", "300"),
                    forwarding("forwardNoAns", "false")}),
         states(2, 1, "+420 123", 2, "300", 2, "")},
        {"LaterPartWins", multipart({dnd("true"), forwarding("forwardBusy", "true", "1"), dnd("false")}),
         states(2, 0, "", 1, "1", 0, "")},
        {"PartOfAnotherTypeIgnored", multipart({dnd("true")}, true, "text/plain"), FeatureStates()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the body is recorded, with no type or boundary beside it, so it has to be readable
        // through the rule in read().
        record_fuzz_seed("feature_event_fuzz", c.body);
        FeatureStates read_;
        ASSERT_TRUE(read(c.body, read_));
        EXPECT_EQ(read_, c.expected) << show(read_);

        // Writes what was read and not the expected value, so a wrong read shows up once, above,
        // and this half tests only the writer. Targets such as "a&b<c" come back intact only if
        // the writer escapes them.
        const Broadsoft::FeatureEventBody written = Broadsoft::writeFeatureEventBody(read_, krel::string_ref("alice"));
        FeatureStates again;
        // Calls the reader directly, because the boundary must be the one the writer returned.
        // Even a report with no features has to read as a valid multipart.
        ASSERT_TRUE(Broadsoft::readFeatureEventBody(krel::string_ref("multipart/mixed"), written.boundary.view(),
                                                    written.text.view(), again));
        EXPECT_EQ(again, read_) << show(again);
    }
}

TEST(FeatureEvents, RefusedBodiesLeaveTheStatesAsTheyWere) {
    // A valid document followed by spaces, which XML allows after the root element. Its length is
    // the limit plus the document, so size is the only ground for refusal.
    const std::string big = dnd("true") + std::string(Broadsoft::maxFeatureEventBodyBytes, ' ');
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"NotXml", "doNotDisturbOn=true"},
        {"UnclosedElement", "<DoNotDisturbEvent><doNotDisturbOn>true</doNotDisturbOn>"},
        {"Oversized", big},
        {"MultipartWithoutClosingDelimiter", multipart({dnd("true")}, false)},
        {"MultipartWithOnePartNotXml", multipart({dnd("true"), "<ForwardingEvent>"})},
    };
    // Mixes on, off and unreported so that a partial update is visible. In
    // MultipartWithOnePartNotXml the good first part would turn doNotDisturb from 2 to 1 if parts
    // were applied before all of them had parsed.
    const FeatureStates before = states(2, 1, "100", 0, "", 2, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps large bodies out of the recorded seeds; the small malformed ones are still
        // recorded.
        if (c.body.size() < 4096)
            record_fuzz_seed("feature_event_fuzz", c.body);
        FeatureStates kept = before;
        EXPECT_FALSE(read(c.body, kept));
        EXPECT_EQ(kept, before) << show(kept);
    }
    FeatureStates kept = before;
    // Goes past read(), which would take the boundary from the body. The body itself is well
    // formed, so only the empty boundary can cause the refusal.
    EXPECT_FALSE(Broadsoft::readFeatureEventBody(krel::string_ref("multipart/mixed"), krel::string_ref(),
                                                 krel::string_ref(multipart({dnd("false")})), kept))
        << "a multipart type without its boundary";
    EXPECT_EQ(kept, before);
}

// The fields list the root's children in document order. Switching forwarding off still sends a
// given target as forwardDN, while an empty target leaves that element out.
TEST(FeatureEvents, SetRequestsNameTheDeviceTheFeatureAndTheTarget) {
    const struct {
        const char* name;
        krel::string body;
        std::string root;
        std::vector<std::pair<std::string, std::string>> fields;
    } cases[] = {
        {"DndOn", Broadsoft::setDoNotDisturbBody(krel::string_ref("alice"), true), "SetDoNotDisturb",
         {{"device", "alice"}, {"doNotDisturbOn", "true"}}},
        {"AlwaysOn", Broadsoft::setForwardingBody(krel::string_ref("alice"), Forwarding::Always, true, krel::string_ref("5551234")),
         "SetForwarding",
         {{"device", "alice"}, {"forwardingType", "forwardImmediate"}, {"activateForward", "true"}, {"forwardDN", "5551234"}}},
        {"BusyOffKeepsTarget", Broadsoft::setForwardingBody(krel::string_ref("alice"), Forwarding::Busy, false, krel::string_ref("a&b")),
         "SetForwarding",
         {{"device", "alice"}, {"forwardingType", "forwardBusy"}, {"activateForward", "false"}, {"forwardDN", "a&b"}}},
        {"NoAnswerOffWithoutTarget",
         Broadsoft::setForwardingBody(krel::string_ref("alice"), Forwarding::NoAnswer, false, krel::string_ref()),
         "SetForwarding", {{"device", "alice"}, {"forwardingType", "forwardNoAns"}, {"activateForward", "false"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked on the raw text, since the comparisons below see only the root element and what
        // is in it.
        EXPECT_EQ(str(c.body.view()).rfind("<?xml", 0), 0u);
        krel::xml::tree root;
        ASSERT_TRUE(root.parse(c.body.view()));
        EXPECT_EQ(str(root.name.view()), c.root);
        EXPECT_EQ(str(root.attributes.value_of(krel::string_ref("xmlns")).view()), ns);
        // Stops the test on a mismatch because the loop below indexes nodes by the expected count.
        // It also catches an extra element, such as a forwardDN in the request without a target.
        ASSERT_EQ(root.nodes.size(), static_cast<std::int32_t>(c.fields.size()));
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(str(root.nodes[static_cast<std::int32_t>(i)].name.view()), c.fields[i].first);
            // Compares parsed text, so the target "a&b" matches only if the request carried it
            // escaped.
            EXPECT_EQ(str(root.nodes[static_cast<std::int32_t>(i)].data.view()), c.fields[i].second);
        }
    }
}

} // namespace
