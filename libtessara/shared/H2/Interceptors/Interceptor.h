// The interceptor chain: every request of a session passes its interceptors in phase order on the
// way down and their continuations in reverse order on the way up. The connection carrying the
// request is the chain. Everything runs on the session's message-loop thread.
#pragma once

#include <memory>

#include "krel_shared_ptr.h"
#include "krel_callback.h"
#include "krel_net_http_cookies.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/H2/H2Request.h"
#include "shared/H2/H2Response.h"

namespace Rurezizer::H2::Interceptors {

// Chain order, outermost first.
KREL_STRING_ENUM(InterceptorPhase,
                 (TimeLogging, 0, "TimeLogging"),
                 (EventBus, 1, "EventBus"),
                 (SSO, 2, "SSO"),
                 (Cookies, 3, "Cookies"),
                 (Headers, 4, "Headers"),
                 (BodyTransform, 5, "BodyTransform"),
                 (Caching, 6, "Caching"),
                 (RequestLogging, 7, "RequestLogging"));

inline constexpr std::int32_t phaseCount = 8;

// What travels down the chain.
struct RunningRequest {
    Request request;
    krel::string label;
    Timing timing;
    // Starts as the session's store; an interceptor may point it elsewhere. Not owned.
    krel::network::http::cookies* cookieJar = nullptr;
};

class Interceptor;
class Chain;

using Continuation = krel::one_shot_callback<void(const Interceptor*, krel::auto_ptr<Response>)>;

class Interceptor {
public:
    virtual ~Interceptor() = default;
    // Proceeds (now or later) with a continuation, or responds without proceeding.
    virtual void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) = 0;
};

class Chain {
public:
    virtual ~Chain() = default;
    virtual void proceed(const Interceptor* caller, krel::auto_ptr<RunningRequest> request, Continuation next) = 0;
    virtual void respond(const Interceptor* caller, krel::auto_ptr<Response> response) = 0;
    // Starts again from the first interceptor, through a posted message.
    virtual void restart(krel::auto_ptr<RunningRequest> request) = 0;
};

using InterceptorFactory = krel::callback<krel::auto_ptr<Interceptor>()>;

} // namespace Rurezizer::H2::Interceptors
