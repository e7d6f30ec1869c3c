// The socket factory: its socket table, the connect sequence over several answers and local
// addresses (with scripted socket objects, so every attempt and its outcome is known), real TCP and
// UDP sockets on 127.0.0.1 and ::1 (refusals, time-outs, data, the interface constraint), and the
// server-certificate trust decision.
#include "krel_net_communicator2.h"

#include "Posix/krel_message_dispatcher_Posix.h"
#include "krel_net_communicator2_legacy_socket.h"
#include "krel_net_low_latency_sniffing_socket.h"
#include "net_loopback_test_support.h"
#include "tls_openssl_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using krel::array;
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
using krel::network::communicator2;
using krel::network::datagram_protocol;
using krel::network::datagram_socket_options;
using krel::network::interface_constraint;
using krel::network::interface_kind;
using krel::network::interface_snapshot;
using krel::network::ipv4_answer;
using krel::network::ipv6_address;
using krel::network::ipv6_answer;
using krel::network::name_query;
using krel::network::socket_error;
using krel::network::stream_protocol;
using krel::network::stream_socket_options;
using state = krel::network::socket::state;
using loopback_test::loopback4;
using loopback_test::tcp_listener;
using loopback_test::test_loop;

// ---- a message loop of the test's own thread

// ---- fakes of the factory's environment

class fake_detector final : public krel::network::interface_detector_base {
public:
    // Hands out the list a test built with add(). With no add() call the factory sees a host
    // without interfaces, which is how most sequence tests run, with the local address left
    // unbound.
    void do_get_all_interfaces(interface_snapshot& out) override { out = snapshot; }
    address get_local_address_for(const address&) override { return {}; }
    bool is_monitoring_network_parameters() const override { return enabled; }
    void do_enable_notify_network_parameters_changed(bool on) override { enabled = on; }
    // The message is only stored, never posted from here. A test plays a network change by moving
    // it out of `changed` and running it, and an empty `changed` shows that the factory took its
    // message back.
    void set_network_parameters_changed_message(auto_ptr<message> m) override { changed = std::move(m); }
    void reset_network_parameters_changed_message() override { changed.reset(); }

    void add(std::uint32_t ipv4, interface_kind kind) {
        krel::network::network_interface record;
        record.address.ipv4 = ipv4;
        record.kind = kind;
        record.flags = krel::network::interface_flags::up;
        snapshot.push_back(record);
    }

    interface_snapshot snapshot;
    auto_ptr<message> changed;
    bool enabled = false;
};

// Answers the names it knows at once; every question is written down ("A name", "AAAA name").
class fake_override final : public krel::network::dns_override_resolver {
public:
    // Three outcomes are kept apart. An unknown name gives an empty optional, and the factory then
    // turns to the resolver. A name with an empty list gives a present but default-constructed
    // answer: the question is settled and there is no address. Otherwise the listed addresses come
    // back in their order, which is the order the factory tries them in.
    optional<ipv4_answer> resolve_a(array_const_ref<char> name) override {
        const std::string n(name.data(), name.size());
        // Written down before the look-up, so names that are not in the map show up in `asked` as
        // well.
        asked.push_back("A " + n);
        const auto it = a.find(n);
        if (it == a.end())
            return {};
        if (it->second.empty())
            return optional<ipv4_answer>(ipv4_answer());
        array<std::uint32_t> list;
        for (std::uint32_t v : it->second)
            list.push_back(v);
        return optional<ipv4_answer>(ipv4_answer(std::move(list)));
    }
    // Works as resolve_a does, but over its own map. A test that lets the factory reach the IPv6
    // question therefore needs an entry here, even an empty one; without it the question goes to
    // held_resolver, which never answers, and the connect hangs.
    optional<ipv6_answer> resolve_aaaa(array_const_ref<char> name) override {
        const std::string n(name.data(), name.size());
        asked.push_back("AAAA " + n);
        const auto it = aaaa.find(n);
        if (it == aaaa.end())
            return {};
        if (it->second.empty())
            return optional<ipv6_answer>(ipv6_answer());
        array<ipv6_address> list;
        for (const ipv6_address& v : it->second)
            list.push_back(v);
        return optional<ipv6_answer>(ipv6_answer(std::move(list)));
    }

    // An empty list stands for "no answer".
    std::map<std::string, std::vector<std::uint32_t>> a;
    // Keyed by the exact name asked for; an empty list has the same meaning as in `a`.
    std::map<std::string, std::vector<ipv6_address>> aaaa;
    std::vector<std::string> asked;
};

// A resolver that never answers by itself: the test sees the questions and whether they were cancelled.
class held_resolver final : public krel::network::name_resolver {
public:
    // The completion is dropped unused, so a look-up stays pending for as long as the test likes.
    // Releasing the returned handle runs the lambda and counts a cancellation. The lambda holds a
    // bare `this`, so the resolver has to outlive the handles it gave out.
    handle2 query_a(name_query q, krel::network::ipv4_completion) override {
        ++questions;
        return krel::make_handle2([this]() noexcept { ++cancelled; });
    }
    handle2 query_aaaa(name_query q, krel::network::ipv6_completion) override {
        ++questions;
        return krel::make_handle2([this]() noexcept { ++cancelled; });
    }
    int questions = 0;
    int cancelled = 0;
};

// The second argument is the text for an address without a number. Both temporaries live until the
// end of the full expression, so the characters are copied before their string goes away.
std::string ip_text(const address& a) {
    return std::string(address::ip_to_string(a, "-").view().data(), address::ip_to_string(a, "-").size());
}

// Socket objects whose every connect attempt is written down as "local>remote" and ends as scripted:
// connected, or failed with a KREL-SOCKET code whose note is the remote address.
struct script {
    std::map<std::string, int> outcome; // remote text -> error code, or -1 for success
    // Used for a remote address that `outcome` does not list; -1 here makes such attempts succeed.
    int otherwise = socket_error::general;
    // Filled in the order of the connect calls, across the sockets made from this script, so it
    // shows the whole sequence of one factory connect.
    std::vector<std::string> attempts;
    // A disconnection that does not finish at once.
    bool linger = false;
    // The waiters the factory handed the last socket.
    callback<void(int)> readable;
    callback<void(int)> writable;
    // The last socket made, to drive its state from the test.
    class scripted_socket* last = nullptr;
};

// Stands in for a stream socket behind the factory. State changes go through change(), which wakes
// the factory by a posted notice; the factory then reads the state and the errors back through
// get_state() and get_errors(). The object keeps nothing for the test itself: attempts, waiters
// and the pointer to the newest socket live in the script, which outlives it.
class scripted_socket final : public krel::network::socket {
public:
    scripted_socket(script& s, shared_ptr<message::dispatcher> d) : _script(s), _notices(d), _work(d) {
        s.last = this;
    }
    // The pointer is cleared only if it still means this object. When a newer socket has been made
    // before this one goes, `last` already points to the newer one and must stay.
    ~scripted_socket() override {
        if (_script.last == this)
            _script.last = nullptr;
    }

    // Sets the state without posting a notice, so a freshly created socket reads not_connected and
    // the factory gets no wake-up for it.
    std::int32_t open(callback<void(int)> notify, std::int32_t id) override {
        _notify = std::move(notify);
        _id = id;
        _state = state::not_connected;
        return open_ok;
    }
    void set_local_address(const address& local) override { _local = local; }
    // The attempt is recorded and the state set to connecting at once, but the outcome is posted
    // and comes in a later turn of the loop. The factory is therefore never told the result inside
    // its own connect call.
    void connect(const address& remote) override {
        _script.attempts.push_back(ip_text(_local) + ">" + ip_text(remote));
        const auto it = _script.outcome.find(ip_text(remote));
        const int code = it == _script.outcome.end() ? _script.otherwise : it->second;
        change(state::connecting);
        // The message runs after `remote` may be gone, so the note is a copy that the lambda
        // captures by value.
        const std::string note = ip_text(remote);
        _work.post(krel::make_message([this, code, note] {
            if (code < 0) {
                change(state::connected);
            } else {
                // The error goes in before the state changes, so whoever wakes up on the error
                // state already finds the reason in get_errors().
                _errors.push(socket_error::make_error_code(code), KREL_LOCATION,
                             array_const_ref<char>(note.data(), static_cast<std::int32_t>(note.size())));
                change(state::error);
            }
        }));
    }
    // With `linger` the socket stops at disconnecting and stays there until the test calls
    // change(state::disconnected) itself.
    void disconnect() override { change(_script.linger ? state::disconnecting : state::disconnected); }
    // The waiter goes to the script and is not run from here. The test fires it by hand, even
    // after the factory has lost interest in the socket.
    void notify_writable(callback<void(int)> fn) override { _script.writable = std::move(fn); }
    // Claims to have taken the whole buffer, so a write through the factory is never partial here.
    transfer_result write(array_const_ref<unsigned char> d) override { return {d.size(), 0}; }
    void notify_readable(callback<void(int)> fn) override { _script.readable = std::move(fn); }
    transfer_result read(array_ref<unsigned char>) override { return {0, 2}; }
    message::source& message_source() override { return _notices; }
    state get_state() const override { return _state; }
    void get_errors(error_stack& out) const override { out.append(_errors.entries()); }
    std::int32_t id() const override { return _id; }
    bool get_local_host(address& out) const override {
        out = _local;
        if (out.ipv4 == 0 && !out.has_ipv6())
            out.ipv4 = 0x0A000063; // the address the system would have picked
        return true;
    }
    void set_traffic_callback(callback<void(int, int)>) override {}

    // The new state is set first, then a notice not yet delivered is withdrawn and one fresh
    // notice is posted. At most one is pending at a time, and its receiver reads the newest state:
    // connecting followed quickly by connected may be seen as connected alone.
    void change(state s) {
        _state = s;
        _notices.cancel_all();
        _notices.post(auto_ptr<message>(new notify_msg(_notify, _id)));
    }

    // A reference, so the script must outlive the socket. The fixture sees to it by destroying the
    // factory first.
    script& _script;
    state _state = state::invalid;
    callback<void(int)> _notify;
    std::int32_t _id = -1;
    address _local;
    error_stack _errors;
    // Kept apart from _work because change() cancels whatever is pending here. With a single
    // source, a state change made by the test would also wipe out a connect outcome still on its
    // way.
    message::source _notices;
    message::source _work;
};

// A factory over the fakes; `scripted` makes every stream socket a scripted one.
struct fixture {
    // With `scripted` false the stream maker stays empty and the factory uses its built-in
    // sockets; the faked detector, names and resolver remain. The maker's lambda captures `this`,
    // so a fixture must not be moved or copied.
    explicit fixture(bool scripted = true) {
        detector = make_shared<fake_detector>();
        names = make_shared<fake_override>();
        resolver = make_shared<held_resolver>();
        communicator2::environment env;
        env.interface_detector = detector;
        env.dns_override = names;
        env.resolver = resolver;
        if (scripted) {
            env.stream_maker = communicator2::stream_socket_maker(
                [this](const stream_socket_options&) -> auto_ptr<krel::network::socket> {
                    return auto_ptr<krel::network::socket>(new scripted_socket(plan, loop.dispatcher()));
                });
        }
        factory = std::make_unique<communicator2>(std::move(env), loop.dispatcher());
    }
    // Socket threads may have posted to the loop just before the end; those posts are drained (they
    // find their sockets gone) rather than left with the loop.
    ~fixture() {
        // The factory goes while the loop, the script and the fakes still exist, since its sockets
        // refer to them.
        factory.reset();
        loop.run_for(10);
    }

    // Connects and counts the callbacks; runs the loop until the first one.
    bool connect_and_wait(std::int32_t id, const address& remote, int ms = 5000) {
        // Returns false if the factory refuses the connect or if no callback comes within `ms`.
        // `callbacks` is not reset here: before a second connect in the same fixture the test must
        // set it to 0, or the wait ends at once on the old count.
        if (!factory->connect(id, remote, callback<void(int)>([this](int) { ++callbacks; })))
            return false;
        return loop.run_until([&] { return callbacks > 0; }, ms);
    }

    // Keeps the codes alone, in stack order. A test that also cares about the note or the error's
    // category calls get_errors() itself.
    std::vector<std::int32_t> error_codes(std::int32_t id) {
        error_stack errors;
        factory->get_errors(id, errors);
        std::vector<std::int32_t> out;
        for (const auto& e : errors)
            out.push_back(e.error.code());
        return out;
    }

    // Declared ahead of the factory because sockets post to this loop and write into the plan for
    // as long as they live.
    test_loop loop;
    script plan;
    shared_ptr<fake_detector> detector;
    shared_ptr<fake_override> names;
    shared_ptr<held_resolver> resolver;
    std::unique_ptr<communicator2> factory;
    int callbacks = 0;
};

// Leaves the numeric part empty, which is what makes the factory look the name up.
address host(const char* name, std::uint16_t port) {
    address a;
    a.host = string(name);
    a.port = port;
    return a;
}

address ipv4(std::uint32_t value, std::uint16_t port) {
    address a;
    a.ipv4 = value;
    a.port = port;
    return a;
}

// The other options keep their defaults. The sniffer test relies on this, as its captured socket
// is made from these options unchanged.
stream_socket_options tcp_options() {
    stream_socket_options o;
    o.protocol = stream_protocol::tcp;
    return o;
}

// ---- the socket table

TEST(Communicator2Table, IdsGrowAndAreNeverReusedWhileSlotsAre) {
    fixture f;
    EXPECT_EQ(f.factory->create_socket(tcp_options()), 0);
    EXPECT_TRUE(f.factory->close(0));
    // Id 0 is free again, yet the next socket gets 1. An owner that still holds the old number
    // therefore reads invalid and cannot reach someone else's socket.
    EXPECT_EQ(f.factory->create_socket(tcp_options()), 1);
    EXPECT_EQ(f.factory->get_state(0), state::invalid);
    EXPECT_EQ(f.factory->get_state(1), state::not_connected);
}

TEST(Communicator2Table, RefusedProtocolsSpendNoId) {
    fixture f;
    stream_socket_options sasl = tcp_options();
    sasl.protocol = stream_protocol::sasl;
    stream_socket_options none = tcp_options();
    none.protocol = stream_protocol::unspecified;
    datagram_socket_options icmp;
    icmp.protocol = datagram_protocol::icmp;
    EXPECT_EQ(f.factory->create_socket(sasl), -1);
    EXPECT_EQ(f.factory->create_socket(none), -1);
    EXPECT_EQ(f.factory->create_socket(icmp), -1);
    // Still 0 after three refusals, so a refused creation leaves the id counter where it was.
    EXPECT_EQ(f.factory->create_socket(tcp_options()), 0);
}

// Checks creation alone, with and without a stream maker; no handshake is run. Both factories
// answer 0 because each counts its own ids.
TEST(Communicator2Table, TlsSocketsNeedNoInstalledMaker) {
    fixture plain(false);
    stream_socket_options tls = tcp_options();
    tls.protocol = stream_protocol::tls;
    EXPECT_EQ(plain.factory->create_socket(tls), 0);
    EXPECT_EQ(plain.factory->get_state(0), state::not_connected);
    fixture scripted;
    EXPECT_EQ(scripted.factory->create_socket(tls), 0);
}

TEST(Communicator2Table, AbsentIdsNeverFailLoudly) {
    fixture f;
    const std::int32_t id = f.factory->create_socket(tcp_options());
    // The id is one that existed, so the calls below meet a closed socket and not a number that
    // was never given out.
    ASSERT_TRUE(f.factory->close(id));
    unsigned char buffer[4] = {};
    address a;
    EXPECT_FALSE(f.factory->close(id));
    EXPECT_EQ(f.factory->get_state(id), state::invalid);
    EXPECT_EQ(f.factory->read(id, array_ref<unsigned char>(buffer, 4)), -1);
    EXPECT_EQ(f.factory->write(id, array_const_ref<unsigned char>(buffer, 4)), -1);
    EXPECT_FALSE(f.factory->get_local_host(id, a));
    EXPECT_FALSE(f.factory->want_read(id, callback<void(int)>([](int) {})));
    EXPECT_FALSE(f.factory->want_write(id, callback<void(int)>([](int) {})));
    EXPECT_FALSE(f.factory->set_traffic_callback(id, callback<void(int, int)>([](int, int) {})));
    EXPECT_FALSE(f.factory->connect(id, ipv4(0x7F000001, 9), callback<void(int)>([](int) {})));
    error_stack errors;
    f.factory->get_errors(id, errors);
    // The other calls report a bad id through their return value. get_errors() has none, so it
    // puts a single entry into the caller's stack.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].error, generic_error::make(generic_error::precondition_violation));
    EXPECT_EQ(std::string(errors[0].note.data(), errors[0].note.size()), "Bad socket id.");
}

TEST(Communicator2Table, NotificationsNeedAConnectedSocketAndSaslIsNotOffered) {
    // The socket exists but has not been connected, so these refusals have another cause than the
    // bad ids of the test above.
    fixture f;
    const std::int32_t id = f.factory->create_socket(tcp_options());
    EXPECT_FALSE(f.factory->want_read(id, callback<void(int)>([](int) {})));
    EXPECT_FALSE(f.factory->want_write(id, callback<void(int)>([](int) {})));
    EXPECT_FALSE(f.factory->start_sasl_handshake(id, callback<void(int)>([](int) {})));
}

// ---- the connect sequence with scripted sockets

TEST(Communicator2Sequence, FailuresThatAllowAnotherAddressMoveOnOthersStop) {
    struct row {
        int first;
        bool second_tried;
    };
    const row rows[] = {
        {socket_error::cannot_connect, true},
        {socket_error::bad_server_certificate, true},
        {socket_error::network_unreachable, true},
        {socket_error::host_unreachable, true},
        {socket_error::connection_reset, false},
        {socket_error::address_in_use, false},
        {socket_error::unacceptable_security_level, false},
        {socket_error::general, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.first);
        // A new fixture for each row, so that ids, attempts and the callback count start from
        // nothing.
        fixture f;
        f.names->a["two.test"] = {0xC0000201, 0xC0000202};
        f.plan.outcome = {{"192.0.2.1", r.first}, {"192.0.2.2", -1}};
        const std::int32_t id = f.factory->create_socket(tcp_options());
        ASSERT_TRUE(f.connect_and_wait(id, host("two.test", 5061)));
        // Keeps the loop going after the first callback so that a surplus second one would be
        // counted.
        f.loop.run_for(20);
        EXPECT_EQ(f.callbacks, 1);
        if (r.second_tried) {
            EXPECT_EQ(f.plan.attempts, (std::vector<std::string>{"->192.0.2.1", "->192.0.2.2"}));
            EXPECT_EQ(f.factory->get_state(id), state::connected);
            EXPECT_TRUE(f.error_codes(id).empty());
        } else {
            EXPECT_EQ(f.plan.attempts, (std::vector<std::string>{"->192.0.2.1"}));
            EXPECT_EQ(f.factory->get_state(id), state::error);
            // When the sequence stops, the code of the failed attempt reaches the owner unchanged.
            EXPECT_EQ(f.error_codes(id), (std::vector<std::int32_t>{r.first}));
        }
    }
}

TEST(Communicator2Sequence, IPv6IsAskedOnlyOnceEveryIPv4AddressFailedAndTheFirstFailureIsReported) {
    fixture f;
    f.names->a["both.test"] = {0xC0000201, 0xC0000202};
    // Known to have no IPv6 address. Leaving the entry out would send the question to the
    // resolver, which holds it, and the connect would never end.
    f.names->aaaa["both.test"] = {};
    // Two different codes, so the reported error shows which attempt it came from. The attempt to
    // the name alone ends in `otherwise`, a third code.
    f.plan.outcome = {{"192.0.2.1", socket_error::cannot_connect}, {"192.0.2.2", socket_error::host_unreachable}};
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, host("both.test", 443)));
    f.loop.run_for(20);
    EXPECT_EQ(f.callbacks, 1);
    EXPECT_EQ(f.names->asked, (std::vector<std::string>{"A both.test", "AAAA both.test"}));
    // Without any IPv6 answer one last attempt goes to the name alone, which cannot connect.
    EXPECT_EQ(f.plan.attempts, (std::vector<std::string>{"->192.0.2.1", "->192.0.2.2", "->-"}));
    error_stack errors;
    f.factory->get_errors(id, errors);
    // Three attempts failed but one error is left, the one from 192.0.2.1. The later
    // host_unreachable and the failure of the last attempt are not added.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].error, socket_error::make_error_code(socket_error::cannot_connect));
    EXPECT_EQ(std::string(errors[0].note.data(), errors[0].note.size()), "192.0.2.1");
    EXPECT_EQ(f.factory->get_state(id), state::error);
}

TEST(Communicator2Sequence, ANameWithoutIPv4GoesStraightToIPv6) {
    fixture f;
    f.names->a["six.test"] = {};
    f.names->aaaa["six.test"] = {ipv6_address{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1},
                                 ipv6_address{0x2001, 0xdb8, 0, 0, 0, 0, 0, 2}};
    // The keys must match ip_to_string() letter for letter: capital hex digits and no shortened
    // run of zeros. A key written as "2001:db8::1" would not be found, and the attempt would end
    // in `otherwise`.
    f.plan.outcome = {{"2001:DB8:0:0:0:0:0:1", socket_error::cannot_connect}, {"2001:DB8:0:0:0:0:0:2", -1}};
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, host("six.test", 443)));
    EXPECT_EQ(f.names->asked, (std::vector<std::string>{"A six.test", "AAAA six.test"}));
    // The empty IPv4 answer costs no attempt: the first entry is already an IPv6 address, and the
    // second follows because cannot_connect allows another one.
    EXPECT_EQ(f.plan.attempts,
              (std::vector<std::string>{"->2001:DB8:0:0:0:0:0:1", "->2001:DB8:0:0:0:0:0:2"}));
    EXPECT_EQ(f.factory->get_state(id), state::connected);
}

TEST(Communicator2Sequence, NumericAddressesAreNeverLookedUpNorRetried) {
    fixture f;
    // cannot_connect would allow another address if there were one. A numeric target has just
    // itself, so a single attempt is expected.
    f.plan.outcome = {{"192.0.2.9", socket_error::cannot_connect}};
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, ipv4(0xC0000209, 80)));
    f.loop.run_for(20);
    // Neither the override nor the resolver is asked, so the number bypasses both stages of the
    // look-up.
    EXPECT_TRUE(f.names->asked.empty());
    EXPECT_EQ(f.resolver->questions, 0);
    EXPECT_EQ(f.plan.attempts, (std::vector<std::string>{"->192.0.2.9"}));
    EXPECT_EQ(f.callbacks, 1);
    EXPECT_EQ(f.factory->get_state(id), state::error);
}

TEST(Communicator2Sequence, APendingLookUpReadsLookingUpRefusesASecondConnectAndIsCancelledByClose) {
    fixture f;
    const std::int32_t id = f.factory->create_socket(tcp_options());
    // The override does not know this name, so the question passes on to held_resolver and stays
    // open.
    ASSERT_TRUE(f.factory->connect(id, host("slow.test", 80), callback<void(int)>([&](int) { ++f.callbacks; })));
    EXPECT_EQ(f.resolver->questions, 1);
    EXPECT_EQ(f.factory->get_state(id), state::looking_up);
    int second = 0;
    // Refused while the first look-up is still running. The refusal comes as the return value, and
    // the second callback is dropped without being run, as the count at the end confirms.
    EXPECT_FALSE(f.factory->connect(id, host("slow.test", 80), callback<void(int)>([&](int) { ++second; })));
    EXPECT_TRUE(f.factory->close(id));
    // Closing releases the look-up handle, which is what held_resolver counts.
    EXPECT_EQ(f.resolver->cancelled, 1);
    f.loop.run_for(20);
    // The owner closed the socket itself, so the connect callback is not run to report it.
    EXPECT_EQ(f.callbacks, 0);
    EXPECT_EQ(second, 0);
}

TEST(Communicator2Sequence, EveryFeasibleLocalAddressIsTriedBeforeTheNextRemoteAddress) {
    fixture f;
    f.detector->add(0x0A000001, interface_kind::cable);
    f.detector->add(0x0A000002, interface_kind::cable);
    f.detector->add(0x0A000003, interface_kind::wifi);
    f.factory->set_interface_constraint(interface_constraint{static_cast<std::uint32_t>(interface_kind::cable)});
    f.names->a["far.test"] = {0xC0000201, 0xC0000202};
    f.names->aaaa["far.test"] = {};
    f.plan.otherwise = socket_error::cannot_connect;
    // The last attempt, to the name alone, fails as the built-in sockets fail it.
    f.plan.outcome = {{"-", socket_error::host_name_not_found}};
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, host("far.test", 80)));
    EXPECT_EQ(f.plan.attempts,
              (std::vector<std::string>{"10.0.0.1>192.0.2.1", "10.0.0.2>192.0.2.1", "10.0.0.1>192.0.2.2",
                                        "10.0.0.2>192.0.2.2", "10.0.0.1>-"}));
    // Five attempts, but the owner sees the code of the first.
    EXPECT_EQ(f.error_codes(id), (std::vector<std::int32_t>{socket_error::cannot_connect}));
    EXPECT_EQ(f.callbacks, 1);
}

TEST(Communicator2Sequence, AnUnsatisfiableConstraintEndsInErrorCodeTen) {
    fixture f;
    f.detector->add(0x0A000001, interface_kind::cable);
    f.factory->set_interface_constraint(interface_constraint{static_cast<std::uint32_t>(interface_kind::wifi)});
    const std::int32_t id = f.factory->create_socket(tcp_options());
    // connect() itself accepts the call; that no interface fits is reported later through the
    // callback, as other failures are.
    ASSERT_TRUE(f.connect_and_wait(id, ipv4(0xC0000201, 80)));
    // No socket may try the network when the constraint leaves no local address to bind to.
    EXPECT_TRUE(f.plan.attempts.empty());
    EXPECT_EQ(f.factory->get_state(id), state::error);
    EXPECT_EQ(f.error_codes(id), (std::vector<std::int32_t>{socket_error::unsatisfiable_interface_constraint}));
}

TEST(Communicator2Sequence, ALocalAddressIsBoundOnlyWhenItHasANumberOrAPort) {
    fixture f;
    f.plan.otherwise = -1;
    const std::int32_t named = f.factory->create_socket(tcp_options());
    address name_only;
    name_only.host = string("ignored.test");
    // A name without number or port is nothing to bind to, and it is not looked up either: the
    // first attempt below goes out unbound.
    f.factory->set_local_address(named, name_only);
    ASSERT_TRUE(f.connect_and_wait(named, ipv4(0xC0000201, 80)));
    const std::int32_t numbered = f.factory->create_socket(tcp_options());
    f.factory->set_local_address(numbered, ipv4(0x0A000005, 0));
    // Without this the wait in the second connect_and_wait() would end at once on the callback of
    // the first.
    f.callbacks = 0;
    ASSERT_TRUE(f.connect_and_wait(numbered, ipv4(0xC0000201, 80)));
    EXPECT_EQ(f.plan.attempts, (std::vector<std::string>{"->192.0.2.1", "10.0.0.5>192.0.2.1"}));
}

TEST(Communicator2Sequence, ConstraintChangesDisconnectSocketsOutsideIt) {
    fixture f;
    f.detector->add(0x0A000001, interface_kind::cable);
    f.detector->add(0x0A000002, interface_kind::wifi);
    f.factory->set_interface_constraint(interface_constraint{static_cast<std::uint32_t>(interface_kind::cable),
                                                             static_cast<std::uint32_t>(interface_kind::wifi)});
    f.plan.otherwise = -1;
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, ipv4(0xC0000201, 80)));
    ASSERT_EQ(f.factory->get_state(id), state::connected);
    // Still allowed: nothing happens.
    f.factory->set_interface_constraint(interface_constraint{static_cast<std::uint32_t>(interface_kind::cable)});
    EXPECT_EQ(f.factory->get_state(id), state::connected);
    f.factory->set_interface_constraint(interface_constraint{static_cast<std::uint32_t>(interface_kind::wifi)});
    // Checked without running the loop: the error state is in place when
    // set_interface_constraint() returns.
    EXPECT_EQ(f.factory->get_state(id), state::error);
    EXPECT_EQ(f.error_codes(id), (std::vector<std::int32_t>{socket_error::unsatisfiable_interface_constraint}));
    // An emptied constraint does not bring it back.
    f.factory->set_interface_constraint(interface_constraint{});
    EXPECT_EQ(f.factory->get_state(id), state::error);
}

TEST(Communicator2Sequence, ADisconnectionDeliversAWaitingReadNotificationAndDropsTheWriteOne) {
    fixture f;
    f.plan.otherwise = -1;
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, ipv4(0xC0000201, 80)));
    int readable = 0;
    int writable = 0;
    // Armed on a live connection with nothing to report, so both notifications are still waiting
    // when the socket ends.
    ASSERT_TRUE(f.factory->want_read(id, callback<void(int)>([&](int) { ++readable; })));
    ASSERT_TRUE(f.factory->want_write(id, callback<void(int)>([&](int) { ++writable; })));
    ASSERT_TRUE(f.plan.last);
    // Plays an end that comes from the socket's side, without a close() by the owner.
    f.plan.last->change(state::disconnected);
    f.loop.run_for(30);
    // The reader is woken so that it can read and find the end. The writer has nothing left to do,
    // so its notification is discarded.
    EXPECT_EQ(readable, 1);
    EXPECT_EQ(writable, 0);
    // A late wake-up of the socket finds no prepared write notification either.
    f.plan.writable(id);
    f.loop.run_for(10);
    EXPECT_EQ(writable, 0);
}

TEST(Communicator2Sequence, AClosedSocketStillDisconnectingIsGoneForItsOwnerAndLingersQuietly) {
    fixture f;
    f.plan.otherwise = -1;
    // disconnect() now stops at disconnecting, so the factory has to keep the socket after close()
    // has returned.
    f.plan.linger = true;
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, ipv4(0xC0000201, 80)));
    int readable = 0;
    ASSERT_TRUE(f.factory->want_read(id, callback<void(int)>([&](int) { ++readable; })));
    scripted_socket* lingering = f.plan.last;
    ASSERT_TRUE(lingering);
    EXPECT_TRUE(f.factory->close(id));
    EXPECT_EQ(f.factory->get_state(id), state::invalid);
    EXPECT_FALSE(f.factory->close(id));
    // The socket still wakes its owner up, but the owner has let go: nothing runs.
    f.plan.readable(id);
    f.loop.run_for(10);
    EXPECT_EQ(readable, 0);
    // The same object is still alive, which also makes it valid to use `lingering` below.
    EXPECT_EQ(f.plan.last, lingering);
    // Once the disconnection ends the record and its socket go.
    lingering->change(state::disconnected);
    // change() only posts its notice, so the socket is destroyed when the loop delivers it, not
    // inside the call. From here on `lingering` dangles, and the test looks at plan.last alone,
    // which the destructor has cleared.
    f.loop.run_for(10);
    EXPECT_EQ(f.plan.last, nullptr);
    EXPECT_EQ(readable, 0);
}

TEST(Communicator2Sequence, TheSystemResolverServesWhenNothingElseKnowsTheName) {
    communicator2::environment env;
    auto detector = make_shared<fake_detector>();
    // The override, the resolver and the stream maker stay unset, so the factory falls back on its
    // own.
    env.interface_detector = detector;
    test_loop loop;
    auto factory = std::make_unique<communicator2>(std::move(env), loop.dispatcher());
    int callbacks = 0;
    // A literal in brackets is answered without a system call.
    const std::int32_t id = factory->create_socket(tcp_options());
    std::uint16_t port;
    {
        // The port is left at 0, the system picks a free one, and getsockname() tells which.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
        ASSERT_EQ(::listen(fd, 4), 0);
        socklen_t length = sizeof in;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
        port = ntohs(in.sin_port);
        // The literal is passed as a host name, not as a number, so it takes the look-up path and
        // the state reads looking_up straight after the call.
        ASSERT_TRUE(factory->connect(id, host("[127.0.0.1]", port), callback<void(int)>([&](int) { ++callbacks; })));
        EXPECT_EQ(factory->get_state(id), state::looking_up);
        // Nothing accepts the connection; the kernel completes it from the listen queue, which is
        // enough for the client to be connected.
        ASSERT_TRUE(loop.run_until([&] { return callbacks == 1; }));
        EXPECT_EQ(factory->get_state(id), state::connected);
        ::close(fd);
    }
    // Done by hand, as there is no fixture here. `callbacks` is declared after the factory and
    // would go first on leaving the scope, while the factory may still hold a callback that refers
    // to it.
    factory.reset();
    loop.run_for(10);
}

TEST(Communicator2Lookups, KnownAnswersArriveLaterAndNotAtAllOnceTheHandleIsReleased) {
    fixture f;
    f.names->a["known.test"] = {0xC0000201};
    int answers = 0;
    ipv4_answer got;
    const auto ask = [&] {
        return f.factory->dns_query_a(name_query{string("known.test"), 9},
                                      krel::network::ipv4_completion([&](name_query q, ipv4_answer a) {
                                          // The user value comes back with the answer, so an owner
                                          // can tell its questions apart.
                                          EXPECT_EQ(q.user_value, 9u);
                                          ++answers;
                                          got = std::move(a);
                                      }));
    };
    // The handle must be kept until the answer arrives, because releasing it withdraws the
    // question, as the second half shows.
    handle2 kept = ask();
    ASSERT_TRUE(kept);
    EXPECT_EQ(answers, 0); // never inside the call
    f.loop.run_until([&] { return answers == 1; });
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], 0xC0000201u);
    handle2 dropped = ask();
    // The override knew this answer at once and it is only waiting for the loop; releasing the
    // handle before the loop runs is still in time to stop it.
    dropped.reset();
    f.loop.run_for(20);
    EXPECT_EQ(answers, 1);
    // A name the override does not know goes to the resolver.
    handle2 pending = f.factory->dns_query_aaaa(name_query{string("other.test"), 1},
                                                krel::network::ipv6_completion([](name_query, ipv6_answer) {}));
    // One question in all: the two for known.test were settled by the override and did not reach
    // the resolver.
    EXPECT_EQ(f.resolver->questions, 1);
}

TEST(Communicator2Settings, ParametersReachTheLowLatencyCommunicatorWhole) {
    fixture f;
    krel::array_map<std::int32_t, std::int32_t> marks;
    marks.set(1, 0xB8);
    f.factory->set_ip_options(marks, true);
    EXPECT_EQ(f.factory->low_latency()->settings_for(1).tos, 0xB8);
    EXPECT_TRUE(f.factory->low_latency()->settings_for(1).use_dual_stack);
    krel::array_map<std::int32_t, std::int32_t> other;
    other.set(2, 0x28);
    f.factory->set_ip_options(other, false);
    // The second call replaces the whole map instead of merging into it: class 1 is not in the new
    // one and falls back to 0, while class 2 takes its new mark.
    EXPECT_EQ(f.factory->low_latency()->settings_for(1).tos, 0);
    EXPECT_EQ(f.factory->low_latency()->settings_for(2).tos, 0x28);

    array<address> servers;
    servers.push_back(ipv4(0xC0000235, 0));
    servers.push_back(ipv4(0xC0000236, 5353));
    f.factory->set_dns_settings(servers, 30, true);
    const auto p = f.factory->low_latency()->get_network_parameters();
    ASSERT_EQ(p.custom_dns_servers.size(), 2);
    // Port 0 stands for the usual DNS port and is filled in as 53; the 5353 given explicitly is
    // left alone.
    EXPECT_EQ(p.custom_dns_servers[0].port, 53);
    EXPECT_EQ(p.custom_dns_servers[1].port, 5353);
    EXPECT_EQ(p.builtin_dns_min_ttl, 30);
    EXPECT_TRUE(p.builtin_only);
}

TEST(Communicator2Settings, NetworkChangesReachTheOwnerAndReArm) {
    fixture f;
    int changes = 0;
    f.factory->set_network_changed_callback(callback<void()>([&] { ++changes; }));
    // Setting a callback is what switches the detector's monitoring on.
    ASSERT_TRUE(f.detector->enabled);
    // A prepared message serves for one change. The second round passes only if running the first
    // message made the factory prepare another.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(f.detector->changed);
        // Moved out before it runs, because the run puts a new message into `changed`; left in
        // place, the old one would be replaced while still executing.
        auto_ptr<message> m = std::move(f.detector->changed);
        m->run();
        EXPECT_EQ(changes, round);
    }
    // The factory goes first: its prepared message must not outlive it.
    f.factory.reset();
    EXPECT_FALSE(f.detector->changed);
}

// ---- real sockets on loopback

TEST(Communicator2Loopback, TcpConnectsCarriesDataAndSeesTheEnd) {
    fixture f(false);
    tcp_listener server;
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, loopback4(server.port)));
    ASSERT_EQ(f.factory->get_state(id), state::connected);
    const int peer = server.accept_one();
    ASSERT_GE(peer, 0);
    address local;
    ASSERT_TRUE(f.factory->get_local_host(id, local));
    EXPECT_EQ(local.ipv4, 0x7F000001u);

    int traffic_written = 0;
    int traffic_read = 0;
    // Each call brings amounts, not totals, so the test adds them up: 5 bytes of "hello" written
    // and 4 bytes of "back" read.
    ASSERT_TRUE(f.factory->set_traffic_callback(id, callback<void(int, int)>([&](int w, int r) {
        traffic_written += w;
        traffic_read += r;
    })));
    const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(f.factory->write(id, array_const_ref<unsigned char>(hello, 5)), 5);
    char got[16] = {};
    EXPECT_EQ(::recv(peer, got, sizeof got, 0), 5);
    EXPECT_EQ(std::string(got, 5), "hello");

    ASSERT_EQ(::send(peer, "back", 4, 0), 4);
    int readable = 0;
    // The bytes may have arrived before the notification is asked for, and the wake-up must come
    // in that case too.
    ASSERT_TRUE(f.factory->want_read(id, callback<void(int)>([&](int) { ++readable; })));
    ASSERT_TRUE(f.loop.run_until([&] { return readable == 1; }));
    unsigned char buffer[16] = {};
    EXPECT_EQ(f.factory->read(id, array_ref<unsigned char>(buffer, 16)), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "back");
    EXPECT_EQ(traffic_written, 5);
    EXPECT_EQ(traffic_read, 4);

    // The peer leaves while a read notification waits: the notification still comes, and the read
    // that follows sees the end.
    ASSERT_TRUE(f.factory->want_read(id, callback<void(int)>([&](int) { ++readable; })));
    ::close(peer);
    ASSERT_TRUE(f.loop.run_until([&] { return readable == 2; }));
    // 0 means the orderly end of the stream, as opposed to the -1 that an absent id gives.
    EXPECT_EQ(f.factory->read(id, array_ref<unsigned char>(buffer, 16)), 0);
    // Lets the notice of the end come through before the state is checked.
    f.loop.run_for(20);
    EXPECT_EQ(f.factory->get_state(id), state::disconnected);
    // The connect callback reports the connect alone; the later end of the connection does not run
    // it again.
    EXPECT_EQ(f.callbacks, 1);
}

TEST(Communicator2Loopback, ARefusedAddressIsSkippedForTheNextAnswer) {
    fixture f(false);
    tcp_listener server; // 127.0.0.1 only: the same port on 127.0.0.2 refuses
    f.names->a["loop.test"] = {0x7F000002, 0x7F000001};
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, host("loop.test", server.port)));
    f.loop.run_for(20);
    EXPECT_EQ(f.callbacks, 1);
    EXPECT_EQ(f.factory->get_state(id), state::connected);
    EXPECT_TRUE(f.error_codes(id).empty());
    EXPECT_GE(server.accept_one(), 0);
}

TEST(Communicator2Loopback, ARefusedNumericAddressEndsInCannotConnect) {
    fixture f(false);
    std::uint16_t port;
    {
        // Opened only to obtain a port number and closed again at the end of the block, so that
        // nobody listens on the port when the connect comes.
        tcp_listener gone;
        port = gone.port;
    }
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, loopback4(port)));
    EXPECT_EQ(f.factory->get_state(id), state::error);
    const auto codes = f.error_codes(id);
    // Further entries may follow; the test fixes only the first.
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0], socket_error::cannot_connect);
}

TEST(Communicator2Loopback, ANameWithoutAnyAddressNeverReachesThisHost) {
    fixture f(false);
    tcp_listener server;
    f.names->a["nowhere.test"] = {};
    f.names->aaaa["nowhere.test"] = {};
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, host("nowhere.test", server.port)));
    EXPECT_EQ(f.factory->get_state(id), state::error);
    EXPECT_EQ(f.error_codes(id), (std::vector<std::int32_t>{socket_error::host_name_not_found}));
    // Waits a little for a connection that must not come; -1 says that none did.
    EXPECT_EQ(server.accept_one(200), -1);
}

TEST(Communicator2Loopback, IPv6AnswersConnectWhenThereIsNoIPv4) {
    fixture f(false);
    // The listener is IPv6 only in its address family, so a connection here proves that the AAAA
    // answer was used.
    tcp_listener server(AF_INET6);
    f.names->a["six.test"] = {};
    f.names->aaaa["six.test"] = {ipv6_address{0, 0, 0, 0, 0, 0, 0, 1}};
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, host("six.test", server.port)));
    EXPECT_EQ(f.factory->get_state(id), state::connected);
    EXPECT_GE(server.accept_one(), 0);
}

TEST(Communicator2Loopback, AnAttemptThatIsNeverAnsweredTimesOut) {
    fixture f(false);
    // A listener whose accept queue is full drops further connection requests unanswered.
    tcp_listener server(AF_INET, 0);
    // The sockets are kept and closed only at the end, so their connections occupy the queue
    // during the attempt under test.
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because some of these connects are themselves left unanswered and would
        // otherwise hang the test.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(server.port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
        fillers.push_back(fd);
    }
    // Gives the fillers' handshakes time to take their places in the queue before the real attempt
    // starts.
    f.loop.run_for(50);
    // Well below the 5000 ms that connect_and_wait() allows, so the factory's limit is what ends
    // the attempt.
    f.factory->set_connect_timeout_ms(300);
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, loopback4(server.port)));
    EXPECT_EQ(f.factory->get_state(id), state::error);
    error_stack errors;
    f.factory->get_errors(id, errors);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].error, socket_error::make_error_code(socket_error::cannot_connect));
    // The code is the same as for a refusal; the note is what tells a time-out apart.
    EXPECT_EQ(std::string(errors[0].note.data(), errors[0].note.size()), "Timed out.");
    for (int fd : fillers)
        ::close(fd);
}

TEST(Communicator2Loopback, AConnectedSocketOutsideANewConstraintIsDisconnected) {
    fixture f(false);
    tcp_listener server;
    // Makes the loopback address count as a cable interface, so that the constraint admits it.
    f.detector->add(0x7F000001, interface_kind::cable);
    f.factory->set_interface_constraint(interface_constraint{static_cast<std::uint32_t>(interface_kind::cable)});
    const std::int32_t id = f.factory->create_socket(tcp_options());
    // Port 0 leaves the choice of port to the system and binds the address alone.
    f.factory->set_local_address(id, loopback4(0));
    ASSERT_TRUE(f.connect_and_wait(id, loopback4(server.port)));
    ASSERT_EQ(f.factory->get_state(id), state::connected);
    f.factory->set_interface_constraint(interface_constraint{static_cast<std::uint32_t>(interface_kind::wifi)});
    // As with the scripted sockets, the error state is there as soon as the new constraint has
    // been set.
    EXPECT_EQ(f.factory->get_state(id), state::error);
    EXPECT_EQ(f.error_codes(id), (std::vector<std::int32_t>{socket_error::unsatisfiable_interface_constraint}));
}

TEST(Communicator2Loopback, ClosingAConnectedSocketFreesItsIdAtOnce) {
    fixture f(false);
    tcp_listener server;
    const std::int32_t id = f.factory->create_socket(tcp_options());
    ASSERT_TRUE(f.connect_and_wait(id, loopback4(server.port)));
    const int peer = server.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(f.factory->close(id));
    // The loop has not run since close(), so the id is gone from the owner's view without waiting
    // for the disconnection.
    EXPECT_EQ(f.factory->get_state(id), state::invalid);
    char c;
    pollfd p{peer, POLLIN, 0};
    // The end may reach the peer a little later than close() returns; the bounded wait also keeps
    // the recv() below from blocking for good.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(peer, &c, 1, 0), 0); // the peer sees the end
    ::close(peer);
}

TEST(Communicator2Loopback, UdpSocketsExchangeDatagrams) {
    fixture f(false);
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    socklen_t length = sizeof in;
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&in), &length), 0);
    datagram_socket_options udp;
    const std::int32_t id = f.factory->create_socket(udp);
    ASSERT_TRUE(f.connect_and_wait(id, loopback4(ntohs(in.sin_port))));
    // UDP has no handshake, yet the factory takes it through the same connect call, callback and
    // state as TCP.
    ASSERT_EQ(f.factory->get_state(id), state::connected);
    const unsigned char ping[] = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(f.factory->write(id, array_const_ref<unsigned char>(ping, 4)), 4);
    char got[8];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // The test never chose a local port for the factory's socket, so the sender's address in this
    // datagram is where the reply has to go.
    ASSERT_EQ(::recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_length), 4);
    ASSERT_EQ(::sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_length), 4);
    int readable = 0;
    ASSERT_TRUE(f.factory->want_read(id, callback<void(int)>([&](int) { ++readable; })));
    ASSERT_TRUE(f.loop.run_until([&] { return readable == 1; }));
    unsigned char buffer[8] = {};
    EXPECT_EQ(f.factory->read(id, array_ref<unsigned char>(buffer, 8)), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "pong");
    ::close(peer);
}

TEST(Communicator2Loopback, TrafficOfCaptureSocketsReachesTheSniffer) {
    struct counting_sniffer final : krel::network::low_latency::sniffer {
        void packet(const krel::network::low_latency::sniffed_packet& p) override {
            // Guards the list, because the test's own thread reads it as well; the test holds the
            // same lock for its final comparison.
            std::lock_guard g(lock);
            data.emplace_back(p.data.data(), static_cast<std::size_t>(p.data.size()));
        }
        std::mutex lock;
        std::vector<std::string> data;
    };
    fixture f(false);
    auto sniffer = make_shared<counting_sniffer>();
    f.factory->low_latency()->set_sniffer(sniffer);
    tcp_listener server;
    stream_socket_options quiet = tcp_options();
    quiet.capture = false;
    const std::int32_t captured = f.factory->create_socket(tcp_options());
    const std::int32_t uncaptured = f.factory->create_socket(quiet);
    // No accept is needed: the listen queue takes both connections, and the test looks at the
    // sending side only.
    ASSERT_TRUE(f.connect_and_wait(captured, loopback4(server.port)));
    // connect_and_wait() counts from here for the second socket.
    f.callbacks = 0;
    ASSERT_TRUE(f.connect_and_wait(uncaptured, loopback4(server.port)));
    const unsigned char seen[] = {'s', 'e', 'e', 'n'};
    const unsigned char unseen[] = {'u', 'n'};
    EXPECT_EQ(f.factory->write(captured, array_const_ref<unsigned char>(seen, 4)), 4);
    EXPECT_EQ(f.factory->write(uncaptured, array_const_ref<unsigned char>(unseen, 2)), 2);
    std::lock_guard g(sniffer->lock);
    // Both writes went through, but only the 4 bytes of the socket with capture on are listed;
    // "un" must be missing.
    EXPECT_EQ(sniffer->data, (std::vector<std::string>{"seen"}));
}

// ---- server certificates

TEST(Communicator2Certificates, TheDialledNameIsWhatTheCertificateMustName) {
    using krel::public_key_cryptography::certificate_store;
    // Gives a certificate for "server.test" and the CA that issued it. The cursors below point
    // into these bytes, so the identity has to stay alive as long as they do.
    const krel_test::test_identity identity = krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "server.test");
    const krel::der::cursor leaf(identity.cert_der.data(), static_cast<std::int32_t>(identity.cert_der.size()));
    // The leaf alone, as a server might send it. The CA has to come from the store, so the verdict
    // depends on which list it was put in.
    const krel::der::cursor chain[] = {leaf};
    const array_const_ref<krel::der::cursor> chain_view(chain, 1);
    // Builds a store whose only content is the test CA, in the list of the given kind, so the
    // lists can be compared with all else equal.
    const auto store_with_ca_in = [&](std::int32_t kind) {
        auto store = make_shared<krel::public_key_cryptography::guarded_certificate_store>();
        const krel::der::cursor ca(identity.ca_der.data(), static_cast<std::int32_t>(identity.ca_der.size()));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
        // has to return the store.
        EXPECT_TRUE(store->store.get_or_add_list(certificate_store::kind_name(kind)).add_der(ca));
        return store;
    };
    struct row {
        address dialled;
        bool trusted;
    };
    address named = host("server.test", 5061);
    named.ipv4 = 0x7F000001; // what the name resolved to
    address other_name = host("other.test", 5061);
    other_name.ipv4 = 0x7F000001;
    const row rows[] = {
        {named, true},
        {host("Server.TEST", 5061), true},
        // The resolved address never stands in for the name.
        {other_name, false},
        // A dialled address must be named as an address, which this certificate does not do.
        {ipv4(0x7F000001, 5061), false},
    };
    // Either list makes the CA an anchor for servers, so the same rows must come out alike for
    // both.
    for (const std::int32_t kind :
         {certificate_store::trusted_certificates, certificate_store::trusted_tls_server_certificates}) {
        fixture f;
        f.factory->set_certificate_store(store_with_ca_in(kind));
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.dialled.host.data(), r.dialled.host.size()));
            EXPECT_EQ(f.factory->is_server_chain_trusted(optional<address>(r.dialled), chain_view), r.trusted);
        }
        // Without a dialled address there is nothing to hold the certificate against, so the
        // answer is no even though the chain leads to a trusted CA.
        EXPECT_FALSE(f.factory->is_server_chain_trusted(optional<address>(), chain_view));
        // An empty chain is refused as well, here with the very name that passes above.
        EXPECT_FALSE(f.factory->is_server_chain_trusted(optional<address>(named), array_const_ref<krel::der::cursor>()));
    }
    // A CA in the client-certificate list is no anchor.
    fixture client_list;
    client_list.factory->set_certificate_store(store_with_ca_in(certificate_store::tls_client_certificates));
    EXPECT_FALSE(client_list.factory->is_server_chain_trusted(optional<address>(named), chain_view));
}

TEST(Communicator2Certificates, WithoutAStoreTheSystemAnchorsDecide) {
    const krel_test::test_identity identity = krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "server.test");
    // The chain carries its own CA, and the name asked for below is the right one. The refusal
    // therefore comes from the CA not being an anchor: sending it along does not make it one.
    const krel::der::cursor chain[] = {
        krel::der::cursor(identity.cert_der.data(), static_cast<std::int32_t>(identity.cert_der.size())),
        krel::der::cursor(identity.ca_der.data(), static_cast<std::int32_t>(identity.ca_der.size()))};
    fixture f;
    // A chain up to a CA the system does not know is refused, not waved through.
    EXPECT_FALSE(f.factory->is_server_chain_trusted(optional<address>(host("server.test", 443)),
                                                    array_const_ref<krel::der::cursor>(chain, 2)));
}

} // namespace
