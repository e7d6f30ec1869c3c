// The callback-driven socket: the buffered socket over a scripted inner socket, and the contract of
// the factory's TCP adapter for calls in the wrong state (no network is touched: the adapter never
// reaches its connect).
#include "krel_net_socket.h"

#include "krel_net_communicator2_legacy_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using krel::array_const_ref;
using krel::array_ref;
using krel::auto_ptr;
using krel::callback;
using krel::error_stack;
using krel::generic_error;
using krel::make_shared;
using krel::message;
using krel::shared_ptr;
using krel::network::address;
using krel::network::buffered_socket;
using krel::network::socket;
using state = krel::network::socket::state;

// The value 8 lies outside the names checked above it, and state_text still returns printable text
// for it. Each result goes through data() into a std::string, so the text must end in a NUL.
TEST(SocketState, Texts) {
    EXPECT_EQ(std::string(krel::network::state_text(state::invalid).data()), "Invalid");
    EXPECT_EQ(std::string(krel::network::state_text(state::not_connected).data()), "Not Connected");
    EXPECT_EQ(std::string(krel::network::state_text(state::error).data()), "Error");
    EXPECT_EQ(std::string(krel::network::state_text(static_cast<state>(8)).data()), "!!!");
}

// Connected at once; takes at most `accept` bytes per write; keeps what it was given.
class inner_socket final : public socket {
public:
    explicit inner_socket(shared_ptr<message::dispatcher> d) : _source(std::move(d)) {}

    // The callback is dropped, so a change of `current` notifies nobody. Tests set the state by
    // hand and then look at what the buffered socket does about it.
    std::int32_t open(callback<void(int)>, std::int32_t id) override {
        _id = id;
        return open_ok;
    }
    void set_local_address(const address&) override {}
    void connect(const address&) override {}
    void disconnect() override { current = state::disconnected; }
    // Requests only queue up here. None runs until a test calls become_writable(), so the size of
    // `writable` tells how often the buffered socket has asked.
    void notify_writable(callback<void(int)> fn) override { writable.push_back(std::move(fn)); }
    // The second member of the result is nonzero only for a short write: 10000 bytes against an
    // accept of 4096 give {4096, 2}, while 3 bytes give {3, 0}. `current` is not consulted, so a
    // write turned down for its state was turned down by the buffered socket above.
    transfer_result write(array_const_ref<unsigned char> data) override {
        const std::int32_t n = data.size() < accept ? data.size() : accept;
        received.append(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(n));
        return {n, n < data.size() ? 2 : 0};
    }
    void notify_readable(callback<void(int)>) override {}
    transfer_result read(array_ref<unsigned char>) override { return {0, 2}; }
    message::source& message_source() override { return _source; }
    state get_state() const override { return current; }
    void get_errors(error_stack&) const override {}
    std::int32_t id() const override { return _id; }
    bool get_local_host(address&) const override { return false; }
    void set_traffic_callback(callback<void(int, int)>) override {}

    // Delivers the waiting writable notifications, as the socket does once it has room again.
    void become_writable() {
        // The list is taken out before the calls because a callback may ask again through
        // notify_writable(), and growing the vector during the loop would invalidate its
        // iterators. Such new requests wait for the next call.
        auto waiting = std::move(writable);
        writable.clear();
        for (auto& fn : waiting)
            fn(_id);
    }

    state current = state::connected;
    std::int32_t accept = 4096;
    std::string received;
    std::vector<callback<void(int)>> writable;

private:
    message::source _source;
    std::int32_t _id = 0;
};

struct buffered_fixture {
    buffered_fixture() : dispatcher(make_shared<message::testing_dispatcher>()) {
        auto inner_owned = auto_ptr<socket>(new inner_socket(dispatcher));
        // The raw pointer is taken before ownership moves into the buffered socket. It stays valid
        // only as long as `buffered` lives.
        inner = static_cast<inner_socket*>(inner_owned.get());
        buffered = std::make_unique<buffered_socket>(std::move(inner_owned));
        buffered->open(callback<void(int)>([](int) {}), 5);
    }
    shared_ptr<message::testing_dispatcher> dispatcher;
    inner_socket* inner;
    std::unique_ptr<buffered_socket> buffered;
};

TEST(BufferedSocket, TakesWholeWritesAndHandsTheRestOnAsTheInnerSocketHasRoom) {
    buffered_fixture f;
    std::vector<unsigned char> data(10000);
    // 7 is odd, so the pattern repeats only every 256 bytes, and a lost or shifted byte shows when
    // the received text is compared at the end.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    const auto r = f.buffered->write(array_const_ref<unsigned char>(data.data(), 10000));
    // The caller is told that the whole write was taken although the inner socket took 4096 bytes.
    // The other 5904 wait in the buffer, and one writable request is armed to move them.
    EXPECT_EQ(r, (socket::transfer_result{10000, 0}));
    EXPECT_EQ(f.inner->received.size(), 4096u);
    EXPECT_EQ(f.buffered->buffered_size(), 10000 - 4096);
    ASSERT_EQ(f.inner->writable.size(), 1u);

    // While armed, a further write tries once at once and does not ask again.
    const unsigned char more[] = {1, 2, 3};
    // The 3 bytes join the 5904 waiting ones, and the immediate try hands on 4096 of these 5907.
    // That makes 8192 received and leaves 1811, still covered by the request already armed.
    EXPECT_EQ(f.buffered->write(array_const_ref<unsigned char>(more, 3)), (socket::transfer_result{3, 0}));
    EXPECT_EQ(f.inner->received.size(), 8192u);
    EXPECT_EQ(f.inner->writable.size(), 1u);

    // The remaining 1811 bytes fit into one inner write, so a single notification empties the
    // buffer and no new request follows.
    f.inner->become_writable();
    EXPECT_EQ(f.inner->received.size(), 10003u);
    EXPECT_EQ(f.buffered->buffered_size(), 0);
    EXPECT_TRUE(f.inner->writable.empty());
    // The buffer grew past what is kept, so its memory is gone.
    EXPECT_EQ(f.buffered->buffer_capacity(), 0);
    EXPECT_EQ(f.inner->received.substr(0, 10000), std::string(data.begin(), data.end()));
}

TEST(BufferedSocket, SmallBuffersAreKeptForReuse) {
    buffered_fixture f;
    // With room for 10 bytes, 90 of the 100 have to be buffered, which forces an allocation.
    // Raising the limit again lets one notification drain them, so what is then measured is the
    // capacity of an empty buffer.
    f.inner->accept = 10;
    const std::vector<unsigned char> data(100, 0x55);
    f.buffered->write(array_const_ref<unsigned char>(data.data(), 100));
    f.inner->accept = 4096;
    f.inner->become_writable();
    EXPECT_EQ(f.buffered->buffered_size(), 0);
    EXPECT_GT(f.buffered->buffer_capacity(), 0);
    EXPECT_LE(f.buffered->buffer_capacity(), buffered_socket::kept_capacity);
}

TEST(BufferedSocket, WritabilityFollowsTheInnerSocketsState) {
    buffered_fixture f;
    int calls = 0;
    // While connecting, a writable request posts no message, and a write takes nothing and buffers
    // nothing. The caller keeps its bytes.
    f.inner->current = state::connecting;
    f.buffered->notify_writable(callback<void(int)>([&](int) { ++calls; }));
    EXPECT_TRUE(f.dispatcher->immediate().empty());
    const unsigned char b[] = {1};
    EXPECT_EQ(f.buffered->write(array_const_ref<unsigned char>(b, 1)), (socket::transfer_result{0, 0}));
    EXPECT_EQ(f.buffered->buffered_size(), 0);

    f.inner->current = state::connected;
    EXPECT_EQ(f.buffered->write(array_const_ref<unsigned char>(b, 0)), (socket::transfer_result{0, 0}));
    // Connected and with an empty buffer, the socket is writable already, so the notification is
    // posted to the dispatcher instead of waiting for the inner socket.
    f.buffered->notify_writable(callback<void(int)>([&](int) { ++calls; }));
    ASSERT_EQ(f.dispatcher->immediate().size(), 1u);
    f.dispatcher->immediate()[0].msg->run();
    // A total of 1 also shows that the request made while connecting has not fired alongside this
    // one.
    EXPECT_EQ(calls, 1);
    // Disconnecting cancels a notification not yet delivered.
    f.buffered->notify_writable(callback<void(int)>([&](int) { ++calls; }));
    // Running a message by hand does not take it off the list, so the 2 are the one already run
    // and the new one.
    EXPECT_EQ(f.dispatcher->immediate().size(), 2u);
    f.buffered->disconnect();
    EXPECT_TRUE(f.dispatcher->immediate().empty());
    EXPECT_EQ(f.buffered->get_state(), state::disconnected);
}

// ---- the TCP adapter in states that do not accept the call

struct adapter_fixture {
    // A null communicator is enough while no test gets as far as a connect. A test that does needs
    // a real one.
    adapter_fixture()
        : dispatcher(make_shared<message::testing_dispatcher>()),
          tcp(shared_ptr<krel::network::low_latency::communicator>(), krel::network::stream_socket_options{},
              dispatcher) {}

    // Plain codes in a vector let one comparison check both how many errors were recorded and
    // which.
    std::vector<std::int32_t> codes() {
        error_stack errors;
        tcp.get_errors(errors);
        std::vector<std::int32_t> out;
        for (const auto& e : errors)
            out.push_back(e.error.code());
        return out;
    }

    shared_ptr<message::testing_dispatcher> dispatcher;
    krel::network::communicator2::tcp_socket tcp;
};

TEST(LegacyAdapter, ARefusedOpenIsFinalAndSilent) {
    adapter_fixture f;
    // A negative id is refused. The adapter goes to the error state without posting a message, so
    // the return value is how the caller learns of it.
    EXPECT_EQ(f.tcp.open(callback<void(int)>([](int) {}), -1), socket::open_refused);
    EXPECT_EQ(f.tcp.get_state(), state::error);
    EXPECT_TRUE(f.dispatcher->immediate().empty());
    EXPECT_EQ(f.codes(), (std::vector<std::int32_t>{generic_error::precondition_violation}));
    // A valid id does not revive the socket, and the second refusal adds no error to the first.
    EXPECT_EQ(f.tcp.open(callback<void(int)>([](int) {}), 1), socket::open_refused);
    EXPECT_EQ(f.codes().size(), 1u);
}

TEST(LegacyAdapter, CallsInTheWrongStateRecordOnePreconditionViolation) {
    using call = void (*)(krel::network::communicator2::tcp_socket&);
    // The lambdas capture nothing, so they convert to plain function pointers, and each call can
    // be made twice on the same adapter.
    const call calls[] = {
        [](krel::network::communicator2::tcp_socket& s) {
            unsigned char b[4];
            EXPECT_EQ(s.read(array_ref<unsigned char>(b, 4)), (socket::transfer_result{0, 0}));
        },
        [](krel::network::communicator2::tcp_socket& s) {
            const unsigned char b[4] = {};
            EXPECT_EQ(s.write(array_const_ref<unsigned char>(b, 4)), (socket::transfer_result{0, 0}));
        },
        [](krel::network::communicator2::tcp_socket& s) { s.disconnect(); },
        [](krel::network::communicator2::tcp_socket& s) { s.notify_readable(callback<void(int)>([](int) {})); },
        [](krel::network::communicator2::tcp_socket& s) { s.notify_writable(callback<void(int)>([](int) {})); },
    };
    for (const call c : calls) {
        // Error is final, so each call needs a fresh adapter.
        adapter_fixture f;
        int notified = 0;
        // Adding the id checks two things at once: one notification with id 3 gives 3, a second
        // one would give 6.
        ASSERT_EQ(f.tcp.open(callback<void(int)>([&](int id) { notified += id; }), 3), socket::open_ok);
        EXPECT_EQ(f.tcp.get_state(), state::not_connected);
        c(f.tcp);
        EXPECT_EQ(f.tcp.get_state(), state::error);
        EXPECT_EQ(f.codes(), (std::vector<std::int32_t>{generic_error::precondition_violation}));
        // The one notification of the failure; a second bad call records nothing more.
        ASSERT_EQ(f.dispatcher->immediate().size(), 1u);
        c(f.tcp);
        EXPECT_EQ(f.codes().size(), 1u);
        f.dispatcher->immediate()[0].msg->run();
        EXPECT_EQ(notified, 3);
        // Error is final: setting a local address is refused too, silently.
        f.tcp.set_local_address(address());
        EXPECT_EQ(f.codes().size(), 1u);
    }
}

} // namespace
