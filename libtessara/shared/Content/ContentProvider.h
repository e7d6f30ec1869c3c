// Rurezizer::Content::ContentProvider: one source of content named by content URIs. The URI service
// asks its providers in order; each decides from the authority and the path segments whether it
// serves the URI.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_serializer.h"
#include "krel_string.h"

namespace Rurezizer::Content {

class ContentProvider {
public:
    virtual ~ContentProvider() = default;

    // Calls the completion exactly once: with a source of the content when this provider serves the
    // URI, with an empty source when it does not or cannot deliver. It may call it before returning
    // (then it returns the empty handle). The views are valid for the call only. Releasing the
    // returned handle cancels delivery still in progress: the completion is then never called.
    // Whether URIs from outside the program (a web page's request, a provisioned or stored text) may
    // reach this provider. A provider that serves whatever its URI names (any local file) answers
    // false and is asked only for URIs the program's own code resolves (resolveNativeContentUri).
    virtual bool servesOutsideUris() const { return true; }

    virtual krel::handle2 provideContent(krel::array_const_ref<char> authority,
                                         krel::array_const_ref<krel::string> pathSegments,
                                         krel::one_shot_callback<void(krel::deserializer2)> completion) = 0;
};

} // namespace Rurezizer::Content
