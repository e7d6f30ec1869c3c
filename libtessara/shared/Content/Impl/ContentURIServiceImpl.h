// Content URIs resolved through the providers of the registered ContentProviderFactory, taken when the
// stage has started (before that no provider serves anything). A request asks the providers in
// order until one delivers content; a provider that answers with an empty source at once has the
// next one asked within the same call chain.
//
// Every request, a text that is no content URI included, returns a handle and ends in one posted
// completion; the request stays in the table until that completion runs, so releasing the handle at
// any moment before it ran (even after a provider delivered) cancels it: the provider's own handle is
// released and the completion is destroyed uncalled. Destroying the service does the same for every
// pending request.
//
// Dependencies: Rurezizer::Content::ContentProviderFactory (kept weakly). Registered by the SDK module
// under Rurezizer::Content::ContentURIService (context-free stage).
// Thread: the SDK's main thread (the default message loop's); no locks.
#pragma once

#include "shared/Content/ContentProviderFactory.h"
#include "shared/Content/ContentURIService.h"

#include "krel_array_map.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

#include <cstdint>

namespace Rurezizer::Content {

class ContentURIServiceImpl : public ContentURIService, public krel::enable_shared_from_this<ContentURIServiceImpl> {
public:
    ContentURIServiceImpl() = default;
    // Under ContentURIService, in the ContextFree stage (after the provider factory).
    static void registerService(krel::service_collection& bundle);
    ~ContentURIServiceImpl() override;

    // ContentURIService
    bool isContentUri(krel::array_const_ref<char> text) override;
    krel::optional<krel::string> createContentUri(krel::array_const_ref<char> authority,
                                                  krel::array_const_ref<krel::string> pathSegments) override;
    krel::handle2 resolveContentUri(krel::array_const_ref<char> uri,
                                    krel::one_shot_callback<void(krel::deserializer2)> completion) override;
    krel::handle2 resolveNativeContentUri(krel::array_const_ref<char> uri,
                                          krel::one_shot_callback<void(krel::deserializer2)> completion) override;

    // Requests not yet completed or cancelled.
    std::int32_t pendingRequestCount() const noexcept { return _requests.size(); }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    // Takes the factory's providers. A null provider raises krel::general_exception
    // "ContentProviderFactory::createContentProviders() returned nullptr".
    void services_started() override;

private:
    struct ContentRequest {
        krel::one_shot_callback<void(krel::deserializer2)> completion;
        krel::string authority;
        krel::array<krel::string> pathSegments;
        std::int32_t nextProvider = 0;
        // Asked by the program's own code: providers kept from outside URIs are asked too.
        bool native = false;
        // Declared after the completion so that it is released (cancelling the provider) first.
        krel::handle2 providerHandle;
        // Set once the answer is known: the completion message is on its way with this content.
        bool answered = false;
        krel::deserializer2 content;
    };

    krel::handle2 resolve(krel::array_const_ref<char> uri, bool native,
                          krel::one_shot_callback<void(krel::deserializer2)> completion);
    void runNextRequest(std::int32_t id);
    void onProvided(std::int32_t id, krel::deserializer2 content);
    // Marks the request answered with the content and posts its completion.
    void answer(ContentRequest& request, std::int32_t id, krel::deserializer2 content);
    void deliver(std::int32_t id);
    void cancel(std::int32_t id);

    // Destroyed in reverse: pending requests go first (cancelling their providers' work), then the
    // messages still queued, then the providers.
    krel::weak_ptr<ContentProviderFactory> _providerFactory;
    krel::array<krel::auto_ptr<ContentProvider>> _providers;
    krel::message::source _messageSource;
    krel::array_map<std::int32_t, ContentRequest> _requests;
    std::int32_t _nextRequestId = 0;
    // Bound by the first request (the stage may be started on another thread than the loop's).
    krel::sequence_checker _sequence;
};

} // namespace Rurezizer::Content
