// The texts of the desktop screens by their translation keys.
//
// Thread: the GUI thread.
#pragma once

#include <QString>

namespace Rurezizer {

// The key's text in the current language; the key itself while no translation is known for it.
QString translated(const char* key);

} // namespace Rurezizer
