// The vCard properties the contact sources read, by their names as vCards write them (upper case;
// names compare exactly, so "fn" is no property).
#pragma once

#include "krel_array_map.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <cstdint>
#include <string_view>

namespace Rurezizer::Contacts {

enum class VCardProperty : std::int32_t {
    FN = 0,
    X_PHONETIC_FIRST_NAME = 1,
    X_PHONETIC_MIDDLE_NAME = 2,
    X_PHONETIC_LAST_NAME = 3,
    UID = 4,
    N = 5,
    NOTE = 6,
    NICKNAME = 7,
    ADR = 8,
    ORG = 9,
    TEL = 10,
    EMAIL = 11,
    PHOTO = 12,
    RINGTONE = 13,
    CLIENTPIDMAP = 14,
    GENDER = 15,
    CATEGORIES = 16,
    BEGIN = 17,
    END = 18,
    VERSION = 19,
    BDAY = 20,
    TITLE = 21,
};

struct VCardPropertyName {
    std::string_view name;
    VCardProperty property;
};

// In the order of the properties' values.
inline constexpr VCardPropertyName vCardPropertyNames[] = {
    {"FN", VCardProperty::FN},
    {"X_PHONETIC_FIRST_NAME", VCardProperty::X_PHONETIC_FIRST_NAME},
    {"X_PHONETIC_MIDDLE_NAME", VCardProperty::X_PHONETIC_MIDDLE_NAME},
    {"X_PHONETIC_LAST_NAME", VCardProperty::X_PHONETIC_LAST_NAME},
    {"UID", VCardProperty::UID},
    {"N", VCardProperty::N},
    {"NOTE", VCardProperty::NOTE},
    {"NICKNAME", VCardProperty::NICKNAME},
    {"ADR", VCardProperty::ADR},
    {"ORG", VCardProperty::ORG},
    {"TEL", VCardProperty::TEL},
    {"EMAIL", VCardProperty::EMAIL},
    {"PHOTO", VCardProperty::PHOTO},
    {"RINGTONE", VCardProperty::RINGTONE},
    {"CLIENTPIDMAP", VCardProperty::CLIENTPIDMAP},
    {"GENDER", VCardProperty::GENDER},
    {"CATEGORIES", VCardProperty::CATEGORIES},
    {"BEGIN", VCardProperty::BEGIN},
    {"END", VCardProperty::END},
    {"VERSION", VCardProperty::VERSION},
    {"BDAY", VCardProperty::BDAY},
    {"TITLE", VCardProperty::TITLE},
};

// The names in text order (byte-wise, a prefix first), built on first use.
const krel::array_map<krel::string, VCardProperty>& vCardProperties();

// The property of that name, or none.
krel::optional<VCardProperty> vCardPropertyNamed(krel::string_ref name);

} // namespace Rurezizer::Contacts
