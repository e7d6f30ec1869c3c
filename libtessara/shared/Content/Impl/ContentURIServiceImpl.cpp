#include "shared/Content/Impl/ContentURIServiceImpl.h"

#include "shared/Content/ContentUri.h"

#include "krel_exception.h"

namespace Rurezizer::Content {

void ContentURIServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ContentURIServiceImpl, ContentURIService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ContentURIServiceImpl>()); }));
}

ContentURIServiceImpl::~ContentURIServiceImpl() {
    // Providers cancelled from here must not find the table half destroyed.
    krel::array_map<std::int32_t, ContentRequest> pending;
    pending.swap(_requests);
    pending.clear();
    _messageSource.cancel_all();
}

void ContentURIServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _providerFactory = resolver->resolve<ContentProviderFactory>();
}

void ContentURIServiceImpl::services_started() {
    // A factory gone before the start leaves no providers: every request then ends empty.
    const krel::shared_ptr<ContentProviderFactory> factory = _providerFactory.lock();
    if (!factory)
        return;
    krel::array<krel::auto_ptr<ContentProvider>> providers = factory->createContentProviders();
    for (const krel::auto_ptr<ContentProvider>& provider : providers)
        if (!provider)
            krel::throw_general_exception("ContentProviderFactory::createContentProviders() returned nullptr",
                                          KREL_LOCATION);
    _providers = std::move(providers);
}

bool ContentURIServiceImpl::isContentUri(krel::array_const_ref<char> text) {
    return parseContentUri(text).has_value();
}

krel::optional<krel::string> ContentURIServiceImpl::createContentUri(krel::array_const_ref<char> authority,
                                                                    krel::array_const_ref<krel::string> pathSegments) {
    return makeContentUri(authority, pathSegments);
}

krel::handle2 ContentURIServiceImpl::resolveContentUri(krel::array_const_ref<char> uri,
                                                       krel::one_shot_callback<void(krel::deserializer2)> completion) {
    return resolve(uri, false, std::move(completion));
}

krel::handle2 ContentURIServiceImpl::resolveNativeContentUri(
    krel::array_const_ref<char> uri, krel::one_shot_callback<void(krel::deserializer2)> completion) {
    return resolve(uri, true, std::move(completion));
}

krel::handle2 ContentURIServiceImpl::resolve(krel::array_const_ref<char> uri, bool native,
                                             krel::one_shot_callback<void(krel::deserializer2)> completion) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::optional<ContentUriParts> parts = parseContentUri(uri);
    const std::int32_t id = _nextRequestId;
    // Wraps instead of overflowing; an id still pending after 2^32 more requests is replaced.
    _nextRequestId = static_cast<std::int32_t>(static_cast<std::uint32_t>(_nextRequestId) + 1u);

    ContentRequest request;
    request.completion = std::move(completion);
    request.native = native;
    if (parts.has_value()) {
        request.authority = std::move(parts->authority);
        request.pathSegments = std::move(parts->pathSegments);
    }
    _requests.set(id, std::move(request));
    if (parts.has_value()) {
        _messageSource.post(krel::make_message([this, id] { runNextRequest(id); }));
    } else {
        // Not a content URI: answered empty at once, through the same cancellable delivery.
        answer(*_requests.find(id), id, {});
    }
    return krel::make_handle2([weak = weak_from_this(), id] {
        if (const krel::shared_ptr<ContentURIServiceImpl> service = weak.lock())
            service->cancel(id);
    });
}

void ContentURIServiceImpl::runNextRequest(std::int32_t id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    ContentRequest* request = _requests.find(id);
    if (request == nullptr || request->answered)
        return;
    while (!request->native && request->nextProvider < _providers.size() &&
           !_providers[request->nextProvider]->servesOutsideUris())
        ++request->nextProvider;
    if (request->nextProvider >= _providers.size()) {
        answer(*request, id, {});
        return;
    }
    request->providerHandle.reset();
    ContentProvider& provider = *_providers[request->nextProvider++];
    // The provider may start other requests, which move the table's entries: it reads copies.
    const krel::string authority = request->authority;
    const krel::array<krel::string> segments = request->pathSegments;
    krel::handle2 handle = provider.provideContent(
        authority, segments,
        krel::one_shot_callback<void(krel::deserializer2)>(
            [weak = weak_from_this(), id](krel::deserializer2 content) {
                if (const krel::shared_ptr<ContentURIServiceImpl> service = weak.lock())
                    service->onProvided(id, std::move(content));
            }));
    // A provider that answered empty at once had the next one asked already, which may have left
    // its own handle here; the earlier provider's handle then has nothing left to cancel.
    request = _requests.find(id);
    if (request != nullptr && !request->answered && request->providerHandle.empty())
        request->providerHandle = std::move(handle);
}

void ContentURIServiceImpl::onProvided(std::int32_t id, krel::deserializer2 content) {
    KREL_ASSERT_SEQUENCE(_sequence);
    ContentRequest* request = _requests.find(id);
    // A provider answering twice, or after its request was cancelled, is not heard.
    if (request == nullptr || request->answered)
        return;
    if (content)
        answer(*request, id, std::move(content));
    else
        runNextRequest(id);
}

void ContentURIServiceImpl::answer(ContentRequest& request, std::int32_t id, krel::deserializer2 content) {
    request.answered = true;
    request.content = std::move(content);
    _messageSource.post(krel::make_message([this, id] { deliver(id); }));
}

void ContentURIServiceImpl::deliver(std::int32_t id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    ContentRequest* request = _requests.find(id);
    if (request == nullptr)
        return;
    krel::one_shot_callback<void(krel::deserializer2)> completion = std::move(request->completion);
    krel::deserializer2 content = std::move(request->content);
    (void)_requests.erase(id);
    if (completion)
        completion(std::move(content));
}

void ContentURIServiceImpl::cancel(std::int32_t id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Taken out of the table before it is destroyed, so that a provider cancelled here finds a
    // consistent table should it call in.
    const std::int32_t at = _requests.index_of(id);
    if (at < 0)
        return;
    ContentRequest request = std::move(_requests.entry_at(at).second);
    _requests.erase_at(at);
}

} // namespace Rurezizer::Content
