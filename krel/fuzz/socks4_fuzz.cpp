// The SOCKS4 socket reading a proxy's reply in any pieces: input byte 0 caps how much of the request the
// proxy side accepts in one write (0: all of it); then pieces, each a length byte and its bytes, handed
// out one per readable notice (a length of 255 ends the proxy's stream instead). Properties: the socket
// never asks for more than the reply's missing bytes, is Connected exactly when the first eight bytes
// delivered grant the request, and afterwards passes the rest through unchanged.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "krel_message.h"
#include "krel_net_communicator2.h"
#include "krel_net_socks4_socket.h"

namespace {

using krel::network::address;
using krel::network::socket;
using state = socket::state;

class no_detector final : public krel::network::interface_detector_base {
public:
    void do_get_all_interfaces(krel::network::interface_snapshot& out) override { out = {}; }
    address get_local_address_for(const address&) override { return {}; }
    bool is_monitoring_network_parameters() const override { return false; }
    void do_enable_notify_network_parameters_changed(bool) override {}
    void set_network_parameters_changed_message(krel::auto_ptr<krel::message>) override {}
    void reset_network_parameters_changed_message() override {}
};

class no_resolver final : public krel::network::name_resolver {
public:
    krel::handle2 query_a(krel::network::name_query, krel::network::ipv4_completion) override { return {}; }
    krel::handle2 query_aaaa(krel::network::name_query, krel::network::ipv6_completion) override { return {}; }
};

// The proxy's side as the inner socket: the test drives its state and its notices by hand.
class scripted_inner final : public socket {
public:
    explicit scripted_inner(krel::shared_ptr<krel::message::dispatcher> d) : _source(std::move(d)) {}

    std::int32_t open(krel::callback<void(int)> notify, std::int32_t id) override {
        notify_state = std::move(notify);
        _id = id;
        current = state::not_connected;
        return open_ok;
    }
    void set_local_address(const address&) override {}
    void connect(const address&) override { current = state::connecting; }
    void disconnect() override { current = state::disconnected; }
    void notify_writable(krel::callback<void(int)>) override {}
    transfer_result write(krel::array_const_ref<unsigned char> data) override {
        const std::int32_t n = write_cap > 0 && write_cap < data.size() ? write_cap : data.size();
        written.append(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(n));
        return {n, 0};
    }
    void notify_readable(krel::callback<void(int)> fn) override { readable = std::move(fn); }
    transfer_result read(krel::array_ref<unsigned char> buffer) override {
        largest_read = buffer.size() > largest_read ? buffer.size() : largest_read;
        const std::int32_t n = static_cast<std::int32_t>(pending.size()) < buffer.size()
                                   ? static_cast<std::int32_t>(pending.size())
                                   : buffer.size();
        for (std::int32_t i = 0; i < n; ++i)
            buffer[i] = static_cast<unsigned char>(pending[static_cast<std::size_t>(i)]);
        pending.erase(0, static_cast<std::size_t>(n));
        if (n == 0)
            return {0, current == state::connected ? 2 : 3};
        return {n, 0};
    }
    krel::message::source& message_source() override { return _source; }
    state get_state() const override { return current; }
    void get_errors(krel::error_stack&) const override {}
    std::int32_t id() const override { return _id; }
    bool get_local_host(address&) const override { return false; }
    void set_traffic_callback(krel::callback<void(int, int)>) override {}

    state current = state::invalid;
    krel::callback<void(int)> notify_state;
    krel::callback<void(int)> readable;
    std::int32_t write_cap = 0;
    std::string written;
    std::string pending;
    std::int32_t largest_read = 0;

private:
    krel::message::source _source;
    std::int32_t _id = -1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    // Notices are kept, never run: the test plays the loop.
    static auto dispatcher = krel::make_shared<krel::message::testing_dispatcher>();
    static krel::network::communicator2* factory = [] {
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<no_detector>();
        env.resolver = krel::make_shared<no_resolver>();
        return new krel::network::communicator2(std::move(env), dispatcher);
    }();

    auto* inner = new scripted_inner(dispatcher);
    inner->write_cap = data[0];
    address proxy;
    proxy.ipv4 = 0x7F000001;
    proxy.port = 1080;
    krel::network::socks4_socket s(*factory, krel::auto_ptr<socket>(inner), proxy, "fuzz");
    FUZZ_CHECK(s.open(krel::callback<void(int)>([](int) {}), 1) == socket::open_ok);
    address target;
    target.ipv4 = 0xC000020A;
    target.port = 443;
    s.connect(target);
    FUZZ_CHECK(s.get_state() == state::connecting);
    inner->current = state::connected;
    inner->notify_state(1);

    std::string delivered;
    std::size_t at = 1;
    while (at < size && s.get_state() == state::connecting) {
        const std::size_t length = data[at++];
        if (length == 255) {
            inner->current = state::disconnected;
            inner->notify_state(1);
            break;
        }
        const std::size_t n = length < size - at ? length : size - at;
        inner->pending.append(reinterpret_cast<const char*>(data + at), n);
        delivered.append(reinterpret_cast<const char*>(data + at), n);
        at += n;
        FUZZ_CHECK(inner->readable);
        krel::callback<void(int)> step = std::move(inner->readable);
        inner->readable = {};
        step(1);
    }
    FUZZ_CHECK(inner->largest_read <= krel::network::socks4::reply_size);
    // The request (13 bytes with this user id) must be taken whole, or the socket gives up at once.
    const bool whole = data[0] == 0 || data[0] >= 13;
    const bool granted = delivered.size() >= 8 && delivered[0] == 0 && delivered[1] == 90;
    if (!whole) {
        FUZZ_CHECK(s.get_state() == state::error && inner->largest_read == 0);
    } else if (delivered.size() >= 8) {
        FUZZ_CHECK(s.get_state() == (granted ? state::connected : state::error));
    } else {
        FUZZ_CHECK(s.get_state() == state::connecting || s.get_state() == state::error);
    }
    if (s.get_state() == state::connected) {
        // What came after the reply reaches the reader unchanged.
        const std::string rest = inner->pending;
        std::string got(rest.size() + 1, '\0');
        const auto r = s.read(krel::array_ref<unsigned char>(reinterpret_cast<unsigned char*>(got.data()),
                                                             static_cast<std::int32_t>(got.size())));
        FUZZ_CHECK(r.count == static_cast<std::int32_t>(rest.size()));
        FUZZ_CHECK(got.compare(0, rest.size(), rest) == 0);
    }
    return 0;
}
