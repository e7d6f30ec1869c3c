/*
 * Converts between CSTA feature documents in XML and a FeatureStates value, in both directions.
 * Reading goes from readFeatureEventBody, which splits a multipart body or takes it whole, through
 * readFeatureEvent, which picks the feature by the root's local name, to flag and readForwarding,
 * which check the values. Writing builds one tree per reported feature in writeFeatureEvents, and
 * writeFeatureEventBody wraps each tree as a part. forwardingTypeName serves both directions, so a
 * word changed there changes what is read as well as what is written.
 */
#include "shared/BroadSoft/FeatureEvents.h"

#include <algorithm>
#include <string_view>

#include "krel_mime.h"
#include "krel_multipart.h"
#include "krel_xml_writer.h"

namespace Broadsoft {

namespace {

// A view into the caller's buffer, nothing copied: it must not outlive the text it came from.
std::string_view sv(krel::string_ref text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}
std::string_view sv(const krel::stable_array<char>& text) noexcept {
    return sv(text.view());
}
krel::stable_array<char> st(std::string_view text) {
    return krel::stable_array<char>(text);
}

// ASCII letters only, whatever the locale; the bytes of a multi-byte UTF-8 character pass through
// unchanged.
char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// The sizes are compared first because this form of std::equal reads as many characters from `b`
// as `a` has and would run past a shorter `b`.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A prefixed element ("csta:ForwardingEvent") is matched by its local name: servers differ in
// whether they declare the namespace as the default one.
std::string_view localName(const krel::stable_array<char>& name) noexcept {
    const std::string_view whole = sv(name);
    // The last colon counts: in "csta:ForwardingEvent" it is at 4, so the name starts at 5.
    const std::size_t colon = whole.rfind(':');
    return colon == std::string_view::npos ? whole : whole.substr(colon + 1);
}

// Looks at direct children only and returns the first match, so later copies of a repeated element
// are ignored. The pointer refers into `node`.
const krel::xml::tree* child(const krel::xml::tree& node, std::string_view name) noexcept {
    for (const krel::xml::tree& c : node.nodes)
        if (localName(c.name) == name)
            return &c;
    return nullptr;
}

// xs:boolean, as CSTA's flags are typed; anything else is no answer.
std::int32_t flag(const krel::xml::tree* node) noexcept {
    // An absent element arrives as null, which lets callers pass the result of child() on
    // unchecked.
    if (!node)
        return featureNotReported;
    const std::string_view text = trimmed(sv(node->data));
    if (equalsIgnoringCase(text, "true") || text == "1")
        return featureOn;
    if (equalsIgnoringCase(text, "false") || text == "0")
        return featureOff;
    return featureNotReported;
}

// Ties a root element's local name to the forwarding it reports, for events whose root alone names
// the feature.
struct ForwardingElement {
    std::string_view event;
    Forwarding which;
};
// The per-feature event names some servers send in place of the CSTA ForwardingEvent with its type.
constexpr ForwardingElement namedForwardings[] = {
    {"CallForwardingAlwaysEvent", Forwarding::Always},
    {"CallForwardingBusyEvent", Forwarding::Busy},
    {"CallForwardingNoAnswerEvent", Forwarding::NoAnswer},
};

// Common end of both forwarding layouts: the caller has settled which forwarding it is and which
// element holds the flag, and the target is looked up here.
bool readForwarding(const krel::xml::tree& document, Forwarding which, const krel::xml::tree* status,
                    FeatureStates& states) {
    const std::int32_t state = flag(status);
    if (state == featureNotReported)
        return false;
    // Trimming comes before the control character test, so a line break around the target does not
    // refuse it while one inside does. The test casts to unsigned char because a UTF-8 byte such
    // as 0xC3 is negative where char is signed and would count as below 0x20.
    const std::string_view target = trimmed(child(document, "forwardTo") ? sv(child(document, "forwardTo")->data)
                                                                           : std::string_view());
    // A target is a dial string or an address; a control character in it is no target of ours, and
    // would not survive being written back.
    if (std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return false;
    // Written only once flag and target have both passed, so a refused event changes nothing.
    // Without a forwardTo the number becomes empty, which clears the one held before.
    states.state(which) = state;
    states.number(which) = krel::string(target);
    return true;
}

krel::xml::tree element(std::string_view name) {
    krel::xml::tree node(st(name));
    // Declared as the default namespace on the root, so the children added later without a prefix
    // are in it too.
    node.attributes.set(st("xmlns"), st(featureEventNamespace));
    return node;
}

krel::string document(const krel::xml::tree& root) {
    krel::string text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    text += krel::xml::to_string(root);
    return text;
}

} // namespace

// Only the states decide; a number left beside an unreported forwarding does not count.
bool FeatureStates::empty() const noexcept {
    return doNotDisturb == featureNotReported && forwardAlways == featureNotReported &&
           forwardBusy == featureNotReported && forwardNoAnswer == featureNotReported;
}

bool operator==(const FeatureStates& a, const FeatureStates& b) noexcept {
    return a.doNotDisturb == b.doNotDisturb && a.forwardAlways == b.forwardAlways &&
           sv(a.forwardAlwaysNumber.view()) == sv(b.forwardAlwaysNumber.view()) && a.forwardBusy == b.forwardBusy &&
           sv(a.forwardBusyNumber.view()) == sv(b.forwardBusyNumber.view()) && a.forwardNoAnswer == b.forwardNoAnswer &&
           sv(a.forwardNoAnswerNumber.view()) == sv(b.forwardNoAnswerNumber.view());
}

// Off is a report too: if this has busy on with "100" and `later` has busy off with no number, the
// result is off with an empty number. If `later` has busy not reported, on and "100" stay.
void FeatureStates::update(const FeatureStates& later) {
    if (later.doNotDisturb != featureNotReported)
        doNotDisturb = later.doNotDisturb;
    for (Forwarding which : {Forwarding::Always, Forwarding::Busy, Forwarding::NoAnswer})
        if (later.state(which) != featureNotReported) {
            state(which) = later.state(which);
            number(which) = later.number(which);
        }
}

std::int32_t& FeatureStates::state(Forwarding which) noexcept {
    return which == Forwarding::Always ? forwardAlways : which == Forwarding::Busy ? forwardBusy : forwardNoAnswer;
}
// Borrows the field choice of the non-const overload. The cast is harmless because the reference
// is only read and the value is returned as a copy.
std::int32_t FeatureStates::state(Forwarding which) const noexcept {
    return const_cast<FeatureStates&>(*this).state(which);
}
krel::string& FeatureStates::number(Forwarding which) noexcept {
    return which == Forwarding::Always ? forwardAlwaysNumber
           : which == Forwarding::Busy ? forwardBusyNumber
                                       : forwardNoAnswerNumber;
}
const krel::string& FeatureStates::number(Forwarding which) const noexcept {
    return const_cast<FeatureStates&>(*this).number(which);
}

const char* forwardingTypeName(Forwarding which) noexcept {
    switch (which) {
    case Forwarding::Always: return "forwardImmediate";
    case Forwarding::Busy: return "forwardBusy";
    case Forwarding::NoAnswer: return "forwardNoAns";
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer; it
    // keeps the result non-null for callers that build text from it.
    return "forwardImmediate";
}

bool readFeatureEvent(const krel::xml::tree& document, FeatureStates& states) {
    const std::string_view root = localName(document.name);
    if (root == "DoNotDisturbEvent") {
        const std::int32_t state = flag(child(document, "doNotDisturbOn"));
        if (state == featureNotReported)
            return false;
        states.doNotDisturb = state;
        return true;
    }
    if (root == "ForwardingEvent") {
        const krel::xml::tree* type = child(document, "forwardingType");
        if (!type)
            return false;
        // The type word must match exactly, case included, unlike the flags; an unknown word
        // leaves `states` untouched.
        const std::string_view word = trimmed(sv(type->data));
        for (Forwarding which : {Forwarding::Always, Forwarding::Busy, Forwarding::NoAnswer})
            if (word == forwardingTypeName(which))
                return readForwarding(document, which, child(document, "forwardStatus"), states);
        return false;
    }
    for (const ForwardingElement& named : namedForwardings)
        if (root == named.event) {
            // forwardStatus is consulted only when forwardingOn is absent. A forwardingOn that is
            // present but unreadable makes the event count as not read, even beside a valid
            // forwardStatus.
            const krel::xml::tree* status = child(document, "forwardingOn");
            return readForwarding(document, named.which, status ? status : child(document, "forwardStatus"), states);
        }
    return false;
}

bool readFeatureEventBody(krel::string_ref contentType, krel::string_ref boundary, krel::string_ref body,
                          FeatureStates& states) {
    // Checked before any parsing, so the size limit also bounds the work done on a body.
    if (body.size() > maxFeatureEventBodyBytes)
        return false;
    // Events are applied to a copy, so a body refused at its third part does not leave the first
    // two in `states`. Starting from the current values keeps the features the body does not
    // mention.
    FeatureStates read = states;
    // The result says whether the text was XML, not whether it held a known event:
    // readFeatureEvent's answer is dropped on purpose, so an unknown event is skipped and does not
    // refuse the body.
    auto readDocument = [&read](krel::string_ref text) {
        krel::xml::tree root;
        if (!root.parse(text))
            return false;
        readFeatureEvent(root, read);
        return true;
    };

    krel::mime::content_type type;
    // A content type that does not parse takes the same path as a single document: the whole body
    // is then tried as XML.
    if (type.parse(contentType) && type.is_multipart()) {
        krel::mime::multipart parts;
        if (boundary.empty() || !parts.parse(body, boundary))
            return false;
        // The initial NOTIFY of a subscription carries every feature, one part each.
        for (std::int32_t i = 0; i < parts.parts.size(); ++i) {
            const krel::mime::multipart::part& part = *parts.parts[i];
            // A part without this header is read as an event. One whose header does not parse or
            // names another type is passed over before its body is looked at, so it need not be
            // XML.
            const krel::mime::parameter* header = part.headers.find(krel::string_ref("Content-Type"));
            krel::mime::content_type partType;
            if (header && !(partType.parse(header->value.view()) &&
                            equalsIgnoringCase(sv(partType.type.view()), "application") &&
                            equalsIgnoringCase(sv(partType.subtype.view()), "x-as-feature-event+xml")))
                continue;
            if (!readDocument(part.body.view()))
                return false;
        }
    } else if (!readDocument(body)) {
        return false;
    }
    // The single point where the caller's value changes, after every part has been accepted.
    states = std::move(read);
    return true;
}

// The result has the layout readFeatureEvent understands, apart from `device`, which the reader
// ignores. Do-not-disturb on and busy off give two documents; nothing reported gives an empty
// list.
std::vector<krel::xml::tree> writeFeatureEvents(const FeatureStates& states, krel::string_ref device) {
    std::vector<krel::xml::tree> documents;
    if (states.doNotDisturb != featureNotReported) {
        krel::xml::tree event = element("DoNotDisturbEvent");
        event.add_node(st("device"), st(sv(device)));
        event.add_node(st("doNotDisturbOn"), st(states.doNotDisturb == featureOn ? "true" : "false"));
        documents.push_back(std::move(event));
    }
    for (Forwarding which : {Forwarding::Always, Forwarding::Busy, Forwarding::NoAnswer}) {
        if (states.state(which) == featureNotReported)
            continue;
        krel::xml::tree event = element("ForwardingEvent");
        event.add_node(st("device"), st(sv(device)));
        event.add_node(st("forwardingType"), st(forwardingTypeName(which)));
        event.add_node(st("forwardStatus"), st(states.state(which) == featureOn ? "true" : "false"));
        // Depends on the number alone, so a forwarding that is off still carries its target.
        if (!states.number(which).empty())
            event.add_node(st("forwardTo"), st(sv(states.number(which).view())));
        documents.push_back(std::move(event));
    }
    return documents;
}

FeatureEventBody writeFeatureEventBody(const FeatureStates& states, krel::string_ref device) {
    krel::mime::multipart body;
    for (const krel::xml::tree& event : writeFeatureEvents(states, device)) {
        krel::mime::multipart::part& part = body.add_part();
        part.headers.append(krel::string_ref("Content-Type"), krel::string_ref(featureEventContentType));
        part.body = document(event);
    }
    FeatureEventBody written;
    // The text must be formatted with the very boundary that is returned, since a reader needs it
    // to find the parts again.
    written.boundary = body.generate_boundary();
    body.format(written.text, written.boundary.view());
    return written;
}

krel::string setDoNotDisturbBody(krel::string_ref device, bool on) {
    krel::xml::tree request = element("SetDoNotDisturb");
    request.add_node(st("device"), st(sv(device)));
    request.add_node(st("doNotDisturbOn"), st(on ? "true" : "false"));
    return document(request);
}

// The request names its fields differently from the events: activateForward and forwardDN here,
// forwardStatus and forwardTo there. Only the type words are common to both.
krel::string setForwardingBody(krel::string_ref device, Forwarding which, bool on, krel::string_ref target) {
    krel::xml::tree request = element("SetForwarding");
    request.add_node(st("device"), st(sv(device)));
    request.add_node(st("forwardingType"), st(forwardingTypeName(which)));
    request.add_node(st("activateForward"), st(on ? "true" : "false"));
    if (!target.empty())
        request.add_node(st("forwardDN"), st(sv(target)));
    return document(request);
}

} // namespace Broadsoft
