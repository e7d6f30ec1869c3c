// The engine's operations that the account's user agent forwards: the keep-alive switch, the parsing
// of configured and dialled addresses, and the non-standard header rules.

#include "Sip_Shared.h"

#include <string_view>
#include <utility>

#include "sip/sip_message.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

// The C locale's white space.
bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

text trimBlanks(text t) noexcept {
    std::int32_t end = t.size();
    while (end > 0 && isBlank(t[end - 1]))
        --end;
    std::int32_t begin = 0;
    while (begin < end && isBlank(t[begin]))
        ++begin;
    return t.sub(begin, end - begin);
}

bool startsWithNocase(text t, std::string_view prefix) noexcept {
    const auto n = static_cast<std::int32_t>(prefix.size());
    return t.size() >= n && same_nocase(t.sub(0, n), text(prefix.data(), n));
}

} // namespace

void Shared::enableKeepAlive(bool enable, std::int32_t periodMs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::enableKeepAlive");
    _transport->enable_keep_alive(enable, periodMs);
}

bool Shared::parseContact(Uri& record, text_ref value) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::parseContact");
    tree headers(shared_name("Headers"));
    if (!find_header("Contact").parser(headers, "Contact", value))
        return false;
    const tree& contact = child(child(headers, "Contact-List"), "Contact");
    if (&contact == &tree::null_tree())
        return false;
    record.readNameAddr(contact, sipScheme());
    return true;
}

bool Shared::parseUri(Uri& record, text_ref value) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::parseUri");
    krel::string bracketed("<");
    bracketed.append(value);
    bracketed.push_back('>');
    return parseContact(record, bracketed.view());
}

bool Shared::parseDestination(Uri& record, krel::string target) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::parseDestination");
    const text trimmed = trimBlanks(target.view());
    if (trimmed.empty())
        return false;
    const krel::string kept(trimmed);
    krel::string candidate;
    if (trimmed[0] == '<' && trimmed[trimmed.size() - 1] == '>') {
        candidate = kept;
    } else {
        const bool hasScheme = startsWithNocase(trimmed, "sip:") || startsWithNocase(trimmed, "sips:") ||
                               startsWithNocase(trimmed, "tel:");
        // The text then begins with a scheme, never with "<".
        candidate.push_back('<');
        if (!hasScheme) {
            candidate.append(sipScheme());
            candidate.push_back(':');
        }
        candidate.append(trimmed);
        if (trimmed[trimmed.size() - 1] != '>')
            candidate.push_back('>');
    }
    if (parseContact(record, candidate.view())) {
        // A bare number or name parses as a host: it is the user at the account's domain.
        if (record.user.empty() && !record.host.empty()) {
            record.user = std::move(record.host);
            record.host = krel::stable_array<char>();
        }
    } else {
        record.user = krel::stable_array<char>(kept.view());
    }
    const text domain = _settings.Domain.view();
    if (record.host.empty())
        record.host = krel::stable_array<char>(domain);
    if (record.port.empty() && same_nocase(record.host.view(), domain))
        record.port = krel::stable_array<char>(_settings.Optional_.DomainPort.view());
    return true;
}

void Shared::setNonStandardHeaders(krel::shared_ptr<NonStandardHeaders> headers) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::setNonStandardHeaders");
    _nonStandardHeaders = std::move(headers);
}

void Shared::applyNonStandardHeaders(tree& message, const tree* request) {
    if (!_nonStandardHeaders)
        return;
    tree& headers = child_add(message, "Headers");
    if (request)
        _nonStandardHeaders->apply(headers, attribute(*request, "method"), attribute(message, "code"));
    else
        _nonStandardHeaders->apply(headers, attribute(message, "method"));
}

} // namespace Sip
