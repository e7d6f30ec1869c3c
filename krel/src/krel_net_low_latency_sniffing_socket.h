// Traffic capture: when a sniffer is installed on the low-latency communicator, sockets created with
// the `capture` option are wrapped so that every successful read and write is also handed to the
// sniffer with the two endpoints and the time. To its user a wrapped socket behaves exactly like the
// socket it wraps.
//
// Threads: the sniffer is called on whichever thread reads or writes (any of them, concurrently for
// different sockets); a wrapper is used like the socket it wraps.
#pragma once

#include <cstdint>
#include <utility>

#include "krel_guid.h"
#include "krel_net_low_latency_socket.h"
#include "krel_time_common.h"

namespace krel::network::low_latency {

struct sniffed_packet {
    static constexpr std::int32_t stream = 0;
    static constexpr std::int32_t datagram = 1;

    std::int32_t transport = stream;
    // The wrapper that moved the bytes: identifies the connection; not owned.
    const void* socket = nullptr;
    time::timestamp time;
    optional<address> from;
    optional<address> to;
    string data;
};

class sniffer {
public:
    virtual ~sniffer();
    // One packet per successful read or write, on the thread that did it.
    virtual void packet(const sniffed_packet& p) = 0;
};

// The type identifiers of the wrappers, as their query answers them.
inline constexpr guid sniffing_stream_socket_id{
    0x2b9e7a14, 0x6c58, 0x4d03, {0x91, 0xf7, 0x0a, 0x3d, 0x82, 0x6e, 0xb5, 0x4c}};
inline constexpr guid sniffing_datagram_socket_id{
    0x8d41c6f2, 0x37b9, 0x4e15, {0xa6, 0x2c, 0x50, 0x9b, 0x14, 0x7f, 0xd8, 0x03}};

// What both wrappers share: the calls they pass straight to the inner socket, and the capture of one
// transfer. The endpoints are read from the inner socket once, at the first captured transfer, and kept.
template <class Socket> class sniffing_socket_base {
public:
    sniffing_socket_base(Socket inner, shared_ptr<low_latency::sniffer> s)
        : _inner(std::move(inner)), _sniffer(std::move(s)) {}

    std::uint32_t flags();
    std::uint32_t set_flags_changed_callback(flags_changed_callback&& callback);
    void set_would_block(std::uint32_t mask);
    low_latency::endpoints endpoints() { return _inner.endpoints(); }
    void get_errors(error_stack& out) { _inner.get_errors(out); }
    void fail(error_stack&& errors);
    void post_flags_changed();
    void construct_object(background_object::holder& holder);
    void add_traffic_meter(const weak_ptr<traffic_meter>& meter);
    void remove_traffic_meter(const weak_ptr<traffic_meter>& meter);

protected:
    // Hands `count` bytes of `data` to the sniffer as moved by `wrapper`. `peer` is the other end when
    // the caller named it (a datagram's sender or destination), else the connection's remote end.
    void capture(const void* wrapper, std::int32_t transport, bool incoming, const optional<address>* peer,
                 array_const_ref<std::uint8_t> data, std::uint32_t count);

    Socket _inner;

private:
    optional<address> _local;
    optional<address> _remote;
    shared_ptr<low_latency::sniffer> _sniffer;
};

class sniffing_stream_socket : public sniffing_socket_base<stream_socket> {
public:
    using sniffing_socket_base::sniffing_socket_base;

    void* query(const guid& id);
    stream_read_result read(array_ref<std::uint8_t> buffer);
    stream_write_result write(array_const_ref<std::uint8_t> data);
    stream_socket_flags finish_write();
};

class sniffing_datagram_socket : public sniffing_socket_base<datagram_socket> {
public:
    using sniffing_socket_base::sniffing_socket_base;

    void* query(const guid& id);
    datagram_read_result read(array_ref<std::uint8_t> buffer, optional<address>* sender);
    datagram_write_result write(array_const_ref<std::uint8_t> data, const optional<address>* destination);
    void take_icmp_reports(icmp_reports& out) { _inner.take_icmp_reports(out); }
};

extern template class sniffing_socket_base<stream_socket>;
extern template class sniffing_socket_base<datagram_socket>;

// The socket unchanged when `capture` is clear, the socket is null or the communicator has no sniffer
// (read once, now: a sniffer installed later does not wrap this socket); otherwise the wrapper.
stream_socket wrap_for_capture(const communicator& comm, bool capture, stream_socket socket);
datagram_socket wrap_for_capture(const communicator& comm, bool capture, datagram_socket socket);

} // namespace krel::network::low_latency
