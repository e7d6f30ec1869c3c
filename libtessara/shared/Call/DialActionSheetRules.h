// How a dial-action sheet is filled from the provisioned dial actions (dialActions.xml): which of
// them are offered under their conditions, and which built-in actions they hide by overriding them.
// DefaultCallHandler::getDialActions and getMessageDialActions build their sheets with these.
//
// Thread: the storage's (the main thread).
#pragma once

#include "krel_xml_tree.h"
#include "shared/Call/DialActionSheet.h"
#include "shared/NetworkType.h"

#include <cstdint>
#include <string_view>

namespace Rurezizer::DialAction {
class Storage;
}

namespace Call::DialActionSheets {

// What a condition word may ask about.
struct ConditionInputs {
    // "call" or "msg": the kind of sheet.
    std::string_view kind;
    Rurezizer::Network::Type network = Rurezizer::Network::Type::None;
    bool smart = false;
    // The platform places cellular calls itself (never on the desktop).
    bool canPlaceGsmCalls = false;
};

// The comma-separated words of the condition, each trimmed and possibly negated by one leading
// "!", must all hold: "net" a network is up, "gsm" cellular calls, "smart" a smart contact, "call"
// and "msg" the sheet's kind; any other word (the empty one too) holds.
bool evaluateCondition(std::string_view condition, const ConditionInputs& inputs);

// Appends the stored actions (or those the description's non-empty "options" text names, split at
// ",") to the sheet: a stored one when its condition holds, with its label; "videoCall" never; an
// id the storage lacks, other than "off", with an empty label. The description's non-empty
// "message" becomes the sheet's. Returns how many ids the storage lacks were appended. Without a
// storage every id is one it lacks.
std::int32_t collect(Rurezizer::DialActionSheet& sheet, const krel::xml::tree& description,
                     const Rurezizer::DialAction::Storage* storage, const ConditionInputs& inputs);

// Whether a stored action's rewriting rules override the built-in action `id`.
bool isOverridden(const Rurezizer::DialAction::Storage* storage, std::string_view id);

} // namespace Call::DialActionSheets
