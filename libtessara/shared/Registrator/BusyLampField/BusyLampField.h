// The busy-lamp field's vocabulary: the lamp state a query answers, and the dialog-info documents
// (RFC 4235, "application/dialog-info+xml") that a notifier sends for a monitored extension, read
// into plain values.
//
// Every document comes from a remote notifier and is taken as hostile: a body larger than
// `maxBodyBytes`, a document with more than `maxDialogs` dialogs or a text that is not XML is
// refused as a whole (the reader reports why and the caller keeps what it had); the XML reader
// bounds the nesting depth. Unknown state and direction words read as "not given", a missing or bad
// version or duration reads as 0. Nothing here throws for any input.
//
// A plain value layer; no state, any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "krel_xml_tree.h"

namespace Rurezizer::BusyLampField {

// The lamp of one monitored extension. A default value is "Unknown".
class State final : public krel::string_enum::string_enum<State> {
public:
    enum class id : std::int32_t {
        Unknown = 0,
        WaitingForFirstStatusUpdate = 1,
        NotFound = 2,
        Idle = 3,
        Ringing = 4,
        Established = 5,
        DoNotDisturb = 6,
        Error = 7,
    };
    State() noexcept : string_enum(0) {}
    explicit State(std::int32_t raw) noexcept : string_enum(raw) {}
    State(id named) noexcept : string_enum(static_cast<std::int32_t>(named)) {}
    id get() const noexcept { return static_cast<id>(value()); }
    friend bool operator==(const State& a, const State& b) noexcept { return a.value() == b.value(); }
    friend bool operator==(const State& a, id b) noexcept { return a.get() == b; }

    static krel::array_const_ref<char> string_enum_name() noexcept { return "State"; }
    static krel::location string_enum_location() noexcept;
    static void string_enum_fill(krel::array<krel::string_enum::entry>& table);
};

// What a lamp query answers: the state and, for a ringing extension, the code that picks the call up
// (empty when none applies).
struct QueryResult {
    State state;
    krel::stable_array<char> callPickupUri;
};

// 0 not given, then RFC 4235's states.
enum class DialogState : std::int32_t {
    None = 0,
    Trying = 1,
    Proceeding = 2,
    Early = 3,
    Confirmed = 4,
    Terminated = 5
};
enum class DialogDirection : std::int32_t { None = 0, Initiator = 1, Recipient = 2 };
enum class UpdateType : std::int32_t { Error = 0, WaitingForFirstStatusUpdate = 1, Full = 2, Partial = 3 };

// Whole text, ASCII case ignored; None for anything else.
DialogState parseDialogState(std::string_view text) noexcept;
DialogDirection parseDialogDirection(std::string_view text) noexcept;
// The words above ("trying", "initiator"); "" for None; "!!!" outside the enumeration.
const char* dialogStateName(DialogState state) noexcept;
const char* dialogDirectionName(DialogDirection direction) noexcept;
// "Error", "Waiting for First Status Update", "Full", "Partial"; "!!!" otherwise.
const char* updateTypeName(UpdateType type) noexcept;

// One dialog of a monitored entity.
struct Dialog {
    krel::stable_array<char> id;
    krel::stable_array<char> localIdentity;
    krel::stable_array<char> remoteIdentity;
    krel::stable_array<char> remoteDisplay;
    DialogState state = DialogState::None;
    DialogDirection direction = DialogDirection::None;
    std::int32_t duration = 0;

    friend bool operator==(const Dialog&, const Dialog&) = default;
};

// One status report for one entity; `dialogs` sorted by id (byte order), each id once.
struct DialogInfo {
    UpdateType updateType = UpdateType::Error;
    std::int32_t version = 0;
    krel::stable_array<char> accountId;
    krel::stable_array<char> entity;
    std::vector<Dialog> dialogs;

    friend bool operator==(const DialogInfo&, const DialogInfo&) = default;
};

inline constexpr std::int32_t maxBodyBytes = 256 * 1024;
inline constexpr std::int32_t maxDialogs = 512;

// Puts the dialog at its place by id; a dialog whose id is already there replaces that one's fields.
void insertDialog(std::vector<Dialog>& dialogs, Dialog dialog);

// The report a `dialog-info` element gives: "state" exactly "full" is a full update, anything else
// (missing too) a partial one; dialogs without an id are skipped. False, with `why` set and `out`
// untouched, when the element is not `dialog-info` or holds more than maxDialogs dialogs.
[[nodiscard]] bool readDialogInfo(const krel::xml::tree& document, krel::string_ref accountId,
                                  DialogInfo& out, krel::string& why);

// The element a full or partial report reads back from (used to check the reader against itself).
krel::xml::tree writeDialogInfo(const DialogInfo& info);

// The dialog-info documents a NOTIFY carries. `contentType` is the Content-Type header node (its
// "type" attribute and a `Params` child with the parameters): a multipart type gives every part
// whose Content-Type is exactly "application/dialog-info+xml", anything else the whole body. Each
// part or body that is not XML adds a line to `problems` and is skipped; an oversized body yields
// nothing but its problem line.
std::vector<krel::xml::tree> dialogInfoDocuments(const krel::xml::tree& contentType, krel::string_ref body,
                                                 std::vector<krel::string>& problems);

} // namespace Rurezizer::BusyLampField
