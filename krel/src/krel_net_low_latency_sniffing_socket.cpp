#include "krel_net_low_latency_sniffing_socket.h"

#include <utility>

#include "krel_time.h"

namespace krel::network::low_latency {

sniffer::~sniffer() = default;

namespace {

string bytes_text(array_const_ref<std::uint8_t> data, std::uint32_t count) {
    return string(array_const_ref<char>(reinterpret_cast<const char*>(data.data()), static_cast<std::int32_t>(count)));
}

// Refreshes the cache only while both ends are unknown: a connection's ends do not change.
template <class Socket>
void refresh(Socket& inner, optional<address>& local, optional<address>& remote) {
    if (local || remote || inner.is_null())
        return;
    low_latency::endpoints e = inner.endpoints();
    if (e.status != endpoints_status::no_error)
        return;
    local = std::move(e.local);
    remote = std::move(e.remote);
}

} // namespace

// ---- stream

void* sniffing_stream_socket::query(const guid& id) {
    if (id == sniffing_stream_socket_id)
        return this;
    return _inner.is_null() ? nullptr : _inner.query(id);
}

stream_socket_flags sniffing_stream_socket::flags() {
    return _inner.is_null() ? socket_flags::error : _inner.flags();
}

stream_read_result sniffing_stream_socket::read(array_ref<std::uint8_t> buffer) {
    if (_inner.is_null())
        return {0, stream_read_status::general};
    const stream_read_result r = _inner.read(buffer);
    if (r.status != stream_read_status::no_error)
        return r;
    refresh_endpoints();
    sniffed_packet p;
    p.transport = sniffed_packet::stream;
    p.socket = this;
    p.time = time::now();
    p.from = _remote;
    p.to = _local;
    p.data = bytes_text(array_const_ref<std::uint8_t>(buffer.data(), buffer.size()), r.count);
    _sniffer->packet(p);
    return r;
}

stream_write_result sniffing_stream_socket::write(array_const_ref<std::uint8_t> data) {
    if (_inner.is_null())
        return {0, stream_write_status::general};
    const stream_write_result r = _inner.write(data);
    if (r.status != stream_write_status::no_error)
        return r;
    refresh_endpoints();
    sniffed_packet p;
    p.transport = sniffed_packet::stream;
    p.socket = this;
    p.time = time::now();
    p.from = _local;
    p.to = _remote;
    p.data = bytes_text(data, r.count);
    _sniffer->packet(p);
    return r;
}

stream_socket_flags sniffing_stream_socket::finish_write() {
    return _inner.is_null() ? socket_flags::error : _inner.finish_write();
}

stream_socket_flags sniffing_stream_socket::set_flags_changed_callback(flags_changed_callback&& callback) {
    return _inner.is_null() ? socket_flags::error : _inner.set_flags_changed_callback(std::move(callback));
}

void sniffing_stream_socket::set_would_block(std::uint32_t mask) {
    if (!_inner.is_null())
        _inner.set_would_block(mask);
}

void sniffing_stream_socket::fail(error_stack&& errors) {
    if (!_inner.is_null())
        _inner.fail(std::move(errors));
}

void sniffing_stream_socket::post_flags_changed() {
    if (!_inner.is_null())
        _inner.post_flags_changed();
}

void sniffing_stream_socket::construct_object(background_object::holder& holder) {
    if (!_inner.is_null())
        _inner.construct_object(holder);
}

void sniffing_stream_socket::add_traffic_meter(const weak_ptr<traffic_meter>& meter) {
    if (!_inner.is_null())
        _inner.add_traffic_meter(meter);
}

void sniffing_stream_socket::remove_traffic_meter(const weak_ptr<traffic_meter>& meter) {
    if (!_inner.is_null())
        _inner.remove_traffic_meter(meter);
}

void sniffing_stream_socket::refresh_endpoints() {
    refresh(_inner, _local, _remote);
}

// ---- datagram

void* sniffing_datagram_socket::query(const guid& id) {
    if (id == sniffing_datagram_socket_id)
        return this;
    return _inner.is_null() ? nullptr : _inner.query(id);
}

datagram_socket_flags sniffing_datagram_socket::flags() {
    return _inner.is_null() ? socket_flags::error : _inner.flags();
}

datagram_read_result sniffing_datagram_socket::read(array_ref<std::uint8_t> buffer, optional<address>* sender) {
    if (_inner.is_null())
        return {0, datagram_read_status::general};
    const datagram_read_result r = _inner.read(buffer, sender);
    if (r.status != datagram_read_status::no_error)
        return r;
    refresh_endpoints();
    sniffed_packet p;
    p.transport = sniffed_packet::datagram;
    p.socket = this;
    p.time = time::now();
    p.from = sender ? *sender : _remote;
    p.to = _local;
    p.data = bytes_text(array_const_ref<std::uint8_t>(buffer.data(), buffer.size()), r.count);
    _sniffer->packet(p);
    return r;
}

datagram_write_result sniffing_datagram_socket::write(array_const_ref<std::uint8_t> data,
                                                      const optional<address>* destination) {
    if (_inner.is_null())
        return {0, datagram_write_status::general};
    const datagram_write_result r = _inner.write(data, destination);
    if (r.status != datagram_write_status::no_error)
        return r;
    refresh_endpoints();
    sniffed_packet p;
    p.transport = sniffed_packet::datagram;
    p.socket = this;
    p.time = time::now();
    p.from = _local;
    p.to = destination ? *destination : _remote;
    p.data = bytes_text(data, r.count);
    _sniffer->packet(p);
    return r;
}

datagram_socket_flags sniffing_datagram_socket::set_flags_changed_callback(flags_changed_callback&& callback) {
    return _inner.is_null() ? socket_flags::error : _inner.set_flags_changed_callback(std::move(callback));
}

void sniffing_datagram_socket::set_would_block(std::uint32_t mask) {
    if (!_inner.is_null())
        _inner.set_would_block(mask);
}

void sniffing_datagram_socket::fail(error_stack&& errors) {
    if (!_inner.is_null())
        _inner.fail(std::move(errors));
}

void sniffing_datagram_socket::post_flags_changed() {
    if (!_inner.is_null())
        _inner.post_flags_changed();
}

void sniffing_datagram_socket::construct_object(background_object::holder& holder) {
    if (!_inner.is_null())
        _inner.construct_object(holder);
}

void sniffing_datagram_socket::add_traffic_meter(const weak_ptr<traffic_meter>& meter) {
    if (!_inner.is_null())
        _inner.add_traffic_meter(meter);
}

void sniffing_datagram_socket::remove_traffic_meter(const weak_ptr<traffic_meter>& meter) {
    if (!_inner.is_null())
        _inner.remove_traffic_meter(meter);
}

void sniffing_datagram_socket::refresh_endpoints() {
    refresh(_inner, _local, _remote);
}

// ---- wrapping

stream_socket wrap_for_capture(const communicator& comm, bool capture, stream_socket socket) {
    if (!capture || socket.is_null())
        return socket;
    shared_ptr<sniffer> s = comm.get_sniffer();
    if (!s)
        return socket;
    return stream_socket(std::make_unique<stream_socket::model<sniffing_stream_socket>>(
        std::in_place, std::move(socket), std::move(s)));
}

datagram_socket wrap_for_capture(const communicator& comm, bool capture, datagram_socket socket) {
    if (!capture || socket.is_null())
        return socket;
    shared_ptr<sniffer> s = comm.get_sniffer();
    if (!s)
        return socket;
    return datagram_socket(std::make_unique<datagram_socket::model<sniffing_datagram_socket>>(
        std::in_place, std::move(socket), std::move(s)));
}

} // namespace krel::network::low_latency
