// The SDK's log header: the runtime-information pairs, the build kind as "Version", the module
// order as "Modules"; after initialisation the installation identifier ("Identifier"), the
// do-not-disturb switch ("DnD", 1 or 0) and the global incoming-call mode ("Global icm").
//
// The services are looked up at each call, so the header shows what runs at that moment.
//
// Thread: any; see LogHeaderService.h.
#pragma once

#include "shared/Logs/LogHeaderService.h"


namespace Rurezizer::Logs {

class LogHeaderServiceImpl : public LogHeaderService {
public:
    static void registerService(krel::service_collection& bundle);

    // The block text of `values` under `title`.
    static krel::string blockText(krel::string_ref title, const Values& values);

    // LogHeaderService
    Values getPreInitValues() override;
    Values getPostInitValues() override;
    krel::string getPreInitHeader() override;
    krel::string getPostInitHeader() override;
    krel::string getSeparator() override;
};

} // namespace Rurezizer::Logs
