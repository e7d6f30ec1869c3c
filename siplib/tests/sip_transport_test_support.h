#pragma once

// What the transport's network suites share: free loopback ports and waiting for a peer program to
// hold one, peer programs run for one test, sipp scenarios, requests addressed through the root
// attributes, the layers wired as the user agent wires them, and a test PKI made with openssl.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krel_certificate_store.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns.h"
#include "sip/sip_transaction.h"
#include "sip/sip_transport.h"
#include "sip/sip_writer.h"
#include "sip_peer_support.h"
#include "sip_test_support.h"

namespace Sip::test {

using krel::network::address;
namespace ll = krel::network::low_latency;

inline address ipv4(std::uint32_t v, std::uint16_t port = 0) {
    address a;
    a.ipv4 = v;
    a.port = port;
    return a;
}

inline std::string request_text(const std::string& method, const std::string& uri) {
    return method + " " + uri +
           " SIP/2.0\r\nVia: SIP/2.0/UDP placeholder;branch=z9hG4bKx\r\n"
           "To: <sip:bob@example.com>\r\nFrom: <sip:alice@example.com>;tag=f1\r\nCall-ID: transport-" +
           method + "\r\nCSeq: 1 " + method +
           "\r\nContact: <sip:alice@example.com>\r\n"
           "Authorization: Digest username=\"alice\", response=\"0123456789abcdef\"\r\nContent-Length: "
           "0\r\n\r\n";
}

// The Via host and port are the channel's to fill.
inline krel::auto_ptr<tree> request(const std::string& method, const std::string& host,
                                    const std::string& port, const std::string& transport = "udp",
                                    const std::string& uri = "sip:bob@example.com") {
    auto parsed = parse_datagram(request_text(method, uri));
    krel::auto_ptr<tree> out = std::move(parsed.at(0).message);
    tree& via = child_add(child_add(child_add(*out, "Headers"), "Via-List"), "Via");
    via.attributes.remove(text_ref("host"));
    via.attributes.remove(text_ref("port"));
    set_attribute(*out, "host", bytes_of(host));
    if (!port.empty())
        set_attribute(*out, "port", bytes_of(port));
    set_attribute(*out, "transport", bytes_of(transport));
    return out;
}

// The port of the top Via's sent-by in a message's text ("127.0.0.1:PORT"); empty without a Via.
inline std::string via_port(const std::string& message) {
    const std::size_t via = message.find("Via: ");
    if (via == std::string::npos)
        return {};
    const std::size_t colon = message.find(':', message.find(' ', via + 5) + 1);
    const std::size_t end = message.find_first_of(";\r", colon);
    return colon == std::string::npos ? std::string() : message.substr(colon + 1, end - colon - 1);
}

// A TCP peer of the test's own on 127.0.0.1 (a port of its own): it accepts the first connection and
// keeps all it reads in `got`.
struct stream_test_peer {
    explicit stream_test_peer(ll::communicator& comm) {
        const krel::optional<address> here = ipv4(0x7F000001);
        comm.listen_stream(listener, &here, {}, {});
        port = listener.is_null() ? 0 : listener.endpoint().local->port;
    }
    // Pumps, accepting and reading meanwhile, until `done()` holds; false after `ms` without.
    bool read_until(krel::message_pump& pump, const std::function<bool()>& done, int ms = 5000) {
        return pump.run_until(
            [&] {
                if (socket.is_null()) {
                    ll::accept_result a = listener.accept();
                    if (a.status == ll::accept_status::no_error)
                        socket = std::move(a.socket);
                    return false;
                }
                std::uint8_t buffer[4096];
                const auto r = socket.read(krel::array_ref<std::uint8_t>(buffer, 4096));
                if (r.status == ll::stream_read_status::no_error)
                    got.append(reinterpret_cast<const char*>(buffer), r.count);
                return done();
            },
            ms);
    }
    // Whether the socket took all of `text` at once.
    bool write(const std::string& text) {
        return socket
                   .write(
                       krel::array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                           static_cast<std::int32_t>(text.size())))
                   .count == text.size();
    }

    ll::stream_socket::listener listener;
    ll::stream_socket socket;
    std::string got;
    std::uint16_t port = 0;
};

// The layers as the user agent wires them, on the default message loop.
class transport_fixture : public ::testing::Test {
protected:
    transport_fixture() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        network.sockets = ll::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        settings.local_address = ipv4(0x7F000001);
        settings.user_agent = "transport-test";
    }
    ~transport_fixture() override {
        layer.reset();
        transport.reset();
        network = {};
        pump.reset();
        krel::message_loop::release();
    }

    void start() {
        transport = krel::make_shared<transport2>(network, global, settings);
        layer = std::make_unique<transaction>(transport);
        layer->message_authenticate = [](tree&) {};
        // The layer connected itself to the transport; the test listens in on the failures.
        transport->on_error = [this](krel::auto_ptr<abstract_transport::error_info> e) {
            failures.push_back(
                krel::auto_ptr<abstract_transport::error_info>(new abstract_transport::error_info(*e)));
            layer->receive_error(std::move(e));
        };
        layer->message_pre_send = [this](tree& m) {
            sent_at.push_back(krel::network::dns::now_ms());
            krel::string text;
            write_message(text, m, false);
            sent.push_back(str(text.view()));
        };
        layer->request_handler = [this](transaction::id_type id, krel::auto_ptr<tree> m) {
            request_ids.push_back(id);
            requests.push_back(std::move(m));
        };
        layer->request_error = [this](transaction::id_type, krel::shared_ptr<const krel::error_stack> e) {
            krel::string text;
            e->to_string(text);
            errors.push_back(str(text.view()));
        };
        layer->response_handler = [this](transaction::id_type, krel::auto_ptr<tree> m) {
            responses.push_back(str(attribute(*m, "code")));
        };
        layer->response_error = [this](transaction::id_type, krel::shared_ptr<const krel::error_stack> e) {
            krel::string text;
            e->to_string(text);
            errors.push_back(str(text.view()));
        };
    }

    bool pump_until(const std::function<bool()>& done, int ms = 5000) { return pump->run_until(done, ms); }

    std::unique_ptr<krel::message_pump> pump;
    transport_network network;
    global_info global;
    transport_settings settings;
    krel::shared_ptr<transport2> transport;
    std::unique_ptr<transaction> layer;
    std::vector<krel::auto_ptr<abstract_transport::error_info>> failures;
    std::vector<std::int64_t> sent_at;
    std::vector<std::string> sent;
    std::vector<std::string> responses;
    std::vector<std::string> errors;
    std::vector<krel::auto_ptr<tree>> requests;
    std::vector<transaction::id_type> request_ids;
};

// A CA and server certificates made with openssl for the test.
struct test_certificates {
    std::string folder;
    bool ok = false;

    test_certificates() {
        // A folder of each object's own: several suites hold one, some for the whole run and the
        // kamailio suite only until its teardown, and each removes its folder when it goes. A shared
        // folder went with the first of them, and a repeated run lost its CA and server keys.
        static std::atomic<int> made{0};
        folder = (std::filesystem::temp_directory_path() /
                  ("sip_transport_pki_" + std::to_string(::getpid()) + "_" + std::to_string(made++)))
                     .string();
        std::filesystem::create_directories(folder);
        const std::string f = folder + "/";
        std::ofstream(f + "ext")
            << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
        std::string script =
            "cd " + folder +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -keyout ca.key -out ca.pem -days 2 -subj '/CN=SIP Test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
            " && openssl x509 -in ca.pem -outform der -out ca.der";
        for (const char* name : {"pbx.test", "proxy.test"})
            script +=
                std::string(" && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ") +
                name + ".key -out " + name + ".csr -subj /CN=" + name +
                " && (cat ext; echo subjectAltName=DNS:" + name + ") > " + name +
                ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key" +
                " -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name + ".ext";
        // A client identity for servers that ask for one (PKCS#8 key and chain in one PEM file).
        script += " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key"
                  " -out client.csr -subj /CN=alice && printf 'basicConstraints=CA:FALSE\\nkeyUsage="
                  "digitalSignature\\nextendedKeyUsage=clientAuth\\n' > client.ext && openssl x509 -req"
                  " -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem"
                  " -extfile client.ext && cat client.pem client.key > client.identity";
        ok = std::system(("(" + script + ") > /dev/null 2>&1").c_str()) == 0;
    }
    ~test_certificates() { std::filesystem::remove_all(folder); }

    krel::shared_ptr<krel::public_key_cryptography::guarded_certificate_store> store() const {
        return trusting(folder + "/ca.der");
    }
};

} // namespace Sip::test
