#include "krel_compact_token.h"

#include "krel_base64.h"
#include "krel_json_parser.h"

namespace krel::json {

std::int32_t read_compact_token(krel::array_const_ref<char> token, dict& header, krel::string& payload) {
    if (token.empty())
        return compact_token_malformed;

    std::int32_t dots = 0, first_dot = -1, last_dot = -1;
    for (std::int32_t i = 0; i < token.size(); ++i) {
        if (token[i] == '.') {
            ++dots;
            if (first_dot < 0)
                first_dot = i;
            last_dot = i;
        }
    }
    if (dots != 1 && dots != 2)
        return compact_token_malformed;

    const krel::array_const_ref<char> header_text = token.sub(0, first_dot);
    const std::int32_t payload_end = dots == 2 ? last_dot : token.size();
    const krel::array_const_ref<char> payload_text = token.sub(first_dot + 1, payload_end - first_dot - 1);
    const krel::array_const_ref<char> signature =
        dots == 2 ? token.sub(last_dot + 1) : krel::array_const_ref<char>();

    krel::string header_json;
    if (base64::append_decoded(header_json, header_text, base64::alphabet::url) != header_text.size())
        return compact_token_malformed;
    if (!base64::is_valid(payload_text, base64::alphabet::url) ||
        !base64::is_valid(signature, base64::alphabet::url))
        return compact_token_malformed;

    dict parsed;
    if (!parse_dict(parsed, header_json))
        return compact_token_malformed;

    krel::string decoded;
    (void)base64::append_decoded(decoded, payload_text, base64::alphabet::url);
    payload.append(decoded.view());
    header = std::move(parsed);
    return compact_token_ok;
}

} // namespace krel::json
