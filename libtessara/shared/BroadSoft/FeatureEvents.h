// The bodies of the device feature-key synchronisation event package ("as-feature-event"): the
// feature events a server NOTIFYs (do-not-disturb and the three call forwardings, ECMA-323 CSTA
// elements), read into one value, and the Set requests a device sends in its SUBSCRIBE bodies.
//
// Every NOTIFY body comes from the server and is taken as hostile: a body above `maxBodyBytes` or a
// text that is not XML is refused as a whole (nothing is reported and the caller keeps what it had);
// an element that is no known event, an event without its on/off flag or with a flag that reads as
// neither true nor false, and a forwarding whose target holds a control character are skipped, the
// rest of the body still counts. The XML reader bounds the nesting depth. Nothing here throws for any
// input.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Broadsoft {

// A feature's state as the client reports it and as the set operations take it.
inline constexpr std::int32_t featureNotReported = 0;
inline constexpr std::int32_t featureOn = 1;
inline constexpr std::int32_t featureOff = 2;

// The content type of every body of the package, NOTIFY and SUBSCRIBE alike.
inline constexpr const char* featureEventContentType = "application/x-as-feature-event+xml";
// The namespace the server's events and our requests are in.
inline constexpr const char* featureEventNamespace = "http://www.ecma-international.org/standards/ecma-323/csta/ed3";

inline constexpr std::int32_t maxFeatureEventBodyBytes = 64 * 1024;

enum class Forwarding : std::int32_t { Always = 0, Busy = 1, NoAnswer = 2 };

// The features a server reported; a feature not reported keeps its number empty.
struct FeatureStates {
    std::int32_t doNotDisturb = featureNotReported;
    std::int32_t forwardAlways = featureNotReported;
    krel::string forwardAlwaysNumber;
    std::int32_t forwardBusy = featureNotReported;
    krel::string forwardBusyNumber;
    std::int32_t forwardNoAnswer = featureNotReported;
    krel::string forwardNoAnswerNumber;

    // True when no feature is reported.
    bool empty() const noexcept;
    // Each feature `later` reports replaces this one's, number included; the others stay.
    void update(const FeatureStates& later);

    std::int32_t& state(Forwarding which) noexcept;
    std::int32_t state(Forwarding which) const noexcept;
    krel::string& number(Forwarding which) noexcept;
    const krel::string& number(Forwarding which) const noexcept;

    // Field by field, the numbers by their bytes.
    friend bool operator==(const FeatureStates& a, const FeatureStates& b) noexcept;
};

// The features of one event document (its root element, prefixes already removed or not): true when
// the root is a known event that could be read, whose feature then replaces the one in `states`.
bool readFeatureEvent(const krel::xml::tree& document, FeatureStates& states);

// The features a NOTIFY body reports. `contentType` is the header's type without parameters and
// `boundary` its "boundary" parameter: a multipart type reads every part whose own Content-Type is
// the package's (or that has none), any other type the whole body as one document. Events later in
// the body win over earlier ones of the same feature. False when the body is refused (see above) or
// a multipart body has no closing delimiter; `states` is then left as it was.
[[nodiscard]] bool readFeatureEventBody(krel::string_ref contentType, krel::string_ref boundary,
                                        krel::string_ref body, FeatureStates& states);

// One event document per reported feature, in the order do-not-disturb, always, busy, no answer;
// `device` is the account's user. A forwarding's target is written when it is not empty.
std::vector<krel::xml::tree> writeFeatureEvents(const FeatureStates& states, krel::string_ref device);

// A NOTIFY body for the states: a multipart/mixed body of the documents above under a fresh boundary.
struct FeatureEventBody {
    krel::string boundary;
    krel::string text;
};
FeatureEventBody writeFeatureEventBody(const FeatureStates& states, krel::string_ref device);

// The SUBSCRIBE bodies of the set operations, each one XML document with its declaration.
krel::string setDoNotDisturbBody(krel::string_ref device, bool on);
// The target goes along when it is not empty, also when the forwarding is switched off (the server
// keeps it for the next time).
krel::string setForwardingBody(krel::string_ref device, Forwarding which, bool on, krel::string_ref target);

// The CSTA forwarding type words: "forwardImmediate", "forwardBusy", "forwardNoAns".
const char* forwardingTypeName(Forwarding which) noexcept;

} // namespace Broadsoft
