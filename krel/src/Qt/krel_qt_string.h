// The Qt string bridge under the name the desktop program's first units include; the bridge itself is
// krel_qt_str_utils.h.
#pragma once

#include "Qt/krel_qt_str_utils.h"
