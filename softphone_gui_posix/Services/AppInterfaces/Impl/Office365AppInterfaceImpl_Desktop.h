// The desktop's Office365 app interface while the account binding is not built: it opens no window.
//
// Registration (desktop module, ContextBound stage): one object under Office365AppInterface_Desktop and
// Office365AppInterface.
//
// Thread: the GUI thread.
#pragma once

#include "Services/AppInterfaces/Office365AppInterface.h"

namespace Rurezizer::AppInterfaces {

class Office365AppInterfaceImpl_Desktop final : public Office365AppInterface_Desktop {
public:
    static void registerService(krel::service_collection& bundle);
};

} // namespace Rurezizer::AppInterfaces
