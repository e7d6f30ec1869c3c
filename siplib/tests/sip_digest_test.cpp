// Digest answers to 401/407 challenges over real parsed messages: which challenge is taken, the
// credentials written, nonce counts and client nonces, the judgement of a further challenge, and the
// response digests checked against Python's hashlib as an independent reference.

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

#include "Sip_Authentication.h"
#include "Sip_AuthenticationDigest.h"
#include "Sip_Settings.h"
#include "sip/sip_message.h"
#include "sip_digest_reference.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using test::str;

const std::string register_head =
    "REGISTER sip:registrar.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKnashds7\r\n"
    "Max-Forwards: 70\r\n"
    "To: <sip:bob@example.com>\r\n"
    "From: <sip:bob@example.com>;tag=456248\r\n"
    "Call-ID: 843817637684230@998sdasdh09\r\n"
    "CSeq: 1826 REGISTER\r\n";

krel::auto_ptr<tree> parse(const std::string& bytes) {
    bool ok = false;
    auto messages = test::parse_datagram(bytes, &ok);
    EXPECT_TRUE(ok) << bytes;
    if (messages.empty() || !messages[0].message)
        return krel::auto_ptr<tree>(new tree("Request"));
    return std::move(messages[0].message);
}

krel::auto_ptr<tree> request(const std::string& body = "", const std::string& call_id = "") {
    std::string head = register_head;
    if (!call_id.empty())
        head.replace(head.find("843817637684230@998sdasdh09"), 27, call_id);
    return parse(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A 401 with one WWW-Authenticate line per challenge text.
krel::auto_ptr<tree> challenge(const std::vector<std::string>& challenges, int code = 401) {
    std::string r = "SIP/2.0 " + std::to_string(code) + (code == 401 ? " Unauthorized" : " Proxy Authentication Required") +
                    "\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKnashds7\r\n"
                    "To: <sip:bob@example.com>;tag=2493k59kd\r\nFrom: <sip:bob@example.com>;tag=456248\r\n"
                    "Call-ID: 843817637684230@998sdasdh09\r\nCSeq: 1826 REGISTER\r\n";
    for (const std::string& c : challenges)
        r += (code == 401 ? "WWW-Authenticate: " : "Proxy-Authenticate: ") + c + "\r\n";
    return parse(r + "Content-Length: 0\r\n\r\n");
}

Settings account(const char* user = "bob", const char* password = "zanzibar") {
    Settings s;
    s.ProxyUserName = user;
    s.ProxyPassword = password;
    return s;
}

// The credential elements the request carries, in order.
std::vector<const tree*> credentials(const tree& message, const char* list = "Authorization-List") {
    std::vector<const tree*> out;
    for (const tree& e : child(child(message, "Headers"), list).nodes)
        out.push_back(&child(e, "Params"));
    return out;
}

std::string p(const tree* params, const char* name) {
    return str(params->attributes.value_of(name).view());
}

std::string unq(const std::string& v) {
    return v.size() >= 2 && v.front() == '"' && v.back() == '"' ? v.substr(1, v.size() - 2) : v;
}

// The response digest as Python's hashlib computes it.
std::string reference_response(const std::string& algorithm, const std::string& user, const std::string& realm,
                               const std::string& password, const std::string& method, const std::string& uri,
                               const std::string& nonce, const std::string& nc, const std::string& cnonce,
                               const std::string& qop, const std::string& body) {
    const std::string name = algorithm == "SHA-256" ? "sha256" : algorithm == "SHA-512-256" ? "sha512_256" : "md5";
    auto lit = [](const std::string& s) {
        std::string out = "bytes([";
        for (unsigned char c : s)
            out += std::to_string(c) + ",";
        return out + "])";
    };
    std::string script = "import hashlib\nH=lambda b: hashlib.new('" + name + "', b).hexdigest().encode()\n";
    script += "ha1=H(" + lit(user + ":" + realm + ":" + password) + ")\n";
    script += qop == "auth-int" ? "ha2=H(" + lit(method + ":" + uri + ":") + "+H(" + lit(body) + "))\n"
                                : "ha2=H(" + lit(method + ":" + uri) + ")\n";
    script += qop.empty() ? "print(H(ha1+b':'+" + lit(nonce) + "+b':'+ha2).decode())\n"
                          : "print(H(ha1+b':'+" + lit(nonce + ":" + nc + ":" + cnonce + ":" + qop) +
                                "+b':'+ha2).decode())\n";
    // One file per process: CTest runs the cases of this suite side by side.
    const std::string path = ::testing::TempDir() + "digest_reference_" + std::to_string(::getpid()) + ".py";
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    std::string out;
    if (std::FILE* pipe = ::popen(("/usr/bin/python3 " + path).c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    std::remove(path.c_str());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The reference the peer tests recompute what a registrar received with, against published answers.
TEST(SipDigest, TheReferenceFormulasGiveThePublishedAnswers) {
    const std::string nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const struct {
        const char* name;
        const char* algorithm;
        std::string user, realm, password, method, uri, nonce, nc, cnonce, qop, body;
        const char* response;
    } cases[] = {
        // RFC 7616 section 3.9.1.
        {"7616 MD5", "MD5", "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html", nonce,
         "00000001", cnonce, "auth", "", "8ca523f5e9506fed4657c9700eebdbec"},
        {"7616 SHA-256", "SHA-256", "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html",
         nonce, "00000001", cnonce, "auth", "", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        // RFC 7616 section 3.9.2 (the user name in UTF-8). The response and user hash printed there do
        // not follow from the section's own inputs (erratum 4897 reports it); these are the values the
        // formulas give, as Python's hashlib computes them too.
        {"7616 SHA-512-256", "SHA-512-256", "J\xC3\xA4s\xC3\xB8n Doe", "api@example.org", "Secret, or not?", "GET",
         "/doe.json", "5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK", "00000001",
         "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v", "auth", "",
         "3798d4131c277846293534c3edc11bd8a5e4cdcbff78b05db9d95eeb1cec68a5"},
        // RFC 2617 section 3.5.
        {"2617 MD5", "MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
         "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "", "6629fae49393a05397450978507c4ef1"},
        // auth-int, from Python's hashlib over the same formulas.
        {"auth-int MD5", "MD5", "Mufasa", "http-auth@example.org", "Circle of Life", "POST", "/dir/index.html", nonce,
         "0000000A", "abc", "auth-int", "hello body", "8509e5f6e5bc38ab9d8ca7c8a0209284"},
        {"auth-int SHA-512-256", "SHA-512-256", "Mufasa", "http-auth@example.org", "Circle of Life", "POST",
         "/dir/index.html", nonce, "0000000A", "abc", "auth-int", "hello body",
         "da5b993c022888a4c0ab680e2d00ec1fb155b3d5fa6dda0e3d6be9940b2cafd9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::digest_response(c.algorithm, c.user, c.realm, c.password, c.method, c.uri, c.nonce, c.nc,
                                        c.cnonce, c.qop, c.body),
                  c.response);
    }
    // The section 3.9.2 user hash, H(user:realm).
    EXPECT_EQ(test::digest_hash("SHA-512-256", "J\xC3\xA4s\xC3\xB8n Doe:api@example.org"),
              "793263caabb707a56211940d90411ea4a575adeccb7e360aeb624ed06ece9b0b");
}

TEST(SipDigest, ResponsesMatchTheReferenceForEveryAlgorithmAndQop) {
    struct {
        const char* algorithm_param; // as the challenge writes it, "" for none
        const char* qop;             // as the challenge offers it
        const char* expect_qop;
        const char* body;
    } cases[] = {
        {"", "\"auth\"", "auth", ""},
        {"MD5", "", "", ""},
        {"SHA-256", "\"auth,auth-int\"", "auth", ""},
        {"sha-512-256", "\"auth-int, auth\"", "auth-int", "v=0\r\n"},
        // Taken as written, and a token in capitals is not the lower-case "auth-int" that hashes the body.
        {"SHA-256", "\"AUTH-INT\"", "AUTH-INT", "v=0\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm_param) + " " + c.qop);
        const Settings s = account();
        AuthenticationSet set(AuthenticationKind::Www, s, "SipUserAgent[1]");
        auto req = request(c.body);
        std::string ch = "Digest realm=\"atlanta.example.com\", nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\", opaque=\"op\"";
        if (*c.algorithm_param)
            ch += std::string(", algorithm=") + c.algorithm_param;
        if (*c.qop)
            ch += std::string(", qop=") + c.qop;
        ASSERT_TRUE(set.unauthorized(*req, *challenge({ch})));
        set.authenticate(*req);
        const auto creds = credentials(*req);
        ASSERT_EQ(creds.size(), 1u);
        const tree* a = creds[0];
        EXPECT_EQ(p(a, "username"), "\"bob\"");
        EXPECT_EQ(p(a, "algorithm"), *c.algorithm_param ? c.algorithm_param : "MD5") << "unquoted, as written";
        EXPECT_EQ(p(a, "uri"), "\"sip:registrar.example.com\"");
        EXPECT_EQ(p(a, "opaque"), "\"op\"");
        EXPECT_EQ(p(a, "qop"), c.expect_qop);
        const std::string algorithm = *c.algorithm_param ? c.algorithm_param : "MD5";
        const std::string canonical = algorithm == "sha-512-256" ? "SHA-512-256" : algorithm;
        const std::string expected = reference_response(
            canonical, "bob", "atlanta.example.com", "zanzibar", "REGISTER", "sip:registrar.example.com",
            "ea9c8e88df84f1cec4341ae6cbe5a359", p(a, "nc"), unq(p(a, "cnonce")), c.expect_qop, c.body);
        ASSERT_FALSE(expected.empty()) << "python3 gave no answer";
        EXPECT_EQ(p(a, "response"), "\"" + expected + "\"");
        if (*c.expect_qop) {
            EXPECT_EQ(p(a, "nc"), "00000001");
            EXPECT_EQ(unq(p(a, "cnonce")).size(), 24u);
        } else {
            EXPECT_EQ(a->attributes.find("nc"), nullptr);
            EXPECT_EQ(a->attributes.find("cnonce"), nullptr);
        }
    }
}

TEST(SipDigest, TheStrongestChallengeOfARealmIsTakenAndRealmsAnswerLastFirst) {
    const Settings s = account();
    AuthenticationSet set(AuthenticationKind::Proxy, s, "SipUserAgent[1]");
    auto req = request();
    ASSERT_TRUE(set.unauthorized(*req, *challenge({"Digest realm=\"a\", nonce=\"n1\", algorithm=MD5",
                                                   "Digest realm=\"a\", nonce=\"n2\", algorithm=SHA-256",
                                                   "Digest realm=\"b\", nonce=\"n3\"",
                                                   "Basic realm=\"a\""},
                                                  407)));
    EXPECT_EQ(set.schemeCount(), 1) << "Basic is not a scheme of ours";
    set.authenticate(*req);
    const auto creds = credentials(*req, "Proxy-Authorization-List");
    ASSERT_EQ(creds.size(), 2u);
    EXPECT_EQ(p(creds[0], "realm"), "\"b\"");
    EXPECT_EQ(p(creds[1], "realm"), "\"a\"");
    EXPECT_EQ(p(creds[1], "algorithm"), "SHA-256");
    EXPECT_EQ(p(creds[1], "nonce"), "\"n2\"");
    EXPECT_NE(test::write(*req).find("Proxy-Authorization: Digest username=\"bob\",realm=\"b\""), std::string::npos)
        << test::write(*req);
    // A response handed to authenticate stays as it was.
    auto resp = challenge({"Digest realm=\"a\", nonce=\"n1\""});
    const std::string before = test::write(*resp);
    set.authenticate(*resp);
    EXPECT_EQ(test::write(*resp), before);
}

TEST(SipDigest, UnusableChallengesAreRefused) {
    for (const char* ch : {"Digest realm=\"a\", nonce=\"n\", qop=\"auth-conf\"",
                           "Digest realm=\"a\", nonce=\"n\", algorithm=MD5-sess", "Basic realm=\"a\""}) {
        SCOPED_TRACE(ch);
        const Settings s = account();
        AuthenticationSet set(AuthenticationKind::Www, s, "SipUserAgent[1]");
        auto req = request();
        EXPECT_FALSE(set.unauthorized(*req, *challenge({ch})));
        set.authenticate(*req);
        EXPECT_TRUE(credentials(*req).empty());
    }
}

TEST(SipDigest, NonceCountsAndFurtherChallenges) {
    Settings s = account();
    s.Optional_.DigestAuthentication_.MaxNonceChangeCountWithoutStaleFlag = 2;
    AuthenticationSet set(AuthenticationKind::Www, s, "SipUserAgent[1]");
    auto first = request();
    ASSERT_TRUE(set.unauthorized(*first, *challenge({"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""})));
    std::vector<std::string> cnonces;
    for (const char* nc : {"00000001", "00000002", "00000003"}) {
        auto req = request();
        set.authenticate(*req);
        const auto creds = credentials(*req);
        ASSERT_EQ(creds.size(), 1u);
        EXPECT_EQ(p(creds[0], "nc"), nc);
        cnonces.push_back(p(creds[0], "cnonce"));
    }
    EXPECT_NE(cnonces[0], cnonces[1]);
    EXPECT_NE(cnonces[1], cnonces[2]);

    auto nc_after = [&](const std::vector<std::string>& ch) -> std::string {
        auto req = request();
        if (!set.unauthorized(*req, *challenge(ch)))
            return "refused";
        set.authenticate(*req);
        return p(credentials(*req).at(0), "nc");
    };
    // The same nonce again without the stale flag: the password is wrong, no retry.
    EXPECT_EQ(nc_after({"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""}), "refused");
    // Stale: a new attempt from nonce count 1.
    EXPECT_EQ(nc_after({"Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", stale=TRUE"}), "00000001");
    // New nonces without the stale flag: as many as the limit allows.
    EXPECT_EQ(nc_after({"Digest realm=\"r\", nonce=\"n3\", qop=\"auth\""}), "00000001");
    EXPECT_EQ(nc_after({"Digest realm=\"r\", nonce=\"n4\", qop=\"auth\""}), "00000001");
    EXPECT_EQ(nc_after({"Digest realm=\"r\", nonce=\"n5\", qop=\"auth\""}), "refused");
    // A success starts the count again, and after one any further challenge is answered.
    set.authorized(*challenge({}, 401));
    EXPECT_EQ(nc_after({"Digest realm=\"r\", nonce=\"n5\", qop=\"auth\""}), "00000001");
    EXPECT_EQ(nc_after({"Digest realm=\"r\", nonce=\"n5\", qop=\"auth\""}), "00000001") << "earlier success";
    // A changed domain counts as a new challenge too.
    AuthenticationSet other(AuthenticationKind::Www, s, "SipUserAgent[2]");
    auto req = request();
    ASSERT_TRUE(other.unauthorized(*req, *challenge({"Digest realm=\"r\", nonce=\"x\", domain=\"sip:a\""})));
    EXPECT_TRUE(other.unauthorized(*req, *challenge({"Digest realm=\"r\", nonce=\"x\", domain=\"sip:b\""})));
}

// The password's hash is kept between requests of a realm: later requests and a stale re-challenge
// that changes the algorithm must still answer with the digest the reference computes.
TEST(SipDigest, LaterAnswersOfARealmMatchTheReferenceAcrossAnAlgorithmChange) {
    const Settings s = account();
    AuthenticationSet set(AuthenticationKind::Www, s, "SipUserAgent[1]");
    struct {
        const char* challenge; // "" to answer again with what the realm holds
        const char* algorithm;
        const char* nonce;
    } steps[] = {
        {"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"", "MD5", "n1"},
        {"", "MD5", "n1"},
        {"Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", algorithm=SHA-256, stale=true", "SHA-256", "n2"},
        {"", "SHA-256", "n2"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.algorithm) + " " + step.nonce);
        auto req = request();
        if (*step.challenge) {
            ASSERT_TRUE(set.unauthorized(*req, *challenge({step.challenge})));
        }
        set.authenticate(*req);
        const auto creds = credentials(*req);
        ASSERT_EQ(creds.size(), 1u);
        const std::string expected =
            reference_response(step.algorithm, "bob", "r", "zanzibar", "REGISTER", "sip:registrar.example.com",
                               step.nonce, p(creds[0], "nc"), unq(p(creds[0], "cnonce")), "auth", "");
        ASSERT_FALSE(expected.empty()) << "python3 gave no answer";
        EXPECT_EQ(p(creds[0], "response"), "\"" + expected + "\"");
    }
}

TEST(SipDigest, MagicJackNonceTakesCallIdCharacters) {
    struct {
        const char* nonce;
        const char* call_id;
        const char* n; // the nonce the digest is computed over
    } cases[] = {
        {"12x4abcd", "WXYZ", "12x4abcd_XY"},
        {"0000zzzz", "ab", "0000zzzz_aaaa"},
        {"1234567", "WXYZ", "1234567"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nonce);
        Settings s = account();
        s.Optional_.DigestAuthentication_.Variant = DigestVariant::MagicJack;
        AuthenticationSet set(AuthenticationKind::Www, s, "SipUserAgent[1]");
        auto req = request("", c.call_id);
        ASSERT_TRUE(set.unauthorized(*req, *challenge({std::string("Digest realm=\"r\", nonce=\"") + c.nonce + "\""})));
        set.authenticate(*req);
        const auto creds = credentials(*req);
        ASSERT_EQ(creds.size(), 1u);
        EXPECT_EQ(p(creds[0], "nonce"), std::string("\"") + c.nonce + "\"") << "sent as received";
        const std::string expected = reference_response("MD5", "bob", "r", "zanzibar", "REGISTER",
                                                        "sip:registrar.example.com", c.n, "", "", "", "");
        EXPECT_EQ(p(creds[0], "response"), "\"" + expected + "\"");
    }
}

} // namespace
} // namespace Sip
