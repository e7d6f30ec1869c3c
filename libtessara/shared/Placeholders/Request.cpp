#include "shared/Placeholders/Request.h"

#include "krel_formatter.h"

#include <new>
#include <utility>

namespace Rurezizer::Placeholders {

namespace {

using Selector = Request::AccountSelector;

krel::stable_array<char> key(const char* k) {
    return krel::stable_array<char>(krel::array_const_ref<char>(k));
}

// What a moved-from selector keeps: the same kind, with an empty id.
void emptyLikeMoved(Selector& s) noexcept {
    if (s.holds<krel::string>())
        s.get_if<krel::string>()->clear();
    else if (s.holds<krel::stable_array<char>>())
        *s.get_if<krel::stable_array<char>>() = krel::stable_array<char>();
}

bool startsWithIgnoringCase(krel::array_const_ref<char> text, const char* prefix) noexcept {
    const krel::array_const_ref<char> p(prefix);
    if (text.size() < p.size())
        return false;
    for (std::int32_t i = 0; i < p.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != p[i])
            return false;
    }
    return true;
}

template <class E> E readEnum(const krel::json2::object& value) {
    const krel::stable_array<char>& text = detail::readString(value);
    const krel::array_const_ref<char> view(text.data(), text.size());
    if (const krel::optional<E> found = E::from_string(view, true))
        return *found;
    krel::string message("Invalid enum value. Expected one of: [");
    bool first = true;
    for (const krel::string_enum::entry& row : E::table()) {
        if (!first)
            message.append(", ");
        message.append(row.text);
        first = false;
    }
    message.append("], but was: \"");
    message.append(view);
    message.append("\"");
    krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
}

} // namespace

namespace detail {

void raiseWrongKind(const char* expected, const krel::json2::object& found) {
    krel::string message;
    krel::format(message, "Expected one of: [%{}], but was: %{}", krel::array_const_ref<char>(expected),
                 krel::json2::object::type_name(found.kind()));
    krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
}

const krel::json2::dictionary& readDict(const krel::json2::object& value) {
    if (!value.is_dict())
        raiseWrongKind("dict", value);
    return value.get<krel::json2::dictionary>();
}

const krel::stable_array<char>& readString(const krel::json2::object& value) {
    if (!value.is_string())
        raiseWrongKind("string", value);
    return value.get<krel::stable_array<char>>();
}

const krel::json2::object& requiredMember(const krel::json2::dictionary& members, const char* k) {
    const krel::json2::object* found = members.find(key(k));
    if (!found) {
        krel::string message;
        krel::format(message, "Key not found: \"%{}\"", krel::array_const_ref<char>(k));
        krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
    }
    return *found;
}

void addKeyNote(krel::exception& e, krel::array_const_ref<char> k) {
    krel::string note;
    krel::format(note, "loading key: \"%{}\"", k);
    e.add_context(KREL_LOCATION, note);
}

} // namespace detail

Request::Request() = default;
Request::~Request() = default;

Request::Request(const Request& other) = default;

Request::Request(Request&& other) noexcept
    : _maskSecrets(other._maskSecrets),
      _template(std::move(other._template)),
      _encoding(other._encoding),
      _account(std::move(other._account)),
      _resolvers(std::move(other._resolvers)) {
    emptyLikeMoved(other._account);
    other._resolvers = krel::shared_ptr<ResolverList>();
}

Request& Request::operator=(const Request& other) = default;

Request& Request::operator=(Request&& other) noexcept {
    if (this == &other)
        return *this;
    _maskSecrets = other._maskSecrets;
    _template = std::move(other._template);
    _encoding = other._encoding;
    _account = std::move(other._account);
    emptyLikeMoved(other._account);
    // The previous list goes now, not when the source is next assigned.
    _resolvers = std::exchange(other._resolvers, krel::shared_ptr<ResolverList>());
    return *this;
}

Request* Request::moveConstructAt(void* place, Request&& source) noexcept {
    return new (place) Request(std::move(source));
}

Request& Request::setAccountSelector(AccountSelector& selector) {
    _account = std::move(selector);
    selector.reset();
    return *this;
}

Request& Request::setAccountSelector(AccountSelector&& selector) {
    return setAccountSelector(selector);
}

krel::optional<krel::array_const_ref<char>> Request::accountId() const noexcept {
    if (const auto* owned = _account.get_if<krel::string>())
        return owned->view();
    if (const auto* shared = _account.get_if<krel::stable_array<char>>())
        return krel::array_const_ref<char>(shared->data(), shared->size());
    return {};
}

Request::MaskSecrets Request::maskSecretsForUrl(krel::array_const_ref<char> url) noexcept {
    return startsWithIgnoringCase(url, "https://") || startsWithIgnoringCase(url, "app:") ? MaskSecrets::none()
                                                                                          : MaskSecrets::all();
}

Request::MaskSecrets Request::maskSecretsForScheme(krel::array_const_ref<char> scheme) noexcept {
    const bool safe = (scheme.size() == 5 && startsWithIgnoringCase(scheme, "https")) ||
                      (scheme.size() == 3 && startsWithIgnoringCase(scheme, "app"));
    return safe ? MaskSecrets::none() : MaskSecrets::all();
}

Request Request::fromJson(const krel::json2::object& value) {
    const krel::json2::dictionary& members = detail::readDict(value);
    Request r;
    // Each required key is looked for before its value is read, in the record's field order.
    const krel::json2::object& mask = detail::requiredMember(members, "maskSecrets");
    r._maskSecrets = detail::underKey("maskSecrets", [&] { return readEnum<MaskSecrets>(mask); });
    const krel::json2::object& original = detail::requiredMember(members, "original");
    r._template = detail::underKey("original", [&] { return detail::readString(original); });
    const krel::json2::object& encoding = detail::requiredMember(members, "encoding");
    r._encoding = detail::underKey("encoding", [&] { return readEnum<ParameterEncoding>(encoding); });
    if (const krel::json2::object* id = members.find(key("accountId")))
        r._account = detail::underKey("accountId", [&] { return detail::readString(*id); });
    return r;
}

krel::json2::dictionary Request::toJson() const {
    krel::json2::dictionary out;
    out.set(key("maskSecrets"), krel::json2::object(_maskSecrets.to_string()));
    out.set(key("original"), krel::json2::object(_template));
    out.set(key("encoding"), krel::json2::object(_encoding.to_string()));
    if (const auto id = accountId())
        out.set(key("accountId"), krel::json2::object(*id));
    return out;
}

bool operator==(const Request& a, const Request& b) noexcept {
    if (a._maskSecrets != b._maskSecrets || a._encoding != b._encoding)
        return false;
    if (krel::array_const_ref<char>(a._template.data(), a._template.size()) !=
        krel::array_const_ref<char>(b._template.data(), b._template.size()))
        return false;
    const auto idA = a.accountId();
    const auto idB = b.accountId();
    if (idA.has_value() != idB.has_value())
        return false;
    if (idA.has_value())
        return *idA == *idB;
    return a._account.index() == b._account.index();
}

} // namespace Rurezizer::Placeholders
