#include "shared/H2/Interceptors/LoggingInterceptor.h"

#include "shared/H2/Interceptors/PassThrough.h"

namespace Rurezizer::H2::Interceptors {

void LoggingInterceptor::intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) {
    proceedUnchanged(this, std::move(request), chain);
}

} // namespace Rurezizer::H2::Interceptors
