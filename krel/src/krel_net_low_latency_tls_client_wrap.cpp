#include "krel_net_low_latency_tls_client_wrap.h"

#include "krel_net_low_latency_tls_client_socket.h"
#include "krel_net_tls_options.h"

namespace krel::network::low_latency::tls {

stream_socket wrap_client(stream_socket lower, const client_settings& settings) {
    client_stream_socket::options o;
    o.certificate_store = settings.certificate_store;
    return make_client_stream_socket(std::move(lower), tls_options().to_client_options(), o);
}

} // namespace krel::network::low_latency::tls
