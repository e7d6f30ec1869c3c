/*
 * Reads a list of host and certificate pairs from XML and looks up the certificate for a host. The
 * constructor copies the pairs in document order, and find walks them twice, first for equal names
 * and then for wildcard patterns through patternMatches. The list order therefore decides between
 * entries of the same sort.
 */
#include "shared/Account/ClientCertificates.h"

#include <string_view>

namespace Rurezizer::Account {

namespace {

std::string_view viewOf(krel::string_ref text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

// Folds A to Z only and ignores the locale, so bytes outside ASCII must be identical to match.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace

ClientCertificates::ClientCertificates(const krel::xml::tree& element) {
    for (const krel::xml::tree& child : element.nodes) {
        if (viewOf(child.name.view()) != "certificate")
            continue;
        // Entries with an empty host or certificate are stored too; find is what passes over those
        // without a certificate.
        Entry e;
        e.host = krel::string(child.attributes.value_of("host").view());
        e.certificate = krel::string(child.data.view());
        _entries.push_back(std::move(e));
    }
}

bool ClientCertificates::patternMatches(krel::string_ref patternText, krel::string_ref hostText) {
    const std::string_view pattern = viewOf(patternText);
    const std::string_view host = viewOf(hostText);
    if (pattern.size() < 2 || pattern.substr(0, 2) != "*.")
        return false;
    const std::string_view domain = pattern.substr(2);
    // The search for a dot must stay ahead of front() and back(). The pattern "*." leaves an empty
    // domain, which is refused for having no dot before either of them is called on empty text.
    if (domain.find('*') != std::string_view::npos || domain.find('.') == std::string_view::npos ||
        domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
        return false;
    // "." + domain at the end, and one non-empty label without "." before it.
    if (host.size() <= domain.size() + 1)
        return false;
    // For "sip.example.com" and the domain "example.com" this is 15 - 11 - 1 = 3, the place of the
    // dot before the domain. The size check above keeps the unsigned subtraction from wrapping.
    const std::size_t cut = host.size() - domain.size() - 1;
    if (host[cut] != '.' || !equalsIgnoringCase(host.substr(cut + 1), domain))
        return false;
    const std::string_view label = host.substr(0, cut);
    return !label.empty() && label.find('.') == std::string_view::npos;
}

std::optional<krel::string> ClientCertificates::find(krel::string_ref hostText) const {
    const std::string_view host = viewOf(hostText);
    for (const Entry& e : _entries)
        if (!e.certificate.empty() && equalsIgnoringCase(viewOf(e.host.view()), host))
            return e.certificate;
    // A separate second pass, so an exact entry late in the list still beats a pattern that stands
    // before it.
    for (const Entry& e : _entries)
        if (!e.certificate.empty() && patternMatches(e.host.view(), hostText))
            return e.certificate;
    return std::nullopt;
}

} // namespace Rurezizer::Account
