#include "shared/H2/H2Request.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_json2_writer.h"
#include "krel_multipart.h"
#include "krel_multipart_stream.h"

#include <string>
#include <string_view>

namespace Rurezizer::H2 {

namespace {

constexpr const char* methodTexts[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", nullptr, "TRACE", "CONNECT"};

krel::array_const_ref<char> view(const krel::stable_array<char>& text) {
    return krel::array_const_ref<char>(text.data(), text.size());
}

[[noreturn]] void wrongType(const char* expected, const krel::json2::object& found) {
    krel::string message;
    krel::format(message, "Expected one of: [%{}], but was: %{}", krel::array_const_ref<char>(expected),
                 krel::json2::object::type_name(found.kind()));
    krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
}

void addKeyContext(krel::exception& e, krel::array_const_ref<char> key) {
    krel::string note;
    krel::format(note, "loading key: \"%{}\"", key);
    e.add_context(KREL_LOCATION, note);
}

// Runs `read` on the member's value; a fault inside it gains the member's key in its trail.
template <class F> void readMember(const krel::json2::dictionary& members, const char* key, F&& read) {
    const krel::json2::object* value = members.find(krel::stable_array<char>(krel::array_const_ref<char>(key)));
    if (!value)
        return;
    try {
        read(*value);
    } catch (krel::exception& e) {
        addKeyContext(e, krel::array_const_ref<char>(key));
        throw;
    }
}

krel::string readString(const krel::json2::object& value) {
    if (!value.is_string())
        wrongType("string", value);
    return krel::string(view(value.get<krel::stable_array<char>>()));
}

const krel::json2::dictionary& readDict(const krel::json2::object& value) {
    if (!value.is_dict())
        wrongType("dict", value);
    return value.get<krel::json2::dictionary>();
}

void readTextMap(const krel::json2::object& value, TextMap& out) {
    for (const auto& entry : readDict(value)) {
        try {
            out.set(krel::string(view(entry.first)), readString(entry.second));
        } catch (krel::exception& e) {
            addKeyContext(e, view(entry.first));
            throw;
        }
    }
}

// The multipart body's own stream as the request's body source.
class OwnedStream final : public krel::deserializer {
public:
    explicit OwnedStream(krel::deserializer2 stream) : _stream(std::move(stream)) {}
    std::int32_t read(krel::array_ref<unsigned char> buffer) override { return _stream.read(buffer); }
    krel::optional<std::int64_t> remaining_size() override { return _stream.remaining_size(); }
    krel::seekable* as_seekable() override { return _stream.as_seekable(); }

private:
    krel::deserializer2 _stream;
};

void setPartHeader(krel::mime::multipart::part& part, const char* name, krel::array_const_ref<char> value) {
    part.headers.find_or_add(krel::array_const_ref<char>(name)).value = krel::stable_array<char>(value);
}

void describePart(krel::mime::multipart::part& part, krel::mime::content_disposition& disposition,
                  const krel::string& filename, const krel::mime::content_type& type) {
    if (!filename.empty())
        disposition.parameters.find_or_add("filename").value = krel::stable_array<char>(filename.view());
    if (!type.type.empty() || !type.subtype.empty()) {
        krel::string text;
        type.append_to(text);
        setPartHeader(part, "Content-Type", text);
    }
}

krel::mime::multipart buildMultipart(FormData& form) {
    krel::mime::multipart body;
    for (auto& field : form.fields())
        for (auto& value : field.second) {
            krel::mime::multipart::part& part = body.add_part();
            krel::mime::content_disposition disposition;
            disposition.value = "form-data";
            disposition.parameters.find_or_add("name").value = krel::stable_array<char>(field.first.view());
            if (auto* file = std::get_if<FormFile>(&value)) {
                describePart(part, disposition, file->filename, file->contentType);
                part.body_source = krel::auto_ptr<krel::mime::multipart::body_source_factory>(
                    new krel::mime::multipart::file_body_source(file->path));
            } else if (auto* bytes = std::get_if<FormBytes>(&value)) {
                describePart(part, disposition, bytes->filename, bytes->contentType);
                part.body = krel::string(krel::array_const_ref<char>(
                    reinterpret_cast<const char*>(bytes->data.data()), bytes->data.size()));
            } else if (auto* stream = std::get_if<FormStream>(&value)) {
                describePart(part, disposition, stream->filename, stream->contentType);
                part.body_source = krel::auto_ptr<krel::mime::multipart::body_source_factory>(
                    new krel::mime::multipart::stream_body_source(std::move(stream->stream)));
            } else {
                part.body = std::get<krel::string>(value);
            }
            krel::string text;
            disposition.append_to(text);
            setPartHeader(part, "Content-Disposition", text);
        }
    form = FormData();
    return body;
}

} // namespace

FormData& FormData::add(krel::array_const_ref<char> name, FormValue value) {
    _fields[krel::string(name)].push_back(std::move(value));
    return *this;
}

krel::network::http::client_options Request::requestClientOptions() {
    krel::network::http::client_options o;
    o.max_redirects = 5;
    o.expect_100_continue = false;
    return o;
}

Request Request::takeOver() {
    Request out(std::move(*this));
    *this = Request();
    return out;
}

Request& Request::setMethodAndUrl(Method m, krel::array_const_ref<char> urlText) {
    method = m;
    krel::url parsed;
    if (!parsed.parse(urlText))
        krel::raise(krel::runtime_exception("Invalid URL"), KREL_LOCATION);
    url = std::move(parsed);
    return *this;
}

Request& Request::setJsonBody(const krel::json2::object& value) {
    krel::string text;
    krel::json2::format(text, value, krel::json2::format_options());
    krel::mime::content_type json;
    (void)json.parse("application/json");
    contentType = std::move(json);
    krel::array<unsigned char> bytes(
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    return setBodyBytes(std::move(bytes));
}

Request& Request::setFormBody(FormData form) {
    krel::mime::multipart body = buildMultipart(form);
    const krel::string boundary = body.generate_boundary();
    krel::mime::content_type type;
    type.type = "multipart";
    type.subtype = "form-data";
    type.parameters.find_or_add("boundary").value = krel::stable_array<char>(boundary.view());
    bodySource = std::make_unique<OwnedStream>(body.format_and_stream(boundary));
    contentType = std::move(type);
    return *this;
}

Request& Request::setContentType(krel::mime::content_type type) {
    contentType = std::move(type);
    return *this;
}

Request& Request::setBodyBytes(krel::array<unsigned char> bytes) {
    bodySource = std::make_unique<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(std::move(bytes));
    return *this;
}

Request& Request::setBodySource(std::unique_ptr<krel::deserializer> source) {
    bodySource = std::move(source);
    return *this;
}

Request& Request::setResponseSink(std::unique_ptr<krel::serializer> sink) {
    responseSink = std::move(sink);
    return *this;
}

Request& Request::setMetadata(krel::array_const_ref<char> key, krel::array_const_ref<char> value) {
    metadata.set(krel::string(key), krel::string(value));
    return *this;
}

Request& Request::setSettings(Settings s) {
    settings = std::move(s);
    return *this;
}

Request& Request::setHeader(krel::array_const_ref<char> name, krel::array_const_ref<char> value) {
    krel::network::http::set_nocase(headers, name, value);
    return *this;
}

const char* Request::methodName(Method m) noexcept {
    const auto i = static_cast<std::int32_t>(m);
    if (i < 0 || i >= static_cast<std::int32_t>(std::size(methodTexts)) || !methodTexts[i])
        return "!!!";
    return methodTexts[i];
}

krel::optional<Request::Method> Request::parseMethod(krel::array_const_ref<char> text) noexcept {
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(methodTexts)); ++i)
        if (methodTexts[i] && krel::equals_nocase(text, krel::array_const_ref<char>(methodTexts[i])))
            return static_cast<Method>(i);
    return {};
}

const krel::string* Request::findMetadata(const TextMap& map, krel::array_const_ref<char> key) noexcept {
    for (const auto& entry : map)
        if (krel::equals_nocase(entry.first, key))
            return &entry.second;
    return nullptr;
}

UnpreparedRequest UnpreparedRequest::fromJson(const krel::json2::dictionary& members) {
    UnpreparedRequest r;
    readMember(members, "url", [&](const krel::json2::object& v) { r.url = readString(v); });
    readMember(members, "method", [&](const krel::json2::object& v) { r.method = readString(v); });
    readMember(members, "headers", [&](const krel::json2::object& v) { readTextMap(v, r.headers); });
    readMember(members, "body", [&](const krel::json2::object& v) {
        const auto& body = readDict(v);
        readMember(body, "data", [&](const krel::json2::object& m) { r.bodyData = readString(m); });
        readMember(body, "contentType", [&](const krel::json2::object& m) { r.bodyContentType = readString(m); });
        readMember(body, "builtIn", [&](const krel::json2::object& m) { r.bodyBuiltIn = readString(m); });
        readMember(body, "builtInExtras", [&](const krel::json2::object& m) { r.bodyBuiltInExtras = readDict(m); });
    });
    readMember(members, "timeout", [&](const krel::json2::object& v) {
        if (!v.is_int())
            wrongType("integer", v);
        krel::format(r.timeout, "%{}", v.get<std::int64_t>());
    });
    readMember(members, "metadata", [&](const krel::json2::object& v) { readTextMap(v, r.metadata); });
    readMember(members, "logging", [&](const krel::json2::object& v) {
        const krel::string mode = readString(v);
        for (const char* name : loggingModeNames)
            if (mode.view() == krel::array_const_ref<char>(name)) {
                r.metadata.set(krel::string("Logging"), mode);
                return;
            }
        krel::string message("Invalid enum value. Expected one of: [debugOnly, basic, includeResponse, full], but was: \"");
        message.append(mode.view());
        message.append("\"");
        krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
    });
    readMember(members, "auth", [&](const krel::json2::object& v) {
        const auto& auth = readDict(v);
        if (!auth.find(krel::stable_array<char>(krel::array_const_ref<char>("type"))))
            krel::raise(krel::json::parse_exception("Key not found: \"type\""), KREL_LOCATION);
        readMember(auth, "type", [&](const krel::json2::object& m) { r.authType = readString(m); });
        readMember(auth, "ssoHeader", [&](const krel::json2::object& m) {
            r.metadata.set(krel::string("SSOHeaderName"), readString(m));
        });
        readMember(auth, "ssoFormat", [&](const krel::json2::object& m) {
            r.metadata.set(krel::string("SSOHeaderFormat"), readString(m));
        });
        readMember(auth, "username", [&](const krel::json2::object& m) { r.username = readString(m); });
        readMember(auth, "password", [&](const krel::json2::object& m) { r.password = readString(m); });
    });
    return r;
}

namespace {
bool sameMap(const TextMap& a, const TextMap& b) {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (a.entry_at(i).first.view() != b.entry_at(i).first.view() ||
            a.entry_at(i).second.view() != b.entry_at(i).second.view())
            return false;
    return true;
}
} // namespace

bool operator==(const UnpreparedRequest& a, const UnpreparedRequest& b) {
    auto same = [](const krel::string& x, const krel::string& y) { return x.view() == y.view(); };
    return same(a.method, b.method) && same(a.url, b.url) && same(a.bodyData, b.bodyData) &&
           same(a.bodyContentType, b.bodyContentType) && same(a.bodyBuiltIn, b.bodyBuiltIn) &&
           krel::json2::object(a.bodyBuiltInExtras) == krel::json2::object(b.bodyBuiltInExtras) &&
           sameMap(a.headers, b.headers) && same(a.username, b.username) && same(a.password, b.password) &&
           same(a.authType, b.authType) && same(a.timeout, b.timeout) && sameMap(a.metadata, b.metadata);
}

krel::json2::dictionary UnpreparedRequest::toJson() const {
    using krel::json2::object;
    auto text = [](const krel::string& t) { return object(t.view()); };
    auto key = [](const char* k) { return krel::stable_array<char>(krel::array_const_ref<char>(k)); };
    auto map = [&](const TextMap& m) {
        krel::json2::dictionary d;
        for (const auto& e : m)
            d.set(krel::stable_array<char>(e.first.view()), text(e.second));
        return d;
    };
    krel::json2::dictionary out;
    out.set(key("url"), text(url));
    out.set(key("method"), text(method));
    if (!headers.empty())
        out.set(key("headers"), object(map(headers)));
    krel::json2::dictionary body;
    if (!bodyData.empty())
        body.set(key("data"), text(bodyData));
    if (!bodyContentType.empty())
        body.set(key("contentType"), text(bodyContentType));
    if (!bodyBuiltIn.empty())
        body.set(key("builtIn"), text(bodyBuiltIn));
    if (!bodyBuiltInExtras.empty())
        body.set(key("builtInExtras"), object(bodyBuiltInExtras));
    if (!body.empty())
        out.set(key("body"), object(std::move(body)));
    if (!timeout.empty())
        out.set(key("timeout"), object(static_cast<std::int64_t>(std::stoll(std::string(std::string_view(timeout))))));
    // The reader files "Logging" and the SSO members under metadata; writing them there keeps them.
    if (!metadata.empty())
        out.set(key("metadata"), object(map(metadata)));
    if (!authType.empty() || !username.empty() || !password.empty()) {
        krel::json2::dictionary auth;
        auth.set(key("type"), text(authType));
        if (!username.empty())
            auth.set(key("username"), text(username));
        if (!password.empty())
            auth.set(key("password"), text(password));
        out.set(key("auth"), object(std::move(auth)));
    }
    return out;
}

} // namespace Rurezizer::H2
