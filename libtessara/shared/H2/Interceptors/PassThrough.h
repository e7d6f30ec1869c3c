// What an interceptor that does not look at the response hands the chain with its request.
#pragma once

#include "shared/H2/Interceptors/Interceptor.h"

namespace Rurezizer::H2::Interceptors {

// Passes the request on and the response back unchanged.
inline void proceedUnchanged(const Interceptor* self, krel::auto_ptr<RunningRequest> request, Chain* chain) {
    chain->proceed(self, std::move(request), Continuation([chain](const Interceptor* caller, krel::auto_ptr<Response> r) {
                       chain->respond(caller, std::move(r));
                   }));
}

} // namespace Rurezizer::H2::Interceptors
