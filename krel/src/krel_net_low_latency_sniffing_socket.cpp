#include "krel_net_low_latency_sniffing_socket.h"

#include <utility>

#include "krel_time.h"

namespace krel::network::low_latency {

sniffer::~sniffer() = default;

// ---- shared by both wrappers

template <class Socket> std::uint32_t sniffing_socket_base<Socket>::flags() {
    return _inner.is_null() ? socket_flags::error : _inner.flags();
}

template <class Socket>
std::uint32_t sniffing_socket_base<Socket>::set_flags_changed_callback(flags_changed_callback&& callback) {
    return _inner.is_null() ? socket_flags::error : _inner.set_flags_changed_callback(std::move(callback));
}

template <class Socket> void sniffing_socket_base<Socket>::set_would_block(std::uint32_t mask) {
    if (!_inner.is_null())
        _inner.set_would_block(mask);
}

template <class Socket> void sniffing_socket_base<Socket>::fail(error_stack&& errors) {
    if (!_inner.is_null())
        _inner.fail(std::move(errors));
}

template <class Socket> void sniffing_socket_base<Socket>::post_flags_changed() {
    if (!_inner.is_null())
        _inner.post_flags_changed();
}

template <class Socket>
void sniffing_socket_base<Socket>::construct_object(background_object::holder& holder) {
    if (!_inner.is_null())
        _inner.construct_object(holder);
}

template <class Socket>
void sniffing_socket_base<Socket>::add_traffic_meter(const weak_ptr<traffic_meter>& meter) {
    if (!_inner.is_null())
        _inner.add_traffic_meter(meter);
}

template <class Socket>
void sniffing_socket_base<Socket>::remove_traffic_meter(const weak_ptr<traffic_meter>& meter) {
    if (!_inner.is_null())
        _inner.remove_traffic_meter(meter);
}

template <class Socket>
void sniffing_socket_base<Socket>::capture(const void* wrapper, std::int32_t transport, bool incoming,
                                           const optional<address>* peer, array_const_ref<std::uint8_t> data,
                                           std::uint32_t count) {
    // Refreshes the cache only while both ends are unknown: a connection's ends do not change.
    if (!_local && !_remote && !_inner.is_null()) {
        low_latency::endpoints e = _inner.endpoints();
        if (e.status == endpoints_status::no_error) {
            _local = std::move(e.local);
            _remote = std::move(e.remote);
        }
    }
    const optional<address>& other = peer ? *peer : _remote;
    sniffed_packet p;
    p.transport = transport;
    p.socket = wrapper;
    p.time = time::now();
    p.from = incoming ? other : _local;
    p.to = incoming ? _local : other;
    p.data = string(
        array_const_ref<char>(reinterpret_cast<const char*>(data.data()), static_cast<std::int32_t>(count)));
    _sniffer->packet(p);
}

template class sniffing_socket_base<stream_socket>;
template class sniffing_socket_base<datagram_socket>;

// ---- stream

void* sniffing_stream_socket::query(const guid& id) {
    if (id == sniffing_stream_socket_id)
        return this;
    return _inner.is_null() ? nullptr : _inner.query(id);
}

stream_read_result sniffing_stream_socket::read(array_ref<std::uint8_t> buffer) {
    if (_inner.is_null())
        return {0, stream_read_status::general};
    const stream_read_result r = _inner.read(buffer);
    if (r.status == stream_read_status::no_error)
        capture(this, sniffed_packet::stream, true, nullptr,
                array_const_ref<std::uint8_t>(buffer.data(), buffer.size()), r.count);
    return r;
}

stream_write_result sniffing_stream_socket::write(array_const_ref<std::uint8_t> data) {
    if (_inner.is_null())
        return {0, stream_write_status::general};
    const stream_write_result r = _inner.write(data);
    if (r.status == stream_write_status::no_error)
        capture(this, sniffed_packet::stream, false, nullptr, data, r.count);
    return r;
}

stream_socket_flags sniffing_stream_socket::finish_write() {
    return _inner.is_null() ? socket_flags::error : _inner.finish_write();
}

// ---- datagram

void* sniffing_datagram_socket::query(const guid& id) {
    if (id == sniffing_datagram_socket_id)
        return this;
    return _inner.is_null() ? nullptr : _inner.query(id);
}

datagram_read_result sniffing_datagram_socket::read(array_ref<std::uint8_t> buffer,
                                                    optional<address>* sender) {
    if (_inner.is_null())
        return {0, datagram_read_status::general};
    const datagram_read_result r = _inner.read(buffer, sender);
    if (r.status == datagram_read_status::no_error)
        capture(this, sniffed_packet::datagram, true, sender,
                array_const_ref<std::uint8_t>(buffer.data(), buffer.size()), r.count);
    return r;
}

datagram_write_result sniffing_datagram_socket::write(array_const_ref<std::uint8_t> data,
                                                      const optional<address>* destination) {
    if (_inner.is_null())
        return {0, datagram_write_status::general};
    const datagram_write_result r = _inner.write(data, destination);
    if (r.status == datagram_write_status::no_error)
        capture(this, sniffed_packet::datagram, false, destination, data, r.count);
    return r;
}

// ---- wrapping

namespace {

template <class Socket, class Wrapper> Socket wrap(const communicator& comm, bool capture, Socket socket) {
    if (!capture || socket.is_null())
        return socket;
    shared_ptr<sniffer> s = comm.get_sniffer();
    if (!s)
        return socket;
    return Socket(std::make_unique<typename Socket::template model<Wrapper>>(std::in_place, std::move(socket),
                                                                             std::move(s)));
}

} // namespace

stream_socket wrap_for_capture(const communicator& comm, bool capture, stream_socket socket) {
    return wrap<stream_socket, sniffing_stream_socket>(comm, capture, std::move(socket));
}

datagram_socket wrap_for_capture(const communicator& comm, bool capture, datagram_socket socket) {
    return wrap<datagram_socket, sniffing_datagram_socket>(comm, capture, std::move(socket));
}

} // namespace krel::network::low_latency
