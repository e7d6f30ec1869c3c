// A dial-action identifier, held as its text ("autoCall", "off", "options", "text", "gsmCall",
// "gsmOptions", ...), and the texts of every identifier the SDK and the application know; the choice
// of action per kind of call (ordinary accounts, the cellular pseudo-account, messages) that the
// user's tap settings make.
//
// Identifiers compare exactly, letter case included: "VoiceCall" is no identifier.
//
// Thread: plain values; tapActions reads the shared preferences (the main thread).
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

namespace Rurezizer::DialAction {

struct Id {
    krel::string text;

    friend bool operator==(const Id& a, const Id& b) noexcept { return a.text.view() == b.text.view(); }
};

// Constant texts, usable from any static initialiser (they need none of their own).
namespace Ids {
inline constexpr std::string_view autoCall = "autoCall";
inline constexpr std::string_view autoMediaCall = "autoMediaCall";
inline constexpr std::string_view voiceCall = "voiceCall";
inline constexpr std::string_view videoCall = "videoCall";
inline constexpr std::string_view incomingOnlyVideoCall = "incomingOnlyVideoCall";
inline constexpr std::string_view gsmCall = "gsmCall";
inline constexpr std::string_view forceOffnet = "forceOffnet";
inline constexpr std::string_view webCallback = "webCallback";
inline constexpr std::string_view callThrough = "callThrough";
inline constexpr std::string_view text = "text";
inline constexpr std::string_view jaxterText = "jaxterText";
inline constexpr std::string_view forceOffnetText = "forceOffnetText";
inline constexpr std::string_view options = "options";
inline constexpr std::string_view gsmOptions = "gsmOptions";
inline constexpr std::string_view customOptions = "customOptions";
inline constexpr std::string_view shareImage = "shareImage";
inline constexpr std::string_view shareAudio = "shareAudio";
inline constexpr std::string_view shareVideo = "shareVideo";
inline constexpr std::string_view shareLocation = "shareLocation";
inline constexpr std::string_view copyNumber = "copyNumber";
inline constexpr std::string_view openUrl = "openUrl";
// No action: the default of the double-tap keys.
inline constexpr std::string_view off = "off";

// All of them, in the order above.
inline constexpr std::string_view all[] = {
    autoCall,   autoMediaCall, voiceCall,       videoCall,     incomingOnlyVideoCall, gsmCall,    forceOffnet,
    webCallback, callThrough,  text,            jaxterText,    forceOffnetText,       options,    gsmOptions,
    customOptions, shareImage, shareAudio,      shareVideo,    shareLocation,         copyNumber, openUrl,
    off,
};
} // namespace Ids

// The identifier of a constant text.
inline Id id(std::string_view text) {
    return Id{krel::string(krel::string_ref(text))};
}

// The action per kind of call: the empty key for ordinary accounts, "gsm" for the cellular
// pseudo-account, "msg" for messages.
using IdMap = krel::array_map<krel::string, Id>;

// The current tap choices of the three kinds; with `action`, that one for ordinary accounts. Raises
// the preference service's exception while the shared keys are not loaded.
IdMap tapActions();
IdMap tapActions(const Id& action);

// The entry for an account of the type (3: the cellular pseudo-account); "gsmOptions" or "options"
// when the map has none.
Id actionForKind(const IdMap& map, std::int32_t accountType);

// "text" and "jaxterText".
bool isMessageAction(const Id& action) noexcept;

// The dial-action choice the SDK's public interface passes: one identifier for ordinary accounts, or
// a list of (kind key, identifier or none) pairs; the interface's other alternatives mean the default.
struct NoChoice {};
struct OtherChoice {};
using KindChoices = krel::array<std::pair<krel::string, krel::optional<Id>>>;
using Choice = std::variant<NoChoice, Id, OtherChoice, KindChoices>;
IdMap idMapFrom(const Choice& choice);

} // namespace Rurezizer::DialAction
