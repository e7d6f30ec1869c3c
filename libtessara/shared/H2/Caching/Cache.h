// The response-cache agent of one connection: asked before the network and told of every response.
// Until the encrypted cache storage exists this agent keeps nothing and answers nothing, so every
// request goes to the network.
#pragma once

#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/H2/H2Options.h"
#include "shared/H2/H2Response.h"
#include "shared/H2/Interceptors/Interceptor.h"

namespace Rurezizer::H2::Caching {

class Storage; // the encrypted on-disk store; not owned by sessions

class Cache {
public:
    explicit Cache(const Options& options) : _logging(options.cacheLogging) {}

    void prepare(Storage* storage, krel::array_const_ref<char> label);
    // A stored response for the request, its body written to `sink`; null when none.
    krel::auto_ptr<Response> lookup(const Interceptors::RunningRequest& request, krel::serializer* sink);
    void onHeaders(const StatusLine& status, const krel::network::http::header_list& headers);
    void onComplete(const Response& response);

private:
    bool _logging;
    Storage* _storage = nullptr;
    krel::string _label;
};

} // namespace Rurezizer::H2::Caching
