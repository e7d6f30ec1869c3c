// A web service as settings and provisioning describe it: the request templates an agent sends
// (their %name% placeholders are filled when it starts) and the credentials and time-out it uses.
//
// A plain value: copies are independent, one thread at a time.
#pragma once

#include <cstdint>

#include "krel_string.h"
#include "shared/WebService/WebServiceDefinition.h"

namespace Rurezizer::WebService {

class Definition {
public:
    krel::string url;
    krel::string method;
    krel::string body;
    krel::string contentType;
    // One "Name: value" header per line.
    krel::string headers;
    krel::string username;
    krel::string password;
    AuthType authType = defaultAuthType();
    // Seconds; 0 leaves the HTTP client's own.
    std::int32_t timeout = 0;
};

} // namespace Rurezizer::WebService
