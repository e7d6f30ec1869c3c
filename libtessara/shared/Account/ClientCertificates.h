// An account's "clientCertificates" list: children named "certificate" of the element, each with the
// attribute "host" (a host name or "*." and a domain) and a PEM certificate as its text. Other
// children are ignored.
//
// A plain value.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

#include <optional>

namespace Rurezizer::Account {

class ClientCertificates {
public:
    struct Entry {
        krel::string host;
        krel::string certificate;
    };

    ClientCertificates() = default;
    explicit ClientCertificates(const krel::xml::tree& element);

    // The certificate for the host: the first entry whose host equals it (ASCII case ignored), else
    // the first whose pattern matches it; entries without a certificate are never chosen.
    std::optional<krel::string> find(krel::string_ref host) const;

    // "*." followed by a domain that holds a ".", neither starts nor ends with "." and holds no "..",
    // and no other "*"; it stands for exactly one label in front of the domain.
    static bool patternMatches(krel::string_ref pattern, krel::string_ref host);

    const krel::array<Entry>& entries() const noexcept { return _entries; }

private:
    krel::array<Entry> _entries;
};

} // namespace Rurezizer::Account
