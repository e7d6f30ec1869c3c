// The description of one web request that a web-service agent runs: where, how, with what body and
// credentials. A plain value; any thread, one at a time. The password is never logged.
#pragma once

#include <cstdint>

#include "krel_net_http_headers.h"
#include "krel_string.h"

namespace Rurezizer::WebService {

class Definition {
public:
    krel::string url;
    krel::string method = krel::string("GET");
    krel::string body;
    krel::string contentType; // sent as Content-Type when not empty
    krel::string userName;    // credentials for a 401 challenge, when not empty
    krel::string password;
    krel::network::http::header_list headers; // sent with every request of this definition
    std::int32_t maxRedirects = 5;
    std::int32_t inactivityTimeoutSeconds = 30;
};

} // namespace Rurezizer::WebService
