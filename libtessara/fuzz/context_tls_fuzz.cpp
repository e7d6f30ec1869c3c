// libFuzzer target: the TLS preference texts (provisioned or typed by a user) turned into the TLS
// record. Input: the enabled names, the disabled names, the minimum version and the minimum RSA size,
// separated by NUL bytes. Properties, checked against a plain model of the rule:
//  - the cipher-suite table is the entries named by the enabled text, in its order and each once,
//    followed by the others in their built-in order;
//  - those named by the enabled text are on; the others are on exactly when built in on and not
//    named by the disabled text;
//  - the minimum version is one of TLS 1.0 to 1.3, and the built-in TLS 1.2 unless the text names one;
//  - the RSA minimum is the text's decimal value when it is one within int32, else the built-in 2048.
// Seeds: the context tests' TLS tables.
#include "shared/Context/ContextTlsSettings.h"

#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> names(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = std::min(text.find(',', start), text.size());
        std::string_view name = text.substr(start, end - start);
        const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!name.empty() && space(name.front()))
            name.remove_prefix(1);
        while (!name.empty() && space(name.back()))
            name.remove_suffix(1);
        if (!name.empty())
            out.emplace_back(name);
        start = end + 1;
    }
    return out;
}

std::string_view field(std::string_view& rest) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view out = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    return out;
}

krel::string kstring(std::string_view text) {
    return krel::string(krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view enabled = field(rest);
    const std::string_view disabled = field(rest);
    const std::string_view minVersion = field(rest);
    const std::string_view rsa = field(rest);

    const krel::network::tls_options builtIn;
    krel::network::tls_options options;
    Rurezizer::TlsPreferenceTexts texts;
    texts.enabledCipherSuites = kstring(enabled);
    texts.disabledCipherSuites = kstring(disabled);
    texts.minTlsVersion = kstring(minVersion);
    texts.minRsaKeySize = kstring(rsa);
    Rurezizer::applyTlsPreferences(options, texts);

    // The model.
    std::vector<std::string> table;
    for (const auto& entry : builtIn.cipher_suites)
        table.push_back(str(entry.name.view()));
    const std::vector<std::string> on = names(enabled);
    const std::vector<std::string> off = names(disabled);
    std::vector<std::string> front;
    for (const std::string& name : on)
        if (std::find(table.begin(), table.end(), name) != table.end() &&
            std::find(front.begin(), front.end(), name) == front.end())
            front.push_back(name);
    std::vector<std::string> expected = front;
    for (const std::string& name : table)
        if (std::find(front.begin(), front.end(), name) == front.end())
            expected.push_back(name);

    FUZZ_CHECK(options.cipher_suites.size() == static_cast<std::int32_t>(expected.size()));
    for (std::int32_t i = 0; i < options.cipher_suites.size(); ++i) {
        const auto& entry = options.cipher_suites[i];
        const std::string name = str(entry.name.view());
        FUZZ_CHECK(name == expected[static_cast<std::size_t>(i)]);
        const bool named = std::find(front.begin(), front.end(), name) != front.end();
        const bool refused = std::find(off.begin(), off.end(), name) != off.end();
        FUZZ_CHECK(entry.enabled == (named || (entry.default_enabled && !refused)));
    }

    const bool namesVersion = minVersion == "1.0" || minVersion == "1.1" || minVersion == "1.2" || minVersion == "1.3";
    FUZZ_CHECK(options.min_version >= krel::protocol::tls::tls_1_0 && options.min_version <= krel::protocol::tls::tls_1_3);
    if (!namesVersion)
        FUZZ_CHECK(options.min_version == krel::protocol::tls::tls_1_2);

    std::int64_t value = -1;
    if (!rsa.empty() && rsa.size() <= 10 && std::all_of(rsa.begin(), rsa.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        value = std::stoll(std::string(rsa));
        if (value > INT32_MAX)
            value = -1;
    }
    FUZZ_CHECK(options.min_rsa_modulus_bits == (value >= 0 ? value : 2048));
    return 0;
}
