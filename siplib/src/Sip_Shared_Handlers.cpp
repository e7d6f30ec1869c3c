// The registries through which the engine's users hear of incoming traffic: request handlers by
// method or event package, and callbacks for headers and bodies of every received message.

#include "Sip_Shared.h"

#include <utility>

#include "krel_incident.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

std::string keyOf(text t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

} // namespace

template <class Info, class Handler>
krel::handle2 Shared::Dispatch::registerHandler(HandlerRegistry<Info>& registry, text_ref key,
                                                Handler&& handler) {
    auto info = krel::make_shared<Info>(std::move(handler), _shared._transport->dispatcher());
    handler = Handler();
    // A replaced registration lives on with its handle but receives nothing any more.
    registry[keyOf(key)] = krel::weak_ptr<Info>(info);
    return krel::handle2(info);
}

template <class Callback>
krel::handle2 Shared::Dispatch::registerCallback(CallbackRegistry<Callback>& registry, text_ref key,
                                                 Callback&& callback) {
    std::unique_ptr<MultiCallbackInfo<Callback>>& list = registry[keyOf(key)];
    if (!list)
        list = std::make_unique<MultiCallbackInfo<Callback>>();
    auto info =
        krel::make_shared<CallbackInfo<Callback>>(std::move(callback), _shared._transport->dispatcher());
    callback = Callback();
    std::size_t slot = 0;
    while (slot < list->slots.size() && !list->slots[slot].expired())
        ++slot;
    if (slot == list->slots.size())
        list->slots.emplace_back();
    list->slots[slot] = krel::weak_ptr<CallbackInfo<Callback>>(info);
    return krel::handle2(info);
}

krel::handle2 Shared::Dispatch::registerServerRequestHandler(text_ref method,
                                                             ServerRequestHandler&& handler) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::registerServerRequestHandler");
    return registerHandler(_serverRequestHandlers, method, std::move(handler));
}

krel::handle2 Shared::Dispatch::registerDialogRequestHandler(text_ref method,
                                                             DialogRequestHandler&& handler) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::registerDialogRequestHandler");
    return registerHandler(_dialogRequestHandlers, method, std::move(handler));
}

krel::handle2 Shared::Dispatch::registerSubscribeRequestHandler(text_ref eventPackage,
                                                                DialogRequestHandler&& handler) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::registerSubscribeRequestHandler");
    return registerHandler(_subscribeRequestHandlers, eventPackage, std::move(handler));
}

krel::handle2 Shared::Dispatch::registerHeaderCallback(text_ref headerName, HeaderCallback&& callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::registerHeaderCallback");
    return registerCallback(_headerCallbacks, headerName, std::move(callback));
}

krel::handle2 Shared::Dispatch::registerBodyCallback(text_ref contentType, BodyCallback&& callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::registerBodyCallback");
    return registerCallback(_bodyCallbacks, contentType, std::move(callback));
}

void Shared::Dispatch::setIncomingRequestHook(krel::callback<void(tree&)> hook) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::setIncomingRequestHook");
    if (hook)
        _incomingRequestHook = krel::make_shared<krel::callback<void(tree&)>>(std::move(hook));
    else
        _incomingRequestHook = {};
}

krel::shared_ptr<Shared::Dispatch::ServerRequestInfo>
Shared::Dispatch::findServerRequestHandler(text_ref method) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::findServerRequestHandler");
    const auto it = _serverRequestHandlers.find(keyOf(method));
    if (it == _serverRequestHandlers.end())
        return {};
    krel::shared_ptr<ServerRequestInfo> info = it->second.lock();
    // Released registrations leave the registry at their key's first lookup afterwards.
    if (!info)
        _serverRequestHandlers.erase(it);
    return info;
}

void Shared::Dispatch::scheduleHeaderCallbacks(tree& message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::scheduleHeaderCallbacks");
    // The hook may hold the last reference to itself through what it calls.
    if (krel::shared_ptr<krel::callback<void(tree&)>> hook = _incomingRequestHook; hook && *hook)
        (*hook)(message);
    if (_headerCallbacks.empty())
        return;
    for (const tree& header : child(message, "Headers").nodes) {
        const auto it = _headerCallbacks.find(keyOf(header.name.view()));
        if (it == _headerCallbacks.end() || !it->second)
            continue;
        // The latest registration first.
        for (auto slot = it->second->slots.rbegin(); slot != it->second->slots.rend(); ++slot)
            if (auto info = slot->lock())
                info->source.post(detail::make_posted_call(info->callback, krel::auto_ptr<tree>(new tree(header))));
    }
}

bool Shared::Dispatch::scheduleBodyCallbacks(const tree& message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::scheduleBodyCallbacks");
    if (_bodyCallbacks.empty())
        return false;
    const tree& contentType = child(child(message, "Headers"), "Content-Type");
    const text type = attribute(contentType, "type");
    if (type.empty())
        return false;
    const auto it = _bodyCallbacks.find(keyOf(type));
    if (it == _bodyCallbacks.end() || !it->second)
        return false;
    const text body = child(message, "Body").data.view();
    if (body.empty())
        return true;
    for (auto slot = it->second->slots.rbegin(); slot != it->second->slots.rend(); ++slot)
        if (auto info = slot->lock())
            info->source.post(detail::make_posted_call(info->callback, krel::auto_ptr<tree>(new tree(contentType)),
                                                       krel::string(body)));
    return true;
}

void Shared::writeServerResponse(id_type transactionId, krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::writeServerResponse");
    startGlobalContactDiscovery(false);
    if (isDelayingRequests()) {
        // A later answer to the same request replaces the one held.
        _requests.holdResponse(transactionId, std::move(response));
        return;
    }
    updateContactHeader(*response);
    _layer.send_server_response(transactionId, std::move(response));
}

} // namespace Sip
