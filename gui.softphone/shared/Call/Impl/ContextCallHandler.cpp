#include "gui.softphone/shared/Call/Impl/ContextCallHandler.h"

#include "shared/SoftphoneContext.h"

namespace Rurezizer {

::CallHandler* contextCallHandler() noexcept {
    return Context::currentCallHandler();
}

} // namespace Rurezizer
