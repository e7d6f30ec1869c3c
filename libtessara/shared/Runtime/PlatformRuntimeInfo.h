// The SDK's runtime facts of this platform (on Linux: /proc, uname(2), /etc/machine-id and the data
// folder's installation id), made for a program's own layer over them: the desktop program answers
// RuntimeInfoService itself and asks these for what the SDK knows.
//
// Thread: any; see RuntimeInfoService.
#pragma once

#include "krel_filesystem_path.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Runtime/RuntimeInfoService.h"

namespace Rurezizer::Runtime {

// The facts as the SDK's own registration has them.
krel::shared_ptr<RuntimeInfoService> makePlatformRuntimeInfo();
// With the installation id kept in `dataFolder` and the machine id read from `machineIdFile` (tests).
krel::shared_ptr<RuntimeInfoService> makePlatformRuntimeInfo(krel::filesystem2::path dataFolder,
                                                             krel::string machineIdFile);

} // namespace Rurezizer::Runtime
