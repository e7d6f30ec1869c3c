#include "krel_net_http_error.h"

namespace krel::network::http::error {

array_const_ref<char> _domain::name() const noexcept { return "HTTP"; }

void _domain::code_text(string& out, std::int32_t code) const {
    static const char* const texts[] = {"Protocol Violation", "Ill-Formed URL", "Unsupported Transfer Encoding",
                                        "Request Timed Out"};
    if (code >= 0 && code < 4)
        out.append(array_const_ref<char>(texts[code]));
    else
        out.append(array_const_ref<char>("!!!"));
}

const error_domain& domain() noexcept {
    // Never destroyed, so codes held by objects that outlive static destruction stay readable.
    static const _domain* const the_domain = new _domain;
    return *the_domain;
}

} // namespace krel::network::http::error

namespace krel::protocol::web_socket::error {

array_const_ref<char> _domain::name() const noexcept { return "KREL-WEB-SOCKET"; }

void _domain::code_text(string& out, std::int32_t code) const {
    static const char* const texts[] = {"General Error",
                                        "Ill Formed URI",
                                        "Client Handshake Request Too Large",
                                        "Client Handshake Response Too Large",
                                        "Ping Request Timed Out",
                                        "Protocol Violation",
                                        "Unexpected End of Stream"};
    if (code >= 0 && code < 7)
        out.append(array_const_ref<char>(texts[code]));
    else
        out.append(array_const_ref<char>("!!!"));
}

const error_domain& _domain::get() noexcept {
    static const _domain* const the_domain = new _domain;
    return *the_domain;
}

} // namespace krel::protocol::web_socket::error
