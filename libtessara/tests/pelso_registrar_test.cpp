// The relay registrar: the form and its checksum (recomputed by a python3 reader that decodes the
// body with the standard library, re-encodes it, opens the sealed client certificate with Argon2i and
// AES-GCM and hashes the pairs again), the local relay's sealed body, and posts to python3 fakes on
// 127.0.0.1 over HTTPS with a test CA and over plain HTTP, each killed by its test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../siplib/tests/sip_peer_support.h"
#include "command_test_support.h"
#include "krel_base64.h"
#include "krel_certificate_store.h"
#include "krel_incident_dispatch.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_net_interface.h"
#include "no_interfaces_test_support.h"
#include "preference_keys_test_support.h"
#include "server_test_ca_support.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Pelso/PelsoRegistrar.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"

namespace {

using Registrator::Account;
using Rurezizer::Pelso::Registrar;

constexpr char python[] = "/usr/bin/python3";

std::string s(krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
std::string s(const krel::string& t) { return s(t.view()); }

// Decodes the form as the relay would; prints "#reencoded-same" when its own encoding of the pairs
// gives the same bytes, "#checksum-same" when its checksum matches the body's, then every pair as a
// JSON array. With a key (hex) the body is first opened as a raw-key container.
constexpr char checker[] = R"PY(
import base64, hashlib, json, sys, urllib.parse
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from argon2.low_level import hash_secret_raw, Type

def open_container(data, secret):
    end = data.index(b"\n\n")
    header = dict(line.split(": ", 1) for line in data[:end].decode().split("\n"))
    rest = data[end + 2:]
    assert header["Version"] == "1" and header["Cipher"] == "AES_128_GCM", header
    if "Pbkdf" in header:
        n = int(header["PasswordSaltSizeInBytes"])
        salt, rest = rest[:n], rest[n:]
        secret = hash_secret_raw(secret=secret, salt=salt, time_cost=int(header["IterationCount"]),
                                 memory_cost=int(header["MemorySizeInKBytes"]),
                                 parallelism=int(header["DegreeOfParallelism"]), hash_len=16,
                                 type=Type.I if header["Pbkdf"] == "Argon2i" else Type.D)
        print(json.dumps(["#pbkdf", header["Pbkdf"], header["MemorySizeInKBytes"], header["IterationCount"]]))
    n = int(header["DataSaltSizeInBytes"])
    padded = AESGCM(secret).decrypt(rest[:n], rest[n:], None)
    assert len(padded) % 256 == 0
    r = padded[-1] or 256
    return padded[r:-1]

request = json.load(open(sys.argv[1]))
body = base64.b64decode(request["body"])
if len(sys.argv) > 2:
    body = open_container(body, bytes.fromhex(sys.argv[2]))
    print("#opened")
text = body.decode()
assert "+" not in text
pairs = urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=True)
safe = "-_.!~*'():@"
again = "&".join(urllib.parse.quote(n, safe=safe) + "=" + urllib.parse.quote(v, safe=safe) for n, v in pairs)
if again == text:
    print("#reencoded-same")
fields = [(n[5:-1], v) for n, v in pairs]
assert all(n.startswith("data[") and n.endswith("]") for n, _ in pairs)
values = dict(fields)
hashed = ""
for n, v in fields:
    if n in ("appid", "version", "checksum"):
        continue
    if n == "tlsClientCertificate":
        v = open_container(base64.b64decode(v), values["proxyPassword"].encode()).decode()
        print(json.dumps(["#certificate", v]))
    hashed += n + "=" + v + ":"
if hashlib.sha1(hashed.encode()).hexdigest().upper() == values.get("checksum"):
    print("#checksum-same")
for n, v in fields:
    print(json.dumps([n, v]))
)PY";

// Answers every POST with the given status and keeps each request as request-N.json (path,
// Content-Type, body in Base64); the port it bound goes to the file "port".
constexpr char fakeRelay[] = R"PY(
import base64, http.server, json, os, ssl, sys
folder, scheme, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
count = [0]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        count[0] += 1
        name = os.path.join(folder, "request-%d" % count[0])
        with open(name + ".tmp", "w") as f:
            json.dump({"path": self.path, "contentType": self.headers.get("Content-Type"),
                       "body": base64.b64encode(body).decode()}, f)
        os.rename(name + ".tmp", name + ".json")
        reply = b"registered"
        self.send_response(status, "Answer")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
if scheme == "https":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.crt"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
)PY";

// The communicator's interface source: no interfaces, no change notices (the tests dial 127.0.0.1).
using sdk_test::NoInterfaces;

class SdkLog final : public krel::incident::consumer {
public:
    SdkLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &Rurezizer::sdkLogScope ? krel::incident::filter_result::deliver
                                                         : krel::incident::filter_result::none;
          })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        lines.push_back(s(krel::incident::level_name(e->level)) + " " + s(e->message.view()));
    }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::vector<std::string> lines;
};

class PelsoRegistrarTest : public ::testing::Test {
protected:
    PelsoRegistrarTest() {
        inputs.appId = krel::string("rurezizer-softphone");
        inputs.version = krel::string("1.2.3.4");
        inputs.deviceTag = krel::string("0A1B2C3D");
        inputs.language = krel::string("de-AT");
        inputs.activationCode = krel::string("PROV-1");
        inputs.utcOffsetMinutes = 60;
    }

    Account account(const std::string& children) {
        const std::string text = "<account id=\"acc1\"><username>alice</username><password>s3cret</password>"
                                 "<host>Example.COM</host>" + children + "</account>";
        krel::xml::tree doc;
        EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text))) << text;
        return Account(doc, keys);
    }

    static std::map<std::string, std::string> decode(const std::string& body) {
        std::map<std::string, std::string> out;
        std::size_t at = 0;
        while (at < body.size()) {
            const std::size_t end = std::min(body.find('&', at), body.size());
            const std::string pair = body.substr(at, end - at);
            const std::size_t eq = pair.find('=');
            const auto unescape = [](const std::string& t) {
                std::string o;
                for (std::size_t i = 0; i < t.size(); ++i)
                    if (t[i] == '%' && i + 2 < t.size()) {
                        o += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
                        i += 2;
                    } else {
                        o += t[i];
                    }
                return o;
            };
            std::string name = unescape(pair.substr(0, eq));
            out[name.substr(5, name.size() - 6)] = unescape(pair.substr(eq + 1));
            at = end + 1;
        }
        return out;
    }

    std::map<std::string, std::string> fieldsOf(const Account& a) {
        return decode(s(Registrar::formData(a, inputs)));
    }

    // Runs the python reader over a kept request; its lines.
    std::string check(const std::string& requestFile, const std::string& keyHex = "") {
        krel_test::write_file(folder.path("check.py"), checker);
        std::string command = std::string(python) + " " + krel_test::shell_quote(folder.path("check.py")) + " " +
                              krel_test::shell_quote(requestFile);
        if (!keyHex.empty())
            command += " " + keyHex;
        return krel_test::run_command(command + " 2>&1").output;
    }
    std::string keep(const std::string& body) {
        const std::string file = folder.path("kept.json");
        krel::string b64;
        krel::base64::append_encoded(b64, krel::string_ref(body.data(), static_cast<std::int32_t>(body.size())));
        krel_test::write_file(file, "{\"path\": \"/\", \"contentType\": \"\", \"body\": \"" + s(b64) + "\"}");
        return file;
    }

    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    Registrar::Inputs inputs;
    krel_test::temp_folder folder;
};

TEST_F(PelsoRegistrarTest, PythonDecodesTheFormReencodesItTheSameAndGetsTheSameChecksum) {
    if (!krel_test::have_program(python))
        GTEST_SKIP() << "python3 is not installed";
    inputs.dndPlan.emplace();
    krel::xml::tree plan;
    ASSERT_TRUE(plan.parse_keeping_leaf_text(krel::string_ref(
        "<doNotDisturb><dndEntry><enabled>1</enabled><from>22:00</from><to>06:00</to><weekdays>31</weekdays>"
        "</dndEntry></doNotDisturb>")));
    inputs.dndPlan->fromXml(plan);
    const Account a = account("<title>a&amp;b=c[d]e%f/g+h i@j:k(l)</title><proxy>SIP.Example.com:5060</proxy>"
                              "<ciscoModelId>CP-7945</ciscoModelId><knownAddresses>10.0.0.1,::1</knownAddresses>"
                              "<clientCertificate>-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"
                              "</clientCertificate><headers><header method=\"INVITE\" name=\"X-A\" value=\"1\"/></headers>");
    const std::string body = s(Registrar::formData(a, inputs));
    const std::string out = check(keep(body));
    EXPECT_NE(out.find("#reencoded-same\n"), std::string::npos) << out;
    EXPECT_NE(out.find("#checksum-same\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[\"#pbkdf\", \"Argon2i\", \"32768\", \"3\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("[\"#certificate\", \"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\"]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[\"title\", \"a&b=c[d]e%f/g+h i@j:k(l)\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("[\"domain\", \"example.com\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("[\"proxyServer\", \"sip.example.com:5060\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("[\"knownAddresses\", \"10.0.0.1,::1\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("[\"checksum\", \"" + s(Registrar::checksum(a, inputs)) + "\"]"), std::string::npos) << out;

    // On the wire the special characters are escaped, the at sign, colon and brackets kept.
    EXPECT_NE(body.find("data%5Btitle%5D=a%26b%3Dc%5Bd%5De%25f%2Fg%2Bh%20i@j:k(l)&"), std::string::npos) << body;
    EXPECT_EQ(body.rfind("data%5BallowMessage%5D=0&data%5Bappid%5D=rurezizer-softphone&data%5Bcisco%5D=", 0), 0u) << body;

    // The table's order is the body's order, the checksum last.
    std::vector<std::string> names;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        const std::string pair = body.substr(at, end - at);
        names.push_back(pair.substr(7, pair.find("%5D=") - 7));
        at = end + 1;
    }
    std::vector<std::string> expected;
    for (const Registrar::Field& f : Registrar::fields)
        if (std::find(names.begin(), names.end(), f.name) != names.end())
            expected.push_back(f.name);
    expected.push_back("checksum");
    EXPECT_EQ(names, expected);

    const auto fields = decode(body);
    EXPECT_EQ(fields.at("cisco"),
              "<Cisco EnableFeatureHold=\"No\" EnableSessionPersistency=\"No\" "
              "PauseBetweenActiveServerSelectionCyclesInMilliseconds=\"15000\" "
              "PauseBetweenStandbyServerSelectionCyclesInMilliseconds=\"30000\" "
              "PauseBetweenStandbyServerVerificationCyclesInMilliseconds=\"60000\" "
              "PauseBetweenFallbackServerSelectionCyclesInMilliseconds=\"30000\" "
              "TransportErrorMinReactionDelayInMilliseconds=\"5000\" "
              "TransportErrorMaxReactionDelayInMilliseconds=\"10000\" ModelId=\"CP-7945\">"
              "<RedundantRouteSets/></Cisco>");
    EXPECT_EQ(fields.at("incomingCallResponseOnDoNotDisturb"),
              "<SipResponse Code=\"486\" Phrase=\"Busy Here\" Warning=\"Rejected because of Do Not Disturb policy.\"/>");
    EXPECT_NE(fields.at("dndHours").find("<DndHours gmtOffsetInMinutes=\"60\"><dndEntry>"), std::string::npos)
        << fields.at("dndHours");
    EXPECT_NE(fields.at("sipNonStandardHeaders").find("name=\"X-A\""), std::string::npos);
    EXPECT_EQ(fields.at("tlsOptions").rfind("<TlsOptions MinVersion=\"1.2\" MaxVersion=\"1.3\"", 0), 0u)
        << fields.at("tlsOptions");
}

TEST_F(PelsoRegistrarTest, FieldsFollowTheAccountAndTheSharedSettings) {
    struct Case {
        const char* name;
        const char* children;
        std::map<std::string, std::string> present;
        std::vector<std::string> absent;
        bool sharedImmediateDnd = false;
        bool vmcheck = false;
    } cases[] = {
        {"defaults", "", {{"discoverGlobalIP", "0"}, {"enableKeepAlive", "0"}, {"deviceTag", "0A1B2C3D"},
                          {"immediateDnd", "0"}, {"pushMessageSummary", "0"}, {"transport", "udp"},
                          {"textMessagePreview", "full"}, {"proxyPassword", "s3cret"}, {"userName", "alice"}},
         {"cisco", "keepAlivePeriodInSeconds", "knownAddresses", "gruuUuid", "interopVariant",
          "imsSmsServiceCentreUri", "outboundProxyServer", "tlsClientCertificate", "pushRingtone", "restrictServer"}},
        {"pushNAT off", "<pushNAT>0</pushNAT>", {{"discoverGlobalIP", "1"}}, {}},
        {"tagless", "<taglessSelector>1</taglessSelector>", {}, {"deviceTag"}},
        {"tagless only for 1", "<taglessSelector>true</taglessSelector>", {{"deviceTag", "0A1B2C3D"}}, {}},
        {"keep-alive on the relay", "<keepAliveOnPelso>1</keepAliveOnPelso><keepAlivePeriod>25</keepAlivePeriod>",
         {{"enableKeepAlive", "1"}, {"keepAlivePeriodInSeconds", "25"}}, {}},
        {"local relay keeps alive", "<icm>localPush</icm>", {{"enableKeepAlive", "1"}, {"keepAlivePeriodInSeconds", "5"}}, {}},
        {"voicemail push without vmcheck", "<pushVoicemail>1</pushVoicemail>", {{"pushMessageSummary", "0"}}, {}},
        {"voicemail push with vmcheck", "<pushVoicemail>1</pushVoicemail>", {{"pushMessageSummary", "1"}}, {}, false, true},
        {"vmcheck alone", "", {{"pushMessageSummary", "0"}}, {}, false, true},
        {"account dnd", "<immediateDnd>1</immediateDnd>", {{"immediateDnd", "1"}}, {}},
        {"shared dnd", "", {{"immediateDnd", "1"}}, {}, true},
        {"nortel", "<nortelProxyRequire>1</nortelProxyRequire>",
         {{"sipNonStandardHeaders",
           "<headers><header method=\"*\" name=\"Proxy-Require\" value=\"com.nortelnetworks.firewall\"/></headers>"}}, {}},
        {"nortel only for 1", "<nortelProxyRequire>yes</nortelProxyRequire>", {{"sipNonStandardHeaders", "<headers/>"}}, {}},
        {"relay credentials", "<usernameForPelso>bob</usernameForPelso><passwordForPelso>pw</passwordForPelso>",
         {{"userName", "bob"}, {"proxyPassword", "pw"}}, {}},
        {"gruu", "<useGruu>1</useGruu><gruuUuid>urn:uuid:1</gruuUuid>", {{"gruuUuid", "urn:uuid:1"}, {"useGruu", "1"}},
         {"gruuRegId"}},
        {"ims", "<siplibInterop>ims</siplibInterop><imssms_nationalLanguageIdentifier>13</imssms_nationalLanguageIdentifier>",
         {{"interopVariant", "IpMultimediaSubsystem"}, {"imsSmsNationalLanguageIdentifier", "Urdu"}}, {}},
        {"outbound proxy", "<outboundProxy_enabled>1</outboundProxy_enabled><outboundProxy_host>OB.example.com</outboundProxy_host>",
         {{"outboundProxyServer", "ob.example.com"}, {"outboundProxyTransport", "udp"}}, {}},
        {"push proxy wins", "<proxy>a.example.com</proxy><pushProxy>B.example.com</pushProxy>", {{"proxyServer", "b.example.com"}}, {}},
        {"forwarding", "<forwardingEnabled>1</forwardingEnabled><forwardingNumber> +43 (1) 234-5 </forwardingNumber>",
         {{"forwardingNumber", "+4312345"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inputs.immediateDnd = c.sharedImmediateDnd;
        inputs.vmcheck = c.vmcheck;
        const auto fields = fieldsOf(account(c.children));
        for (const auto& [name, value] : c.present) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(fields.count(name));
            EXPECT_EQ(fields.at(name), value);
        }
        for (const std::string& name : c.absent)
            EXPECT_FALSE(fields.count(name)) << name;
    }
}

TEST_F(PelsoRegistrarTest, TheChecksumFollowsTheDocumentButNotTheApplicationsIdentity) {
    const Account a = account("<clientCertificate>CERT</clientCertificate>");
    const krel::string checksum = Registrar::checksum(a, inputs);
    EXPECT_EQ(checksum.size(), 40);
    for (char c : checksum)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << s(checksum);
    // Sealing draws new salts each time; the checksum stays, so an unchanged account is not reposted.
    EXPECT_EQ(s(Registrar::checksum(a, inputs)), s(checksum));
    EXPECT_EQ(s(Registrar::checksum(account("<clientCertificate>CERT</clientCertificate>"), inputs)), s(checksum));
    const std::string body = s(Registrar::formData(a, inputs));

    Registrar::Inputs other = inputs;
    other.version = krel::string("9.9.9.9");
    other.appId = krel::string("other");
    EXPECT_EQ(s(Registrar::checksum(a, other)), s(checksum));
    const auto fields = decode(s(Registrar::formData(a, other)));
    EXPECT_EQ(fields.at("version"), "9.9.9.9");
    EXPECT_EQ(fields.at("checksum"), s(checksum));

    EXPECT_NE(s(Registrar::checksum(account("<clientCertificate>CERT2</clientCertificate>"), inputs)), s(checksum));
    EXPECT_NE(s(Registrar::checksum(account("<clientCertificate>CERT</clientCertificate><title>t</title>"), inputs)),
              s(checksum));
    // A field that is absent is absent from the checksum too.
    Registrar::Inputs tagless = inputs;
    tagless.deviceTag.reset();
    EXPECT_NE(s(Registrar::checksum(a, tagless)), s(checksum));
    EXPECT_EQ(s(Registrar::checksum(a, tagless)),
              s(Registrar::checksum(account("<clientCertificate>CERT</clientCertificate><taglessSelector>1</taglessSelector>"), inputs)));
}

TEST_F(PelsoRegistrarTest, TheLocalRelaysBodyIsSealedWithItsKeyOrNotSentAtAll) {
    if (!krel_test::have_program(python))
        GTEST_SKIP() << "python3 is not installed";
    const Account local = account("<icm>localPush</icm>");
    const Account remote = account("<icm>push</icm><pelsoHost>relay.example.com</pelsoHost>");
    const std::string keyHex = "000102030405060708090a0b0c0d0e0f";
    for (int i = 0; i < 16; ++i)
        inputs.localProtectionKey.push_back(static_cast<unsigned char>(i));

    const std::string sealed = s(Registrar::formData(local, inputs));
    EXPECT_EQ(sealed.rfind("Version: 1\nCipher: AES_128_GCM\nDataSaltSizeInBytes: 12\nAuthTagSizeInBytes: 16\n\n", 0), 0u);
    EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
    const std::string out = check(keep(sealed), keyHex);
    EXPECT_NE(out.find("#opened\n#reencoded-same\n#checksum-same\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[\"proxyPassword\", \"s3cret\"]"), std::string::npos) << out;

    // The key is the local relay's only.
    EXPECT_EQ(s(Registrar::formData(remote, inputs)).rfind("data%5BallowMessage%5D=", 0), 0u);

    // A key that is not 16 bytes long cannot seal: no body at all, never the plain one.
    inputs.localProtectionKey.pop_back();
    EXPECT_EQ(s(Registrar::formData(local, inputs)), "");
}

// Posts to python3 fakes of the relay on 127.0.0.1.
class PelsoRegistrarPost : public PelsoRegistrarTest {
protected:
    PelsoRegistrarPost() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<NoInterfaces>();
        communicator = std::make_unique<krel::network::communicator2>(std::move(env));
        options.expect_100_continue = false;
    }
    ~PelsoRegistrarPost() override {
        registrar.reset();
        relay.reset();
        communicator.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // The fake on a port of its own; its port (0 when it did not start).
    std::uint16_t startRelay(const std::string& scheme, int status) {
        if (scheme == "https") {
            const std::string made = server_test_ca::make(folder.path(""), "Relay Test CA");
            EXPECT_EQ(made, "made\n");
            const std::string ca = krel_test::read_file(folder.path("ca.crt"));
            communicator->set_certificate_store(krel::public_key_cryptography::make_trusted_certificate_store(
                krel::array_const_ref<char>(ca.data(), static_cast<std::int32_t>(ca.size()))));
        }
        krel_test::write_file(folder.path("relay.py"), fakeRelay);
        relay = std::make_unique<Sip::test::peer_process>(
            std::vector<std::string>{python, folder.path("relay.py"), folder.path(""), scheme, std::to_string(status)},
            folder.path("relay.log"));
        if (!pump->run_until([&] { return krel_test::file_exists(folder.path("port")); }, 10000))
            return 0;
        return static_cast<std::uint16_t>(std::stoi(krel_test::read_file(folder.path("port"))));
    }

    // Posts and waits for the completion; its value (none when none came).
    std::optional<bool> post(const Account& a) {
        registrar = std::make_unique<Registrar>(*communicator, options);
        std::optional<bool> result;
        EXPECT_TRUE(registrar->post(a, inputs, [&result](bool ok) { result = ok; }));
        pump->run_until([&] { return result.has_value(); }, 15000);
        log.flush(krel::make_message([] {}));
        pump->run_until_idle();
        return result;
    }

    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<krel::network::communicator2> communicator;
    krel::network::http::client_options options;
    std::unique_ptr<Sip::test::peer_process> relay;
    std::unique_ptr<Registrar> registrar;
    SdkLog log;
};

TEST_F(PelsoRegistrarPost, PostsOverHttpsAndOnlyA200Succeeds) {
    if (!krel_test::have_program(python) || !krel_test::have_program("/usr/bin/openssl"))
        GTEST_SKIP() << "python3 or openssl is not installed";
    for (const int status : {200, 201}) {
        SCOPED_TRACE(status);
        std::filesystem::remove(folder.path("port"));
        std::filesystem::remove(folder.path("request-1.json"));
        const std::uint16_t port = startRelay("https", status);
        ASSERT_NE(port, 0);
        const Account a = account("<icm>push</icm><pelsoHost>relay.example.com</pelsoHost><pelsoRegServer>127.0.0.1:" +
                                  std::to_string(port) + "</pelsoRegServer>");
        const std::optional<bool> result = post(a);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, status == 200);
        EXPECT_EQ(s(registrar->postedChecksum()), s(Registrar::checksum(a, inputs)));
        EXPECT_TRUE(log.has("Info Pelso::Registrar\nhttps://127.0.0.1:" + std::to_string(port) + "/pelso/register\n"));
        EXPECT_TRUE(log.has("Info Pelso::Registrar\nPOST finished, retcode = " + std::to_string(status) +
                            " Answer\nregistered\n"));
        const std::string kept = krel_test::read_file(folder.path("request-1.json"));
        EXPECT_NE(kept.find("\"path\": \"/pelso/register\""), std::string::npos) << kept;
        EXPECT_NE(kept.find("\"contentType\": \"application/x-www-form-urlencoded\""), std::string::npos) << kept;
        const std::string out = check(folder.path("request-1.json"));
        EXPECT_NE(out.find("#reencoded-same\n#checksum-same\n"), std::string::npos) << out;
        relay->terminate();
    }
}

TEST_F(PelsoRegistrarPost, TheLocalRelayGetsPlainHttpSealedWithAKeyAndAWarningWithout) {
    if (!krel_test::have_program(python))
        GTEST_SKIP() << "python3 is not installed";
    const std::uint16_t port = startRelay("http", 200);
    ASSERT_NE(port, 0);
    inputs.localPelsoHttpListeningPort = port;
    // A push account whose relay host is a loopback address uses the local relay as well.
    for (const char* mode : {"<icm>localPush</icm>", "<icm>push</icm><pelsoHost>127.0.0.1</pelsoHost>"}) {
        SCOPED_TRACE(mode);
        log.lines.clear();
        const Account a = account(mode);
        const std::size_t before = log.lines.size();
        ASSERT_EQ(post(a), std::optional<bool>(true));
        (void)before;
        EXPECT_TRUE(log.has("Info Pelso::Registrar\nhttp://127.0.0.1:" + std::to_string(port) + "/pelso/register\n"));
        EXPECT_TRUE(log.has("Warning Pelso::Registrar\nNo local relay protection key: the account's settings, password "
                            "included, go to the local relay unencrypted\n"));
    }
    const std::string plain = krel_test::read_file(folder.path("request-1.json"));
    EXPECT_NE(plain.find("\"contentType\": \"application/x-www-form-urlencoded\""), std::string::npos) << plain;

    for (int i = 0; i < 16; ++i)
        inputs.localProtectionKey.push_back(static_cast<unsigned char>(i));
    log.lines.clear();
    ASSERT_EQ(post(account("<icm>localPush</icm>")), std::optional<bool>(true));
    EXPECT_FALSE(log.has("Warning Pelso::Registrar\nNo local relay protection key: the account's settings, password "
                         "included, go to the local relay unencrypted\n"));
    const std::string sealed = krel_test::read_file(folder.path("request-3.json"));
    // A port written in the registration server wins over the local listening port.
    inputs.localPelsoHttpListeningPort = 5000;
    log.lines.clear();
    ASSERT_EQ(post(account("<icm>localPush</icm><pelsoRegServer>127.0.0.1:" + std::to_string(port) + "</pelsoRegServer>")),
              std::optional<bool>(true));
    EXPECT_TRUE(log.has("Info Pelso::Registrar\nhttp://127.0.0.1:" + std::to_string(port) + "/pelso/register\n"));
    EXPECT_NE(sealed.find("\"contentType\": \"application/x-tarvento-protected-www-form-urlencoded\""), std::string::npos)
        << sealed;
    const std::string out = check(folder.path("request-3.json"), "000102030405060708090a0b0c0d0e0f");
    EXPECT_NE(out.find("#opened\n#reencoded-same\n#checksum-same\n"), std::string::npos) << out;

    // Sealing fails: the post is refused and nothing reaches the relay.
    inputs.localProtectionKey.pop_back();
    registrar = std::make_unique<Registrar>(*communicator, options);
    bool called = false;
    EXPECT_FALSE(registrar->post(account("<icm>localPush</icm>"), inputs, [&called](bool) { called = true; }));
    pump->run_until([] { return false; }, 300);
    EXPECT_FALSE(called);
    EXPECT_FALSE(krel_test::file_exists(folder.path("request-5.json")));
}

TEST_F(PelsoRegistrarPost, ARelayThatDoesNotAnswerFailsThePostWithTheClientsErrors) {
    // A port that was free a moment ago: nothing listens there.
    const std::uint16_t port = Sip::test::free_udp_port();
    const Account a = account("<icm>push</icm><pelsoHost>relay.example.com</pelsoHost><pelsoRegServer>127.0.0.1:" +
                              std::to_string(port) + "</pelsoRegServer>");
    EXPECT_EQ(post(a), std::optional<bool>(false));
    EXPECT_FALSE(registrar->errors().empty());
    EXPECT_TRUE(log.has("Info Pelso::Registrar\nPOST finished with failure\n"));
}

TEST_F(PelsoRegistrarPost, ANewPostOrTheRegistrarsEndDropsTheRunningOne) {
    if (!krel_test::have_program(python))
        GTEST_SKIP() << "python3 is not installed";
    const std::uint16_t port = startRelay("http", 200);
    ASSERT_NE(port, 0);
    inputs.localPelsoHttpListeningPort = port;
    const Account a = account("<icm>localPush</icm>");
    std::vector<std::string> heard;
    registrar = std::make_unique<Registrar>(*communicator, options);
    ASSERT_TRUE(registrar->post(a, inputs, [&heard](bool ok) { heard.push_back(ok ? "first ok" : "first failed"); }));
    ASSERT_TRUE(registrar->post(a, inputs, [&heard](bool ok) { heard.push_back(ok ? "second ok" : "second failed"); }));
    pump->run_until([&] { return !heard.empty(); }, 15000);
    pump->run_until([] { return false; }, 200);
    EXPECT_EQ(heard, std::vector<std::string>{"second ok"});

    heard.clear();
    ASSERT_TRUE(registrar->post(a, inputs, [&heard](bool ok) { heard.push_back(ok ? "third ok" : "third failed"); }));
    registrar.reset();
    pump->run_until([] { return false; }, 500);
    EXPECT_TRUE(heard.empty());
}

TEST_F(PelsoRegistrarPost, ALocalPushAccountWithoutServerPostsToPort5000ByDefault) {
    // Nothing needs to listen: the URL is what counts.
    registrar = std::make_unique<Registrar>(*communicator, options);
    const bool started = registrar->post(account("<icm>localPush</icm>"), inputs, [](bool) {});
    EXPECT_TRUE(started);
    registrar.reset();
    log.flush(krel::make_message([] {}));
    pump->run_until_idle();
    EXPECT_TRUE(log.has("Info Pelso::Registrar\nhttp://127.0.0.1:5000/pelso/register\n"));
}

} // namespace
