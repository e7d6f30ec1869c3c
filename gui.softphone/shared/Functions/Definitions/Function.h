// Rurezizer::Functions::Definitions::Function: one configurable action of the functions input: its id,
// its kind (one of 36, chosen by the "@" text of its "definition" object), the condition under which
// it may run and whether web views may invoke it.
//
// Kind reading: the "@" text is compared byte for byte with the kinds' texts in index order (the
// order of Function::Definition); the first equal one reads its members from the "definition" object
// and no later kind is tried; no equal text gives no kind. Members a kind does not name are ignored.
// Errors are those of JsonReading.h (krel::json::parse_exception with key and index notes), the
// reject mode's, the request description's and a withCallScope without "callId" and "groupId":
// krel::json::json_exception "Either 'callId' or 'groupId' must be specified". Nothing of a failed
// record is kept.
//
// Delayed: the sum ((hours*3600 + minutes*60 + seconds)*1000 + milliseconds)*1000 microseconds in
// 64-bit arithmetic; components are taken as they are, negative and past their range included (the
// functions service refuses a negative delay when it runs one).
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <variant>

#include "gui.softphone/shared/Call/RejectMode.h"
#include "gui.softphone/shared/Functions/Definitions/FunctionRequest.h"
#include "gui/shared/Translations/TranslationRequest.h"
#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/H2/H2Request.h"
#include "shared/Reset/ResetMode.h"

namespace Rurezizer::Functions::Definitions {

namespace FunctionKinds {

struct Log {
    KREL_STRING_ENUM(Level, (Debug, 0, "Debug"), (Info, 1, "Info"), (Warning, 2, "Warning"),
                     (Error, 3, "Error"));
    Translations::TranslationRequest message;
    Level level = Level::Info();
};
struct SetVariable {
    krel::string name;
    krel::string value;
};
struct SetTemplateVariable {
    krel::string name;
    krel::string actl;
    krel::json2::dictionary extras;
};
struct ExtractJsonValues {
    struct Mapping {
        krel::string name;
        krel::string path;
    };
    krel::string value;
    krel::array<Mapping> mappings;
};
struct DTMF {
    krel::string dtmfSequence;
};
struct HTTPLink {
    krel::string url;
};
struct Navigation {
    krel::string path;
};
struct WebRequest {
    struct Save {
        krel::array_map<krel::string, krel::string> headers;
        krel::optional<krel::string> body;
        krel::optional<krel::string> statusCode;
    };
    H2::UnpreparedRequest request;
    krel::optional<Save> save;
};
struct DialAction {
    krel::string uri;
    krel::optional<krel::string> accountId;
    krel::optional<krel::string> dialAction;
};
struct SendJaxterMessage {
    krel::string recipient;
    krel::string message;
};
struct SendJaxterSmsMessage {
    krel::string recipient;
    krel::string message;
};
struct CreateAndOpenJaxterChannel {
    krel::optional<krel::string> cloudUsername;
    krel::optional<krel::string> uri;
};
struct OpenJaxterChannel {
    krel::string streamId;
    krel::optional<krel::string> messageId;
};
struct Delayed {
    FunctionRequest function;
    std::int64_t delay = 0; // microseconds
};
// Lists keep their order and their duplicates. The pairs below share a shape and differ in the
// member that holds the list ("functions" or "sequence") and in their "@" text.
struct Sequence {
    krel::array<FunctionRequest> functions;
};
struct FunctionSequence : Sequence {};
struct SequenceFirst {
    krel::array<FunctionRequest> functions;
};
struct FirstFunctionOf : SequenceFirst {};
struct SequenceUntil {
    krel::array<FunctionRequest> functions;
};
struct FunctionSequenceUntil : SequenceUntil {};
struct ParallelFunctions {
    KREL_STRING_ENUM(Await, (all, 0, "all"), (any, 1, "any"));
    Await await = Await::all();
    krel::array<FunctionRequest> functions;
};
struct WithCallScope {
    krel::optional<krel::string> callId;
    krel::optional<krel::string> groupId;
    FunctionRequest function;
};
struct Notification {
    krel::json2::dictionary definition;
};
struct SetPrefKey {
    krel::string name;
    krel::string value;
    // "SetPrefKey{ .name = NAME, .value = VALUE }"
    static void format(krel::string& out, const SetPrefKey& value, krel::array_const_ref<char> modifier);
};
struct Hangup {};
struct HangupOrReject {
    Call::RejectMode mode;
};
struct Answer {
    enum class Intent : std::int32_t { Auto = 0, NoOutgoingVideo = 1, Other = 2 };
    Intent intent = Intent::Auto;
};
struct Reject {
    Call::RejectMode mode;
};
struct Ignore {};
struct ToggleMute {};
struct ToggleHold {};
struct ToggleRecord {};
struct BlindTransfer {
    krel::string uri;
};
struct AttendedTransfer {
    krel::string targetCallId;
};
struct RefreshContacts {
    bool all = false;
    krel::optional<krel::string> source;
};
struct Logout {
    Reset::ResetMode mode = Reset::ResetMode::logout();
    bool attended = false;
    // "Logout { .mode = MODE, .attended = 0|1 }"
    static void format(krel::string& out, const Logout& value, krel::array_const_ref<char> modifier);
};

} // namespace FunctionKinds

struct Function {
    using Log = FunctionKinds::Log;
    using SetVariable = FunctionKinds::SetVariable;
    using SetTemplateVariable = FunctionKinds::SetTemplateVariable;
    using ExtractJsonValues = FunctionKinds::ExtractJsonValues;
    using DTMF = FunctionKinds::DTMF;
    using HTTPLink = FunctionKinds::HTTPLink;
    using Navigation = FunctionKinds::Navigation;
    using WebRequest = FunctionKinds::WebRequest;
    using DialAction = FunctionKinds::DialAction;
    using SendJaxterMessage = FunctionKinds::SendJaxterMessage;
    using SendJaxterSmsMessage = FunctionKinds::SendJaxterSmsMessage;
    using CreateAndOpenJaxterChannel = FunctionKinds::CreateAndOpenJaxterChannel;
    using OpenJaxterChannel = FunctionKinds::OpenJaxterChannel;
    using Delayed = FunctionKinds::Delayed;
    using Sequence = FunctionKinds::Sequence;
    using FunctionSequence = FunctionKinds::FunctionSequence;
    using SequenceFirst = FunctionKinds::SequenceFirst;
    using FirstFunctionOf = FunctionKinds::FirstFunctionOf;
    using SequenceUntil = FunctionKinds::SequenceUntil;
    using FunctionSequenceUntil = FunctionKinds::FunctionSequenceUntil;
    using ParallelFunctions = FunctionKinds::ParallelFunctions;
    using WithCallScope = FunctionKinds::WithCallScope;
    using Notification = FunctionKinds::Notification;
    using SetPrefKey = FunctionKinds::SetPrefKey;
    using Hangup = FunctionKinds::Hangup;
    using HangupOrReject = FunctionKinds::HangupOrReject;
    using Answer = FunctionKinds::Answer;
    using Reject = FunctionKinds::Reject;
    using Ignore = FunctionKinds::Ignore;
    using ToggleMute = FunctionKinds::ToggleMute;
    using ToggleHold = FunctionKinds::ToggleHold;
    using ToggleRecord = FunctionKinds::ToggleRecord;
    using BlindTransfer = FunctionKinds::BlindTransfer;
    using AttendedTransfer = FunctionKinds::AttendedTransfer;
    using RefreshContacts = FunctionKinds::RefreshContacts;
    using Logout = FunctionKinds::Logout;

    // The index is the kind's tag; kindName(index) its "@" text.
    using Definition =
        std::variant<Log, SetVariable, SetTemplateVariable, ExtractJsonValues, DTMF, HTTPLink, Navigation,
                     WebRequest, DialAction, SendJaxterMessage, SendJaxterSmsMessage,
                     CreateAndOpenJaxterChannel, OpenJaxterChannel, Delayed, Sequence, FunctionSequence,
                     SequenceFirst, FirstFunctionOf, SequenceUntil, FunctionSequenceUntil, ParallelFunctions,
                     WithCallScope, Notification, SetPrefKey, Hangup, HangupOrReject, Answer, Reject, Ignore,
                     ToggleMute, ToggleHold, ToggleRecord, BlindTransfer, AttendedTransfer, RefreshContacts,
                     Logout>;
    static constexpr std::int32_t kindCount = 36;

    krel::string id;
    Definition definition;
    krel::json2::dictionary condition;
    bool exported = false;

    // The "@" text of the kind at that index; empty outside 0..35.
    static krel::string_ref kindName(std::size_t index) noexcept;
    // The kind named by `kind`, read from the definition object; none when no kind has that text.
    static krel::optional<Definition> readKind(krel::string_ref kind,
                                               const krel::json2::dictionary& definition);
    // One element of a document's "functions" array (see the document reader for its steps).
    static Function fromJson(const krel::json2::dictionary& element);
};

} // namespace Rurezizer::Functions::Definitions
