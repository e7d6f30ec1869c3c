// How the call picks the music it plays while it holds the peer, apart from the services it reads,
// so that the rules can be checked on their own.
#pragma once

#include "krel_callback.h"
#include "krel_string.h"

namespace Call {

// The file to play, or the empty text for none. `enabled` counts as on only when it is "1" or "on" in
// any letter case; an empty `tone` plays nothing; a tone that names no existing file is a tone name
// that `assetPath` resolves; only an absolute path is played.
krel::string holdMusicPath(krel::string_ref enabled, krel::string_ref tone,
                           const krel::callback<bool(krel::string_ref)>& isFile,
                           const krel::callback<krel::string(krel::string_ref)>& assetPath);

} // namespace Call
