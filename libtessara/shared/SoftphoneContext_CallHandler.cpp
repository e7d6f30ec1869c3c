#include "shared/SoftphoneContext.h"

#include "shared/Call/CallHandler.h"

namespace Rurezizer {

CallHandler* Context::currentCallHandler() noexcept {
    Context* context = currentOrNull();
    return context == nullptr ? nullptr : context->_callHandler.get();
}

void Context::setCallHandler(Owned<CallHandler> handler) noexcept {
    _callHandler = std::move(handler);
}

} // namespace Rurezizer
