#include "krel_net_socket_error.h"

#include "krel_formatter.h"

namespace krel::network {

array_const_ref<char> socket_error::_domain::name() const noexcept {
    return "KREL-SOCKET";
}

void socket_error::_domain::code_text(string& out, std::int32_t code) const {
    static constexpr const char* texts[] = {"General",
                                            "Address In Use",
                                            "Address Not Available",
                                            "Bad Server Certificate",
                                            "Cannot Connect",
                                            "Connection Reset",
                                            "Host Name Not Found",
                                            "Host Unreachable",
                                            "Network Unreachable",
                                            "Unacceptable Security Level",
                                            "Unsatisfiable Interface Constraint"};
    out.append(code >= 0 && code < 11 ? texts[code] : "!!!");
}

const error_domain& socket_error::domain() noexcept {
    // Never destroyed: error stacks may be rendered by exit-time destructors of other objects.
    static const _domain* const instance = new _domain;
    return *instance;
}

array_const_ref<char> datagram_protocol_text(datagram_protocol value) noexcept {
    switch (value) {
    case datagram_protocol::unspecified:
        return "Unspecified";
    case datagram_protocol::icmp:
        return "ICMP";
    case datagram_protocol::udp:
        return "UDP";
    }
    return "!!!";
}

array_const_ref<char> stream_protocol_text(stream_protocol value) noexcept {
    switch (value) {
    case stream_protocol::unspecified:
        return "Unspecified";
    case stream_protocol::sasl:
        return "SASL";
    case stream_protocol::tcp:
        return "TCP";
    case stream_protocol::tls:
        return "TLS";
    }
    return "!!!";
}

} // namespace krel::network

namespace krel::protocol::tls {

array_const_ref<char> version_name(version v) noexcept {
    switch (10 * v.major + v.minor) {
    case 31:
        return "TLS 1.0";
    case 32:
        return "TLS 1.1";
    case 33:
        return "TLS 1.2";
    case 34:
        return "TLS 1.3";
    default:
        return "!!!";
    }
}

string version_number_text(version v) {
    string out;
    format(out, "%{d}.%{d}", static_cast<int>(v.major) - 2, static_cast<int>(v.minor) - 1);
    return out;
}

} // namespace krel::protocol::tls
