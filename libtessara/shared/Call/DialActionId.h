// A dial-action identifier, held as its text ("autoCall", "off", "options", "text", "gsmCall",
// "gsmOptions", ...), and the texts of every identifier the SDK and the application know.
//
// Identifiers compare exactly, letter case included: "VoiceCall" is no identifier.
#pragma once

#include "krel_string.h"

#include <string_view>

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

} // namespace Rurezizer::DialAction
