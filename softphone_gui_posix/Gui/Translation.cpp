/*
 * Asks the krel translations for the key and converts the answer to a QString.
 */
#include "Gui/Translation.h"

#include "Qt/krel_qt_str_utils.h"

namespace Rurezizer {

QString translated(const char* key) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key)));
}

} // namespace Rurezizer
