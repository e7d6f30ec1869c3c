// Sockets through a SOCKS4 proxy: the request bytes, and the factory's sockets against a proxy on
// 127.0.0.1 written here (grants in one piece or two, refusals, short replies, a proxy known by name).
#include "krel_net_socks4_socket.h"

#include "fuzz_seed_support.h"
#include "krel_net_communicator2_legacy_socket.h"
#include "net_loopback_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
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
using krel::string;
using krel::network::address;
using krel::network::communicator2;
using krel::network::interface_snapshot;
using krel::network::ipv4_answer;
using krel::network::ipv6_answer;
using krel::network::socket_error;
using krel::network::socks4_socket;
using krel::network::stream_protocol;
using krel::network::stream_socket_options;
using loopback_test::loopback4;
using loopback_test::no_detector;
using loopback_test::recv_exactly;
using loopback_test::socks4_proxy;
using loopback_test::tcp_listener;
using loopback_test::test_loop;
using state = krel::network::socket::state;
using mode = socks4_proxy::mode;

// Knows the names of the test; everything else has no address (and the question is written down).
class names final : public krel::network::dns_override_resolver {
public:
    // The optional is filled in both cases: an unknown name gets an answer holding no addresses,
    // not an absent answer.
    optional<ipv4_answer> resolve_a(array_const_ref<char> name) override {
        const std::string n(name.data(), name.size());
        // The name is noted before the lookup, so names without an address are listed too.
        asked.push_back(n);
        const auto it = a.find(n);
        if (it == a.end())
            return optional<ipv4_answer>(ipv4_answer());
        return optional<ipv4_answer>(ipv4_answer(array<std::uint32_t>{it->second}));
    }
    // Questions for IPv6 addresses are not written to `asked`, so a test can compare that list
    // with exactly the IPv4 lookups it expects.
    optional<ipv6_answer> resolve_aaaa(array_const_ref<char>) override {
        return optional<ipv6_answer>(ipv6_answer());
    }
    std::map<std::string, std::uint32_t> a;
    std::vector<std::string> asked;
};

// Returns empty handles and drops the completions, so a query that got this far would not be
// completed by it. Names have to be settled by the override resolver.
class no_resolver final : public krel::network::name_resolver {
public:
    handle2 query_a(krel::network::name_query, krel::network::ipv4_completion) override { return {}; }
    handle2 query_aaaa(krel::network::name_query, krel::network::ipv6_completion) override { return {}; }
};

struct fixture {
    fixture() {
        resolver = make_shared<names>();
        communicator2::environment env;
        env.interface_detector = make_shared<no_detector>();
        env.dns_override = resolver;
        env.resolver = make_shared<no_resolver>();
        factory = std::make_unique<communicator2>(std::move(env), loop.dispatcher());
    }
    ~fixture() {
        // The factory uses the loop's dispatcher, so it goes first. The short run afterwards lets
        // the loop handle work still queued before the loop itself is destroyed.
        factory.reset();
        loop.run_for(10);
    }

    // Creates a TCP socket and connects it; runs the loop until the connect callback.
    std::int32_t connect(const address& target, bool bypass = false) {
        // The wait ends with the connect callback, which comes for failures as well as successes.
        // Callers therefore check get_state() on the returned id.
        stream_socket_options o;
        o.protocol = stream_protocol::tcp;
        o.bypass_proxy = bypass;
        const std::int32_t id = factory->create_socket(o);
        EXPECT_GE(id, 0);
        int done = 0;
        EXPECT_TRUE(factory->connect(id, target, callback<void(int)>([&](int) { ++done; })));
        EXPECT_TRUE(loop.run_until([&] { return done > 0; }));
        return id;
    }

    std::string errors(std::int32_t id) {
        error_stack e;
        factory->get_errors(id, e);
        string text;
        e.to_string(text);
        return std::string(text.data(), text.size());
    }

    // Sends through the socket and reads the proxy's echo.
    std::string echo(std::int32_t id, const std::string& text) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        // The write has to take the whole text at once, as nothing here sends a remainder.
        EXPECT_EQ(factory->write(id, array_const_ref<unsigned char>(p, static_cast<std::int32_t>(text.size()))),
                  static_cast<std::int32_t>(text.size()));
        std::string got;
        unsigned char buffer[256];
        // The reading is done inside the loop's condition because the echo may arrive in several
        // pieces. The result of run_until is not checked: if the echo stays short, the partial
        // text is returned and the caller's comparison fails.
        loop.run_until([&] {
            const std::int32_t n = factory->read(id, array_ref<unsigned char>(buffer, 256));
            if (n > 0)
                got.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
            return got.size() >= text.size();
        });
        return got;
    }

    // Declared first and so destroyed last, after the resolver and the factory that depend on it.
    test_loop loop;
    krel::shared_ptr<names> resolver;
    std::unique_ptr<communicator2> factory;
};

// The numeric addresses keep their defaults, so the name is what identifies the host.
address named(const char* name, std::uint16_t port) {
    address a;
    a.host = string(name);
    a.port = port;
    return a;
}

// Takes numbers instead of a literal because the requests contain zero bytes, at which a string
// built from a plain literal would end.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// Turns a refused request into "(none)", so refusals and request bytes can share one table of
// expected strings.
std::string as_text(const optional<string>& s) {
    return s ? std::string(s->data(), s->size()) : std::string("(none)");
}

TEST(Socks4Request, BytesForNumericAndNamedTargetsAndRefusals) {
    address numeric;
    // The first octet sits in the top byte, and the request sends it first. Port 443 is 0x01BB and
    // goes out as 0x01, 0xBB.
    numeric.ipv4 = 0xC000020A; // 192.0.2.10
    numeric.port = 443;
    address both = numeric; // the number wins over the name
    both.host = string("ignored.test");
    // SOCKS4 has room for an IPv4 address or, in its extended form, a name. This target has
    // neither, so no request can be built.
    address v6_only;
    v6_only.ipv6 = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1};
    v6_only.port = 80;
    // The request ends its strings with a NUL, so a name with one inside cannot be sent. It is put
    // together by appending because a literal would stop at the NUL.
    address nul_name = named("a", 80);
    nul_name.host += '\0';
    nul_name.host += 'b';
    const struct {
        address target;
        std::string user;
        std::string expected;
    } cases[] = {
        {numeric, "u", bytes({4, 1, 0x01, 0xBB, 192, 0, 2, 10, 'u', 0})},
        {numeric, "", bytes({4, 1, 0x01, 0xBB, 192, 0, 2, 10, 0})},
        {both, "u", bytes({4, 1, 0x01, 0xBB, 192, 0, 2, 10, 'u', 0})},
        {named("h", 0x1234), "u", bytes({4, 1, 0x12, 0x34, 0, 0, 0, 1, 'u', 0, 'h', 0})},
        {v6_only, "u", "(none)"},
        {nul_name, "u", "(none)"},
        {numeric, std::string("u\0v", 3), "(none)"},
    };
    for (const auto& c : cases) {
        // The length is passed along, so the user "u\0v" arrives as 3 bytes and its inner NUL is
        // seen and refused.
        const array_const_ref<char> user(c.user.data(), static_cast<std::int32_t>(c.user.size()));
        EXPECT_EQ(as_text(krel::network::socks4::make_request(c.target, user)), c.expected);
    }
    // Replies as the fuzz target replays them: a cap on the request bytes taken per write (0: all),
    // then pieces of the proxy's stream, each with its length (255: the proxy closes).
    const struct {
        std::string script;
        bool granted;
    } replies[] = {
        {bytes({0, 8, 0, 90, 0, 0, 0, 0, 0, 0}), true},
        {bytes({0, 5, 0, 90, 0, 0, 0, 3, 0, 0, 0, 4, 'd', 'a', 't', 'a'}), true},
        {bytes({0, 8, 0, 91, 0, 0, 0, 0, 0, 0}), false},
        {bytes({0, 3, 0, 90, 0, 255}), false},
        {bytes({0, 0, 1, 0, 7, 90, 0, 0, 0, 0, 0, 0}), true},
        {bytes({4, 8, 0, 90, 0, 0, 0, 0, 0, 0}), false}, // the request is not taken whole
    };
    for (const auto& r : replies) {
        record_fuzz_seed("socks4_fuzz", r.script);
        std::string stream;
        // Starts at 1 to skip the cap. In the second script a piece of 5 and a piece of 3 make up
        // the 8-byte reply, and the piece of 4 holds "data", which belongs to the stream behind
        // it. A piece may have length 0, as in the fifth script.
        for (std::size_t at = 1; at < r.script.size();) {
            const std::size_t n = static_cast<unsigned char>(r.script[at++]);
            if (n == 255)
                break;
            stream += r.script.substr(at, n);
            at += n;
        }
        const bool whole = r.script[0] == 0;
        // The size is checked before is_granted is given a view of 8 bytes: the fourth script
        // supplies just 3 before the proxy closes. The last script carries a grant but counts as
        // refused, since its cap of 4 keeps the request from being sent whole.
        EXPECT_EQ(whole && stream.size() >= 8 &&
                      krel::network::socks4::is_granted(array_const_ref<unsigned char>(
                          reinterpret_cast<const unsigned char*>(stream.data()), 8)),
                  r.granted);
    }
    // The first byte must be 0 and the second 90. The six bytes after them may hold anything, here
    // 1 to 6, and do not affect the result.
    const unsigned char ok[] = {0, 90, 1, 2, 3, 4, 5, 6};
    const unsigned char no[] = {0, 91, 0, 0, 0, 0, 0, 0};
    const unsigned char version[] = {4, 90, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(krel::network::socks4::is_granted(array_const_ref<unsigned char>(ok, 8)));
    EXPECT_FALSE(krel::network::socks4::is_granted(array_const_ref<unsigned char>(no, 8)));
    EXPECT_FALSE(krel::network::socks4::is_granted(array_const_ref<unsigned char>(version, 8)));
}

TEST(Socks4Socket, GrantedConnectionsCarryDataWhateverTheReplysPieces) {
    // The second mode sends the grant in two pieces, so the socket has to collect the reply before
    // it reports Connected.
    for (const mode m : {mode::grant_echo, mode::grant_split_echo}) {
        fixture f;
        socks4_proxy proxy(m);
        f.factory->set_socks4_proxy(true, proxy.address(), "user");
        address target;
        target.ipv4 = 0xC000020A;
        target.port = 5060;
        const std::int32_t id = f.connect(target);
        ASSERT_EQ(f.factory->get_state(id), state::connected) << f.errors(id);
        ASSERT_EQ(proxy.requests().size(), 1u);
        // Port 5060 is 0x13C4, and the user name is followed by its NUL.
        EXPECT_EQ(proxy.requests()[0], bytes({4, 1, 0x13, 0xC4, 192, 0, 2, 10, 'u', 's', 'e', 'r', 0}));
        address local;
        EXPECT_TRUE(f.factory->get_local_host(id, local));
        EXPECT_EQ(local.ipv4, 0x7F000001u);
        EXPECT_EQ(f.echo(id, "REGISTER"), "REGISTER");
    }
}

TEST(Socks4Socket, NamesAreLeftToTheProxyAndTheProxyNameIsResolvedHere) {
    fixture f;
    socks4_proxy proxy(mode::grant_echo);
    f.resolver->a["proxy.test"] = 0x7F000001;
    // The proxy is given by name with an empty user, so two names are in play and the resolver's
    // list shows which one was looked up.
    f.factory->set_socks4_proxy(true, named("proxy.test", proxy.port()), "");
    const std::int32_t id = f.connect(named("sip.example.test", 5061));
    ASSERT_EQ(f.factory->get_state(id), state::connected) << f.errors(id);
    EXPECT_EQ(f.resolver->asked, std::vector<std::string>{"proxy.test"}); // never the target's name
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], bytes({4, 1, 0x13, 0xC5, 0, 0, 0, 1, 0}) + "sip.example.test" + bytes({0}));
    EXPECT_EQ(f.echo(id, "x"), "x");
}

TEST(Socks4Socket, RefusalsAndBrokenProxiesEndInError) {
    const struct {
        mode how;
        socket_error::code code;
    } cases[] = {{mode::reject, socket_error::cannot_connect},
                 {mode::short_close, socket_error::cannot_connect},
                 {mode::close_at_once, socket_error::cannot_connect}};
    for (const auto& c : cases) {
        fixture f;
        socks4_proxy proxy(c.how);
        f.factory->set_socks4_proxy(true, proxy.address(), "u");
        // The target is just a value to put into the request. The attempt ends at the proxy in
        // each of the three cases.
        const std::int32_t id = f.connect(loopback4(9));
        EXPECT_EQ(f.factory->get_state(id), state::error) << static_cast<int>(c.how);
        error_stack e;
        f.factory->get_errors(id, e);
        ASSERT_FALSE(e.empty());
        // An explicit refusal, a reply cut short and an immediate close are all reported with the
        // same code, as the first error on the stack.
        EXPECT_EQ(e[0].error, socket_error::make_error_code(c.code)) << f.errors(id);
    }
}

TEST(Socks4Socket, TargetsAndProxiesThatCannotBeReached) {
    fixture f;
    socks4_proxy proxy(mode::grant_echo);
    f.factory->set_socks4_proxy(true, proxy.address(), "u");
    address v6;
    v6.ipv6 = {0, 0, 0, 0, 0, 0, 0, 1};
    v6.port = 80;
    // The proxy itself works, but an IPv6-only target cannot be put into a request. The connect
    // fails and the proxy sees no request, which is checked further down.
    std::int32_t id = f.connect(v6);
    EXPECT_EQ(f.factory->get_state(id), state::error);
    EXPECT_NE(f.errors(id).find("Unspecified IPv4 address"), std::string::npos) << f.errors(id);

    // A proxy name without an address.
    f.factory->set_socks4_proxy(true, named("nowhere.test", 1080), "u");
    id = f.connect(loopback4(80));
    EXPECT_EQ(f.factory->get_state(id), state::error);
    error_stack e;
    f.factory->get_errors(id, e);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].error, socket_error::make_error_code(socket_error::host_name_not_found));
    // The note names the host that was not found, here the proxy and not the target.
    EXPECT_EQ(std::string(e[0].note.data(), e[0].note.size()), "nowhere.test");
    EXPECT_TRUE(proxy.requests().empty());

    // Sockets that bypass the proxy connect straight to their target.
    tcp_listener direct;
    // The factory is still set to the proxy name that has no address, so reaching Connected shows
    // that the bypass skips the proxy and its lookup.
    id = f.connect(loopback4(direct.port), true);
    EXPECT_EQ(f.factory->get_state(id), state::connected);
    // The peer is a plain descriptor owned by the test, which has to close it.
    const int peer = direct.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(f.factory->write(id, array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("ab"), 2)), 2);
    EXPECT_EQ(recv_exactly(peer, 2), "ab");
    ::close(peer);
}

TEST(Socks4Socket, OperationsBeforeTheGrantAreBadState) {
    fixture f;
    socks4_proxy proxy(mode::silent);
    stream_socket_options o;
    // Built by hand so the test can call the socket directly. It takes over the inner socket but
    // refers to the factory, so it is declared after the fixture and is destroyed before it.
    auto_ptr<krel::network::socket> inner(new communicator2::tcp_socket(f.factory->low_latency(), o, f.loop.dispatcher()));
    socks4_socket s(*f.factory, std::move(inner), proxy.address(), "u");
    int notices = 0;
    // A notice with a wrong id adds 100 instead of 1, so the final total of 2 checks the ids as
    // well as the count.
    ASSERT_EQ(s.open(callback<void(int)>([&](int id) { notices += id == 5 ? 1 : 100; }), 5), 0);
    EXPECT_EQ(s.get_state(), state::not_connected);
    EXPECT_EQ(s.id(), 5);
    address local;
    EXPECT_FALSE(s.get_local_host(local));
    s.connect(loopback4(80));
    EXPECT_EQ(s.get_state(), state::connecting);
    // Waiting until the request has reached the proxy puts the socket in the middle of the
    // handshake, with the request sent and no reply yet.
    ASSERT_TRUE(f.loop.run_until([&] { return proxy.requests().size() == 1; }));
    EXPECT_EQ(s.get_state(), state::connecting); // the silent proxy never answers
    unsigned char buffer[8];
    // Reading before the grant returns nothing and moves the socket to the error state, which ends
    // the attempt.
    EXPECT_EQ(s.read(array_ref<unsigned char>(buffer, 8)), (krel::network::socket::transfer_result{0, 0}));
    EXPECT_EQ(s.get_state(), state::error);
    s.connect(loopback4(80)); // error is final: the first reason stays
    error_stack e;
    s.get_errors(e);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].error, generic_error::make(generic_error::precondition_violation));
    EXPECT_EQ(std::string(e[0].note.data(), e[0].note.size()), "Bad state");
    // Notices are delivered through the loop, so it has to run before they are counted.
    f.loop.run_for(30);
    EXPECT_EQ(notices, 2); // one for Connecting, one for Error, each with the socket's id
}

} // namespace
