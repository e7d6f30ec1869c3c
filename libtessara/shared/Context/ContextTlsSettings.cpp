#include "shared/Context/ContextTlsSettings.h"

#include "krel_array.h"
#include "shared/Security/AlgorithmDefaults.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace Rurezizer {

namespace {

using Entries = krel::array<krel::network::tls_options::entry>;

std::string_view viewOf(krel::array_const_ref<char> text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Calls f with each trimmed, non-empty name of a comma-separated text.
template <class F> void forEachName(krel::array_const_ref<char> text, F f) {
    const std::string_view all = viewOf(text);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view name = all.substr(start, end - start);
        while (!name.empty() && isSpace(name.front()))
            name.remove_prefix(1);
        while (!name.empty() && isSpace(name.back()))
            name.remove_suffix(1);
        if (!name.empty())
            f(name);
        start = end + 1;
    }
}

std::int32_t indexOf(const Entries& entries, std::string_view name, std::int32_t from) {
    for (std::int32_t i = from; i < entries.size(); ++i)
        if (viewOf(entries[i].name.view()) == name)
            return i;
    return -1;
}

void applyTable(Entries& entries, krel::array_const_ref<char> enabled, krel::array_const_ref<char> disabled) {
    for (auto& entry : entries)
        entry.enabled = entry.default_enabled;
    forEachName(disabled, [&](std::string_view name) {
        for (auto& entry : entries)
            if (viewOf(entry.name.view()) == name)
                entry.enabled = false;
    });
    // The front part grows one entry per name of E; a name repeated in E finds its entry already
    // there and leaves the order alone.
    std::int32_t front = 0;
    forEachName(enabled, [&](std::string_view name) {
        std::int32_t at = indexOf(entries, name, 0);
        if (at < front)
            return;
        entries[at].enabled = true;
        for (; at > front; --at)
            std::swap(entries[at], entries[at - 1]);
        ++front;
    });
}

// Decimal digits only, within int32.
bool parseSize(krel::array_const_ref<char> text, std::int32_t& out) {
    const std::string_view v = viewOf(text);
    if (v.empty() || v.size() > 10)
        return false;
    std::int64_t value = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

} // namespace

void applyTlsPreferences(krel::network::tls_options& options, const TlsPreferenceTexts& texts) {
    if (!parseSize(texts.minRsaKeySize, options.min_rsa_modulus_bits))
        options.min_rsa_modulus_bits = options.default_min_rsa_modulus_bits;
    if (!parseSize(texts.minDhKeySize, options.min_dh_modulus_bits))
        options.min_dh_modulus_bits = options.default_min_dh_modulus_bits;
    applyTable(options.cipher_suites, texts.enabledCipherSuites, texts.disabledCipherSuites);
    applyTable(options.groups, texts.enabledNamedGroups, texts.disabledNamedGroups);
    applyTable(options.signature_schemes, texts.enabledSignatureSchemes, texts.disabledSignatureSchemes);
    options.min_version = Security::tlsVersionFromText(texts.minTlsVersion, options.default_min_version);
    options.max_version = Security::tlsVersionFromText(texts.maxTlsVersion, options.default_max_version);
}

} // namespace Rurezizer
