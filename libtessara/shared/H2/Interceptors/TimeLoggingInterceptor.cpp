#include "shared/H2/Interceptors/TimeLoggingInterceptor.h"

#include "shared/H2/Interceptors/PassThrough.h"

namespace Rurezizer::H2::Interceptors {

void TimeLoggingInterceptor::intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) {
    proceedUnchanged(this, std::move(request), chain);
}

} // namespace Rurezizer::H2::Interceptors
