// The entry point of every web request of the SDK. A caller hands over a request, its callbacks and
// a correlation text and keeps the returned handle while it wants the answer; releasing the handle
// cancels the request, and a cancelled request calls none of its callbacks. Answers always arrive
// through posted messages, never from inside `start`.
//
// The session keeps a pool of at most `maxConnections` connections, each carrying one request at a
// time and keeping its network connection alive between requests; a request prefers an idle
// connection whose last request went to the same scheme, host and port. Requests that find no
// connection, or that wait for the network, wait in the queue, oldest first.
//
// Thread: the message loop of the network environment's dispatcher; no locks. Always owned by a
// krel::shared_ptr (use `create`); handles hold only a weak reference and may outlive the session.
// Destroying the session cancels everything: no callback of any request runs afterwards.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_net_communicator2.h"
#include "krel_net_http_cookies.h"
#include "krel_net_http_request.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/H2/H2Callbacks.h"
#include "shared/H2/H2Options.h"
#include "shared/H2/H2Request.h"
#include "shared/H2/H2Response.h"
#include "shared/H2/Interceptors/Interceptor.h"

namespace Rurezizer::H2 {

namespace Caching {
class Storage;
}

class Session final : public krel::enable_shared_from_this<Session> {
public:
    class Connection;

    static krel::shared_ptr<Session> create(const Options& options, krel::network::communicator2& network,
                                            krel::array_const_ref<char> label);
    // Use create; public only for krel::make_shared.
    Session(const Options& options, krel::network::communicator2& network, krel::array_const_ref<char> label);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Never empty. Inside the call nothing of the request runs but the choice of its connection.
    krel::handle2 start(Request request, Callbacks callbacks, krel::string correlation);
    // Applies to requests dispatched afterwards.
    void addInterceptor(Interceptors::InterceptorPhase phase, Interceptors::InterceptorFactory factory);
    // From `start` until the connection that carried the request has finished, queued requests too.
    bool isBusy() const noexcept;

    void setCacheStorage(Caching::Storage* storage) noexcept { _cacheStorage = storage; }
    // The same, keeping the storage alive as long as the session (the factory's shared cache).
    void setSharedCacheStorage(std::shared_ptr<Caching::Storage> storage) noexcept {
        _cacheStorage = storage.get();
        _sharedCacheStorage = std::move(storage);
    }
    // Subscribes a callback to network availability; the returned handle keeps the subscription.
    void setNetworkWatch(krel::callback<krel::handle2(krel::callback<void(bool)>)> watch) {
        _networkWatch = std::move(watch);
    }
    krel::network::http::cookies& cookies() noexcept { return *_cookies; }

    // Added to every request that has no header of that name.
    krel::network::http::header_list headers;

    std::int32_t defaultTimeout = 30000;

private:
    struct PendingRequest {
        std::int32_t id = 0;
        krel::string correlation;
        Request request;
        Callbacks callbacks;
        Timing timing;
    };

    krel::handle2 handleFor(std::int32_t id);
    void enqueue(PendingRequest pending);
    Connection* findConnection(const Request& request);
    Connection* newConnection();
    void dispatch(Connection& connection, PendingRequest pending);
    void processQueue();
    bool tryDispatch(PendingRequest& pending);
    void cancel(std::int32_t id);
    void onNetworkAvailable(bool available);
    void scheduleQueue();
    void armQueueStep();

    // First, so that it goes last: the connections and their cache agents use it to the end.
    std::shared_ptr<Caching::Storage> _sharedCacheStorage;
    krel::network::http::client_options _defaultClientOptions;
    std::unique_ptr<krel::network::http::cookies> _cookies;
    Caching::Storage* _cacheStorage = nullptr;
    krel::callback<krel::handle2(krel::callback<void(bool)>)> _networkWatch;
    krel::string _label;
    krel::network::communicator2& _network;
    bool _networkAvailable = true;
    Options _options;
    std::int32_t _lastRequestId = 0;
    krel::handle2 _networkWatchHandle;
    krel::array_map<std::int32_t, krel::array<Interceptors::InterceptorFactory>>
        _interceptorFactories;
    krel::array<std::unique_ptr<Connection>> _connections;
    krel::array<PendingRequest> _queue;
    krel::message::source _messages;
    krel::message::holder _queueStep;
};

} // namespace Rurezizer::H2
