#include "shared/Call/CallHoldMusic.h"

#include <string_view>

namespace Call {

namespace {

bool switchedOn(krel::string_ref text) noexcept {
    const std::string_view v(text.data(), static_cast<std::size_t>(text.size()));
    if (v == "1")
        return true;
    return v.size() == 2 && (v[0] == 'o' || v[0] == 'O') && (v[1] == 'n' || v[1] == 'N');
}

bool isAbsolute(const krel::string& path) noexcept { return !path.empty() && path.view()[0] == '/'; }

} // namespace

krel::string holdMusicPath(krel::string_ref enabled, krel::string_ref tone,
                           const krel::callback<bool(krel::string_ref)>& isFile,
                           const krel::callback<krel::string(krel::string_ref)>& assetPath) {
    if (!switchedOn(enabled) || tone.empty())
        return {};
    krel::string path = isFile(tone) ? krel::string(tone) : assetPath(tone);
    if (!isAbsolute(path))
        return {};
    return path;
}

} // namespace Call
