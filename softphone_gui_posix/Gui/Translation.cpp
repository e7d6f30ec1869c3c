#include "Gui/Translation.h"

namespace Rurezizer {

// Until the translations reach the desktop program, every key stands for itself, as a key without a
// translation does.
QString translated(const char* key) {
    return QString::fromUtf8(key);
}

} // namespace Rurezizer
