// What the SDK's Office365 account binding asks of the application (its sign-in windows), and the desktop
// face of it. The operations come with the account binding; until then callers can already find the
// service under both names.
//
// Thread: the GUI thread.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::AppInterfaces {

class Office365AppInterface : public virtual krel::service_base {};

class Office365AppInterface_Desktop : public virtual Office365AppInterface {};

} // namespace Rurezizer::AppInterfaces
