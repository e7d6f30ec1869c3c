#include "gui.softphone/shared/Call/RejectMode.h"

#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"

namespace Rurezizer::Call {

namespace Json = JsonReading;

namespace {

[[noreturn]] void raiseMisfit(krel::string_ref member, const RejectMode::Where& where) {
    krel::string message;
    krel::format(message, "Cannot parse %{} for %{}", member, where.to_string());
    Json::raiseParse(std::move(message), KREL_LOCATION);
}

} // namespace

const RejectMode& RejectMode::defaultMode() {
    static const RejectMode* const mode = new RejectMode();
    return *mode;
}

RejectMode RejectMode::fromJson(const krel::json2::object& value) {
    const krel::json2::dictionary& members = Json::asDict(value);
    RejectMode mode;
    mode.where = Json::required(members, "where", Json::asEnum<Where>);
    mode.byUserAction = Json::optional(members, "byUserAction", Json::asBool);
    mode.responseCode = Json::optional(members, "responseCode", Json::asString);
    mode.phrase = Json::optional(members, "phrase", Json::asString);
    mode.warning = Json::optional(members, "warning", Json::asString);
    mode.reason = Json::optional(members, "reason", [](const krel::json2::object& reason) {
        return ::Call::RejectReason::fromJson(reason);
    });
    if (mode.where == Where::explicit_()) {
        if (mode.reason)
            raiseMisfit("reason", mode.where);
    } else {
        if (mode.byUserAction)
            raiseMisfit("byUserAction", mode.where);
        if (mode.responseCode)
            raiseMisfit("responseCode", mode.where);
        if (mode.phrase)
            raiseMisfit("phrase", mode.where);
        if (mode.warning)
            raiseMisfit("warning", mode.where);
    }
    return mode;
}

RejectMode RejectMode::optionalFromJson(const krel::json2::dictionary& members, krel::string_ref key) {
    krel::optional<RejectMode> given = Json::optional(members, key, RejectMode::fromJson);
    return given ? std::move(*given) : defaultMode();
}

} // namespace Rurezizer::Call
