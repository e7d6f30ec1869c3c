// The high-level stream socket against plain TCP peers on 127.0.0.1 and ::1 and a SOCKS4 proxy
// written in the tests: name resolution and the order of attempts, failures and what they report,
// data both ways (a writer faster than the peer reads, half-closes of both sides), and the flags.
#include "krel_net_high_level_stream_socket.h"

#include "krel_net_communicator2.h"
#include "net_loopback_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using krel::array;
using krel::array_const_ref;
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
using krel::network::interface_snapshot;
using krel::network::ipv4_answer;
using krel::network::ipv6_address;
using krel::network::ipv6_answer;
using krel::network::socket_error;
using krel::network::stream_protocol;
using krel::network::stream_socket_options;
using krel::network::high_level::stream_socket;
using krel::network::high_level::stream_transport;
using loopback_test::closed_port;
using loopback_test::loopback4;
using loopback_test::no_detector;
using loopback_test::socks4_proxy;
using loopback_test::tcp_listener;
using loopback_test::test_loop;
namespace hl_flags = krel::network::high_level::socket_flags;
namespace ll = krel::network::low_latency;

// Answers the test's names (an absent entry has no address); the questions are written down.
class names final : public krel::network::dns_override_resolver {
public:
    // The question is noted before the lookup, so asked shows the order of questions even for
    // names without an address. Reading a[n] inserts an empty list for an unknown name, and an
    // empty list gives a default-constructed answer; the optional that goes back holds a value
    // either way.
    optional<ipv4_answer> resolve_a(array_const_ref<char> name) override {
        const std::string n(name.data(), name.size());
        asked.push_back("A " + n);
        array<std::uint32_t> list;
        for (std::uint32_t v : a[n])
            list.push_back(v);
        return optional<ipv4_answer>(list.empty() ? ipv4_answer() : ipv4_answer(std::move(list)));
    }
    // Writes to the same asked list as resolve_a, so that list also shows whether A came before
    // AAAA.
    optional<ipv6_answer> resolve_aaaa(array_const_ref<char> name) override {
        const std::string n(name.data(), name.size());
        asked.push_back("AAAA " + n);
        array<ipv6_address> list;
        for (const ipv6_address& v : aaaa[n])
            list.push_back(v);
        return optional<ipv6_answer>(list.empty() ? ipv6_answer() : ipv6_answer(std::move(list)));
    }
    std::map<std::string, std::vector<std::uint32_t>> a;
    std::map<std::string, std::vector<ipv6_address>> aaaa;
    std::vector<std::string> asked;
};

// Ends a query at once: the completion is dropped uncalled and the returned handle is empty. Names
// must therefore get their answers from the override.
class no_resolver final : public krel::network::name_resolver {
public:
    handle2 query_a(krel::network::name_query, krel::network::ipv4_completion) override { return {}; }
    handle2 query_aaaa(krel::network::name_query, krel::network::ipv6_completion) override { return {}; }
};

// Holds one socket with what it needs and counts what it reports. The callbacks set by open and
// watch capture this, so a fixture must stay where it was built while its loop runs.
struct fixture {
    explicit fixture(krel::network::high_level::tls_layer_maker tls = {}) {
        resolver = make_shared<names>();
        communicator2::environment env;
        env.interface_detector = make_shared<no_detector>();
        env.dns_override = resolver;
        env.resolver = make_shared<no_resolver>();
        env.tls_layer = std::move(tls);
        factory = std::make_unique<communicator2>(std::move(env), loop.dispatcher());
    }
    // The socket goes first, then the factory that made it. The loop then gets 10 ms for messages
    // still queued, while the transport and the counters that the callbacks touch still exist.
    ~fixture() {
        socket.reset();
        factory.reset();
        loop.run_for(10);
    }

    // Opens the socket with a transport attached and a flags message that is installed again after each
    // delivery, as an owner does.
    void open(const address& remote, stream_protocol protocol = stream_protocol::tcp) {
        // open does not run the loop itself. A test can check the flags straight after it, and an
        // error seen there arose during these calls and not in a later message.
        stream_socket_options o;
        o.protocol = protocol;
        socket = factory->connect_stream(remote, o, "test ");
        socket.set_transport(transport);
        transport.incoming.changed = callback<void()>([this] { ++incoming_calls; });
        watch();
    }
    // A flags message is delivered once, so the handler installs the next one by calling watch
    // again. Without that, flag_messages would stop at 1.
    void watch() {
        socket.set_flags_changed_message(krel::make_message([this] {
            ++flag_messages;
            watch();
        }));
    }
    // One of the given bits is enough. Passing connected | error ends the wait on success as well
    // as on failure, and the caller must then check which of them it got.
    bool wait_flags(std::uint32_t bits, int ms = 5000) {
        return loop.run_until([&] { return (socket.flags() & bits) != 0; }, ms);
    }
    std::string errors() const {
        error_stack e;
        socket.get_errors(e);
        string text;
        e.to_string(text);
        return std::string(text.data(), text.size());
    }
    std::string flag_text() const {
        string s;
        stream_socket::format_flags(socket.flags(), s);
        return std::string(s.data(), s.size());
    }
    // The data and the end mark must be in place before changed() tells the socket to look at
    // them. finished is overwritten on every call, so a plain send after a finishing one clears it
    // again. outgoing has to be non-null, which needs an earlier open.
    void send(const std::string& text, bool finish = false) {
        transport.outgoing->data.append(array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())));
        transport.outgoing->finished = finish;
        transport.outgoing->changed();
    }
    // What the peer receives while the loop keeps running (the socket writes from its messages).
    std::string peer_recv(int fd, std::size_t count, int ms = 5000) {
        std::string got;
        loop.run_until(
            [&] {
                char buffer[65536];
                // Asking for no more than the rest leaves later bytes in the kernel for the next
                // read: with count 11 and 6 bytes in hand, want is 5.
                const std::size_t want = std::min(sizeof buffer, count - got.size());
                // The peer and the socket share one thread, so a blocking recv would stop the loop
                // that has to do the writing. Nothing to read (-1) and end of stream (0) both add
                // nothing, so a stream that ends early gives a short result after the timeout.
                const ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
                if (n > 0)
                    got.append(buffer, static_cast<std::size_t>(n));
                return got.size() >= count;
            },
            ms);
        return got;
    }
    std::string incoming() const {
        return std::string(transport.incoming.data.data(), transport.incoming.data.size());
    }

    test_loop loop;
    shared_ptr<names> resolver;
    std::unique_ptr<communicator2> factory;
    stream_socket socket;
    // Declared after socket and therefore destroyed before it; the reset in the destructor is what
    // keeps the socket from outliving its attached transport.
    stream_transport transport;
    int flag_messages = 0;
    int incoming_calls = 0;
};

address named(const char* name, std::uint16_t port) {
    address a;
    a.host = string(name);
    a.port = port;
    return a;
}

// Builds raw bytes from numbers, zeros included, where a string literal would be cut at the first
// zero. The cast turns a value above 127, such as 0xBB, into that one byte.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

TEST(HlStreamSocketFlags, TextFormAndTheEmptyHandle) {
    const struct {
        // In 0x42 the bit 0x02 is connected and 0x40 is writing; 0x242 adds 0x200 for error. Three
        // names stand between writing and error in the text with ten bits set, though just two
        // bits lie between them, so the names do not follow rising bit value. A set bit without a
        // name, such as 0x80000000, shows in the number alone.
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {0x42, "0x00000042:connected,writing"},
        {0x242, "0x00000242:connected,writing,error"},
        {0, "0x00000000"},
        {0x3FF, "0x000003FF:connecting,connected,reading_at_least,reading_exact,reading_all,writing,read_finished,"
                "finishing_write,write_finished,error"},
        {0x80000001, "0x80000001:connecting"},
    };
    for (const auto& c : cases) {
        string s("x=");
        stream_socket::format_flags(c.value, s);
        EXPECT_EQ(std::string(s.data(), s.size()), std::string("x=") + c.text);
    }

    stream_socket empty;
    EXPECT_EQ(empty.flags(), hl_flags::error);
    EXPECT_FALSE(empty.endpoints().local);
    EXPECT_EQ(empty.read_time(), 0);
    empty.read_at_least(5); // harmless
    stream_transport t;
    empty.set_transport(t);
    // An empty handle has no output side to offer, so outgoing stays null and must not be written
    // through.
    EXPECT_EQ(t.outgoing, nullptr);
    error_stack e;
    empty.get_errors(e);
    ASSERT_EQ(e.size(), 1);
    EXPECT_EQ(e[0].error, generic_error::make(generic_error::precondition_violation));
    EXPECT_EQ(std::string(e[0].note.data(), e[0].note.size()),
              "Accessing null krel::network::high_level::stream_socket object.");
}

TEST(HlStreamSocket, CarriesBytesBothWaysAndSeesBothEnds) {
    fixture f;
    tcp_listener server;
    f.open(loopback4(server.port));
    EXPECT_EQ(f.socket.flags(), hl_flags::connecting);
    // Asked for before the connection is up: served once it is.
    f.socket.read_at_least(1);
    ASSERT_TRUE(f.wait_flags(hl_flags::connected)) << f.errors();
    EXPECT_EQ(f.socket.flags() & hl_flags::connecting, 0u);
    EXPECT_GE(f.flag_messages, 1);
    // The kernel finishes the handshake for a listening socket by itself, so the client can be
    // connected before accept_one is called.
    const int peer = server.accept_one();
    ASSERT_GE(peer, 0);
    const ll::endpoints ends = f.socket.endpoints();
    ASSERT_TRUE(ends.local && ends.remote);
    EXPECT_EQ(ends.remote->port, server.port);

    f.send("hello ");
    f.send("world");
    EXPECT_EQ(f.peer_recv(peer, 11), "hello world");
    ASSERT_TRUE(f.loop.run_until([&] { return !(f.socket.flags() & hl_flags::writing); }));

    // Ten thousand bytes waiting: one request for at least one byte brings them in 2048-byte chunks
    // and tells the user once.
    const std::string big(10000, 'b');
    ASSERT_EQ(::send(peer, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    ASSERT_TRUE(f.loop.run_until([&] { return f.incoming_calls > 0; }));
    // The extra 30 ms would let a second notice arrive; without them a count of exactly 1 would
    // prove little.
    f.loop.run_for(30);
    EXPECT_EQ(f.incoming_calls, 1);
    // At 2048 bytes a chunk, 10000 bytes take five chunks, four full ones and 1808 bytes. How many
    // have come in after the one request is left open, so the check asks for a single byte.
    EXPECT_GE(f.incoming().size(), 1u);
    EXPECT_EQ(f.socket.flags() & hl_flags::reading_at_least, 0u);

    // Reading on: every pass that brings data tells the user; the peer's end finishes the stream.
    f.socket.read_all();
    ASSERT_TRUE(f.loop.run_until([&] { return f.incoming().size() == big.size(); }));
    EXPECT_NE(f.socket.flags() & hl_flags::reading_all, 0u);
    ASSERT_EQ(::send(peer, "tail", 4, 0), 4);
    ASSERT_TRUE(f.loop.run_until([&] { return f.incoming().size() == big.size() + 4; }));
    // Taken after the tail has arrived, so the end of the stream has to account for exactly one
    // more notice.
    const int calls = f.incoming_calls;
    EXPECT_GE(calls, 2);
    ::shutdown(peer, SHUT_WR);
    ASSERT_TRUE(f.wait_flags(hl_flags::read_finished));
    EXPECT_TRUE(f.transport.incoming.finished);
    EXPECT_EQ(f.socket.flags() & (hl_flags::reading_all | hl_flags::reading_at_least), 0u);
    EXPECT_EQ(f.incoming_calls, calls + 1);
    f.socket.read_at_least(1); // ignored after the end
    EXPECT_EQ(f.socket.flags() & hl_flags::reading_at_least, 0u);

    // Our half-close waits for the pending bytes, then the peer sees them and the end.
    f.send("bye", true);
    // The three bytes may already have gone out inside send, in which case finishing_write is over
    // and write_finished is set. Either flag is right here.
    EXPECT_NE(f.socket.flags() & (hl_flags::finishing_write | hl_flags::write_finished), 0u);
    ASSERT_TRUE(f.wait_flags(hl_flags::write_finished));
    EXPECT_EQ(f.socket.flags() & (hl_flags::finishing_write | hl_flags::writing), 0u);
    EXPECT_EQ(f.peer_recv(peer, 3), "bye");
    char c;
    // peer_recv took exactly 3 bytes, so this read meets the end of the stream, which recv reports
    // as 0. The call blocks and relies on write_finished having been reached above.
    EXPECT_EQ(::recv(peer, &c, 1, 0), 0);
    f.send("late"); // ignored
    // Two outcomes are accepted: the 4 bytes of "late" stay in the buffer, or they are dropped. A
    // size of 4 also means that "bye" had been taken out before.
    EXPECT_TRUE(f.transport.outgoing->data.size() == 4 || f.transport.outgoing->data.empty());
    EXPECT_EQ(f.socket.flags() & hl_flags::writing, 0u);
    EXPECT_EQ(f.socket.flags() & hl_flags::error, 0u) << f.errors();
    ::close(peer);
}

TEST(HlStreamSocket, AWriterFasterThanThePeerKeepsEveryByteInOrder) {
    fixture f;
    tcp_listener server;
    f.open(loopback4(server.port));
    ASSERT_TRUE(f.wait_flags(hl_flags::connected));
    const int peer = server.accept_one();
    ASSERT_GE(peer, 0);
    // More than the two kernel buffers of a loopback connection hold.
    std::string all;
    // Numbered blocks make the text differ along its length, so lost, doubled or swapped pieces
    // show in the comparison. The loop ends with the first block that brings the size to 16777216
    // bytes or more.
    for (int i = 0; all.size() < 16 * 1024 * 1024; ++i)
        all += "block " + std::to_string(i) + ";";
    // Several messages while the peer reads nothing: most of it waits as pending output.
    const std::size_t third = all.size() / 3;
    f.send(all.substr(0, third));
    f.loop.run_for(50);
    f.send(all.substr(third, third));
    f.send(all.substr(2 * third), true);
    f.loop.run_for(50);
    EXPECT_NE(f.socket.flags() & hl_flags::writing, 0u);
    std::string got;
    ASSERT_TRUE(f.loop.run_until(
        [&] {
            char buffer[65536];
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                got.append(buffer, static_cast<std::size_t>(n));
            // The bytes alone are not enough: the flag for the end of writing may follow them a
            // little later, so both are awaited. A pass reads at most 64 KiB, which makes at least
            // 256 passes for 16 MiB.
            return got.size() == all.size() && (f.socket.flags() & hl_flags::write_finished);
        },
        20000))
        << got.size() << " of " << all.size() << ", " << f.flag_text();
    // A plain comparison keeps gtest from printing both 16 MiB strings on a mismatch, as EXPECT_EQ
    // would.
    EXPECT_TRUE(got == all);
    ::close(peer);
}

TEST(HlStreamSocket, NamesAreTriedAnswerByAnswerAndIPv6OnlyAfterIPv4) {
    tcp_listener v4;
    tcp_listener v6(AF_INET6);
    struct row {
        const char* name;
        std::vector<std::uint32_t> a;
        std::vector<ipv6_address> aaaa;
        std::uint16_t port;
        bool connects;
        std::vector<std::string> asked;
    };
    const ipv6_address loop6 = {0, 0, 0, 0, 0, 0, 0, 1};
    const row rows[] = {
        // The first answer refuses (nothing listens on 127.0.0.2): the second one is used.
        {"two.test", {0x7F000002, 0x7F000001}, {}, v4.port, true, {"A two.test"}},
        // No IPv4 answer: IPv6 is asked.
        {"six.test", {}, {loop6}, v6.port, true, {"A six.test", "AAAA six.test"}},
        // Every IPv4 answer refused: IPv6 next.
        {"both.test", {0x7F000002}, {loop6}, v6.port, true, {"A both.test", "AAAA both.test"}},
        // Nothing at all.
        {"none.test", {}, {}, v4.port, false, {"A none.test", "AAAA none.test"}},
    };
    for (const row& r : rows) {
        fixture f;
        f.resolver->a[r.name] = r.a;
        f.resolver->aaaa[r.name] = r.aaaa;
        f.open(named(r.name, r.port));
        ASSERT_TRUE(f.wait_flags(hl_flags::connected | hl_flags::error)) << r.name;
        // The whole list is compared, so for two.test a needless AAAA question would fail the row.
        EXPECT_EQ(f.resolver->asked, r.asked) << r.name;
        if (r.connects) {
            EXPECT_EQ(f.socket.flags(), hl_flags::connected) << r.name << f.errors();
        } else {
            // connecting stays set beside error: the socket failed on its way up and was not
            // connected at any time.
            EXPECT_EQ(f.socket.flags(), hl_flags::connecting | hl_flags::error) << r.name;
            error_stack e;
            f.socket.get_errors(e);
            ASSERT_FALSE(e.empty());
            EXPECT_EQ(e[0].error, socket_error::make_error_code(socket_error::cannot_connect));
            EXPECT_EQ(std::string(e[0].note.data(), e[0].note.size()), "All connection attempts failed.");
        }
    }
}

TEST(HlStreamSocket, FailuresEndTheSocketAndKeepTheFirstAttemptsReasons) {
    {
        // Two refusals: the reasons of the first attempt follow the final entry.
        fixture f;
        const std::uint16_t port = closed_port();
        f.resolver->a["gone.test"] = {0x7F000001, 0x7F000002};
        f.open(named("gone.test", port));
        ASSERT_TRUE(f.wait_flags(hl_flags::error));
        error_stack e;
        f.socket.get_errors(e);
        ASSERT_GE(e.size(), 2);
        EXPECT_EQ(std::string(e[0].note.data(), e[0].note.size()), "All connection attempts failed.");
        EXPECT_TRUE(e.contains(socket_error::make_error_code(socket_error::cannot_connect)));
        // Nothing changes any more.
        f.loop.run_for(20);
        // The 20 ms before this let messages already under way arrive, so a higher count later
        // would come from the send and the read request below.
        const int messages = f.flag_messages;
        f.send("x");
        f.socket.read_at_least(1);
        f.loop.run_for(30);
        EXPECT_EQ(f.flag_messages, messages);
    }
    {
        fixture f;
        stream_socket_options o;
        o.protocol = stream_protocol::sasl;
        f.socket = f.factory->connect_stream(loopback4(1), o, "");
        // error stands alone, without connecting: the protocol is refused before an attempt
        // starts, so it does not matter what listens on port 1.
        EXPECT_EQ(f.socket.flags(), hl_flags::error);
        EXPECT_NE(f.errors().find("Unsupported socket protocol: SASL."), std::string::npos) << f.errors();
    }
    {
        // A TLS layer that cannot make its socket fails the attempt at once.
        fixture f(krel::network::high_level::tls_layer_maker(
            [](ll::stream_socket, array_const_ref<char>, const stream_socket_options&) { return ll::stream_socket(); }));
        tcp_listener server;
        f.open(loopback4(server.port), stream_protocol::tls);
        // No loop run lies between open and this check, so the empty socket from the maker is
        // noticed during open. connecting is set as well, because here an attempt had begun.
        EXPECT_EQ(f.socket.flags(), hl_flags::connecting | hl_flags::error);
        EXPECT_NE(f.errors().find("Failed to create socket."), std::string::npos) << f.errors();
    }
}

TEST(HlStreamSocket, TlsIsLayeredThroughTheInstalledMakerWithTheDialledName) {
    // Declared before the fixture because the maker refers to it, and f, which is handed the
    // maker, must be destroyed first.
    std::vector<std::string> names_given;
    // A stand-in layer that passes the bytes through unchanged.
    fixture f(krel::network::high_level::tls_layer_maker(
        [&](ll::stream_socket tcp, array_const_ref<char> name, const stream_socket_options& o) {
            names_given.push_back(std::string(name.data(), name.size()));
            EXPECT_EQ(o.protocol, stream_protocol::tls);
            return tcp;
        }));
    tcp_listener server;
    f.resolver->a["secure.test"] = {0x7F000001};
    f.open(named("secure.test", server.port), stream_protocol::tls);
    ASSERT_TRUE(f.wait_flags(hl_flags::connected | hl_flags::error));
    EXPECT_EQ(f.socket.flags(), hl_flags::connected) << f.errors();
    EXPECT_EQ(names_given, std::vector<std::string>{"secure.test"});
}

TEST(HlStreamSocket, TrafficMetersAddedWhileConnectingCountOnceConnected) {
    fixture f;
    tcp_listener server;
    auto meter = make_shared<ll::traffic_meter>();
    auto dropped = make_shared<ll::traffic_meter>();
    f.open(loopback4(server.port));
    f.socket.add_traffic_meter(meter);
    f.socket.add_traffic_meter(dropped);
    // Added twice and removed once; the count of 0 below shows that one removal is enough.
    f.socket.add_traffic_meter(dropped);
    f.socket.remove_traffic_meter(dropped);
    ASSERT_TRUE(f.wait_flags(hl_flags::connected));
    const int peer = server.accept_one();
    f.send("12345");
    EXPECT_EQ(f.peer_recv(peer, 5), "12345");
    EXPECT_EQ(meter->get().stream_bytes_written, 5u);
    EXPECT_EQ(dropped->get().stream_bytes_written, 0u);
    ::close(peer);
}

// ---- through a SOCKS4 proxy

TEST(HlStreamSocketSocks4, GrantedRequestsCarryTheTargetAndThenTheData) {
    for (const auto how : {socks4_proxy::mode::grant_echo, socks4_proxy::mode::grant_split_echo}) {
        fixture f;
        socks4_proxy proxy(how);
        f.factory->set_socks4_proxy(true, proxy.address(), "u");
        address target;
        target.ipv4 = 0xC000020A;
        target.port = 443;
        f.open(target);
        f.socket.read_all();
        ASSERT_TRUE(f.wait_flags(hl_flags::connected | hl_flags::error));
        // The read_all request is still open and has its own flag, so comparing with connected
        // alone would fail. Just the error bit is tested.
        ASSERT_EQ(f.socket.flags() & hl_flags::error, 0u) << f.errors();
        ASSERT_EQ(proxy.requests().size(), 1u);
        // Version 4, command 1, port 443 as 0x01 0xBB with the high byte first, the octets of
        // 0xC000020A as 192, 0, 2, 10, then the user id and its closing zero.
        EXPECT_EQ(proxy.requests()[0], bytes({4, 1, 0x01, 0xBB, 192, 0, 2, 10, 'u', 0}));
        f.send("ping");
        ASSERT_TRUE(f.loop.run_until([&] { return f.incoming() == "ping"; })) << f.incoming();
    }
    // A target known only by name goes to the proxy as a name (nothing is looked up here).
    fixture f;
    socks4_proxy proxy(socks4_proxy::mode::grant_echo);
    f.factory->set_socks4_proxy(true, proxy.address(), "");
    f.open(named("h", 80));
    ASSERT_TRUE(f.wait_flags(hl_flags::connected | hl_flags::error));
    EXPECT_EQ(f.socket.flags(), hl_flags::connected) << f.errors();
    EXPECT_TRUE(f.resolver->asked.empty());
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], bytes({4, 1, 0, 80, 0, 0, 0, 1, 0, 'h', 0}));
}

TEST(HlStreamSocketSocks4, ProxyFailuresFailTheAttemptWithTheirReason) {
    const struct {
        socks4_proxy::mode how;
        const char* reason;
    } cases[] = {
        {socks4_proxy::mode::reject, "SOCKS4: The proxy failed to connect to the remote host."},
        {socks4_proxy::mode::short_close, "SOCKS4: Premature end of stream."},
        {socks4_proxy::mode::silent, "SOCKS4: The proxy didn't respond in a timely manner."},
    };
    for (const auto& c : cases) {
        fixture f;
        socks4_proxy proxy(c.how);
        f.factory->set_socks4_proxy(true, proxy.address(), "u");
        // With 300 ms the case of the silent proxy ends well inside the 5000 ms that wait_flags
        // allows.
        f.factory->set_socks4_reply_timeout_ms(300);
        f.open(loopback4(5060));
        ASSERT_TRUE(f.wait_flags(hl_flags::error)) << c.reason;
        // The exchange with the proxy counts as part of connecting, so connected is not shown
        // although the proxy itself was reached.
        EXPECT_EQ(f.socket.flags(), hl_flags::connecting | hl_flags::error);
        const std::string text = f.errors();
        EXPECT_NE(text.find("All connection attempts failed."), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    // An IPv6 target cannot be named to a SOCKS4 proxy: the socket fails before it starts.
    fixture f;
    f.factory->set_socks4_proxy(true, loopback4(1080), "u");
    address v6;
    v6.ipv6 = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1};
    v6.port = 80;
    f.open(v6);
    // error alone, straight after open: no attempt was begun, so nothing has to listen on port
    // 1080.
    EXPECT_EQ(f.socket.flags(), hl_flags::error);
    EXPECT_NE(f.errors().find("Cannot connect to IPv6 address via SOCKS4 proxy: [2001:db8::1]:80."),
              std::string::npos)
        << f.errors();
}

} // namespace
