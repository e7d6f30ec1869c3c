// Connections over the socket factory (real TCP sockets on 127.0.0.1: the state machine, the owner's
// three messages, the peer's end and failures) and the factory's observers of settings changes.
#include "krel_net_connection2.h"

#include "krel_net_comm_observer.h"
#include "krel_net_communicator2.h"
#include "net_loopback_test_support.h"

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
using krel::handle2;
using krel::make_shared;
using krel::message;
using krel::optional;
using krel::shared_ptr;
using krel::string;
using krel::network::address;
using krel::network::comm_observer;
using krel::network::communicator2;
using krel::network::connection2;
using krel::network::interface_snapshot;
using krel::network::socket_error;
using krel::network::stream_protocol;
using krel::network::stream_socket_options;
using loopback_test::closed_port;
using loopback_test::loopback4;
using loopback_test::no_detector;
using loopback_test::recv_exactly;
using loopback_test::tcp_listener;
using loopback_test::test_loop;
using conn_state = connection2::state;
using reason = connection2::close_reason;

// Drives connection2 through connecting, traffic, failure, reset and reconnection against
// listeners opened by the same test, then checks the text tables and comm_observer. Each test
// builds a fixture, whose loop supplies the dispatcher the factory works on; calls such as connect
// and notify_readable start work, and the test runs the loop until a condition holds. Where late
// or unwanted messages matter, the loop runs a little longer before the result is compared.
// Connections and observers are declared after the fixture, so they are destroyed before the
// factory they refer to. The resolver ignores its queries, which is enough because the tests dial
// loopback addresses directly.
class no_resolver final : public krel::network::name_resolver {
public:
    handle2 query_a(krel::network::name_query, krel::network::ipv4_completion) override { return {}; }
    handle2 query_aaaa(krel::network::name_query, krel::network::ipv6_completion) override { return {}; }
};

struct fixture {
    fixture() {
        communicator2::environment env;
        env.interface_detector = make_shared<no_detector>();
        env.resolver = make_shared<no_resolver>();
        factory = std::make_unique<communicator2>(std::move(env), loop.dispatcher());
    }
    // The factory goes while the loop still exists, and the loop then runs briefly so that work
    // still queued at that point gets its turn.
    ~fixture() {
        factory.reset();
        loop.run_for(10);
    }

    // Counts the connection's state messages, installing a new one after each delivery as an owner does.
    void watch(connection2& c) {
        // The message holds the connection and the fixture by reference, so neither may move or go
        // away while it can still be delivered.
        c.state_notification() = krel::make_message([this, &c] {
            // The state is read when the message runs, not when the change happened, so an entry
            // names the state at delivery.
            seen.push_back(std::string(krel::network::state_text(c.get_state()).data(),
                                       krel::network::state_text(c.get_state()).size()));
            watch(c);
        });
    }

    // Declared before the factory because members are destroyed in reverse order: the loop must
    // outlive what was built on its dispatcher.
    test_loop loop;
    std::unique_ptr<communicator2> factory;
    std::vector<std::string> seen;
};

stream_socket_options tcp() {
    stream_socket_options o;
    o.protocol = stream_protocol::tcp;
    return o;
}

std::string text(array_const_ref<char> t) {
    return std::string(t.data(), t.size());
}

// Keeps the notes in stack order and drops the error codes. An error without a note still yields
// an empty string, so an empty result means no errors at all.
std::vector<std::string> notes(const connection2& c) {
    error_stack errors;
    c.get_errors(errors);
    std::vector<std::string> out;
    for (const auto& e : errors)
        out.push_back(text(e.note.view()));
    return out;
}

TEST(Connection2, ConnectsCarriesBytesBothWaysAndSeesThePeersEnd) {
    fixture f;
    tcp_listener server;
    // The 7 is the tag handed back to the readiness callback; tag_seen starts at -1 so that a
    // callback that never ran cannot pass for it.
    connection2 c(*f.factory, 7);
    f.watch(c);
    int readable = 0;
    int tag_seen = -1;
    // Asked before the connection is up: kept, and requested once it is.
    c.notify_readable(callback<void(int)>([&](int tag) {
        ++readable;
        tag_seen = tag;
    }));
    c.connect(address(), loopback4(server.port), tcp());
    // The loop has not run since connect, so the change to connecting must happen inside the call
    // itself.
    EXPECT_EQ(c.get_state(), conn_state::connecting);
    unsigned char buffer[64];
    EXPECT_EQ(c.read(array_ref<unsigned char>(buffer, 64)), 0); // connecting: nothing, no error
    ASSERT_TRUE(f.loop.run_until([&] { return c.get_state() == conn_state::connected; }));
    EXPECT_TRUE(notes(c).empty());
    // Accepting this late is fine: the system completes the TCP handshake for a listening socket
    // before accept is called.
    const int peer = server.accept_one();
    ASSERT_GE(peer, 0);

    const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(c.write(array_const_ref<unsigned char>(hello, 5)), 5);
    EXPECT_EQ(recv_exactly(peer, 5), "hello");

    ASSERT_EQ(::send(peer, "back", 4, 0), 4);
    // This answers the single request made before connect; no second one has been made yet.
    ASSERT_TRUE(f.loop.run_until([&] { return readable == 1; }));
    EXPECT_EQ(tag_seen, 7);
    EXPECT_EQ(c.read(array_ref<unsigned char>(buffer, 64)), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "back");

    int writable = 0;
    // A new connection with almost nothing queued has room to send, so this needs no action from
    // the peer.
    c.notify_writable(callback<void(int)>([&](int) { ++writable; }));
    ASSERT_TRUE(f.loop.run_until([&] { return writable == 1; }));

    // The peer leaves: the readable step or the read that follows sees it and closes "by peer".
    c.notify_readable(callback<void(int)>([&](int) { ++readable; }));
    ::close(peer);
    // The count is 1 from the earlier delivery, so 2 means the new request was answered. Only then
    // does the condition read, and that read can meet the end of the stream and close the
    // connection.
    ASSERT_TRUE(f.loop.run_until([&] {
        if (readable == 2)
            c.read(array_ref<unsigned char>(buffer, 64));
        return c.get_state() == conn_state::not_connected;
    }));
    EXPECT_EQ(c.get_close_reason(), reason::disconnected_by_peer);
    // A later close keeps the first reason.
    c.disconnect();
    EXPECT_EQ(c.get_close_reason(), reason::disconnected_by_peer);
    // Leaves time for a message from the extra disconnect. The list must still hold three entries,
    // so closing again announces nothing.
    f.loop.run_for(20);
    EXPECT_EQ(f.seen, (std::vector<std::string>{"Connecting", "Connected", "Not Connected"}));
}

TEST(Connection2, ARefusedConnectEndsInErrorWithTheFactorysReasons) {
    fixture f;
    connection2 c(*f.factory, 1);
    f.watch(c);
    // Nothing listens on this port, so the loopback connect is refused.
    c.connect(address(), loopback4(closed_port()), tcp());
    ASSERT_TRUE(f.loop.run_until([&] { return c.get_state() == conn_state::not_connected; }));
    EXPECT_EQ(c.get_close_reason(), reason::error);
    error_stack errors;
    c.get_errors(errors);
    // The connection's own general failure sits at index 0 with an empty note, and the factory's
    // errors follow it. The cause is looked up with contains, so its exact position does not
    // matter.
    ASSERT_GE(errors.size(), 2);
    EXPECT_EQ(errors[0].error, generic_error::make(generic_error::subcomponent_failure));
    EXPECT_TRUE(errors[0].note.empty());
    EXPECT_TRUE(errors.contains(socket_error::make_error_code(socket_error::cannot_connect)));
    f.loop.run_for(20);
    EXPECT_EQ(f.seen, (std::vector<std::string>{"Connecting", "Not Connected"}));

    // A new connect starts clean: the old reason and errors go.
    tcp_listener server;
    c.connect(address(), loopback4(server.port), tcp());
    // Checked before the loop runs again, which shows that connect itself clears the old result.
    EXPECT_EQ(c.get_close_reason(), reason::disconnected);
    EXPECT_TRUE(notes(c).empty());
    ASSERT_TRUE(f.loop.run_until([&] { return c.get_state() == conn_state::connected; }));
}

TEST(Connection2, FailuresOfTheFactoryAreRecordedWithTheirCall) {
    fixture f;
    tcp_listener server;
    connection2 c(*f.factory, 1);

    // Nothing is recorded while not connected.
    c.start_sasl_handshake();
    EXPECT_TRUE(notes(c).empty());
    EXPECT_EQ(c.get_state(), conn_state::not_connected);

    c.connect(address(), loopback4(server.port), tcp());
    ASSERT_TRUE(f.loop.run_until([&] { return c.get_state() == conn_state::connected; }));
    c.start_sasl_handshake(); // this factory never offers it
    // The failure takes effect within the call: no loop run separates it from this check.
    EXPECT_EQ(c.get_state(), conn_state::not_connected);
    EXPECT_EQ(c.get_close_reason(), reason::error);
    EXPECT_EQ(notes(c), (std::vector<std::string>{"_comm.start_sasl_handshake()"}));

    // A protocol the factory refuses.
    stream_socket_options bad;
    bad.protocol = stream_protocol::sasl;
    c.connect(address(), loopback4(server.port), bad);
    EXPECT_EQ(c.get_state(), conn_state::not_connected);
    EXPECT_EQ(c.socket_id(), -1);
    // The call fails before there is a socket, hence the id of -1. A list with this one note also
    // shows that the handshake error from the previous connection was cleared.
    EXPECT_EQ(notes(c), (std::vector<std::string>{"_comm.create_socket()"}));
}

TEST(Connection2, ALocalAddressWithAPortIsBoundAndResetForgetsEverything) {
    fixture f;
    tcp_listener server;
    connection2 c(*f.factory, 1);
    int traffic = 0;
    // Sums both arguments, so 3 bytes written and none read give 3.
    c.set_traffic_callback(callback<void(int, int)>([&](int w, int r) { traffic += w + r; }));
    // Binding needs a port that is not in use, so a closed one is borrowed for the local end.
    address local = loopback4(closed_port());
    c.connect(local, loopback4(server.port), tcp());
    ASSERT_TRUE(f.loop.run_until([&] { return c.get_state() == conn_state::connected; }));
    address seen;
    ASSERT_TRUE(c.get_local_address(seen));
    EXPECT_EQ(seen.port, local.port);
    const unsigned char x[] = {1, 2, 3};
    EXPECT_EQ(c.write(array_const_ref<unsigned char>(x, 3)), 3);
    EXPECT_EQ(traffic, 3);

    int readable = 0;
    c.notify_readable(callback<void(int)>([&](int) { ++readable; }));
    const int peer = server.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, "z", 1, 0), 1);
    // The request is outstanding and the byte already sent, but the loop has not run since, so
    // reset has to cancel a callback that would otherwise be due.
    c.reset();
    EXPECT_EQ(c.get_state(), conn_state::not_connected);
    EXPECT_EQ(c.socket_id(), -1);
    EXPECT_FALSE(c.get_local_address(seen));
    f.loop.run_for(50);
    EXPECT_EQ(readable, 0);
    ::close(peer);
}

TEST(Connection2, AReconnectAsksForReadinessAfresh) {
    fixture f;
    tcp_listener first;
    tcp_listener second;
    connection2 c(*f.factory, 3);
    int readable = 0;
    c.connect(address(), loopback4(first.port), tcp());
    ASSERT_TRUE(f.loop.run_until([&] { return c.get_state() == conn_state::connected; }));
    // A request still outstanding when the socket is replaced must not hold back the new one's.
    c.notify_readable(callback<void(int)>([&](int) { ++readable; }));
    // Connects again without disconnecting first, so the connection must give up its old socket by
    // itself.
    c.connect(address(), loopback4(second.port), tcp());
    ASSERT_TRUE(f.loop.run_until([&] { return c.get_state() == conn_state::connected; }));
    c.notify_readable(callback<void(int)>([&](int) { ++readable; }));
    const int peer = second.accept_one();
    ASSERT_GE(peer, 0);
    // The first listener never accepts or sends, so this byte can only arrive over the second
    // socket.
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    EXPECT_TRUE(f.loop.run_until([&] { return readable == 1; }));
    ::close(peer);
}

TEST(Connection2, TextsOfStatesAndReasons) {
    // The last row of each table is a value outside the enumeration, 9 here and -1 for the
    // reasons, to pin the fallback text.
    const struct {
        conn_state s;
        const char* text;
    } states[] = {{conn_state::not_connected, "Not Connected"},
                  {conn_state::connecting, "Connecting"},
                  {conn_state::connected, "Connected"},
                  {conn_state::disconnecting, "Disconnecting"},
                  {static_cast<conn_state>(9), "!!!"}};
    for (const auto& row : states)
        EXPECT_EQ(text(krel::network::state_text(row.s)), row.text);
    const struct {
        reason r;
        const char* text;
    } reasons[] = {{reason::disconnected, "Disconnected"},
                   {reason::disconnected_by_peer, "Disconnected by Peer"},
                   {reason::error, "Error"},
                   {static_cast<reason>(-1), "!!!"}};
    for (const auto& row : reasons)
        EXPECT_EQ(text(krel::network::close_reason_text(row.r)), row.text);
}

TEST(CommObserver, ObserversAreToldInOrderOnceEachUntilTheyGo) {
    fixture f;
    std::vector<std::string> order;
    // The order of construction matters: a registers before b, and the expected lists rely on
    // being told in that order.
    comm_observer a(*f.factory);
    auto b = std::make_unique<comm_observer>(*f.factory);
    comm_observer quiet(*f.factory); // installs nothing
    a.parameters_changed = krel::make_message([&] { order.push_back("A params"); });
    b->parameters_changed = krel::make_message([&] { order.push_back("B params"); });
    b->constraint_changed = krel::make_message([&] { order.push_back("B constraint"); });

    f.factory->set_ip_options({}, true);
    f.factory->set_dns_settings({}, 0, false); // held messages were used up by the first change
    f.loop.run_for(20);
    // Two changes give one entry per observer. B's constraint message is not used here and stays
    // installed for the next part.
    EXPECT_EQ(order, (std::vector<std::string>{"A params", "B params"}));

    order.clear();
    a.parameters_changed = krel::make_message([&] { order.push_back("A params"); });
    a.constraint_changed = krel::make_message([&] { order.push_back("A constraint"); });
    // Takes up A's new constraint message and the one B still holds. The loop has not run when b
    // is destroyed below, so B's is never delivered.
    f.factory->set_interface_constraint({});
    f.factory->set_ip_options({}, false);
    b.reset(); // its posted message goes with it
    f.loop.run_for(20);
    // A's two messages are separate slots, each used once, and arrive in the order of the two
    // setting calls.
    EXPECT_EQ(order, (std::vector<std::string>{"A constraint", "A params"}));
}

} // namespace
