// The desktop's Google app interface while the account binding is not built: it opens no window.
//
// Registration (desktop module, ContextBound stage): one object under GoogleAppInterface_Desktop and
// GoogleAppInterface.
//
// Thread: the GUI thread.
#pragma once

#include "Services/AppInterfaces/GoogleAppInterface.h"

namespace Rurezizer::AppInterfaces {

class GoogleAppInterfaceImpl_Desktop final : public GoogleAppInterface_Desktop {
public:
    static void registerService(krel::service_collection& bundle);
};

} // namespace Rurezizer::AppInterfaces
