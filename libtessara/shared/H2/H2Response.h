// What an exchange delivers to its caller, from the network, the response cache or an interceptor,
// and the timing record every running request carries. The caller owns the response.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_error.h"
#include "krel_json2.h"
#include "krel_mime.h"
#include "krel_net_http_cookies.h"
#include "krel_net_http_headers.h"
#include "krel_optional.h"
#include "krel_result.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Rurezizer::H2 {

// Microseconds since 1970 throughout; 0 until set.
struct Timing {
    struct Exchange {
        std::int64_t start = 0;
        std::int64_t headersAt = 0; // final, non-redirect headers
        std::int64_t end = 0;
    };
    std::int64_t begin = 0;
    std::int64_t scheduled = 0;
    krel::array<Exchange> exchanges;
    std::int64_t finish = 0;

    // `now` stands in for a finish that has not happened yet.
    std::int64_t totalDuration(std::int64_t now) const noexcept;
    std::int64_t scheduledDuration() const noexcept { return scheduled - begin; }
    std::int64_t httpDuration() const noexcept;
    std::int64_t interceptorsDuration(std::int64_t now) const noexcept;
};

struct StatusLine {
    krel::string version;
    krel::string code;
    krel::string reason;
};

class Response {
public:
    struct Body {
        std::int32_t sunk = 0; // 1: the bytes went to `sink`
        std::unique_ptr<krel::serializer> sink;
        krel::array<unsigned char> bytes;
    };

    krel::string label;
    Timing timing;
    krel::error_stack errors;
    StatusLine statusLine;
    krel::network::http::cookies* cookieJar = nullptr;
    krel::network::http::header_list headers;
    Body body;

    // No errors and a status code from 200 to 299.
    bool isSuccess() const noexcept;
    // The status code; 500 when the text is not a whole 32-bit decimal number.
    std::int32_t statusCode() const noexcept;
    krel::optional<krel::mime::content_type> contentType() const;
    // Type and subtype equal byte for byte; parameters ignored.
    bool hasContentType(const krel::mime::content_type& type) const;
    // Both throw krel::runtime_exception when the body went to a sink.
    krel::array_const_ref<unsigned char> bodyBytes() const;
    krel::array_const_ref<char> bodyText() const;
    // The body as JSON. With `checkContentType`, only "application/json" and "application/hal+json"
    // bodies are read; failures carry this response's errors first.
    krel::result<krel::json2::object, krel::shared_ptr<krel::error_stack>> json(bool checkContentType) const;
};

const krel::mime::content_type& jsonContentType();
const krel::mime::content_type& halJsonContentType();

} // namespace Rurezizer::H2
