// Whether an account's SIP user agent must be rebuilt: the settings it runs with against the settings
// the account gives now, compared through their settings trees, and the path of the first difference
// for the log.
#pragma once

#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Registrator/SipUserAgentSettings.h"

namespace Registrator {

// Writes the bundle under `root`: the SIP settings and the account's extras into the child `name`
// (added when missing), the media settings into "Rtp" and, only when the bundle has MSRP servers,
// those into "Msrp". Secrets show only as empty or not.
void writeUserAgentSettings(const SipUserAgentSettings& settings, krel::xml::tree& root, krel::string_ref name);

// The first difference between two settings trees (running `a`, fresh `b`), as a path: "!size!" for a
// different number of children, "!attr_size!" for a different number of attributes, "@name=value"
// (a's name, b's value) for an attribute, "child/..." for a child that differs in its name, text,
// attributes or subtree. Empty when the trees are the same below their roots.
krel::string settingsDifference(const krel::xml::tree& a, const krel::xml::tree& b);

// Member by member through the settings trees, and the secrets the trees do not show compared
// directly; the registration records take part as well.
bool sameUserAgentSettings(const SipUserAgentSettings& a, const SipUserAgentSettings& b);

} // namespace Registrator
