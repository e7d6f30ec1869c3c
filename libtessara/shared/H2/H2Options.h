// The options record a session's owner builds; the session reads the connection limit and hands the
// whole record to each of its connections.
#pragma once

#include <cstdint>

namespace Rurezizer::H2 {

struct Options {
    std::uint32_t maxConnections = 10;
    std::int64_t keepAliveTimeout = 30'000'000; // microseconds; 0 closes after every exchange
    bool logging = false;
    bool timeLogging = false;
    bool cacheLogging = false;
    bool cookies = false;
    bool addAcceptLanguage = false;
    bool addUserAgent = false;
    bool addDateHeader = false;
    bool globalEvents = false;
    bool globalEventsExtra = false;
    bool caching = false;
    bool sso = false;
    bool proceedWithoutToken = false;
};

} // namespace Rurezizer::H2
