#include "gui.softphone/shared/Functions/Definitions/Function.h"

#include "gui.softphone/shared/Functions/Definitions/DefaultCondition.h"
#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"

namespace Rurezizer::Functions::Definitions {

namespace Json = JsonReading;
using krel::json2::dictionary;
using krel::json2::object;
using Definition = Function::Definition;

namespace {

krel::string text(const dictionary& d, krel::string_ref key) {
    return Json::required(d, key, Json::asString);
}
krel::optional<krel::string> optionalText(const dictionary& d, krel::string_ref key) {
    return Json::optional(d, key, Json::asString);
}
std::int64_t optionalInt(const dictionary& d, krel::string_ref key) {
    return Json::optional(d, key, Json::asInt32).value_or(0);
}
FunctionRequest reference(const dictionary& d, krel::string_ref key) {
    return Json::required(d, key, FunctionRequest::fromJson);
}

Definition readLog(const dictionary& d) {
    Function::Log log;
    log.message = Json::required(d, "message", Translations::TranslationRequest::fromJson);
    log.level =
        Json::optional(d, "level", Json::asEnum<Function::Log::Level>).value_or(Function::Log::Level::Info());
    return log;
}
Definition readSetVariable(const dictionary& d) {
    Function::SetVariable v;
    v.name = text(d, "name");
    v.value = text(d, "value");
    return v;
}
Definition readSetTemplateVariable(const dictionary& d) {
    Function::SetTemplateVariable v;
    v.name = text(d, "name");
    v.actl = text(d, "actl");
    v.extras =
        Json::optional(d, "extras", [](const object& o) { return Json::asDict(o); }).value_or(dictionary());
    return v;
}
Definition readExtractJsonValues(const dictionary& d) {
    Function::ExtractJsonValues v;
    v.value = text(d, "value");
    v.mappings = Json::required(d, "mappings", [](const object& list) {
        return Json::arrayOf(list, [](const object& element) {
            const dictionary& m = Json::asDict(element);
            Function::ExtractJsonValues::Mapping mapping;
            mapping.name = text(m, "name");
            mapping.path = text(m, "path");
            return mapping;
        });
    });
    return v;
}
Definition readDtmf(const dictionary& d) {
    return Function::DTMF{text(d, "dtmfSequence")};
}
Definition readLink(const dictionary& d) {
    return Function::HTTPLink{text(d, "url")};
}
Definition readNavigate(const dictionary& d) {
    return Function::Navigation{text(d, "path")};
}
Definition readWebRequest(const dictionary& d) {
    Function::WebRequest v;
    v.request = H2::UnpreparedRequest::fromJson(d);
    v.save = Json::optional(d, "save", [](const object& o) {
        const dictionary& s = Json::asDict(o);
        Function::WebRequest::Save save;
        if (auto headers = Json::optional(s, "headers", Json::asStringMap))
            save.headers = std::move(*headers);
        save.body = optionalText(s, "body");
        save.statusCode = optionalText(s, "statusCode");
        return save;
    });
    return v;
}
Definition readDialAction(const dictionary& d) {
    Function::DialAction v;
    v.uri = text(d, "uri");
    v.accountId = optionalText(d, "accountId");
    v.dialAction = optionalText(d, "dialAction");
    return v;
}
Definition readSendMessage(const dictionary& d) {
    Function::SendJaxterMessage v;
    v.recipient = text(d, "recipient");
    v.message = text(d, "message");
    return v;
}
Definition readSendSms(const dictionary& d) {
    Function::SendJaxterSmsMessage v;
    v.recipient = text(d, "recipient");
    v.message = text(d, "message");
    return v;
}
Definition readCreateChannel(const dictionary& d) {
    Function::CreateAndOpenJaxterChannel v;
    v.cloudUsername = optionalText(d, "cloudUsername");
    v.uri = optionalText(d, "uri");
    return v;
}
Definition readOpenChannel(const dictionary& d) {
    Function::OpenJaxterChannel v;
    v.streamId = text(d, "streamId");
    v.messageId = optionalText(d, "messageId");
    return v;
}
Definition readDelayed(const dictionary& d) {
    const std::int64_t hours = optionalInt(d, "hours");
    const std::int64_t minutes = optionalInt(d, "minutes");
    const std::int64_t seconds = optionalInt(d, "seconds");
    const std::int64_t milliseconds = optionalInt(d, "milliseconds");
    Function::Delayed v;
    v.function = reference(d, "function");
    // 32-bit components cannot overflow 64 bits here: |hours| * 3.6e9 stays below 7.8e18.
    v.delay = ((hours * 3600 + minutes * 60 + seconds) * 1000 + milliseconds) * 1000;
    return v;
}
template <class T> Definition readList(const dictionary& d, krel::string_ref key) {
    T v;
    v.functions = FunctionRequest::listFromJson(d, key);
    return v;
}
Definition readParallel(const dictionary& d) {
    Function::ParallelFunctions v;
    v.await = Json::optional(d, "await", Json::asEnum<Function::ParallelFunctions::Await>)
                  .value_or(Function::ParallelFunctions::Await::all());
    v.functions = FunctionRequest::listFromJson(d, "functions");
    return v;
}
Definition readWithCallScope(const dictionary& d) {
    Function::WithCallScope v;
    v.callId = optionalText(d, "callId");
    v.groupId = optionalText(d, "groupId");
    if (!v.callId && !v.groupId)
        Json::raiseJson(krel::string("Either 'callId' or 'groupId' must be specified"), KREL_LOCATION);
    v.function = reference(d, "function");
    return v;
}
Definition readNotification(const dictionary& d) {
    return Function::Notification{
        Json::required(d, "definition", [](const object& o) { return Json::asDict(o); })};
}
Definition readSetPrefKey(const dictionary& d) {
    Function::SetPrefKey v;
    v.name = text(d, "name");
    v.value = text(d, "value");
    return v;
}
Definition readAnswer(const dictionary& d) {
    Function::Answer v;
    if (krel::optional<krel::string> intent = optionalText(d, "intent")) {
        if (Json::equalsIgnoringCase(intent->view(), "auto"))
            v.intent = Function::Answer::Intent::Auto;
        else if (Json::equalsIgnoringCase(intent->view(), "noOutgoingVideo"))
            v.intent = Function::Answer::Intent::NoOutgoingVideo;
        else
            v.intent = Function::Answer::Intent::Other;
    }
    return v;
}
Definition readRefreshContacts(const dictionary& d) {
    Function::RefreshContacts v;
    v.all = Json::optional(d, "all", Json::asBool).value_or(false);
    v.source = optionalText(d, "source");
    return v;
}
Definition readLogout(const dictionary& d) {
    Function::Logout v;
    v.mode = Json::optional(d, "mode", Json::asEnum<Reset::ResetMode>).value_or(Reset::ResetMode::logout());
    v.attended = Json::optional(d, "attended", Json::asBool).value_or(false);
    return v;
}

struct Kind {
    const char* name;
    Definition (*read)(const dictionary&);
};

// In the variant's order: the position is the tag.
constexpr Kind kinds[] = {
    {"log", readLog},
    {"setVariable", readSetVariable},
    {"setTemplateVariable", readSetTemplateVariable},
    {"extractJsonValues", readExtractJsonValues},
    {"dtmf", readDtmf},
    {"link", readLink},
    {"navigate", readNavigate},
    {"webRequest", readWebRequest},
    {"dialAction", readDialAction},
    {"sendJaxterMessage", readSendMessage},
    {"sendJaxterSmsMessage", readSendSms},
    {"createAndOpenJaxterChannel", readCreateChannel},
    {"openJaxterChannel", readOpenChannel},
    {"delayed", readDelayed},
    {"sequence", [](const dictionary& d) { return readList<Function::Sequence>(d, "functions"); }},
    {"functionSequence",
     [](const dictionary& d) { return readList<Function::FunctionSequence>(d, "sequence"); }},
    {"sequenceFirst", [](const dictionary& d) { return readList<Function::SequenceFirst>(d, "functions"); }},
    {"firstFunctionOf",
     [](const dictionary& d) { return readList<Function::FirstFunctionOf>(d, "functions"); }},
    {"sequenceUntil", [](const dictionary& d) { return readList<Function::SequenceUntil>(d, "functions"); }},
    {"functionSequenceUntil",
     [](const dictionary& d) { return readList<Function::FunctionSequenceUntil>(d, "sequence"); }},
    {"parallel", readParallel},
    {"withCallScope", readWithCallScope},
    {"notification", readNotification},
    {"setPrefKey", readSetPrefKey},
    {"hangup", [](const dictionary&) -> Definition { return Function::Hangup{}; }},
    {"hangupOrReject",
     [](const dictionary& d) -> Definition {
         return Function::HangupOrReject{Call::RejectMode::optionalFromJson(d, "mode")};
     }},
    {"answer", readAnswer},
    {"reject",
     [](const dictionary& d) -> Definition {
         return Function::Reject{Call::RejectMode::optionalFromJson(d, "mode")};
     }},
    {"ignore", [](const dictionary&) -> Definition { return Function::Ignore{}; }},
    {"toggleMute", [](const dictionary&) -> Definition { return Function::ToggleMute{}; }},
    {"toggleHold", [](const dictionary&) -> Definition { return Function::ToggleHold{}; }},
    {"toggleRecord", [](const dictionary&) -> Definition { return Function::ToggleRecord{}; }},
    {"blindTransfer",
     [](const dictionary& d) -> Definition { return Function::BlindTransfer{text(d, "uri")}; }},
    {"attendedTransfer",
     [](const dictionary& d) -> Definition { return Function::AttendedTransfer{text(d, "targetCallId")}; }},
    {"refreshContacts", readRefreshContacts},
    {"logout", readLogout},
};
static_assert(sizeof kinds / sizeof kinds[0] == Function::kindCount);
static_assert(std::variant_size_v<Definition> == Function::kindCount);

} // namespace

krel::string_ref Function::kindName(std::size_t index) noexcept {
    if (index >= std::size(kinds))
        return {};
    return krel::string_ref(kinds[index].name);
}

krel::optional<Definition> Function::readKind(krel::string_ref kind, const dictionary& definition) {
    for (const Kind& k : kinds) {
        if (krel::string_ref(k.name) == kind) {
            Definition read = k.read(definition);
            return krel::optional<Definition>(std::move(read));
        }
    }
    return {};
}

Function Function::fromJson(const dictionary& element) {
    const krel::optional<const dictionary*> definition =
        Json::optional(element, "definition", [](const object& o) { return &Json::asDict(o); });
    if (!definition)
        Json::raiseJson(krel::string("Expected 'definition' member"), KREL_LOCATION);
    const krel::optional<krel::string> kind = optionalText(**definition, "@");
    if (!kind)
        Json::raiseJson(krel::string("Expected '@' member"), KREL_LOCATION);
    krel::optional<krel::string> id = optionalText(element, "id");
    if (!id)
        Json::raiseJson(krel::string("Expected 'id' member"), KREL_LOCATION);
    Function function;
    function.id = std::move(*id);
    krel::optional<Definition> read = readKind(kind->view(), **definition);
    if (!read) {
        krel::string message;
        krel::format(message, "Unknown function type: %{}", kind->view());
        Json::raiseJson(std::move(message), KREL_LOCATION);
    }
    function.definition = std::move(*read);
    function.condition = readCondition(element);
    function.exported = Json::optional(element, "exported", Json::asBool).value_or(false);
    return function;
}

void Function::SetPrefKey::format(krel::string& out, const SetPrefKey& value, krel::array_const_ref<char>) {
    krel::format(out, "SetPrefKey{ .name = %{}, .value = %{} }", value.name, value.value);
}

void Function::Logout::format(krel::string& out, const Logout& value, krel::array_const_ref<char>) {
    krel::format(out, "Logout { .mode = %{}, .attended = %{} }", value.mode.to_string(),
                 value.attended ? 1 : 0);
}

} // namespace Rurezizer::Functions::Definitions
