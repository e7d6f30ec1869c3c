// Request latency on one kept-alive HTTPS connection to nginx started on 127.0.0.1 for the run, with
// a certificate from a test CA made here by openssl: an SDK session (its chain, connection and HTTP
// client on the default message loop) beside libcurl's easy interface with its handle kept across
// requests. Both ask for gzip and check every body against the file served; the run is skipped when
// nginx or openssl is missing.
#include "shared/H2/H2Session.h"
#include "shared/Account/Impl/AccountServiceImpl_Empty.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/Filesystem/Impl/PathServiceImpl.h"
#include "shared/H2/Impl/SessionFactoryImpl.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Placeholders/PlaceholdersServiceImpl_Empty.h"
#include "shared/SSO/Impl/SSOServiceImpl_Empty.h"

#include "krel_certificate_store.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_net_http_client.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// nginx over TLS for the whole run, in a private folder; stopped by its PID.
class TlsServer {
public:
    // The function-local static starts the server on the first call and stops it at program exit.
    // A failed start is not tried again: each later benchmark gets the same object and skips.
    static TlsServer& get() {
        static TlsServer s;
        return s;
    }
    // The pid is positive only once fork has succeeded. An early return from the constructor
    // leaves it at -1.
    bool ok() const { return _pid > 0; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(_port) + "/hello.txt"; }
    const std::string& body() const { return _body; }
    const std::string& caPem() const { return _ca; }
    // libcurl takes its CA as a file, while the SDK clients get the same PEM text from memory
    // through trustCa.
    std::string caPath() const { return _dir + "/ca.crt"; }
    // Every client of the benchmarks trusts only the test CA that signed the server.
    void trustCa(krel::network::communicator2& network) const {
        network.set_certificate_store(krel::public_key_cryptography::make_trusted_certificate_store(
            krel::array_const_ref<char>(_ca.data(), static_cast<std::int32_t>(_ca.size()))));
    }

    ~TlsServer() {
        // The guard matters beyond skipping work: kill with a pid of -1 would signal every process
        // this user may signal. The wait after it reaps the child, so nginx has ended before its
        // folder is removed.
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor. The
        // folder name is empty when the constructor gave up before making one.
        std::error_code ignored;
        if (!_dir.empty())
            std::filesystem::remove_all(_dir, ignored);
    }

private:
    TlsServer() {
        if (::access("/usr/sbin/nginx", X_OK) != 0)
            return;
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal. The member is set only on success, so the destructor
        // removes only a folder made here.
        char name[] = "/tmp/h2_session_bench_XXXXXX";
        if (!mkdtemp(name))
            return;
        _dir = name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before openssl reads it.
        std::ofstream(_dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        // Shared by both key-making commands. The -nodes switch leaves the keys unencrypted, so
        // neither openssl nor nginx stops to ask for a passphrase.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // Three steps joined by &&, so one failure makes the whole status non-zero: a self-signed
        // CA, then a server key with its signing request, then the CA's signature on that request.
        // The extensions come in through ext.cnf at the signing step because the request itself
        // carries none.
        const std::string commands = "cd " + _dir + " && openssl req -x509 " + ec +
                                     "-keyout ca.key -out ca.crt -days 2 -subj /CN=bench-ca "
                                     "-addext basicConstraints=critical,CA:TRUE 2>/dev/null && openssl req " + ec +
                                     "-keyout s.key -out s.csr -subj /CN=127.0.0.1 2>/dev/null && openssl x509 -req "
                                     "-in s.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out s.crt -days 2 "
                                     "-extfile ext.cnf 2>/dev/null";
        if (std::system(commands.c_str()) != 0)
            return;
        std::ostringstream ca;
        ca << std::ifstream(_dir + "/ca.crt").rdbuf();
        _ca = ca.str();
        // The zeroed address leaves the port at 0, which makes bind pick a free one. getsockname
        // reads the choice back, and the socket is closed so that nginx can listen on that port
        // itself.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        ::close(fd);
        _port = ntohs(a.sin_port);
        // Each line has 25 fixed characters plus the digits of its index, so the body is 200 * 25
        // + 490 = 5490 bytes. Its repetition gives gzip something to compress.
        for (int i = 0; i < 200; ++i)
            _body += "line " + std::to_string(i) + " of the served text\n";
        std::ofstream(_dir + "/hello.txt") << _body;
        // With daemon and master process both off, nginx stays the single process forked below, so
        // the stored pid is the one that serves and the one SIGTERM must reach. The temp paths lie
        // in the private folder so that no system directory has to be writable. The high
        // keepalive_requests keeps nginx from closing the connection in the middle of a timed
        // loop.
        std::ofstream(_dir + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nerror_log " << _dir << "/error.log;\npid " << _dir
            << "/nginx.pid;\nevents { worker_connections 16; }\nhttp {\n access_log off;\n client_body_temp_path "
            << _dir << "/b;\n proxy_temp_path " << _dir << "/p;\n fastcgi_temp_path " << _dir
            << "/f;\n uwsgi_temp_path " << _dir << "/u;\n scgi_temp_path " << _dir
            << "/s;\n types { text/plain txt; }\n gzip on;\n gzip_min_length 1;\n gzip_types text/plain;\n"
               " keepalive_requests 1000000;\n keepalive_timeout 300;\n server {\n  listen 127.0.0.1:"
            << _port << " ssl;\n  ssl_certificate " << _dir << "/s.crt;\n  ssl_certificate_key " << _dir
            << "/s.key;\n  root " << _dir << ";\n }\n}\n";
        _pid = ::fork();
        if (_pid == 0) {
            // The child's output is discarded so that nginx messages do not mix with the benchmark
            // report. If execl returns, _exit ends the child without running the parent's static
            // destructors or flushing its copied stdio buffers.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string prefix = _dir + "/", conf = _dir + "/nginx.conf";
            ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr);
            ::_exit(127);
        }
        // A fixed pause in the parent gives nginx time to read its configuration and start
        // listening before the first request.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Stays empty until mkdtemp succeeds; the destructor relies on that.
    std::string _dir;
    std::string _body;
    std::string _ca;
    // In host byte order, as the URL and the nginx configuration print it.
    std::uint16_t _port = 0;
    pid_t _pid = -1;
};

// The timed part of both session benchmarks: one kept-alive GET per iteration, each answer checked
// equal to the served text; the session goes before the loop stops.
template <class Server, class SessionPointer>
void runSessionRequests(benchmark::State& state, const Server& s, krel::message_pump& pump, SessionPointer& session) {
    // Built once outside the loop, so the timed part does not pay for it and the view given to
    // each request stays valid.
    const std::string url = s.url();
    for (auto _ : state) {
        Rurezizer::H2::Request request;
        request.get(std::string_view(url));
        // Both flags start false in each iteration, so a wait that ends without an answer is
        // reported in the same way as a wrong body.
        bool good = false;
        bool done = false;
        Rurezizer::H2::Callbacks callbacks;
        callbacks.setOnResponse([&](krel::auto_ptr<Rurezizer::H2::Response> r) {
            // An unsuccessful response is replaced by an empty text, which can't equal the
            // non-empty served body, so one comparison covers status and content.
            const auto text = r->isSuccess() ? r->bodyText() : krel::array_const_ref<char>();
            good = std::string_view(text.data(), static_cast<std::size_t>(text.size())) == s.body();
            done = true;
        });
        // The handle is named so that it lives through the wait below; an unnamed temporary would
        // be destroyed before the loop runs.
        krel::handle2 handle = session->start(std::move(request), std::move(callbacks), "");
        pump.run_until([&] { return done; }, 10000);
        if (!good) {
            state.SkipWithError("wrong answer");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // The session is taken by reference, so this empties the caller's pointer too. The loop then
    // runs whatever the release has left posted, while the caller's pump and network still exist.
    session.reset();
    pump.run_until_idle();
}

void BM_H2Session_KeptAliveHttps(benchmark::State& state) {
    // Fetched before the timed loop, so making certificates and starting nginx are not measured.
    TlsServer& s = TlsServer::get();
    if (!s.ok()) {
        state.SkipWithError("nginx or openssl is not installed");
        return;
    }
    // Declaration order matters: locals are destroyed in reverse, so the network goes before the
    // pump.
    krel::message_pump pump;
    krel::network::communicator2 network;
    s.trustCa(network);
    Rurezizer::H2::Options options;
    auto session = Rurezizer::H2::Session::create(options, network, "bench");
    runSessionRequests(state, s, pump, session);
}
// Wall-clock time is used because much of a request is spent waiting for nginx, another process
// whose work does not count as CPU time here.
BENCHMARK(BM_H2Session_KeptAliveHttps)->UseRealTime();

// The floor under the session: the core HTTP client alone on the same loop and connection kind.
void BM_H2Session_BareClientKeptAliveHttps(benchmark::State& state) {
    TlsServer& s = TlsServer::get();
    if (!s.ok()) {
        state.SkipWithError("nginx or openssl is not installed");
        return;
    }
    namespace http = krel::network::http;
    krel::message_pump pump;
    krel::network::communicator2 network;
    s.trustCa(network);
    // Created once, before the loop, so that successive requests can reuse its connection.
    http::client client(network, nullptr, http::client_options(), "bench ");
    const std::string url = s.url();
    for (auto _ : state) {
        http::request_body body;
        http::response_body out;
        bool done = false;
        // The callback only ends the wait. Success is judged afterwards from the client's state
        // and its decoded text, and both must be right.
        client.start("GET", std::string_view(url), {}, body, out, [&](http::client&) { done = true; });
        pump.run_until([&] { return done; }, 10000);
        const krel::string& text = client.get_response_body().text;
        if (client.state() != http::client_state::done ||
            std::string_view(text.data(), static_cast<std::size_t>(text.size())) != s.body()) {
            state.SkipWithError("wrong answer");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_H2Session_BareClientKeptAliveHttps)->UseRealTime();

// The session factory's services as the bench needs them: the bench's communicator, a network that
// is up, fixed User-Agent and locale texts, an in-memory cookie jar, and the SDK's own stand-by bus,
// placeholders, accounts, sign-on and a fixed-key key chain over a private cache folder.
class BenchNetwork final : public Rurezizer::Net::NetworkService {
public:
    // Keeps only a reference, so the communicator must outlive this service and whatever uses it.
    explicit BenchNetwork(krel::network::communicator2& network) : _network(network) {}
    krel::network::communicator2* communicator() override { return &_network; }
    void setCustomDnsServers(const krel::optional<krel::string>&) override {}

private:
    krel::network::communicator2& _network;
};

// The network type is constant and never announced: the belts are default-constructed and
// listeners are dropped without being called.
class BenchStatus final : public Rurezizer::NetworkStatusService {
public:
    void setInterfaceSnapshotFilter(SnapshotFilter) override {}
    SnapshotFilter getInterfaceSnapshotFilter() const override { return {}; }
    Rurezizer::Network::Type getNetworkType() const override { return Rurezizer::Network::Type::Wifi; }
    krel::belts::belt<Rurezizer::Network::Type> getNetworkTypeOnBelt() const override { return {}; }
    krel::belts::belt<krel::network::interface_snapshot> getInterfaceSnapshotOnBelt() const override { return {}; }
    krel::network::interface_snapshot getInterfaceSnapshot() const override { return {}; }
    krel::belts::belt<krel::array<krel::network::address>> getLocalIpAddressesOnBelt() const override { return {}; }
    krel::optional<krel::string> getBSSID() override { return {}; }
    // Returns a handle that owns a dummy integer, so the caller gets a non-empty one although
    // nothing is registered.
    krel::handle2 addNetworkTypeListener(krel::callback<void(Rurezizer::Network::Type)>) override {
        return krel::handle2(krel::make_shared<int>(0));
    }
    krel::handle2 addNetworkAvailableListener(krel::callback<void()>) override { return {}; }
    void dispatchNetworkParametersChanged() override {}
};

class BenchLocale final : public Rurezizer::Translations::LocaleService {
public:
    krel::optional<krel::string> currentLocale() override { return krel::string("de-DE"); }
    krel::array<krel::string> locales() override { return {krel::string("de-DE"), krel::string("en-US")}; }
};

class BenchAgent final : public Rurezizer::Net::UserAgentService {
public:
    krel::string getUserAgent(const Rurezizer::Account::AccountSelector&, bool) override {
        return krel::string("Bench/1.0 (build 1; Linux)");
    }
    krel::string getUserAgentForAccount(const krel::xml::tree&, bool) override { return {}; }
    krel::string getDefaultUserAgent() override { return {}; }
};

// Callers of getGlobalCookieJar get a pointer to the member itself, so cookies they store are seen
// by later requests, and the pointer is valid only as long as this service.
class BenchJar final : public Rurezizer::Net::CookieJarService {
public:
    krel::network::http::cookies* getGlobalCookieJar() override { return &_jar; }
    void addCookies(const krel::network::http::cookies& more) override { _jar.merge(more); }
    void clearCookies() override { _jar.clear(); }

private:
    krel::network::http::cookies _jar;
};

class BenchPaths final : public Rurezizer::Filesystem::PathServiceImpl {
public:
    explicit BenchPaths(std::string cache) : _cache(std::move(cache)) {}
    krel::filesystem2::path getCachePath() override { return krel::filesystem2::path(krel::string_ref(_cache)); }

private:
    std::string _cache;
};

// Registers an object that already exists: the factory lambda holds the shared pointer and returns
// that same instance each time it is called.
template <class Impl, class Interface> void add(krel::service_collection& bundle, krel::shared_ptr<Impl> made) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

class FactoryStack {
public:
    explicit FactoryStack(krel::network::communicator2& network) {
        char name[] = "/tmp/h2_factory_bench_XXXXXX";
        if (mkdtemp(name))
            _dir = name;
        krel::service_collection bundle;
        add<BenchNetwork, Rurezizer::Net::NetworkService>(bundle, krel::make_shared<BenchNetwork>(network));
        add<BenchStatus, Rurezizer::NetworkStatusService>(bundle, krel::make_shared<BenchStatus>());
        add<BenchJar, Rurezizer::Net::CookieJarService>(bundle, krel::make_shared<BenchJar>());
        ::Events::BusImpl::registerService(bundle);
        Rurezizer::Placeholders::PlaceholdersServiceImpl_Empty::registerService(bundle);
        Rurezizer::Account::AccountServiceImpl_Empty::registerService(bundle);
        add<BenchLocale, Rurezizer::Translations::LocaleService>(bundle, krel::make_shared<BenchLocale>());
        add<BenchAgent, Rurezizer::Net::UserAgentService>(bundle, krel::make_shared<BenchAgent>());
        add<BenchPaths, Rurezizer::Filesystem::PathService>(bundle, krel::make_shared<BenchPaths>(_dir));
        // Static storage keeps the bytes valid after the constructor returns. The length passed
        // below is sizeof minus 1, which drops the terminating null: 31 - 1 = 30 bytes.
        static constexpr unsigned char secret[] = "h2 factory bench master secret";
        add<Rurezizer::Keychain::KeychainServiceImpl_Fixed, Rurezizer::Keychain::KeychainService>(
            bundle, krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
                        krel::array_const_ref<unsigned char>(secret, sizeof secret - 1)));
        Rurezizer::SSO::SSOServiceImpl_Empty::registerService(bundle);
        Rurezizer::H2::SessionFactoryImpl::registerService(bundle);
        // The collection is moved into the locator, so all registrations must come before this
        // line. Dependencies are then acquired before the factory is resolved.
        _locator = krel::service_locator::create(std::move(bundle), {});
        _locator->acquire_dependencies();
        factory = _locator->resolve<Rurezizer::H2::SessionFactory>().lock();
    }
    // Teardown runs from user to provider: the factory reference first, then the locator with its
    // services, and last the folder that the path service points to.
    ~FactoryStack() {
        factory.reset();
        _locator.reset();
        std::error_code ignored;
        if (!_dir.empty())
            std::filesystem::remove_all(_dir, ignored);
    }

    krel::shared_ptr<Rurezizer::H2::SessionFactory> factory;

private:
    std::string _dir;
    krel::auto_ptr<krel::service_locator> _locator;
};

// The same through a session of the session factory, with the switches web-service features turn on:
// User-Agent, Accept-Language and the shared cookie jar (the answer has no freshness of its own, so
// the cache stays off as it would for such a request).
void BM_H2Session_FactoryKeptAliveHttps(benchmark::State& state) {
    TlsServer& s = TlsServer::get();
    if (!s.ok()) {
        state.SkipWithError("nginx or openssl is not installed");
        return;
    }
    krel::message_pump pump;
    krel::network::communicator2 network;
    s.trustCa(network);
    // Declared after the network it refers to and before the session made from it, so each is
    // destroyed before what it depends on.
    FactoryStack stack(network);
    Rurezizer::H2::Options options;
    options.addUserAgent = true;
    options.addAcceptLanguage = true;
    options.cookies = true;
    auto session = stack.factory->createSession(options, "bench");
    runSessionRequests(state, s, pump, session);
}
BENCHMARK(BM_H2Session_FactoryKeptAliveHttps)->UseRealTime();

// libcurl may deliver a body in several pieces, so each is appended. The return value must equal
// the bytes offered; any other count makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void BM_H2Session_LibcurlKeptAliveHttps(benchmark::State& state) {
    TlsServer& s = TlsServer::get();
    if (!s.ok()) {
        state.SkipWithError("nginx or openssl is not installed");
        return;
    }
    CURL* curl = curl_easy_init();
    const std::string url = s.url();
    const std::string ca = s.caPath();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // Setting this also makes libcurl decompress the answer, so collect receives plain text that
    // can be compared with the served file.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    // libcurl stores this pointer and not a copy, so the string must outlive the transfers.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        // Needed because collect appends: without it the second answer would leave 10980 bytes to
        // compare with 5490.
        body.clear();
        if (curl_easy_perform(curl) != CURLE_OK || body != s.body()) {
            state.SkipWithError("wrong answer");
            // Leaves the loop instead of returning, so the handle is still cleaned up below.
            break;
        }
    }
    curl_easy_cleanup(curl);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_H2Session_LibcurlKeptAliveHttps)->UseRealTime();

} // namespace
