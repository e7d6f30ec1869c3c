// Rurezizer::Content::ContentURIService: content URIs, texts that name a piece of local content (a
// quick-dial avatar, a local file) and travel wherever only text goes: quick-dial items, contact
// records, the embedded web view.
//
// The form is appcontent://<authority>/<segment>/<segment>...: the scheme "appcontent" exactly (case
// counts), an authority, a path of at least "/", and no user information, port, query or fragment.
// Segments are the pieces of the path after its first "/", white space around each trimmed; percent
// escapes are kept as written.
//
// Thread: the SDK's main thread; completions arrive from its message loop.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_serializer.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Content {

class ContentURIService : public krel::service_base {
public:
    ~ContentURIService() override = default;

    // Whether the text has the form above.
    virtual bool isContentUri(krel::array_const_ref<char> text) = 0;
    // The URI of the authority and the segments, joined with "/" and nothing escaped: a segment's
    // "?" or "#" and all after it is lost, and an empty first segment takes the next one with it.
    virtual krel::optional<krel::string> createContentUri(krel::array_const_ref<char> authority,
                                                          krel::array_const_ref<krel::string> pathSegments) = 0;
    // Starts resolving the URI through the providers. The completion is called later, from the main
    // message loop and never inside this call, with the content, or with an empty source when the
    // text is no content URI or no provider delivers. Releasing the returned handle before the
    // completion has run cancels: the completion is then never called.
    // URIs from outside the program (web pages, provisioning, stored records) reach only the providers
    // that serve outside URIs (ContentProvider::servesOutsideUris).
    virtual krel::handle2 resolveContentUri(krel::array_const_ref<char> uri,
                                            krel::one_shot_callback<void(krel::deserializer2)> completion) = 0;
    // As resolveContentUri, for a URI the program's own code made: every provider is asked.
    virtual krel::handle2 resolveNativeContentUri(krel::array_const_ref<char> uri,
                                                  krel::one_shot_callback<void(krel::deserializer2)> completion) = 0;
};

} // namespace Rurezizer::Content
