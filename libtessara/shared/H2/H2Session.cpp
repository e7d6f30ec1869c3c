#include "shared/H2/H2Session.h"

#include "krel_time.h"
#include "shared/H2/H2SessionConnection.h"

namespace Rurezizer::H2 {

krel::shared_ptr<Session> Session::create(const Options& options, krel::network::communicator2& network,
                                          krel::array_const_ref<char> label) {
    return krel::make_shared<Session>(options, network, label);
}

Session::Session(const Options& options, krel::network::communicator2& network, krel::array_const_ref<char> label)
    : _cookies(std::make_unique<krel::network::http::cookies>()),
      _label(label),
      _network(network),
      _options(options),
      _messages(network.dispatcher()),
      _queueStep(network.dispatcher()) {
    armQueueStep();
}

Session::~Session() {
    // Answers already handed over must not run either: the caller may be going away with us.
    _queueStep.reset();
    _messages.cancel_all();
    _queue.clear();
    _connections.clear();
    _interceptorFactories.clear();
    _networkWatchHandle.reset();
}

void Session::armQueueStep() {
    _queueStep = krel::make_message([this] { processQueue(); });
}

krel::handle2 Session::handleFor(std::int32_t id) {
    return krel::make_handle2([weak = weak_from_this(), id] {
        if (krel::shared_ptr<Session> alive = weak.lock())
            alive->cancel(id);
    });
}

krel::handle2 Session::start(Request request, Callbacks callbacks, krel::string correlation) {
    const std::int32_t id = ++_lastRequestId;
    PendingRequest pending;
    pending.id = id;
    pending.correlation = std::move(correlation);
    pending.request = std::move(request);
    pending.callbacks = std::move(callbacks);
    pending.timing.begin = krel::time::now().value;

    if (_networkWatchHandle.empty() && !_networkWatch.empty())
        _networkWatchHandle = _networkWatch(krel::callback<void(bool)>([this](bool up) { onNetworkAvailable(up); }));

    if (pending.request.settings.waitForNetwork && !_networkAvailable) {
        enqueue(std::move(pending));
        return handleFor(id);
    }
    Connection* connection = findConnection(pending.request);
    if (!connection) {
        if (static_cast<std::uint32_t>(_connections.size()) >= _options.maxConnections) {
            enqueue(std::move(pending));
            return handleFor(id);
        }
        connection = newConnection();
    }
    dispatch(*connection, std::move(pending));
    _queueStep.post();
    return handleFor(id);
}

void Session::addInterceptor(Interceptors::InterceptorPhase phase, Interceptors::InterceptorFactory factory) {
    _interceptorFactories[phase.value()].push_back(std::move(factory));
}

bool Session::isBusy() const noexcept {
    if (!_queue.empty())
        return true;
    for (const auto& c : _connections)
        if (c->state() != Connection::State::Idle)
            return true;
    return false;
}

void Session::enqueue(PendingRequest pending) { _queue.push_back(std::move(pending)); }

Session::Connection* Session::findConnection(const Request& request) {
    for (const auto& c : _connections)
        if (c->state() == Connection::State::Idle && c->url().scheme.view() == request.url.scheme.view() &&
            c->url().host.view() == request.url.host.view() && c->url().port.view() == request.url.port.view())
            return c.get();
    for (const auto& c : _connections)
        if (c->state() == Connection::State::Idle)
            return c.get();
    return nullptr;
}

Session::Connection* Session::newConnection() {
    _connections.push_back(std::make_unique<Connection>(_network, _options, _messages,
                                                         krel::callback<void()>([this] { scheduleQueue(); })));
    return _connections.back().get();
}

void Session::dispatch(Connection& connection, PendingRequest pending) {
    Connection::Assignment a;
    for (std::int32_t phase = 0; phase < Interceptors::phaseCount; ++phase)
        if (const auto* factories = _interceptorFactories.find(phase))
            for (const auto& f : *factories)
                a.factories.push_back(f);
    a.id = pending.id;
    a.label = std::move(pending.correlation);
    a.label.append(_label.view());
    a.cookies = _cookies.get();
    a.cacheStorage = _cacheStorage;
    a.timeout = defaultTimeout;
    a.clientOptions = _defaultClientOptions;
    a.headers = headers;
    a.request = std::move(pending.request);
    a.callbacks = std::move(pending.callbacks);
    a.timing = std::move(pending.timing);
    connection.assign(std::move(a));
}

bool Session::tryDispatch(PendingRequest& pending) {
    if (pending.request.settings.waitForNetwork && !_networkAvailable)
        return false;
    Connection* connection = findConnection(pending.request);
    if (!connection) {
        if (static_cast<std::uint32_t>(_connections.size()) >= _options.maxConnections)
            return false;
        connection = newConnection();
    }
    dispatch(*connection, std::move(pending));
    return true;
}

void Session::processQueue() {
    armQueueStep();
    for (std::int32_t i = 0; i < _queue.size();) {
        if (tryDispatch(_queue[i]))
            _queue.erase(i, 1);
        else
            ++i;
    }
    // A chain may finish or start requests of its own while it runs; walk by index over a pool that
    // only ever grows.
    for (std::int32_t i = 0; i < _connections.size(); ++i)
        if (_connections[i]->state() == Connection::State::Assigned)
            _connections[i]->startChain();
}

void Session::cancel(std::int32_t id) {
    for (const auto& c : _connections)
        if (c->requestId() == id) {
            c->finish();
            return;
        }
    for (std::int32_t i = 0; i < _queue.size();) {
        if (_queue[i].id == id)
            _queue.erase(i, 1);
        else
            ++i;
    }
}

void Session::onNetworkAvailable(bool available) {
    const bool changed = available != _networkAvailable;
    _networkAvailable = available;
    if (changed && available)
        _queueStep.post();
}

void Session::scheduleQueue() { _queueStep.post(); }

} // namespace Rurezizer::H2
