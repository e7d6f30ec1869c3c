#include "shared/H2/H2Response.h"

#include <limits>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_integer_text.h"

namespace Rurezizer::H2 {

namespace {

krel::optional<std::int32_t> wholeInt32(krel::array_const_ref<char> text) noexcept {
    std::int64_t value = 0;
    krel::array_const_ref<char> rest;
    if (text.empty() ||
        !krel::parse_decimal_integer(value, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max(), text, &rest) ||
        !rest.empty())
        return {};
    return static_cast<std::int32_t>(value);
}

krel::mime::content_type makeType(const char* text) {
    krel::mime::content_type t;
    (void)t.parse(krel::array_const_ref<char>(text));
    return t;
}

void throwIfSunk(const Response::Body& body) {
    if (body.sunk == 1)
        krel::raise(krel::runtime_exception("Body sunken to serializer. Use that instead."), KREL_LOCATION);
}

} // namespace

std::int64_t Timing::totalDuration(std::int64_t now) const noexcept { return (finish ? finish : now) - begin; }

std::int64_t Timing::httpDuration() const noexcept {
    std::int64_t sum = 0;
    for (const Exchange& e : exchanges)
        sum += e.end - e.start;
    return sum;
}

std::int64_t Timing::interceptorsDuration(std::int64_t now) const noexcept {
    return (finish ? finish : now) - scheduled - httpDuration();
}

const krel::mime::content_type& jsonContentType() {
    static const krel::mime::content_type type = makeType("application/json");
    return type;
}

const krel::mime::content_type& halJsonContentType() {
    static const krel::mime::content_type type = makeType("application/hal+json");
    return type;
}

bool Response::isSuccess() const noexcept {
    const auto code = wholeInt32(statusLine.code);
    return errors.empty() && code && *code >= 200 && *code <= 299;
}

std::int32_t Response::statusCode() const noexcept {
    const auto code = wholeInt32(statusLine.code);
    return code ? *code : 500;
}

krel::optional<krel::mime::content_type> Response::contentType() const {
    const krel::string* value = krel::network::http::find_value_nocase(headers, "Content-Type");
    if (!value)
        return {};
    krel::mime::content_type type;
    if (!type.parse(krel::trim_left(krel::trim_right(*value))))
        return {};
    return type;
}

bool Response::hasContentType(const krel::mime::content_type& type) const {
    const auto mine = contentType();
    return mine && mine->type.view() == type.type.view() && mine->subtype.view() == type.subtype.view();
}

krel::array_const_ref<unsigned char> Response::bodyBytes() const {
    throwIfSunk(body);
    return body.bytes.view();
}

krel::array_const_ref<char> Response::bodyText() const {
    throwIfSunk(body);
    if (body.bytes.empty())
        return krel::array_const_ref<char>("");
    return krel::array_const_ref<char>(reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size());
}

krel::result<krel::json2::object, krel::shared_ptr<krel::error_stack>> Response::json(bool checkContentType) const {
    using Result = krel::result<krel::json2::object, krel::shared_ptr<krel::error_stack>>;
    if (checkContentType && !hasContentType(jsonContentType()) && !hasContentType(halJsonContentType())) {
        auto stack = krel::make_shared<krel::error_stack>(errors);
        krel::string found;
        if (const auto type = contentType())
            type->append_to(found);
        else
            found = "optional{nullptr}";
        krel::string note;
        krel::format(note, "Content-Type mismatch; expected: (application/json or application/hal+json), got: %{}",
                     found);
        stack->push(krel::generic_error::make(krel::generic_error::protocol_error), KREL_LOCATION, note);
        return Result::failure(std::move(stack));
    }
    krel::json2::object value;
    krel::array_const_ref<char> text = bodyText();
    if (!krel::json2::object::parse(value, text)) {
        auto stack = krel::make_shared<krel::error_stack>(errors);
        stack->push(krel::generic_error::make(krel::generic_error::syntax_error), KREL_LOCATION,
                    "Failed to parse JSON response");
        return Result::failure(std::move(stack));
    }
    return Result::success(std::move(value));
}

} // namespace Rurezizer::H2
