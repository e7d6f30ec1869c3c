// One web-service request as an account or a provisioning document defines it: where to send it,
// what to send, how to authenticate and how much of it to log. The web-service agents that send such
// requests read these values; here they are only held.
//
// A plain value; not synchronised.
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace Rurezizer::WebService {

struct Definition {
    enum class Method : std::int32_t { None = 0, Get, Post, Put, Head, Delete, Patch };
    enum class Logging : std::int32_t { None = 0, Basic = 1, IncludeResponse = 2, Full = 3 };

    krel::string url;
    krel::string postData;
    krel::string contentType;
    krel::string customHeaders;
    Method method = Method::None;
    std::uint32_t timeout = 0;
    krel::string authUsername;
    krel::string authPassword;
    krel::string authType;
    krel::string builtInBody;
    Logging logging = Logging::None;
    krel::string badTokenStatusCode;
    krel::string logOutStatusCode;
    krel::string replacementMissingCode;

    // A definition is in use when it names a URL.
    bool active() const noexcept { return !url.empty(); }
};

// Field by field: the features that keep an agent per definition rebuild it only when this is false.
bool webServiceDefinitionEquals(const Definition& a, const Definition& b) noexcept;

} // namespace Rurezizer::WebService
