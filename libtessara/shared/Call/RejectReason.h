// The answer of the incoming-call policy: whether a new call (or file transfer) may go on and, when
// not, why.
//
// disposition 0 lets it go on (text empty); 1 rejects it with `text` and `type`; 2 rejects it
// because the account takes no incoming calls: the call is rejected with `text` and the type "user",
// a file transfer is declined with `text` and its "disabled" flag set.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/Account/AccountService.h"

#include <cstdint>

namespace krel::json {
class object;
}
namespace krel::json2 {
class object;
}

namespace Call {

struct RejectReason {
    // Its texts cross logs, settings and the web view.
    KREL_STRING_ENUM(Type, (User, 0, "user"), (Dnd, 1, "dnd"), (Blocked, 2, "blocked"),
                     (SystemDnd, 3, "systemDnd"), (Network, 4, "network"), (Rewriter, 5, "rewriter"),
                     (LocationPolicy, 6, "locationPolicy"), (Generic, 7, "generic"));

    static constexpr std::int32_t proceed = 0;
    static constexpr std::int32_t reject = 1;
    static constexpr std::int32_t incomingCallsDisabled = 2;

    // The call may proceed.
    RejectReason() = default;
    // A disposition with a text; the type "generic".
    RejectReason(std::int32_t disposition, krel::string text);
    // A rejection (disposition 1) of the given type.
    RejectReason(krel::string text, Type type);

    std::int32_t disposition = proceed;
    krel::string text;
    Type type = Type::Generic();

    // ---- JSON forms: {"reason": type name (letter case ignored), "description": text, optional}.
    // The reason as conditions and functions load it: a missing or malformed member, or an unknown
    // name, raises krel::json::parse_exception.
    static RejectReason fromJson(const krel::json2::object& dictionary);
    // The reason of a pushed call's data: anything malformed gives none.
    static krel::optional<RejectReason> tryFromJson(krel::json::object dictionary);
    // The first type whose name equals the text (without `matchCase`, also after lower-casing both).
    static krel::optional<Type> typeFromName(const krel::string& name, bool matchCase);
};

// The account's "useDialogId" flag as the account service reads it (none for an unknown account or
// a missing flag; callers take none as false).
using UseDialogIdProp = Rurezizer::Account::Prop<"useDialogId", bool, Rurezizer::Account::PropType::Bool>;
UseDialogIdProp readUseDialogIdFlag(Rurezizer::Account::AccountService& accounts, krel::string_ref accountId);

} // namespace Call
