// The text form of every preference value type: how a value is written into the settings storage and
// read back from it. Each value type T has a specialisation of ValueText<T> with
//   typeName()   the descriptive name of the type ("bool", "array<string>", "StringEnum<AuthType>");
//   format(v)    the text stored for a value;
//   parse(text)  the value of a stored text.
// Parsers never fail on a bad text but read a neutral value (0, false, the empty list or tree), with
// one exception: a string enumeration (and a list of them) raises
// krel::string_enum::invalid_string_enum_value_exception for a name outside its table, as its
// formatter does for a value outside it. A float or double whose "%f" text would be longer than 31
// characters cannot be formatted ("Buffer overflow").
//
// Plain functions over the caller's values: any thread, no locale (numbers are read and written in
// the "C" form whatever the process locale).
#pragma once

#include <cstdint>
#include <type_traits>

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_small_string_map.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "krel_xml_tree.h"

#include "shared/DialAction/DialActionType.h"
#include "shared/Contacts/IncomingCallsMode.h"
#include "shared/Media/RingerSetting.h"
#include "shared/Provisioning/ProvisioningCode.h"

namespace PreferenceKeys {

template <class T, class = void> struct ValueText;

// A string enumeration declared with KREL_STRING_ENUM.
template <class E>
concept StringEnumeration = std::is_base_of_v<krel::string_enum::string_enum<E>, E>;

// The items of a list text: the empty text is the empty list; any other text is split at every ","
// and each item loses white space at both ends (empty items stay).
krel::array<krel::string> splitListText(krel::string_ref text);
// The items joined with "," and nothing else; items are not escaped.
krel::string joinListText(krel::array_const_ref<krel::string> items);
// The text without white space (space, tab, line feed, vertical tab, form feed, carriage return) at
// either end.
krel::string_ref trimmedText(krel::string_ref text) noexcept;

template <> struct ValueText<bool> {
    static krel::string_ref typeName() noexcept { return "bool"; }
    static krel::string format(bool value);
    // True only for "1" and for "on" in any letter case.
    static bool parse(krel::string_ref text) noexcept;
};

template <> struct ValueText<int> {
    static krel::string_ref typeName() noexcept { return "int"; }
    static krel::string format(int value);
    // A decimal number in the int range (optional sign, digits, nothing else); anything else,
    // including a number outside that range, reads 0.
    static int parse(krel::string_ref text) noexcept;
};

template <> struct ValueText<long long> {
    static krel::string_ref typeName() noexcept { return "long"; }
    static krel::string format(long long value);
    // krel::parse_llong_or_zero.
    static long long parse(krel::string_ref text) noexcept;
};

template <> struct ValueText<unsigned int> {
    static krel::string_ref typeName() noexcept { return "uint"; }
    static krel::string format(unsigned int value);
    // An optional "+" and decimal digits in range; anything else reads 0.
    static unsigned int parse(krel::string_ref text) noexcept;
};

template <> struct ValueText<unsigned short> {
    static krel::string_ref typeName() noexcept { return "ushort"; }
    static krel::string format(unsigned short value);
    static unsigned short parse(krel::string_ref text) noexcept;
};

template <> struct ValueText<double> {
    static krel::string_ref typeName() noexcept { return "double"; }
    // "%f" in the "C" locale; raises "Buffer overflow" beyond 31 characters.
    static krel::string format(double value);
    // The longest leading number as strtod reads it in the "C" locale; no number reads 0.
    static double parse(krel::string_ref text) noexcept;
};

template <> struct ValueText<float> {
    static krel::string_ref typeName() noexcept { return "float"; }
    static krel::string format(float value) { return ValueText<double>::format(value); }
    static float parse(krel::string_ref text) noexcept {
        return static_cast<float>(ValueText<double>::parse(text));
    }
};

template <> struct ValueText<krel::string> {
    static krel::string_ref typeName() noexcept { return "string"; }
    static krel::string format(const krel::string& value) { return value; }
    static krel::string parse(krel::string_ref text) { return krel::string(text); }
};

template <> struct ValueText<krel::array<unsigned char>> {
    static krel::string_ref typeName() noexcept { return "blob"; }
    // Base64 (RFC 4648, standard alphabet, "=" padding).
    static krel::string format(const krel::array<unsigned char>& value);
    // A text that does not decode in full reads as the empty array.
    static krel::array<unsigned char> parse(krel::string_ref text);
};

template <> struct ValueText<krel::array<krel::string>> {
    static krel::string_ref typeName() noexcept { return "array<string>"; }
    static krel::string format(const krel::array<krel::string>& value) { return joinListText(value.view()); }
    static krel::array<krel::string> parse(krel::string_ref text) { return splitListText(text); }
};

template <> struct ValueText<krel::small_string_map> {
    static krel::string_ref typeName() noexcept { return "small_string_map"; }
    // key "=" value ";" for each entry in the map's order, both percent-encoded (letters, digits and
    // "-_.!~*'():@" stay as they are).
    static krel::string format(const krel::small_string_map& value);
    // Parts between ";" (trimmed, empty ones skipped), each split at its first "=" (both halves
    // trimmed, a part without "=" skipped), both halves percent-decoded; a later key replaces an
    // earlier one.
    static krel::small_string_map parse(krel::string_ref text);
};

template <> struct ValueText<krel::xml::tree> {
    static krel::string_ref typeName() noexcept { return "xml"; }
    // The compact XML text.
    static krel::string format(const krel::xml::tree& value);
    // A text that does not parse reads as the empty tree.
    static krel::xml::tree parse(krel::string_ref text);
};

template <> struct ValueText<krel::filesystem2::path> {
    static krel::string_ref typeName() noexcept { return "path"; }
    static krel::string format(const krel::filesystem2::path& value) { return value.to_string(); }
    static krel::filesystem2::path parse(krel::string_ref text) { return krel::filesystem2::path(text); }
};

template <> struct ValueText<Rurezizer::IncomingCallsMode> {
    static krel::string_ref typeName() noexcept { return "IncomingCallsMode"; }
    static krel::string format(const Rurezizer::IncomingCallsMode& value) { return krel::string(value.text()); }
    static Rurezizer::IncomingCallsMode parse(krel::string_ref text) noexcept {
        return Rurezizer::IncomingCallsMode::fromText(text);
    }
};

template <> struct ValueText<Rurezizer::RingerSetting> {
    static krel::string_ref typeName() noexcept { return "RingerSetting"; }
    static krel::string format(const Rurezizer::RingerSetting& value) { return value.text(); }
    static Rurezizer::RingerSetting parse(krel::string_ref text) noexcept { return Rurezizer::RingerSetting::fromText(text); }
};

template <> struct ValueText<Rurezizer::DialAction::Id> {
    static krel::string_ref typeName() noexcept { return "DialActionId"; }
    static krel::string format(const Rurezizer::DialAction::Id& value) { return value.text; }
    static Rurezizer::DialAction::Id parse(krel::string_ref text) { return Rurezizer::DialAction::Id{krel::string(text)}; }
};

template <> struct ValueText<Rurezizer::Provisioning::Code> {
    static krel::string_ref typeName() noexcept { return "Provisioning::Code"; }
    static krel::string format(const Rurezizer::Provisioning::Code& value) { return value.fullText; }
    static Rurezizer::Provisioning::Code parse(krel::string_ref text) { return Rurezizer::Provisioning::Code::fromText(text); }
};

namespace detail {
// "StringEnum<" + name + ">" / "array<" + name + ">", made once per type by the callers below.
krel::string wrappedTypeName(krel::string_ref wrapper, krel::string_ref inner);
} // namespace detail

template <StringEnumeration E> struct ValueText<E> {
    static krel::string_ref typeName() {
        static const krel::string* const name =
            new krel::string(detail::wrappedTypeName("StringEnum", E::string_enum_name()));
        return name->view();
    }
    // The value's name; a value outside the table raises.
    static krel::string format(const E& value) { return krel::string(value.to_string()); }
    // An exact name first, then one that differs only in letter case; no match raises.
    static E parse(krel::string_ref text) { return E::from_string_or_throw(text, false); }
};

template <StringEnumeration E> struct ValueText<krel::array<E>> {
    static krel::string_ref typeName() {
        static const krel::string* const name =
            new krel::string(detail::wrappedTypeName("array", ValueText<E>::typeName()));
        return name->view();
    }
    static krel::string format(const krel::array<E>& value) {
        krel::array<krel::string> names;
        names.reserve(value.size());
        for (const E& item : value)
            names.push_back(ValueText<E>::format(item));
        return joinListText(names.view());
    }
    // Split as a list of texts; every item must be a name of the table.
    static krel::array<E> parse(krel::string_ref text) {
        krel::array<E> items;
        for (const krel::string& name : splitListText(text))
            items.push_back(ValueText<E>::parse(name.view()));
        return items;
    }
};

} // namespace PreferenceKeys
