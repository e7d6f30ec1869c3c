// What the SDK's Google account binding asks of the application (its sign-in windows), and the desktop
// face of it. The operations come with the account binding; until then callers can already find the
// service under both names.
//
// Thread: the GUI thread.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::AppInterfaces {

class GoogleAppInterface : public virtual krel::service_base {};

class GoogleAppInterface_Desktop : public virtual GoogleAppInterface {};

} // namespace Rurezizer::AppInterfaces
