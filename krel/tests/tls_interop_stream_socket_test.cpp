// The TLS client stream socket over a real loopback TCP low-latency socket against openssl s_server
// on 127.0.0.1: handshakes and data both ways, the close, refused certificates and names, the external
// verifier (at once, on another thread, late, dropped), client certificates and failed handshakes.
#include "krel_certificate_store.h"
#include "krel_message.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_certificate_async_operation.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_low_latency_tls_client_socket.h"
#include "krel_net_tls_options.h"
#include "krel_pem.h"
#include "krel_protocol_tls_alert.h"
#include "tls_interop_support.h"

#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ll = krel::network::low_latency;
namespace lltls = krel::network::low_latency::tls;
namespace sf = ll::socket_flags;
namespace ptls = krel::protocol::tls;
namespace pkc = krel::public_key_cryptography;
using krel::network::address;
using krel::network::certificate_async_operation;
using krel_test::interop::openssl_server;
using krel_test::interop::peer_options;
using krel_test::interop::test_pki;
using namespace std::chrono_literals;

// Flag changes reported on the socket thread, waited for on the test thread.
class flag_watch {
public:
    // The mutex is held while waking, and a waiter holds it from its check of `done` until it
    // sleeps. A change reported between those two steps therefore blocks here until the waiter is
    // asleep and is not missed.
    void notify() {
        std::lock_guard g(_m);
        ++_changes;
        _cv.notify_all();
    }
    // Waits until `done` holds, re-checking after every notification and at least every 50 ms.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
        // The deadline is taken once on the steady clock, so neither repeated wake-ups nor a
        // change of the wall clock stretch the wait.
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::unique_lock g(_m);
        // `done` runs with `_m` held. It may read flags or take another mutex, but it must not
        // call notify() on this watch, and code holding that other mutex must not do so either, or
        // the two would block each other. The condition is tested before the deadline, so one that
        // already holds succeeds even with a zero timeout.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            // The 50 ms limit matters for conditions that no flag change announces, such as a
            // verifier having stored its operation: without it the waiter could sleep until some
            // unrelated notification came.
            _cv.wait_for(g, 50ms);
        }
        return true;
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    int _changes = 0;
};

// A watch that the socket's callback owns, for sockets that outlive the waiting frame.
std::shared_ptr<flag_watch> watch_flags(ll::stream_socket& s) {
    // The callback's copy of the pointer keeps the watch alive for as long as the socket keeps the
    // callback. The watch holds no reference to the socket, so the two form no ownership cycle.
    auto w = std::make_shared<flag_watch>();
    s.set_flags_changed_callback(ll::flags_changed_callback([w](const ll::flags_changed_parameters&) { w->notify(); }));
    return w;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string. The failure then shows up later, for
    // example as an identity that is not usable.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

krel::shared_ptr<pkc::pem::binary_data> pem_of(const std::string& text) {
    auto pem = krel::make_shared<pkc::pem::binary_data>();
    pkc::pem::decode(*pem, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())));
    return pem;
}

krel::shared_ptr<const ptls::private_certificate> client_identity(const test_pki& pki) {
    auto identity = krel::make_shared<ptls::private_certificate>();
    // Certificate and key are joined into one PEM text because load() takes a single set of
    // decoded blocks and finds both parts of the identity in it.
    identity->load(pem_of(read_file(pki.client_certificate_file()) + read_file(pki.client_key_file())));
    EXPECT_TRUE(identity->is_usable());
    return identity;
}

// A store whose trusted list of that kind holds the test CA (or nothing).
krel::shared_ptr<pkc::guarded_certificate_store>
store_with_ca(const test_pki& pki, bool with_ca = true,
              std::int32_t kind = pkc::certificate_store::trusted_certificates) {
    auto store = krel::make_shared<pkc::guarded_certificate_store>();
    // The list is created even when the CA is left out. A store with an empty list trusts nobody,
    // which is a different case from giving the socket no store at all, where the system's CA
    // bundle is used.
    auto& list = store->store.get_or_add_list(pkc::certificate_store::kind_name(kind));
    if (with_ca) {
        const std::string& der = pki.ca_certificate_der();
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with
        // a result cannot do.
        EXPECT_TRUE(list.add_der(
            krel::der::cursor(reinterpret_cast<const unsigned char*>(der.data()), static_cast<std::int32_t>(der.size()))));
    }
    return store;
}

ptls::client2::options engine_options(ptls::protocol_version min = ptls::tls_1_2) {
    krel::network::tls_options settings;
    // Only the lower bound is set. With the default of TLS 1.2 one set of options reaches servers
    // of both versions, and passing TLS 1.3 makes the client refuse a server that stops at TLS
    // 1.2.
    settings.min_version = min;
    return settings.to_client_options();
}

std::string errors_text(ll::stream_socket& s) {
    krel::error_stack errors;
    s.get_errors(errors);
    krel::string text;
    errors.to_string(text);
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

bool has_alert(ll::stream_socket& s, ptls::alert_description::code description) {
    // All entries are searched, not just the first, since the alert may stand among other errors
    // such as the sentence that gives its cause.
    krel::error_stack errors;
    s.get_errors(errors);
    for (const auto& e : errors.entries())
        if (e.error == ptls::alert::fatal(description).to_error())
            return true;
    return false;
}

// The default message loop as a dispatcher, for a verifier that runs on the test's thread: only its
// thread-safe posting side is used by the socket.
class default_loop_dispatcher final : public krel::message::dispatcher {
public:
    // Each member that does work forwards to the static message loop functions, so the object has
    // no state of its own and posted work runs on whichever thread turns the default loop. In
    // these tests that is the test thread, through its message pump.
    void run_work(krel::auto_ptr<krel::message> work, krel::auto_ptr<krel::message> completion) override {
        krel::message_loop::run_work(std::move(work), std::move(completion));
    }
    void post(krel::auto_ptr<krel::message> m, std::int32_t delay_ms, krel::message::mode how, const void* source,
              const void* tag) override {
        krel::message_loop::post(std::move(m), delay_ms, how, source, tag, KREL_LOCATION);
    }
    void cancel_source(const void* source) override { krel::message_loop::cancel_all(source); }
    void cancel_tag(const void*) override {}
    void cancel_source_tag(const void* source, const void* tag) override { krel::message_loop::cancel(source, tag); }
    krel::shared_ptr<multi_thread_context> owner_context() override { return krel::message_loop::owner_context(); }
    krel::shared_ptr<multi_thread_context> auxiliary_context() override { return {}; }
};

// The usual order in a test is start_server(), connect_tcp(), open(), then wait_connected() or
// wait_failed(). The socket's own thread reports flag changes to `watch`, and the test thread
// sleeps on that watch and reads the flags itself. Tests that loop over cases reuse `socket` and
// `server`, so they drop the socket at the end of each turn.
class TlsStreamSocket : public ::testing::Test {
protected:
    void SetUp() override {
        // A test PKI that could not be made skips the tests instead of failing them. TearDown
        // still runs after a skip and finds an empty socket, which it can reset.
        if (!test_pki::shared().valid())
            GTEST_SKIP() << test_pki::shared().error();
    }

    const test_pki& pki() { return test_pki::shared(); }

    bool start_server(peer_options o) {
        // Assigning the new object destroys the server of an earlier turn, so a test that loops
        // over cases has one fixture server at a time.
        server = std::make_unique<openssl_server>();
        if (!server->start(pki(), o)) {
            // The failure is recorded here with its reason, and the result lets the caller stop
            // with ASSERT_TRUE.
            ADD_FAILURE() << server->error();
            return false;
        }
        return true;
    }

    // A connected TCP socket to the server, dialled as `host` (the address stays 127.0.0.1).
    ll::stream_socket connect_tcp(const char* host = "localhost", std::uint16_t port = 0) {
        address there;
        there.host = host;
        there.ipv4 = 0x7F000001;
        // Port 0 stands for the fixture's own server, which must then have been started. Tests
        // with a server of their own pass its port.
        there.port = port ? port : server->port();
        krel::optional<address> remote = there;
        ll::stream_socket tcp;
        comm->connect_stream(tcp, nullptr, &remote, krel::network::stream_socket_options(), {});
        EXPECT_FALSE(tcp.is_null());
        if (tcp.is_null())
            return tcp;
        // Replacing a callback does not wait for a call already under way on the socket thread, and the
        // socket outlives this frame: the watch is owned by the callback, never by the stack.
        auto connected = watch_flags(tcp);
        // The connect is settled when writing opens or an error is set. With only
        // write_would_block set, the masked value equals write_would_block and the wait goes on.
        // With that bit clear, or with the error bit set beside it, the value differs and the wait
        // ends. Testing write_would_block alone would sit out the whole timeout on a failed
        // connect, because that bit can stay set after an error.
        EXPECT_TRUE(connected->wait_until(
            [&] { return (tcp.flags() & (sf::write_would_block | sf::error)) != sf::write_would_block; }));
        // The watch has done its work once the connect is settled, so its callback is taken off
        // before the socket is handed to the TLS layer.
        tcp.set_flags_changed_callback(ll::flags_changed_callback());
        return tcp;
    }

    // Wraps the TCP socket and watches the TLS socket's flags.
    void open(ll::stream_socket tcp, const ptls::client2::options& e, const lltls::client_stream_socket::options& o) {
        // The TLS socket takes over the TCP socket. A null one makes this call throw, and `socket`
        // then keeps its former value.
        socket = lltls::make_client_stream_socket(std::move(tcp), e, o);
        // Flags may already have changed between the creation of the socket and this line. That
        // loses nothing, because every wait looks at the flags before it sleeps. The callback
        // holds `this`, so the fixture has to outlast the socket, which TearDown sees to.
        socket.set_flags_changed_callback(
            ll::flags_changed_callback([this](const ll::flags_changed_parameters&) { watch.notify(); }));
    }

    // The handshake is done once writing opens (or the socket failed).
    bool wait_connected() {
        // The wait also ends on an error, so the error bit is looked at separately below. A
        // timeout and a failed handshake both give false, and errors_text() tells them apart.
        const bool settled =
            watch.wait_until([&] { return (socket.flags() & (sf::write_would_block | sf::error)) != sf::write_would_block; });
        return settled && (socket.flags() & sf::error) == 0;
    }

    bool wait_failed() {
        // Waits for the error bit alone: if the handshake succeeds against expectation, this runs
        // to the full 15 seconds and then returns false.
        return watch.wait_until([&] { return (socket.flags() & sf::error) != 0; });
    }

    // Writes everything, waiting whenever the socket says would block.
    bool write_all(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            // Offers all that is left each time and moves on by what was taken. Of 5000 bytes the
            // first call may take 2048, and the next one then starts at offset 2048 with 2952
            // bytes to go.
            const ll::stream_write_result r = socket.write(krel::array_const_ref<std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(data.data()) + done, static_cast<std::int32_t>(data.size() - done)));
            if (r.status == ll::stream_write_status::no_error) {
                done += r.count;
                continue;
            }
            // Any status other than success or would_block, such as finished after finish_write(),
            // ends the loop, since waiting for room would not help.
            if (r.status != ll::stream_write_status::would_block)
                return false;
            if (!watch.wait_until([&] { return (socket.flags() & (sf::write_would_block | sf::error)) != sf::write_would_block; }))
                return false;
            if (socket.flags() & sf::error)
                return false;
        }
        return true;
    }

    // Reads until `size` bytes arrived or the stream ended; `ended` tells which.
    std::string read_some(std::size_t size, bool* ended = nullptr) {
        // The result can be longer than `size`, because a read takes up to 1000 bytes and the
        // length is checked afterwards. It is shorter when the stream ends, the socket fails or
        // the wait times out. `ended` is only ever set to true, so the caller has to start it as
        // false.
        std::string out;
        std::uint8_t buffer[1000];
        for (;;) {
            const ll::stream_read_result r = socket.read(krel::array_ref<std::uint8_t>(buffer, sizeof buffer));
            if (r.status == ll::stream_read_status::no_error) {
                out.append(reinterpret_cast<const char*>(buffer), r.count);
                if (out.size() >= size)
                    break;
                // Reads again at once after a success. The wait comes only after would_block, so
                // data that is already buffered is not held up for a flag change that may not
                // follow.
                continue;
            }
            if (r.status == ll::stream_read_status::finished) {
                if (ended)
                    *ended = true;
                break;
            }
            if (!watch.wait_until([&] { return (socket.flags() & (sf::read_would_block | sf::error)) != sf::read_would_block; }))
                break;
            if (socket.flags() & sf::error)
                break;
        }
        return out;
    }

    void TearDown() override {
        // The socket goes first, while the communicator that serves its thread still exists, and
        // both go before the fixture's watch, which the socket's callback uses.
        socket = ll::stream_socket();
        comm = krel::shared_ptr<ll::communicator>();
    }

    std::unique_ptr<openssl_server> server;
    krel::shared_ptr<ll::communicator> comm = ll::make_communicator();
    flag_watch watch;
    ll::stream_socket socket;
};

TEST_F(TlsStreamSocket, ExchangesDataBothWaysAndClosesOverEachVersion) {
    struct {
        const char* version_flag;
        ptls::protocol_version expect;
        krel_test::interop::key_type key;
    } cases[] = {
        {"-tls1_3", ptls::tls_1_3, krel_test::interop::key_type::ecdsa_p256},
        {"-tls1_2", ptls::tls_1_2, krel_test::interop::key_type::rsa_2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version_flag);
        peer_options p;
        p.version_flag = c.version_flag;
        p.certificate = c.key;
        // The server answers each line with its characters reversed, so the expected answer
        // differs from what was sent and bytes merely handed back unchanged would not pass.
        p.reverse_echo = true;
        p.export_label = nullptr;
        ASSERT_TRUE(start_server(p));
        lltls::client_stream_socket::options o;
        o.certificate_store = store_with_ca(pki());
        open(connect_tcp(), engine_options(), o);
        // The generic stream socket gives out its TLS interface through query(). A null answer
        // would mean that the wrapper is not the one that was asked for.
        ASSERT_NE(socket.query(lltls::client_stream_socket::type_id), nullptr);

        ASSERT_TRUE(wait_connected()) << errors_text(socket);
        // Enough to pass the write buffer and the read back-pressure several times over.
        const std::string payload = krel_test::interop::data_payload(40'000, 7);
        std::string answer;
        // Reading runs beside the writing because the server answers while it is still receiving.
        // If nobody read, the answers would fill the buffers on the way back, the server would
        // stop reading and write_all() would stall. Both threads sleep on the same watch, which is
        // why it wakes all its waiters.
        std::thread reader([&] { answer = read_some(payload.size()); });
        EXPECT_TRUE(write_all(payload));
        // `answer` belongs to the reader thread until this join, so it is compared only
        // afterwards.
        reader.join();
        EXPECT_EQ(answer, krel_test::interop::reversed_lines(payload));

        // The close proceeds on the socket's thread, so the returned flags may show it under way
        // or already complete. Either is right, and asking a second time changes nothing.
        const std::uint32_t closing = socket.finish_write();
        EXPECT_NE(closing & (sf::finishing_write | sf::write_finished), 0u);
        EXPECT_NE(socket.finish_write() & (sf::finishing_write | sf::write_finished), 0u);
        const std::uint8_t one = 'x';
        // From finish_write() on, a write reports finished and not would_block, even while the
        // close is still going out. A caller that waits on would_block therefore does not wait for
        // room that will never come.
        EXPECT_EQ(socket.write(krel::array_const_ref<std::uint8_t>(&one, 1)).status, ll::stream_write_status::finished);
        EXPECT_TRUE(watch.wait_until([&] { return (socket.flags() & sf::write_finished) != 0; }))
            << ll::stream_flags_to_string(socket.flags()).data();
        // The server ends its side after our close_notify; reading then reports the end, for good.
        bool ended = false;
        EXPECT_EQ(read_some(1, &ended), "");
        EXPECT_TRUE(ended);
        std::uint8_t b[4];
        // The end of the stream is a lasting state: a further read reports finished again, and the
        // orderly close leaves the error bit clear.
        EXPECT_EQ(socket.read(krel::array_ref<std::uint8_t>(b, 4)).status, ll::stream_read_status::finished);
        EXPECT_EQ(socket.flags() & sf::error, 0u) << errors_text(socket);
        socket = ll::stream_socket();
    }
}

// A server killed mid-stream ends the connection with a FIN and no close_notify: what a cut (or an
// attacker's forged FIN) looks like. By default that is an error, never the end of the data; an owner
// whose protocol frames its own messages may take it as the end, and the socket still says that no
// close_notify came.
TEST_F(TlsStreamSocket, AServerKilledMidStreamIsACutUnlessTheOwnerTakesItAsTheEnd) {
    struct {
        const char* version_flag;
        krel_test::interop::key_type key;
    } versions[] = {
        {"-tls1_3", krel_test::interop::key_type::ecdsa_p256},
        {"-tls1_2", krel_test::interop::key_type::rsa_2048},
    };
    for (const auto& v : versions) {
        for (const bool tolerate : {false, true}) {
            SCOPED_TRACE(std::string(v.version_flag) + (tolerate ? ", tolerated" : ", by default"));
            peer_options p;
            p.version_flag = v.version_flag;
            p.certificate = v.key;
            ASSERT_TRUE(start_server(p));
            lltls::client_stream_socket::options o;
            o.certificate_store = store_with_ca(pki());
            ptls::client2::options e = engine_options();
            // Pins the default as well: an owner who sets nothing gets the strict behaviour.
            EXPECT_FALSE(e.tolerate_missing_close_notify);
            e.tolerate_missing_close_notify = tolerate;
            open(connect_tcp(), e, o);
            ASSERT_TRUE(wait_connected()) << errors_text(socket);
            // In TLS 1.3 the client is done as soon as it has sent its Finished, which the server
            // may not have read yet. The server is given data to send only after it reports its
            // own handshake.
            ASSERT_TRUE(server->wait_for_handshake());

            const std::string payload = krel_test::interop::data_payload(30'000, 11);
            ASSERT_TRUE(server->process().write_input(payload));
            // Everything sent is read before the kill, so what follows can only be the missing
            // close_notify and not application data that was lost with the process.
            ASSERT_EQ(read_some(payload.size()), payload);
            server->process().kill();

            if (!tolerate) {
                ASSERT_TRUE(wait_failed());
                EXPECT_FALSE(errors_text(socket).empty());
                std::uint8_t b[4];
                // After the cut a read may give an error, but never finished, which a caller would
                // take for a complete stream.
                EXPECT_NE(socket.read(krel::array_ref<std::uint8_t>(b, 4)).status, ll::stream_read_status::finished);
            } else {
                bool ended = false;
                EXPECT_EQ(read_some(1, &ended), "");
                EXPECT_TRUE(ended);
                EXPECT_EQ(socket.flags() & sf::error, 0u) << errors_text(socket);
                // The tolerated end looks like a normal one to read(), and this flag is what still
                // tells them apart: it stays clear because no close_notify arrived.
                EXPECT_EQ(socket.flags() & lltls::socket_flags::close_notify_received, 0u);
            }
            socket = ll::stream_socket();
        }
    }
}

TEST_F(TlsStreamSocket, WritesWaitForTheHandshakeThenFillTheBuffer) {
    peer_options p;
    p.reverse_echo = true;
    p.export_label = nullptr;
    ASSERT_TRUE(start_server(p));
    // The verifier holds the handshake in its certificate step until the test lets it go.
    std::mutex m;
    // Written on the socket's thread and read on the test thread, hence the mutex. Keeping the
    // operation is what holds the handshake: an operation dropped without an answer counts as a
    // refusal.
    certificate_async_operation held;
    lltls::client_stream_socket::options o;
    o.certificate_verifier = krel::callback<void(certificate_async_operation)>([&](certificate_async_operation op) {
        std::lock_guard g(m);
        held = std::move(op);
    });
    open(connect_tcp(), engine_options(), o);
    // Storing the operation notifies nobody, so this relies on the watch's periodic re-check. The
    // watch's mutex is taken first and `m` inside it; the verifier takes `m` alone, so the two
    // orders cannot cross.
    ASSERT_TRUE(watch.wait_until([&] {
        std::lock_guard g(m);
        return !held.is_null();
    }));
    const std::string early = "early\n";
    const auto w = socket.write(krel::array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(early.data()), 6));
    // Nothing is queued before the handshake is done: the count is 0 and the six bytes stay with
    // the caller, who has to offer them again.
    EXPECT_EQ(w.status, ll::stream_write_status::would_block);
    EXPECT_EQ(w.count, 0u);
    {
        std::lock_guard g(m);
        EXPECT_EQ(held.get_info().chain->size(), 1);
        EXPECT_FALSE(held.get_info().client_certificate_requested);
        ASSERT_TRUE(held.get_info().endpoints.remote.has_value());
        EXPECT_EQ(std::string(held.get_info().endpoints.remote->host.data(), 9), "localhost");
        EXPECT_EQ(held.certificates().size(), 1);
        // Answering true with a null identity trusts the server and offers no client certificate.
        // The handshake continues from here.
        held.complete(true, nullptr);
    }
    ASSERT_TRUE(wait_connected()) << errors_text(socket);
    // One write takes at most the write buffer's room.
    const std::string big = krel_test::interop::data_payload(5000, 3);
    const auto first = socket.write(
        krel::array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(big.data()), 5000));
    EXPECT_EQ(first.status, ll::stream_write_status::no_error);
    // 5000 bytes are offered and 2048 taken, which is the whole room of an empty write buffer.
    // That the count is exact also shows that the early write left nothing behind in the buffer.
    EXPECT_EQ(first.count, 2048u);
    // Sends the remaining 2952 bytes, which is more than one bufferful, so at least two more
    // writes are needed.
    EXPECT_TRUE(write_all(big.substr(first.count)));
    EXPECT_EQ(read_some(big.size()), krel_test::interop::reversed_lines(big));

    // The owner's own request is answered with a notification even when nothing else changed.
    // The counter is shared with the callback: the socket, and so the callback, outlive this body.
    auto notices = std::make_shared<std::atomic<int>>(0);
    // The new callback still notifies the fixture's watch, because the wait below sleeps on it.
    socket.set_flags_changed_callback(ll::flags_changed_callback([this, notices](const ll::flags_changed_parameters&) {
        ++*notices;
        watch.notify();
    }));
    socket.post_flags_changed();
    EXPECT_TRUE(watch.wait_until([&] { return notices->load() >= 1; }));
    // The flag marks a request that is still pending, so it has to be clear once the notification
    // has been delivered.
    EXPECT_EQ(socket.flags() & sf::posted_flags_changed, 0u);
}

TEST_F(TlsStreamSocket, ReplacingTheCallbackWaitsForACallInProgress) {
    peer_options p;
    p.reverse_echo = true;
    p.export_label = nullptr;
    ASSERT_TRUE(start_server(p));
    lltls::client_stream_socket::options o;
    o.certificate_store = store_with_ca(pki());
    open(connect_tcp(), engine_options(), o);
    ASSERT_TRUE(wait_connected()) << errors_text(socket);
    // Replacing returns only once the old callback is out of its call: what it touches may go then.
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    // This callback refers to locals of the test, which is allowed only because it is replaced
    // before they go and the TLS socket waits for a running call when that happens. The plain TCP
    // socket gives no such guarantee, which is why connect_tcp() uses a shared watch.
    socket.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
        // A later flag change may call this again before the replacement. It returns at once then,
        // so the 200 ms pause happens a single time.
        if (finished.load())
            return;
        // Set before the pause, so that the test thread replaces the callback while the call is
        // certain to have begun.
        inside = true;
        // Real time keeps this call in progress while the owner replaces the callback: the replacement
        // blocks until the call returns, so nothing the test thread does could end it sooner.
        std::this_thread::sleep_for(200ms);
        finished = true;
    }));
    socket.post_flags_changed();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!inside.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    ASSERT_TRUE(inside.load());
    socket.set_flags_changed_callback(ll::flags_changed_callback([this](const ll::flags_changed_parameters&) {
        watch.notify();
    }));
    // No waiting is done here on purpose. Had the replacement returned early, the old callback
    // would still be in its pause and `finished` would be false.
    EXPECT_TRUE(finished.load()) << "the replaced callback was still running";
}

// Server certificates the test PKI does not make: a leaf of the test CA that expired yesterday and a
// self-signed leaf for "localhost", both written by Python's cryptography package next to the PKI.
struct odd_certificates {
    std::string folder;
    // Empty when both certificates were written. Otherwise it says which step failed, and the test
    // that needs them stops on it.
    std::string error;

    static const odd_certificates& shared() {
        // Made on first use and kept for the rest of the process, so later callers share the same
        // files and a failure is remembered and not retried.
        static odd_certificates made = [] {
            odd_certificates o;
            const std::string ca = test_pki::shared().ca_certificate_file();
            // Cuts the file name off the CA's path: "/x/pki/ca.pem" gives "/x/pki", and the new
            // files then go to "/x/pki/odd". The script also reads ca.key from that parent folder
            // to sign the expired leaf.
            const std::string pki_folder = ca.substr(0, ca.rfind('/'));
            o.folder = pki_folder + "/odd";
            const std::string script = o.folder + "/make.py";
            // mkdir also fails when the folder exists, so this counts on a PKI folder that is new
            // for each run of the program.
            if (::mkdir(o.folder.c_str(), 0700) != 0) {
                o.error = "cannot make " + o.folder;
                return o;
            }
            // The stream is a temporary that is destroyed at the end of this statement, which
            // flushes and closes the script before Python is started on it.
            std::ofstream(script) << R"(import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
pki, out = sys.argv[1], sys.argv[2]
ca_key = serialization.load_pem_private_key(open(pki + '/ca.key', 'rb').read(), None)
ca = x509.load_pem_x509_certificate(open(pki + '/ca.pem', 'rb').read())
def leaf(name, self_signed, start, end):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'localhost')])
    builder = (x509.CertificateBuilder().subject_name(subject)
               .issuer_name(subject if self_signed else ca.subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.SubjectAlternativeName([x509.DNSName('localhost')]), False)
               .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False))
    cert = builder.sign(key if self_signed else ca_key, hashes.SHA256())
    open(out + '/' + name + '.pem', 'wb').write(cert.public_bytes(serialization.Encoding.PEM))
    open(out + '/' + name + '.key', 'wb').write(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
now = datetime.datetime.utcnow()
leaf('expired', False, now - datetime.timedelta(days=30), now - datetime.timedelta(days=1))
leaf('self_signed', True, now - datetime.timedelta(days=1), now + datetime.timedelta(days=2))
)";
            const std::string command = "/usr/bin/python3 " + script + " " + pki_folder + " " + o.folder + " 2>&1";
            // A non-zero result covers a missing interpreter, a missing cryptography package and
            // an exception in the script alike.
            if (std::system(command.c_str()) != 0)
                o.error = "cannot run " + command;
            return o;
        }();
        return made;
    }
};

// openssl s_server with a certificate of our choice, serving one TLS 1.3 connection.
struct custom_server {
    krel_test::interop::child_process process;
    std::uint16_t port = 0;

    bool start(const std::string& certificate, const std::string& key, const std::vector<std::string>& more = {}) {
        // Port 0 lets the system pick a free port, which is read back from the server's output
        // below. The server ends after one connection, so each case starts its own.
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept",
                                         "1", "-cert", certificate, "-key", key, "-tls1_3"};
        argv.insert(argv.end(), more.begin(), more.end());
        if (!process.start(argv))
            return false;
        // The result is the offset just behind the matched text, which is where the port's digits
        // begin.
        const auto at = process.wait_for_output("ACCEPT 127.0.0.1:", 10s);
        if (!at || !process.wait_for_output("\n", 10s, *at))
            return false;
        port = static_cast<std::uint16_t>(std::strtoul(process.output().c_str() + *at, nullptr, 10));
        // strtoul gives 0 when there are no digits, which is no port to dial and counts as a
        // failed start.
        return port != 0;
    }
};

TEST_F(TlsStreamSocket, RefusesServersItCannotTrust) {
    // The alert names the cause (RFC 8446 section 6.2), so the server's log (OpenSSL's alert text) says
    // why; the socket's errors carry the same alert and the cause's sentence.
    enum class trust { test_ca, empty_store, system_bundle };
    enum class leaf { good, expired, self_signed };
    using desc = ptls::alert_description;
    // Each case changes one thing about an otherwise acceptable connection, either the dialled
    // name, the trust anchors or the leaf, so the expected alert can have only one cause.
    struct {
        const char* what;
        const char* host;
        trust anchors;
        leaf certificate;
        desc::code alert;
        const char* server_hears;
        const char* cause;
    } cases[] = {
        {"the name dialled is not on the certificate", "wrong.example", trust::test_ca, leaf::good, desc::bad_certificate,
         "bad certificate", "The certificate does not name the server"},
        {"a store without the issuing CA", "localhost", trust::empty_store, leaf::good, desc::unknown_ca, "unknown ca",
         "The certificate's issuer is not trusted"},
        {"no store: the system CA bundle does not know the test CA", "localhost", trust::system_bundle, leaf::good,
         desc::unknown_ca, "unknown ca", "The certificate's issuer is not trusted"},
        {"an expired leaf of a trusted CA", "localhost", trust::test_ca, leaf::expired, desc::certificate_expired,
         "certificate expired", "The certificate has expired"},
        {"a self-signed leaf", "localhost", trust::test_ca, leaf::self_signed, desc::unknown_ca, "unknown ca",
         "The certificate's issuer is not trusted"},
    };
    const odd_certificates& odd = odd_certificates::shared();
    ASSERT_TRUE(odd.error.empty()) << odd.error;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        custom_server other;
        // Points to the process of whichever server this case uses, so the check of its log
        // further down is the same for both kinds.
        krel_test::interop::child_process* peer = nullptr;
        std::uint16_t port = 0;
        if (c.certificate == leaf::good) {
            peer_options p;
            p.export_label = nullptr;
            ASSERT_TRUE(start_server(p));
            peer = &server->process();
            port = server->port();
        } else {
            const std::string name = c.certificate == leaf::expired ? "/expired" : "/self_signed";
            ASSERT_TRUE(other.start(odd.folder + name + ".pem", odd.folder + name + ".key")) << other.process.output();
            peer = &other.process;
            port = other.port;
        }
        lltls::client_stream_socket::options o;
        // Without a store the socket falls back to the system's CA bundle. The empty_store case
        // does get a store, but one with no CA in it.
        if (c.anchors != trust::system_bundle)
            o.certificate_store = store_with_ca(pki(), c.anchors == trust::test_ca);
        open(connect_tcp(c.host, port), engine_options(), o);
        ASSERT_TRUE(wait_failed());
        EXPECT_TRUE(has_alert(socket, c.alert)) << errors_text(socket);
        EXPECT_NE(errors_text(socket).find(c.cause), std::string::npos) << errors_text(socket);
        // The server hears why.
        EXPECT_TRUE(peer->wait_for_output(c.server_hears, 10s).has_value()) << peer->output();
        // Writing never opens after a refused certificate: the error bit is set while
        // write_would_block stays. This is why the waits in the fixture test both bits together.
        EXPECT_NE(socket.flags() & sf::write_would_block, 0u);
        socket = ll::stream_socket();
    }
}

TEST_F(TlsStreamSocket, TheNameDialledIsTheServerNameSent) {
    struct {
        const char* what;
        // The dialled host takes precedence and the configured name is only a fallback. In the
        // first case "localhost" replaces "other.example" and the server accepts. In the second no
        // name is dialled, so "other.example" is sent and the server aborts.
        const char* host; // "" dials the address alone
        const char* configured;
        bool connects;
    } cases[] = {
        {"a dialled name replaces the configured one", "localhost", "other.example", true},
        {"an address alone keeps the configured name", "", "other.example", false},
        {"an address alone with the right configured name", "", "localhost", true},
    };
    const std::string certificate = pki().server_certificate_file(krel_test::interop::key_type::ecdsa_p256);
    const std::string key = pki().server_key_file(krel_test::interop::key_type::ecdsa_p256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server aborts a handshake whose server name is not "localhost".
        custom_server peer;
        // The server's name check works with a second certificate and key, and both pairs are the
        // same files here, so the certificate does not depend on the name. The fatal option turns
        // a mismatch into an aborted handshake instead of a warning.
        ASSERT_TRUE(peer.start(certificate, key,
                               {"-servername", "localhost", "-cert2", certificate, "-key2", key, "-servername_fatal"}))
            << peer.process.output();
        lltls::client_stream_socket::options o;
        // The test leaf names both "localhost" and 127.0.0.1, so only the server name can fail here.
        o.certificate_store = store_with_ca(pki());
        ptls::client2::options e = engine_options();
        ptls::handshake::server_name name;
        name.host_name = c.configured;
        e.server_names.push_back(name);
        open(connect_tcp(c.host, peer.port), e, o);
        if (c.connects) {
            EXPECT_TRUE(wait_connected()) << errors_text(socket) << peer.process.output();
        } else {
            EXPECT_TRUE(wait_failed());
        }
        socket = ll::stream_socket();
    }
}

TEST_F(TlsStreamSocket, AnAnchorInTheTlsServerListIsTrustedToo) {
    peer_options p;
    p.reverse_echo = true;
    p.export_label = nullptr;
    ASSERT_TRUE(start_server(p));
    lltls::client_stream_socket::options o;
    // The CA goes only into the list for TLS servers and the general trusted list is not filled,
    // so the handshake can succeed only if the check looks at this list too.
    o.certificate_store = store_with_ca(pki(), true, pkc::certificate_store::trusted_tls_server_certificates);
    open(connect_tcp(), engine_options(), o);
    ASSERT_TRUE(wait_connected()) << errors_text(socket);
    EXPECT_TRUE(write_all("anchor\n"));
    // The server reverses the characters of a line and leaves its newline at the end, so seven
    // bytes come back for the seven sent.
    EXPECT_EQ(read_some(7), "rohcna\n");
}

TEST_F(TlsStreamSocket, AnExplicitChoiceSkipsTheCheck) {
    peer_options p;
    p.reverse_echo = true;
    p.export_label = nullptr;
    ASSERT_TRUE(start_server(p));
    ptls::client2::options e = engine_options();
    // With the check switched off, neither the wrong name nor the missing store matters. Either of
    // them would otherwise end this handshake with an alert.
    e.server_certificate_check = ptls::client2::certificate_check::none;
    open(connect_tcp("wrong.example"), e, lltls::client_stream_socket::options());
    ASSERT_TRUE(wait_connected()) << errors_text(socket);
    EXPECT_TRUE(write_all("abc\n"));
    EXPECT_EQ(read_some(4), "cba\n");
}

TEST_F(TlsStreamSocket, ExternalVerifierDecides) {
    enum class answer { accept_at_once, reject_at_once, refuse_expired, drop, accept_on_loop };
    using desc = ptls::alert_description;
    struct {
        const char* what;
        answer how;
        bool connects;
        desc::code alert; // when refused
    } cases[] = {
        {"accepted inside the call", answer::accept_at_once, true, desc::none},
        {"rejected inside the call", answer::reject_at_once, false, desc::bad_certificate},
        {"refused for a cause", answer::refuse_expired, false, desc::certificate_expired},
        {"dropped without an answer", answer::drop, false, desc::bad_certificate},
        {"accepted on the verifier's own loop", answer::accept_on_loop, true, desc::none},
    };
    // Turns the default message loop on this thread. The accept_on_loop case needs it, since its
    // verifier call arrives as a message on that loop.
    krel::message_pump pump;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_options p;
        p.export_label = nullptr;
        p.reverse_echo = true;
        ASSERT_TRUE(start_server(p));
        // These are written by the verifier, which runs on the socket's thread unless a dispatcher
        // is given, and read here, hence the atomics.
        std::atomic<int> calls{0};
        std::atomic<bool> on_loop_thread{false};
        const auto test_thread = std::this_thread::get_id();
        lltls::client_stream_socket::options o;
        // The built-in check would refuse (empty store): only the verifier can let the server in.
        o.certificate_store = store_with_ca(pki(), false);
        o.certificate_verifier = krel::callback<void(certificate_async_operation)>([&, how = c.how](certificate_async_operation op) {
            ++calls;
            on_loop_thread = std::this_thread::get_id() == test_thread;
            // The drop case matches none of these branches: the operation is destroyed unanswered
            // when the call returns, which has to end the handshake as a refusal with
            // bad_certificate and not leave it waiting.
            if (how == answer::accept_at_once || how == answer::accept_on_loop)
                op.complete(true, nullptr);
            else if (how == answer::reject_at_once)
                op.complete(false, nullptr);
            else if (how == answer::refuse_expired)
                op.refuse(pkc::x509::certificate_failure::expired);
        });
        if (c.how == answer::accept_on_loop)
            o.verifier_dispatcher = krel::make_shared<default_loop_dispatcher>();
        open(connect_tcp(), engine_options(), o);
        bool settled = false;
        // The fixture's wait would block this thread and with it the loop that has to run the
        // verifier, so the flags are polled between turns of the pump. The number of turns bounds
        // the loop if the handshake never settles.
        for (int i = 0; i < 300 && !settled; ++i) {
            pump.run_once(10);
            settled = (socket.flags() & (sf::write_would_block | sf::error)) != sf::write_would_block;
        }
        ASSERT_TRUE(settled);
        EXPECT_EQ(calls.load(), 1);
        // Without a dispatcher the verifier has to be called off this thread, and with one it has
        // to be called on it. Any other outcome means that the call went to the wrong place.
        EXPECT_EQ(on_loop_thread.load(), c.how == answer::accept_on_loop);
        if (c.connects) {
            EXPECT_EQ(socket.flags() & sf::error, 0u) << errors_text(socket);
        } else {
            EXPECT_TRUE(has_alert(socket, c.alert)) << errors_text(socket);
        }
        socket = ll::stream_socket();
    }
}

TEST_F(TlsStreamSocket, LateVerifierAnswerAfterTheSocketWentIsDropped) {
    peer_options p;
    p.export_label = nullptr;
    ASSERT_TRUE(start_server(p));
    std::mutex m;
    certificate_async_operation held;
    lltls::client_stream_socket::options o;
    o.certificate_verifier = krel::callback<void(certificate_async_operation)>([&](certificate_async_operation op) {
        std::lock_guard g(m);
        held = std::move(op);
    });
    open(connect_tcp(), engine_options(), o);
    ASSERT_TRUE(watch.wait_until([&] {
        std::lock_guard g(m);
        return !held.is_null();
    }));
    // The socket goes while its operation is still held, so the answer given below is addressed to
    // something that no longer exists.
    socket = ll::stream_socket();
    std::lock_guard g(m);
    // The socket's thread is still there (the communicator holds its group); the answer reaches it and
    // finds nobody waiting.
    held.complete(true, nullptr);
    // Once the thread has served two requests of its own after the answer was posted, the answer has
    // been delivered (the group runs posted messages at the start of each turn).
    struct nothing {};
    // Each turn makes an owner, which builds its object on the communicator's thread, and destroys
    // it again before the next turn. Nothing is asserted afterwards: the test passes if the late
    // answer is delivered without a crash or a hang.
    for (int turn = 0; turn < 2; ++turn)
        ll::background_object::owner<nothing> barrier(
            *comm, krel::array_const_ref<char>(),
            [](void* storage, const krel::shared_ptr<krel::message::dispatcher>&) { return new (storage) nothing; });
}

TEST_F(TlsStreamSocket, PresentsAClientCertificateWhenAsked) {
    enum class source { options, verifier, verifier_trusts_options_serve, store, none };
    struct {
        const char* what;
        source from;
        bool connects;
    } cases[] = {
        {"from the socket options", source::options, true},
        {"chosen by the verifier", source::verifier, true},
        {"the verifier trusts, the options serve", source::verifier_trusts_options_serve, true},
        {"from the store by server name", source::store, true},
        {"none at all: the server refuses", source::none, false},
    };
    const std::string client_pem = read_file(pki().client_certificate_file()) + read_file(pki().client_key_file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_options p;
        p.export_label = nullptr;
        p.reverse_echo = true;
        // The server demands a certificate and does not merely ask for one, so the case that has
        // none must end in a failure.
        p.client_certificate = true;
        ASSERT_TRUE(start_server(p));
        lltls::client_stream_socket::options o;
        // Trust in the server comes from this store in the cases that have no verifier, so there
        // only the source of the client's identity varies.
        o.certificate_store = store_with_ca(pki());
        if (c.from == source::options || c.from == source::verifier_trusts_options_serve)
            o.client_certificate = client_identity(pki());
        if (c.from == source::verifier_trusts_options_serve)
            o.certificate_verifier = krel::callback<void(certificate_async_operation)>(
                [](certificate_async_operation op) { op.complete(true, nullptr); });
        if (c.from == source::verifier)
            o.certificate_verifier =
                krel::callback<void(certificate_async_operation)>([&](certificate_async_operation op) {
                    EXPECT_TRUE(op.get_info().client_certificate_requested);
                    // The verifier's answer carries both decisions: trust in the server, and the
                    // certificate with its key to present. In the case above it passes null, and
                    // the identity from the options is used instead.
                    op.complete(true, pem_of(client_pem));
                });
        if (c.from == source::store) {
            // The lock guards the store's lists and entries against the socket's thread. It is
            // released at the end of this block, before the socket that will read the store is
            // made.
            krel::scoped_lock guard(o.certificate_store->lock);
            auto& list = o.certificate_store->store.get_or_add_list(
                pkc::certificate_store::kind_name(pkc::certificate_store::tls_client_certificates));
            const auto pem = pem_of(read_file(pki().client_certificate_file()));
            std::int32_t index = -1;
            // The list takes DER, so the first decoded block of the certificate file is added.
            // `index` receives its position, which leads through the fingerprint to the entry that
            // carries the attributes.
            ASSERT_TRUE(list.add_der(krel::der::cursor(reinterpret_cast<const unsigned char*>(pem->entries[0].data.data()),
                                                       pem->entries[0].data.size()),
                                     &index));
            auto* entry = o.certificate_store->store.find_entry(list.fingerprints()[index]);
            ASSERT_NE(entry, nullptr);
            // The attribute is a comma-separated list of names compared without regard to case:
            // the dialled "localhost" has to match the second item although it is in capitals and
            // follows a space.
            entry->set_attribute("ServerName", "other.example, LOCALHOST");
            const std::string key = read_file(pki().client_key_file());
            // The key is kept as PEM text beside the certificate. Without it the entry would name
            // a certificate that the client could not sign with.
            entry->set_attribute("PrivateKey", krel::array_const_ref<char>(key.data(), static_cast<std::int32_t>(key.size())));
        }
        open(connect_tcp(), engine_options(), o);
        if (c.connects) {
            ASSERT_TRUE(wait_connected()) << errors_text(socket) << server->process().output();
            EXPECT_TRUE(write_all("client\n"));
            EXPECT_EQ(read_some(7), "tneilc\n");
        } else {
            // TLS 1.3: the server's refusal arrives after our Finished, as an alert.
            EXPECT_TRUE(wait_failed()) << server->process().output();
        }
        socket = ll::stream_socket();
    }
}

TEST_F(TlsStreamSocket, HandshakeFailuresEndInTheErrorState) {
    peer_options p;
    p.version_flag = "-tls1_2";
    p.export_label = nullptr;
    // A server limited to TLS 1.2 and a client that starts at TLS 1.3 share no version, so the
    // handshake fails before any certificate is judged. The test asks only for the error state and
    // some error text, not for a particular alert.
    ASSERT_TRUE(start_server(p));
    lltls::client_stream_socket::options o;
    o.certificate_store = store_with_ca(pki());
    // We insist on TLS 1.3, the server speaks only TLS 1.2.
    open(connect_tcp(), engine_options(ptls::tls_1_3), o);
    ASSERT_TRUE(wait_failed());
    EXPECT_FALSE(errors_text(socket).empty());
}

TEST_F(TlsStreamSocket, ANullLowerSocketIsRefused) {
    // The refusal is an exception from the factory and not a socket in the error state, so there
    // is no object whose flags could be read. A lower socket that exists but has failed is treated
    // differently, as the next test shows.
    EXPECT_THROW(open(ll::stream_socket(), engine_options(), lltls::client_stream_socket::options()),
                 krel::general_exception);
}

TEST_F(TlsStreamSocket, AFailedLowerSocketNeverStartsTheEngine) {
    // A port nobody listens on: the connect is refused before the TLS socket is made.
    peer_options p;
    p.export_label = nullptr;
    ASSERT_TRUE(start_server(p));
    // The port is copied before the server goes. Starting a real server first yields a port number
    // that was free a moment ago, instead of a fixed one that something else might be using.
    const std::uint16_t port = server->port();
    server.reset(); // gone: the port refuses now
    address there;
    there.host = "localhost";
    there.ipv4 = 0x7F000001;
    there.port = port;
    krel::optional<address> remote = there;
    ll::stream_socket tcp;
    comm->connect_stream(tcp, nullptr, &remote, krel::network::stream_socket_options(), {});
    // A refused connect still yields a socket. The refusal arrives later on the socket's thread as
    // the error flag, which is waited for next so that the TLS socket is made on top of a
    // connection that has certainly failed.
    ASSERT_FALSE(tcp.is_null());
    auto failed = watch_flags(tcp);
    ASSERT_TRUE(failed->wait_until([&] { return (tcp.flags() & sf::error) != 0; }));
    tcp.set_flags_changed_callback(ll::flags_changed_callback());
    open(std::move(tcp), engine_options(), lltls::client_stream_socket::options());
    // There is no wait here: the TLS socket must show the error as soon as it is made, since a
    // lower socket that has already failed may report no further change.
    EXPECT_NE(socket.flags() & sf::error, 0u);
    // The text comes from the lower socket's own errors, so the owner learns that the connect
    // failed and does not see just a TLS handshake error.
    EXPECT_NE(errors_text(socket).find("KREL-SOCKET"), std::string::npos) << errors_text(socket);
}

} // namespace
