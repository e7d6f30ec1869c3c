// Helpers the provisioning code shares: the rule language of "condition" attributes, and the text of a
// provisioning document as the log may show it.
//
// Rules: alternatives separated by "|", each a conjunction of conditions separated by "&" (pieces
// trimmed of white space, empty pieces kept); the empty rule text matches everything. A condition is
// "empty:" (the value is empty), a text without ':' (the value equals it), or operator ':' operand with
// an optional "!" before the operator negating it: "starts", "ends", "contains" (an empty operand is in
// every value but the empty one), "has" (a ","-separated piece, trimmed, equals the operand), "hash"
// (the operand, any case, is the lower-case hexadecimal SHA-1 of the value), "hostEndsWith" (the host
// part ends with the operand; a value with ':' needs a port of 0 to 65535 after the last ':' or the
// condition fails, negated or not). An unknown operator holds.
//
// The log text: a masked copy of the document, indented; the document itself is not touched. Masked
// (non-empty values become "*****"): the fixed places "modifications/prefKeys/globalPassword", the
// "prefKeys" prop "globalPassword", "account/core/password" and "cloud_password", the "account/props"
// props "password" and "cloud_password", every "accounts/account"'s "password" and "cloud_password",
// and besides them every "modifications/prefKeys" child and "prefKeys" prop whose key name is that of
// a secret (PreferenceKeys::isSecretKeyName, or a "Dsn": it carries the reporting service's key).
// Every value masked joins the process's sensitive texts, so that no later log line shows it either.
//
// Thread: the caller's; no state.
#pragma once

#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Rurezizer::Provisioning {

bool matchesRules(krel::array_const_ref<char> rules, krel::array_const_ref<char> value);

// The text without the white space (C locale) at either end, as the rule language trims its pieces.
krel::array_const_ref<char> trimmed(krel::array_const_ref<char> text) noexcept;

// Whether a preference key of that name holds a secret that a provisioning log must not show.
bool isSecretSettingName(krel::array_const_ref<char> name) noexcept;

krel::string documentTextForLog(const krel::xml::tree& document);

} // namespace Rurezizer::Provisioning
