#include "krel_protocol_tls_server2.h"

#include <utility>

namespace krel::protocol::tls {

void server2::client_hello_deleter::wipe(handshake::client_hello& hello) noexcept {
    // The random is a plain array inside the record, so nothing else clears it before the allocator
    // takes the block back; the session id is zeroed over its whole capacity, not only its length.
    hidden::secure_zero(hello.random, sizeof hello.random);
    hidden::secure_zero(hello.session_id.data(),
                        static_cast<std::size_t>(hello.session_id.capacity()) * sizeof(std::uint8_t));
    hello.session_id.clear();
    hidden::keep_stores(&hello);
}

void server2::client_hello_deleter::operator()(handshake::client_hello* hello) const noexcept {
    if (hello == nullptr)
        return;
    wipe(*hello);
    delete hello;
}

server2::key_share_work_input::key_share_work_input(key_share_work_input&& other)
    : parameters(other.parameters) {
    client_share.group = other.client_share.group;
    client_share.key_exchange = std::move(other.client_share.key_exchange);
}

server2::key_share_work_input& server2::key_share_work_input::operator=(key_share_work_input&& other) {
    if (this != &other) {
        parameters = other.parameters;
        client_share.group = other.client_share.group;
        client_share.key_exchange = std::move(other.client_share.key_exchange);
    }
    return *this;
}

void server2::encrypted_extensions::write_body(string& out) const {
    handshake::write(block, transport, out);
}

server2::handshake_context::handshake_context(transport_type transport, const server2::options& start_options,
                                              shared_ptr<message::dispatcher> dispatcher)
    : options(start_options), transcript{transport, {}}, encrypted_extensions(transport),
      message_source(std::move(dispatcher)) {
    hello_retry_request.transport = transport;
    server_hello.transport = transport;
}

handshake::key_share_entry server2::hello_retry_key_share(named_group selected_group) {
    handshake::key_share_entry entry;
    entry.group = selected_group;
    return entry;
}

} // namespace krel::protocol::tls
