// Conversions between the core library's strings and Qt's, for the desktop program.
//
// Thread: any.
#pragma once

#include "krel_string.h"

#include <QString>

namespace krel::qt {

QString to_qstring(krel::string_ref text);
krel::string to_string(const QString& text);

} // namespace krel::qt
