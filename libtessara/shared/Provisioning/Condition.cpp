#include "shared/Provisioning/Condition.h"

#include "krel_hash_sha1.h"
#include "krel_hex.h"
#include "krel_network_address.h"

namespace Rurezizer::Provisioning {

namespace {

using text = krel::array_const_ref<char>;

char folded(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(text a, text b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (folded(a[i]) != folded(b[i]))
            return false;
    return true;
}

bool startsWith(text value, text prefix) noexcept {
    return value.size() >= prefix.size() && value.sub(0, prefix.size()) == prefix;
}

bool endsWith(text value, text suffix) noexcept {
    return value.size() >= suffix.size() && value.sub(value.size() - suffix.size()) == suffix;
}

bool contains(text value, text part) noexcept {
    if (part.empty())
        return true;
    for (std::int32_t i = 0; i + part.size() <= value.size(); ++i)
        if (value.sub(i, part.size()) == part)
            return true;
    return false;
}

bool listHas(text value, text item) noexcept {
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= value.size(); ++i)
        if (i == value.size() || value[i] == ',') {
            if (value.sub(start, i - start) == item)
                return true;
            start = i + 1;
        }
    return false;
}

bool hashEquals(text value, text argument) {
    krel::hash::sha1::computer_optimized sha;
    sha.update(reinterpret_cast<const unsigned char*>(value.data()), static_cast<std::size_t>(value.size()));
    unsigned char digest[krel::hash::sha1::computer_optimized::digest_size];
    sha.finish(digest);
    const krel::stable_array<char> hex = krel::hex::encoded(krel::array_const_ref<unsigned char>(digest, sizeof digest), true);
    return equalNoCase(hex.view(), argument);
}

bool hostEndsWith(text value, text suffix) {
    const krel::network::address address = krel::network::address::parse(value, 0, false);
    const text host = address.host.view();
    return host.size() >= suffix.size() && equalNoCase(host.sub(host.size() - suffix.size()), suffix);
}

// One term; unknown operators hold.
bool termHolds(text term, text value) {
    if (term == text("empty:"))
        return value.empty();
    std::int32_t colon = -1;
    for (std::int32_t i = 0; i < term.size(); ++i)
        if (term[i] == ':') {
            colon = i;
            break;
        }
    if (colon < 0)
        return term == value;
    text op = term.sub(0, colon);
    const text argument = term.sub(colon + 1);
    const bool negate = !op.empty() && op[0] == '!';
    if (negate)
        op = op.sub(1);
    bool holds;
    if (op == text("starts"))
        holds = startsWith(value, argument);
    else if (op == text("ends"))
        holds = endsWith(value, argument);
    else if (op == text("contains"))
        holds = contains(value, argument);
    else if (op == text("has"))
        holds = listHas(value, argument);
    else if (op == text("hash"))
        holds = hashEquals(value, argument);
    else if (op == text("hostEndsWith"))
        holds = hostEndsWith(value, argument);
    else if (!negate && op.empty() && argument.empty())
        return term == value;
    else
        return true;
    return negate ? !holds : holds;
}

bool alternativeHolds(text alternative, text value) {
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= alternative.size(); ++i)
        if (i == alternative.size() || alternative[i] == '&') {
            if (!termHolds(alternative.sub(start, i - start), value))
                return false;
            start = i + 1;
        }
    return true;
}

} // namespace

bool matchesCondition(krel::array_const_ref<char> condition, krel::array_const_ref<char> value) {
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= condition.size(); ++i)
        if (i == condition.size() || condition[i] == '|') {
            if (alternativeHolds(condition.sub(start, i - start), value))
                return true;
            start = i + 1;
        }
    return false;
}

} // namespace Rurezizer::Provisioning
