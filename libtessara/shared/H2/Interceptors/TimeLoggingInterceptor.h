// The interceptor of the time-logging switch. Its timing entry is not written yet: for now it passes
// the request and the response unchanged. Thread: the session's.
#pragma once

#include "shared/H2/Interceptors/Interceptor.h"

namespace Rurezizer::H2::Interceptors {

class TimeLoggingInterceptor final : public Interceptor {
public:
    TimeLoggingInterceptor() = default;

    // Interceptor
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override;
};

} // namespace Rurezizer::H2::Interceptors
