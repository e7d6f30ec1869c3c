/*
 * Turns header text into a balance, and a network type or location into header text. The parser
 * cuts views out of the caller's bytes and copies only the two values it keeps, while geoUri
 * builds its text number by number through appendNumber. The functions share no state.
 */
#include "shared/Registrator/RegistrationHeaders.h"

#include <cmath>
#include <string>
#include <string_view>

#include "krel_convert.h"
#include "krel_formatter.h"

namespace Registrator {
namespace {

bool equalsNocase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

krel::optional<BillingBalance> parsePortaBillingHeader(krel::string_ref header) {
    const std::string_view text(header.data(), static_cast<std::size_t>(header.size()));
    std::string_view funds, currency;
    std::size_t start = 0;
    // The bound is inclusive so that an empty last token still ends the loop normally. For
    // "available-funds:12.50 currency:USD" (34 characters) the tokens start at 0 and 22, then
    // start becomes 35 and the loop stops; the result is 12.5 with the text "USD 12.50".
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view token = text.substr(start, end - start);
        // Only the first colon splits, so a value may contain more of them; a token without one is
        // skipped.
        const std::size_t colon = token.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view key = token.substr(0, colon);
            const std::string_view value = token.substr(colon + 1);
            if (equalsNocase(key, "available-funds"))
                funds = value;
            else if (equalsNocase(key, "currency"))
                currency = value;
        }
        start = end + 1;
    }
    // An empty later value also replaces an earlier one: "currency:USD currency:" ends here
    // without a balance.
    if (funds.empty() || currency.empty())
        return {};
    BillingBalance balance;
    balance.valid = true;
    krel::convert::number_cursor cursor;
    krel::convert::parse_double_range(cursor, krel::string_ref(funds.data(), static_cast<std::int32_t>(funds.size())));
    balance.amount = static_cast<float>(cursor.value);
    balance.text.append(krel::string_ref(currency.data(), static_cast<std::int32_t>(currency.size())));
    balance.text.append(krel::string_ref(" "));
    balance.text.append(krel::string_ref(funds.data(), static_cast<std::int32_t>(funds.size())));
    return balance;
}

const char* reachabilityStatus(Rurezizer::Network::Type type) noexcept {
    switch (type) {
    case Rurezizer::Network::Type::Cellular: return "Cellular";
    case Rurezizer::Network::Type::Wifi: return "WiFi";
    default: return "None";
    }
}

namespace {

// The formatter's shortest fixed form, without the ".0" it gives whole numbers (RFC 5870 writes
// "u=30", and so do the servers that read the header).
void appendNumber(krel::string& out, double value) {
    krel::string number;
    krel::format(number, "%{f}", value);
    std::string_view text(number.data(), static_cast<std::size_t>(number.size()));
    // "30.0" becomes "30" and "0.0" becomes "0", while "52.5" stays. Only the exact ending ".0"
    // goes, so no significant digit is lost.
    if (text.size() > 2 && text.ends_with(".0"))
        text.remove_suffix(2);
    out.append(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace

krel::string geoUri(const RegistrationLocation& location) {
    krel::string out("geo:");
    appendNumber(out, location.latitude);
    out.append(krel::string_ref(","));
    appendNumber(out, location.longitude);
    out.append(krel::string_ref(";u="));
    appendNumber(out, location.uncertainty);
    return out;
}

} // namespace Registrator
