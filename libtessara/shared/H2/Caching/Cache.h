// The response-cache agent of one connection. The connection calls it at four points of each
// exchange: prepare when it takes a request, lookup just before the network, onResponseHead for each
// final response head, onResponseDone once the exchange has finished. It answers fresh GET
// responses from the storage without the network, revalidates stale ones with their validators and
// answers a "304" from the stored copy, and writes storable responses to the storage while they
// stream to the caller. Without a storage it does nothing.
//
// The cache key covers what may make an answer differ between users: the URL, "Authorization",
// "Accept", "Accept-Language", the cookies the jar sends and the single sign-on token header the
// request names (metadata "SSOHeaderName"), so another user's answer is never served after a
// switch.
//
// Storage failures never fail a request; the caller's sink alone decides the result of each body
// write. Thread: the connection's (the session's message loop); no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_net_http_headers.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_uuid.h"
#include "shared/H2/Caching/Storage.h"
#include "shared/H2/H2Options.h"
#include "shared/H2/H2Response.h"
#include "shared/H2/Interceptors/Interceptor.h"

namespace Rurezizer::H2::Caching {

class Cache {
    // Debug builds: bound to the connection's thread on first use. Declared first.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    struct Directive {
        krel::string name;
        krel::string value;
    };

    explicit Cache(const Options& options);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // A new request on the connection; `storage` (may be null) is not owned.
    void prepare(Storage* storage, krel::array_const_ref<char> label);
    // A response to deliver in place of the network (fresh, or 504 for only-if-cached), or null. It
    // may set conditional headers on the request and put its own sink in front of the request's
    // response sink (one that collects the body when the request had none).
    krel::auto_ptr<Response> lookup(Interceptors::RunningRequest& request);
    void onResponseHead(const StatusLine& status, const krel::network::http::header_list& headers);
    // After a successful exchange: commits what was stored, answers a "304" from the stored copy and
    // gives the response its body the way the caller asked for it (in memory or in its own sink).
    void onResponseDone(Response& response);

    // Supporting rules, exposed for their tests.
    static krel::string computeCacheKey(const Interceptors::RunningRequest& request);
    // `revalidating`: a stored entry is being revalidated (then "304" counts too).
    static bool isStorable(krel::array_const_ref<char> code, const krel::network::http::header_list& headers,
                           bool revalidating);
    // `now`: seconds since 1970.
    static bool isFresh(krel::array_const_ref<char> code, const krel::network::http::header_list& headers,
                        std::int64_t now);
    static bool isOnlyIfCached(const krel::network::http::header_list& requestHeaders);
    // Directives split at commas outside double quotes, each at its first "=", trimmed; none when a
    // directive has no name.
    static krel::optional<krel::array<Directive>> parseDirectives(krel::array_const_ref<char> value);

    // The most body bytes held in memory for the cache before the response head is known.
    static constexpr std::int32_t maxEarlyBytes = 1 << 20;

    class DuplicatingSerializer;

private:
    friend class DuplicatingSerializer;

    krel::auto_ptr<Response> responseFromEntry(Interceptors::RunningRequest& request, Entry entry);
    void replaceWithEntry(Response& response, Entry& entry);
    void detachWriteThrough();

    bool _logging;
    Storage* _storage = nullptr;
    krel::string _label;
    // Lives in the request's response sink; it tells this agent when it goes.
    DuplicatingSerializer* _writeThrough = nullptr;
    krel::optional<Entry> _pending;
    krel::network::http::header_list _requestHeaders;
    krel::optional<krel::uuid> _id;
};

} // namespace Rurezizer::H2::Caching
