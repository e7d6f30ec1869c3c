#include "shared/Security/AlgorithmDefaults.h"

#include "krel_mime.h"

#include <string_view>

namespace Rurezizer::Security {

namespace {

// True when `name` is one of the comma-separated, trimmed names of `excluded`.
bool isExcluded(krel::string_ref name, krel::string_ref excluded) noexcept {
    const std::string_view all = excluded;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string_view::npos)
            end = all.size();
        const krel::string_ref piece = krel::trim_left(krel::trim_right(excluded.sub(
            static_cast<std::int32_t>(start), static_cast<std::int32_t>(end - start))));
        if (!piece.empty() && piece == name)
            return true;
        start = end + 1;
    }
    return false;
}

template <class Entry, class Parts>
krel::string listOf(krel::array_const_ref<Entry> table, AlgorithmSelection selection, krel::string_ref excluded,
                    Parts parts) {
    const bool wanted = selection == AlgorithmSelection::EnabledByDefault;
    krel::string text;
    for (const Entry& entry : table) {
        const AlgorithmEntry e = parts(entry);
        if (e.enabledByDefault != wanted || isExcluded(e.name, excluded))
            continue;
        if (!text.empty())
            text.push_back(',');
        text.append(e.name);
    }
    return text;
}

} // namespace

krel::string defaultAlgorithmList(krel::array_const_ref<AlgorithmEntry> table, AlgorithmSelection selection,
                                  krel::string_ref excluded) {
    return listOf(table, selection, excluded, [](const AlgorithmEntry& e) { return e; });
}

krel::string defaultAlgorithmList(krel::array_const_ref<krel::network::tls_options::entry> table,
                                  AlgorithmSelection selection, krel::string_ref excluded) {
    return listOf(table, selection, excluded, [](const krel::network::tls_options::entry& e) {
        return AlgorithmEntry{e.name.view(), e.default_enabled};
    });
}

krel::string defaultAlgorithmList(const Rtp::Settings::AlgorithmList& table, AlgorithmSelection selection,
                                  krel::string_ref excluded) {
    return listOf(table.view(), selection, excluded, [](const Rtp::Settings::AlgorithmChoice& c) {
        return AlgorithmEntry{c.Identifier.view(), c.Enabled};
    });
}

krel::protocol::tls::protocol_version tlsVersionFromText(krel::string_ref text,
                                                         krel::protocol::tls::protocol_version fallback) noexcept {
    const std::string_view v = text;
    if (v == "1.0")
        return krel::protocol::tls::tls_1_0;
    if (v == "1.1")
        return krel::protocol::tls::tls_1_1;
    if (v == "1.2")
        return krel::protocol::tls::tls_1_2;
    if (v == "1.3")
        return krel::protocol::tls::tls_1_3;
    return fallback;
}

} // namespace Rurezizer::Security
