// What one HTTP exchange of the SDK asks for: built in code by its services, or read as text from a
// JSON description (UnpreparedRequest) whose placeholders are resolved later by the preparation.
//
// Plain values on one thread. Header and metadata look-ups ignore ASCII case and take the first match.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_json2.h"
#include "krel_mime.h"
#include "krel_net_http_headers.h"
#include "krel_net_http_request.h"
#include "krel_optional.h"
#include "krel_serializer.h"
#include "krel_string.h"
#include "krel_url.h"

namespace Rurezizer::H2 {

using TextMap = krel::array_map<krel::string, krel::string>;

// Values of a multipart/form-data body. An empty filename or content type leaves its part without
// that parameter or header.
struct FormFile {
    krel::string filename;
    krel::string path; // UTF-8; read when the body is sent
    krel::mime::content_type contentType;
};
struct FormBytes {
    krel::string filename;
    krel::array<unsigned char> data;
    krel::mime::content_type contentType;
};
struct FormStream {
    krel::string filename;
    krel::deserializer2 stream;
    krel::mime::content_type contentType;
};
using FormValue = std::variant<FormFile, FormBytes, FormStream, krel::string>;

// Field names in byte order, each with its values in the order added.
class FormData {
public:
    FormData& add(krel::array_const_ref<char> name, FormValue value);
    const krel::array_map<krel::string, krel::array<FormValue>>& fields() const noexcept { return _fields; }
    krel::array_map<krel::string, krel::array<FormValue>>& fields() noexcept { return _fields; }

private:
    krel::array_map<krel::string, krel::array<FormValue>> _fields;
};

class Request {
public:
    enum class Method : std::int32_t {
        Get = 0,
        Post = 1,
        Put = 2,
        Delete = 3,
        Head = 4,
        Options = 5,
        // 6 has no method.
        Trace = 7,
        Connect = 8,
    };

    struct Settings {
        std::int32_t timeout = 30000; // milliseconds
        krel::network::http::client_options clientOptions = requestClientOptions();
        bool waitForNetwork = true;
    };

    // The client's defaults with the two changes every SDK request makes: redirects followed (5) and
    // no "100 Continue" wait, which servers behind load balancers often never send.
    static krel::network::http::client_options requestClientOptions();

    Method method = Method::Get;
    krel::url url;
    krel::network::http::header_list headers;
    krel::mime::content_type contentType;
    Settings settings;
    std::unique_ptr<krel::deserializer> bodySource; // seekable and of known size
    std::unique_ptr<krel::serializer> responseSink;
    TextMap metadata;

    Request() = default;
    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;

    // Moves everything out; this request is back to the defaults.
    Request takeOver();

    // The method is set first; a text that is no URL then throws krel::runtime_exception "Invalid URL"
    // and leaves the URL as it was.
    Request& setMethodAndUrl(Method m, krel::array_const_ref<char> urlText);
    Request& get(krel::array_const_ref<char> urlText) { return setMethodAndUrl(Method::Get, urlText); }
    Request& post(krel::array_const_ref<char> urlText) { return setMethodAndUrl(Method::Post, urlText); }
    Request& put(krel::array_const_ref<char> urlText) { return setMethodAndUrl(Method::Put, urlText); }
    Request& remove(krel::array_const_ref<char> urlText) { return setMethodAndUrl(Method::Delete, urlText); }

    // Compact JSON text under "application/json".
    Request& setJsonBody(const krel::json2::object& value);
    // multipart/form-data with a fresh boundary; the form is consumed. Raises the multipart body's
    // "Failed to generate suitable MIME multipart boundary".
    Request& setFormBody(FormData form);
    Request& setContentType(krel::mime::content_type type);
    Request& setBodyBytes(krel::array<unsigned char> bytes);
    Request& setBodySource(std::unique_ptr<krel::deserializer> source);
    Request& setResponseSink(std::unique_ptr<krel::serializer> sink);
    Request& setMetadata(krel::array_const_ref<char> key, krel::array_const_ref<char> value);
    Request& setSettings(Settings s);
    // Replaces the first header of that name (ASCII case ignored) or appends one.
    Request& setHeader(krel::array_const_ref<char> name, krel::array_const_ref<char> value);

    // The method's text; "!!!" for a value outside the table.
    static const char* methodName(Method m) noexcept;
    // ASCII case ignored; nothing for any other text (PATCH and the empty text included).
    static krel::optional<Method> parseMethod(krel::array_const_ref<char> text) noexcept;
    // The value of the first entry in key order whose key matches ignoring ASCII case; null when none.
    static const krel::string* findMetadata(const TextMap& map, krel::array_const_ref<char> key) noexcept;
};

// A request description as read from JSON: every member still text.
struct UnpreparedRequest {
    krel::string method = "GET";
    krel::string url;
    krel::string bodyData;
    krel::string bodyContentType;
    krel::string bodyBuiltIn;
    krel::json2::dictionary bodyBuiltInExtras;
    TextMap headers;
    krel::string username;
    krel::string password;
    krel::string authType;
    krel::string timeout; // decimal seconds, empty when absent
    TextMap metadata;

    // Reads the members of a JSON object. Every fault throws krel::json::parse_exception with a
    // "loading key: \"KEY\"" context per level; nothing is returned then.
    static UnpreparedRequest fromJson(const krel::json2::dictionary& members);
    // The JSON form again (for tools and for checking that a description survives a round trip).
    krel::json2::dictionary toJson() const;

    friend bool operator==(const UnpreparedRequest& a, const UnpreparedRequest& b);
};

// The names the "logging" member accepts, in the order their error message lists them.
inline constexpr const char* loggingModeNames[] = {"debugOnly", "basic", "includeResponse", "full"};

} // namespace Rurezizer::H2
