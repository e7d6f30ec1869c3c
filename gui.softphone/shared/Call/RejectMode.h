// Rurezizer::Call::RejectMode: how a call that is not taken is declined: on this device, on every
// device of the user, or explicitly with a SIP response of the configuration's choosing. The
// "hangupOrReject" and "reject" functions carry one as their "mode".
//
// Reading a "mode" object: "where" (required: "here", "everywhere", "explicit", exact), then the
// optional "byUserAction" (boolean), "responseCode", "phrase", "warning" (texts) and "reason" (an
// object read as ::Call::RejectReason). The members must fit `where`: here and everywhere take no
// byUserAction, responseCode, phrase or warning; explicit takes no reason. The first misfit, in that
// order, raises krel::json::parse_exception "Cannot parse MEMBER for WHERE" (presence counts, not the
// value). Other errors are those of JsonReading.h. Plain value; any thread.
#pragma once

#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/Call/RejectReason.h"

namespace Rurezizer::Call {

struct RejectMode {
    KREL_STRING_ENUM(Where, (here, 0, "here"), (everywhere, 1, "everywhere"), (explicit_, 2, "explicit"));

    Where where = Where::here();
    krel::optional<::Call::RejectReason> reason;
    krel::optional<bool> byUserAction;
    krel::optional<krel::string> responseCode;
    krel::optional<krel::string> phrase;
    krel::optional<krel::string> warning;

    // where here, nothing else.
    static const RejectMode& defaultMode();

    static RejectMode fromJson(const krel::json2::object& value);
    // The member `key` of the object: absent gives defaultMode(); present must be an object.
    static RejectMode optionalFromJson(const krel::json2::dictionary& members, krel::string_ref key);
};

} // namespace Rurezizer::Call
