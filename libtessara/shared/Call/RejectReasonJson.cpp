// The JSON forms of reject reasons: strict for loaded definitions, tolerant for pushed calls' data.
#include "shared/Call/RejectReason.h"

#include <cctype>

#include "krel_actl_readers.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_json.h"
#include "krel_json2.h"

namespace Call {

namespace {

// The member's text; a missing member or one of another kind raises, naming the key.
krel::optional<krel::string> stringMember(const krel::json2::dictionary& members, const char* key, bool required) {
    const krel::json2::object* value = members.find(krel::stable_array<char>(krel::array_const_ref<char>(key)));
    // Absence and a wrong kind are told apart: an optional key that is not there gives none, while
    // one that is there but cannot be read as a string raises even when it is not required.
    if (!value) {
        if (!required)
            return {};
        krel::string message;
        krel::format(message, "Key not found: \"%{}\"", krel::array_const_ref<char>(key));
        krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
    }
    try {
        return krel::actl::read_string(*value);
    } catch (krel::exception& e) {
        krel::string note;
        krel::format(note, "loading key: \"%{}\"", krel::array_const_ref<char>(key));
        // The exception is caught by reference and rethrown with a bare throw, so its own type and
        // message survive and only the key being loaded is added.
        e.add_context(KREL_LOCATION, note);
        throw;
    }
}

} // namespace

// Walks the enum's table in order and stops at the first match. Given "DND" without matchCase,
// "user" falls out by its length, then "dnd" agrees pair by pair after lower-casing, so Dnd comes
// back; with matchCase the first pair already differs and the result is none.
krel::optional<RejectReason::Type> RejectReason::typeFromName(const krel::string& name, bool matchCase) {
    const krel::array_const_ref<char> given = name.view();
    for (const auto& entry : Type::table()) {
        const krel::array_const_ref<char> text = entry.text;
        if (text.size() != given.size())
            continue;
        bool same = true;
        for (std::int32_t i = 0; i < text.size() && same; ++i) {
            // std::tolower is defined only for unsigned char values and EOF, so a char that may be
            // negative has to be converted first.
            const auto a = static_cast<unsigned char>(text[i]);
            const auto b = static_cast<unsigned char>(given[i]);
            same = a == b || (!matchCase && std::tolower(a) == std::tolower(b));
        }
        if (same)
            return Type(entry.value);
    }
    return {};
}

RejectReason RejectReason::fromJson(const krel::json2::object& dictionary) {
    if (!dictionary.is_dict()) {
        krel::string message;
        krel::format(message, "Expected one of: [%{}], but was: %{}", krel::array_const_ref<char>("dict"),
                     krel::json2::object::type_name(dictionary.kind()));
        krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
    }
    const krel::json2::dictionary& members = dictionary.get<krel::json2::dictionary>();
    // The dereference relies on `required` being true: a missing member then raises instead of
    // giving none.
    const krel::string reason = *stringMember(members, "reason", true);
    const krel::optional<Type> type = typeFromName(reason, false);
    if (!type) {
        krel::string message;
        krel::format(message, "Unknown %{}", krel::array_const_ref<char>("reason"));
        krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
    }
    krel::optional<krel::string> description = stringMember(members, "description", false);
    // The constructor that takes a type sets the disposition to reject, so a loaded reason can
    // never mean "proceed", whatever its text.
    return RejectReason(description ? std::move(*description) : krel::string(), *type);
}

krel::optional<RejectReason> RejectReason::tryFromJson(krel::json::object dictionary) {
    const krel::json::dict* members = dictionary.dict_if();
    if (!members)
        return {};
    const krel::json::object* reason = members->find(krel::array_const_ref<char>("reason"));
    const krel::string* reasonText = reason ? reason->string_if() : nullptr;
    if (!reasonText)
        return {};
    const krel::optional<Type> type = typeFromName(*reasonText, false);
    if (!type)
        return {};
    const krel::json::object* description = members->find(krel::array_const_ref<char>("description"));
    // Only "reason" decides whether there is a result: a description that is missing or not a
    // string becomes an empty text and the rejection still stands.
    const krel::string* descriptionText = description ? description->string_if() : nullptr;
    return RejectReason(descriptionText ? *descriptionText : krel::string(), *type);
}

UseDialogIdProp readUseDialogIdFlag(Rurezizer::Account::AccountService& accounts, krel::string_ref accountId) {
    return accounts.getProp<UseDialogIdProp>(Rurezizer::Account::AccountSelector(krel::string(accountId)));
}

} // namespace Call
