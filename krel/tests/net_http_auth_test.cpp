// Basic and Digest authentication: digests against RFC 7616 and RFC 2617 known answers, the
// authenticators' state machines and the HTTP client's choice of scheme.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "krel_net_http_auth.h"

namespace http = krel::network::http;
namespace auth = krel::network::http::auth;

namespace {

std::string s(const krel::string& t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

// A view of the caller's characters and not a copy, so the text has to outlive the use of the
// result; string literals do.
krel::array_const_ref<unsigned char> bytes(std::string_view t) {
    return krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(t.data()),
                                                static_cast<std::int32_t>(t.size()));
}

TEST(HttpDigest, KnownAnswers) {
    const char* rfc7616_nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const char* rfc7616_cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const struct {
        const char* name;
        auth::digest_algorithm algorithm;
        const char* realm;
        const char* method;
        const char* nonce;
        const char* nc;
        const char* cnonce;
        // The body enters the digest for auth-int alone. An empty qop selects the older form,
        // which uses neither nc nor cnonce, so that row leaves them empty.
        const char* qop;
        const char* body;
        const char* response;
    } cases[] = {
        // RFC 7616 section 3.9.1.
        {"7616 MD5", auth::digest_algorithm::md5, "http-auth@example.org", "GET", rfc7616_nonce, "00000001",
         rfc7616_cnonce, "auth", "", "8ca523f5e9506fed4657c9700eebdbec"},
        {"7616 SHA-256", auth::digest_algorithm::sha256, "http-auth@example.org", "GET", rfc7616_nonce, "00000001",
         rfc7616_cnonce, "auth", "", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        // RFC 2617 section 3.5.
        {"2617 MD5", auth::digest_algorithm::md5, "testrealm@host.com", "GET", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
         "00000001", "0a4f113b", "auth", "", "6629fae49393a05397450978507c4ef1"},
        // auth-int and the qop-less form, from an independent computation of the same formulas.
        {"auth-int MD5", auth::digest_algorithm::md5, "http-auth@example.org", "POST", rfc7616_nonce, "0000000A",
         "abc", "auth-int", "hello body", "8509e5f6e5bc38ab9d8ca7c8a0209284"},
        {"auth-int SHA-256", auth::digest_algorithm::sha256, "http-auth@example.org", "POST", rfc7616_nonce,
         "0000000A", "abc", "auth-int", "hello body",
         "74c108ae1320d6f2950048da80d757fdbb40afabb789bbb46717ddd71ffc33ba"},
        {"no qop MD5", auth::digest_algorithm::md5, "http-auth@example.org", "GET", "n", "", "", "", "",
         "261f39584a6dc406845334f55a60261e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The RFC 2617 example spells the password with a capital O in "Of". The row's name picks
        // it: its first four characters are 2617.
        const char* password = std::string_view(c.name).substr(0, 4) == "2617" ? "Circle Of Life" : "Circle of Life";
        EXPECT_EQ(s(auth::digest_response(c.algorithm, "Mufasa", c.realm, password, c.method, "/dir/index.html", c.nonce,
                                          c.nc, c.cnonce, c.qop, bytes(c.body))),
                  c.response);
    }
}

// The answer's parameters, unquoted.
struct answer {
    // The fields stand in the order of get's parameters, since read fills the struct by position.
    // If one order changes without the other, values land silently under the wrong name.
    std::string username, realm, domain, algorithm, uri, nonce, opaque, qop, cnonce, nc, response;
};

answer read(const auth::digest::header::authorization_string& h) {
    krel::string f[11];
    h.get(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]);
    for (auto& x : f)
        auth::unquote(x);
    return {s(f[0]), s(f[1]), s(f[2]), s(f[3]), s(f[4]), s(f[5]), s(f[6]), s(f[7]), s(f[8]), s(f[9]), s(f[10])};
}

TEST(HttpDigest, AnswersAChallenge) {
    // The first member restricts the realm; left empty, it lets a challenge from any realm
    // through.
    auth::digest::authenticator a(auth::credentials{{}, "Mufasa", "Circle of Life"});
    auth::digest::header::authorization_string before;
    a.authorize(before, "GET", "/", {});
    EXPECT_TRUE(before.text().empty());

    // The order inside qop decides: auth-int is listed first and is taken, which makes the body
    // part of the digest below. The algorithm is accepted in lower case and goes out as MD5.
    ASSERT_TRUE(a.challenge(auth::digest::header::authenticate_string(
        "Digest realm=\"http-auth@example.org\", qop=\"auth-int, auth\", algorithm=md5, "
        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe\"")));
    auth::digest::header::authorization_string h;
    a.authorize(h, "POST", "/dir/index.html", bytes("hello body"));
    const answer first = read(h);
    EXPECT_EQ(first.username, "Mufasa");
    EXPECT_EQ(first.algorithm, "MD5");
    EXPECT_EQ(first.qop, "auth-int");
    EXPECT_EQ(first.nc, "00000001");
    EXPECT_EQ(first.opaque, "FQhe");
    EXPECT_EQ(first.domain, "");
    EXPECT_EQ(first.cnonce.size(), 32u);
    EXPECT_EQ(first.cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The test cannot know the client nonce beforehand, so the expected response is computed from
    // the nonce, nc and cnonce that the answer itself carries.
    EXPECT_EQ(s(auth::digest_response(auth::digest_algorithm::md5, "Mufasa", "http-auth@example.org",
                                      "Circle of Life", "POST", "/dir/index.html", std::string_view(first.nonce),
                                      std::string_view(first.nc), std::string_view(first.cnonce), "auth-int",
                                      bytes("hello body"))),
              first.response);
    // qop and nc go out unquoted; the rest quoted; no domain parameter when the challenge had none.
    const std::string text = s(h.text());
    // The commas on both sides are part of the match, so a quoted value would fail it.
    EXPECT_NE(text.find(",qop=auth-int,"), std::string::npos) << text;
    EXPECT_NE(text.find(",nc=00000001,"), std::string::npos) << text;
    EXPECT_NE(text.find("username=\"Mufasa\""), std::string::npos) << text;
    EXPECT_EQ(text.find("domain="), std::string::npos) << text;

    // Nine more answers: the tenth carries nc 0000000A and every client nonce is fresh.
    std::string last_cnonce = first.cnonce;
    // i is the number of the answer, and the first was given above, so the loop starts at 2. The
    // count is written as eight hexadecimal digits: the tenth answer has 0000000A, not 00000010.
    for (int i = 2; i <= 10; ++i) {
        auth::digest::header::authorization_string next;
        a.authorize(next, "GET", "/", {});
        const answer r = read(next);
        EXPECT_NE(r.cnonce, last_cnonce);
        last_cnonce = r.cnonce;
        if (i == 10) {
            EXPECT_EQ(r.nc, "0000000A");
        }
    }
}

TEST(HttpDigest, ChallengeRules) {
    const struct {
        const char* name;
        // Empty accepts any realm. The comparison ignores case, so "R" is met by realm r.
        const char* restrict_realm;
        // A challenge without qop is accepted, but one whose qop offers nothing usable is refused
        // and not answered in the older form. SHA-256 is refused here even though digest_response
        // can compute it.
        const char* challenge;
        bool accepted;
        // The qop expected in the answer. It is recognised in any case but sent back as the server
        // spelled it, hence AUTH-INT; empty means the challenge had none or was refused.
        const char* qop;
    } cases[] = {
        {"auth first", "", "Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", true, "auth"},
        {"token spelling kept", "", "Digest realm=\"r\", nonce=\"n\", qop=\"AUTH-INT\"", true, "AUTH-INT"},
        {"no usable qop", "", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-conf\"", false, ""},
        {"MD5 any case", "", "Digest realm=\"r\", nonce=\"n\", algorithm=Md5", true, ""},
        {"MD5-sess refused", "", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", false, ""},
        {"SHA-256 refused", "", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", false, ""},
        {"realm restriction met", "R", "Digest realm=\"r\", nonce=\"n\"", true, ""},
        {"realm restriction missed", "other", "Digest realm=\"r\", nonce=\"n\"", false, ""},
        {"empty nonce accepted", "", "Digest realm=\"r\"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets a new authenticator, because an accepted challenge changes how the next
        // one is judged, as RepeatedChallenges shows.
        auth::digest::authenticator a(auth::credentials{c.restrict_realm, "u", "p"});
        EXPECT_EQ(a.challenge(auth::digest::header::authenticate_string(c.challenge)), c.accepted);
        EXPECT_EQ(a.challenged(), c.accepted);
        if (!c.accepted)
            continue;
        auth::digest::header::authorization_string h;
        a.authorize(h, "GET", "/", {});
        EXPECT_EQ(read(h).qop, c.qop);
    }
}

TEST(HttpDigest, RepeatedChallenges) {
    const char* challenge = "Digest realm=\"r\", nonce=\"n1\", qop=auth";
    auth::digest::authenticator a(auth::credentials{{}, "u", "p"});
    ASSERT_TRUE(a.challenge(auth::digest::header::authenticate_string(challenge)));
    auth::digest::header::authorization_string h;
    a.authorize(h, "GET", "/", {});
    // The same challenge with nothing confirmed in between: the credentials were rejected.
    EXPECT_FALSE(a.challenge(auth::digest::header::authenticate_string(challenge)));
    // The rejection does not forget the earlier challenge, so challenged() cannot tell that the
    // credentials were refused; the return value of challenge does.
    EXPECT_TRUE(a.challenged());
    // stale=true starts over with nonce count 1.
    ASSERT_TRUE(a.challenge(auth::digest::header::authenticate_string("Digest realm=\"r\", nonce=\"n2\", "
                                                                      "qop=auth, stale=TRUE")));
    auth::digest::header::authorization_string h2;
    a.authorize(h2, "GET", "/", {});
    // n1 had been answered once, so a count that simply went on would read 00000002 here.
    EXPECT_EQ(read(h2).nc, "00000001");
    EXPECT_EQ(read(h2).nonce, "n2");
    // After a confirmed success a fresh nonce is taken without stale.
    a.confirm();
    EXPECT_TRUE(a.challenge(auth::digest::header::authenticate_string("Digest realm=\"r\", nonce=\"n3\"")));
    // Another domain is a new challenge too.
    EXPECT_TRUE(a.challenge(auth::digest::header::authenticate_string("Digest realm=\"r\", nonce=\"n4\", domain=\"/x\"")));
    a.reset();
    EXPECT_FALSE(a.challenged());
    // The counter holds the number the next answer will use, so it starts at 1 and not at 0.
    EXPECT_EQ(a.nonce_count(), 1);
}

TEST(HttpBasic, ChallengeAndAnswer) {
    auth::basic::authenticator a(auth::credentials{{}, "Aladdin", "open sesame"});
    ASSERT_TRUE(a.challenge(auth::basic::header::authenticate_string("Basic realm=\"WallyWorld\"")));
    auth::basic::header::authorization_string h;
    a.authorize(h);
    // The base64 text stands for "Aladdin:open sesame", user name and password joined by a colon.
    EXPECT_EQ(s(h.text()), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // Nothing was confirmed since the last answer, so being challenged again means the pair was
    // refused. After confirm a challenge is taken once more, even for another realm.
    EXPECT_FALSE(a.challenge(auth::basic::header::authenticate_string("Basic realm=\"WallyWorld\"")));
    a.confirm();
    EXPECT_TRUE(a.challenge(auth::basic::header::authenticate_string("Basic realm=\"Other\"")));
    // The realm restriction ignores case for Basic as well. The bare realm is passed here in place
    // of a whole header.
    auth::basic::authenticator restricted(auth::credentials{"wallyworld", "u", "p"});
    EXPECT_TRUE(restricted.challenge("WallyWorld"));
    auth::basic::authenticator wrong(auth::credentials{"elsewhere", "u", "p"});
    EXPECT_FALSE(wrong.challenge("WallyWorld"));
}

TEST(HttpClientAuthentication, PicksThePermittedScheme) {
    const struct {
        const char* name;
        // The value 7 has the three lowest bits set and lets the rows below pick Basic as well as
        // Digest. For Basic on a plain connection auth_basic_secure is not enough; it needs
        // auth_basic_plain.
        std::uint32_t flags;
        bool secure;
        // The order matters: the first challenge with a permitted scheme is chosen, and unknown or
        // forbidden ones ahead of it are passed over. Scheme names match in any case, as the row
        // with the lower-case digest shows.
        std::vector<const char*> challenges;
        const char* scheme; // of the Authorization written, "" for none
    } cases[] = {
        {"basic over plain refused by default", http::auth_basic_secure | http::auth_digest, false,
         {"Basic realm=\"r\""}, ""},
        {"basic over https", http::auth_basic_secure | http::auth_digest, true, {"Basic realm=\"r\""}, "Basic"},
        {"basic over plain allowed", http::auth_basic_plain, false, {"Basic realm=\"r\""}, "Basic"},
        {"first permitted wins", 7, true, {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""}, "Basic"},
        {"digest first", 7, true, {"Digest realm=\"r\", nonce=\"n\"", "Basic realm=\"r\""}, "Digest"},
        {"skips what is not permitted", http::auth_digest, true,
         {"Newauth x=1", "Basic realm=\"r\"", "digest realm=\"r\", nonce=\"n\""}, "Digest"},
        {"digest not permitted", http::auth_basic_plain, false, {"Digest realm=\"r\", nonce=\"n\""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::client_credentials options;
        options.auth_methods = c.flags;
        http::client_authentication holder(options);
        holder.set_credentials("user", "pass");
        http::header_list response;
        for (const char* ch : c.challenges)
            response.emplace_back(http::header{"WWW-Authenticate", ch});
        holder.select_method(response, c.secure);
        http::header_list request;
        // The request already has this header under a lower-case name. authorize must overwrite
        // its value, so the list stays at one entry and the name keeps its spelling; where no
        // scheme is picked, the old value remains.
        request.emplace_back(http::header{"authorization", "stale"});
        // current() is null when no challenge was permitted. select_method just chooses the
        // method; the response still has to go through challenge before authorize can answer it.
        if (holder.current()) {
            ASSERT_TRUE(holder.current()->challenge(response));
            holder.current()->authorize(request, "GET", "/", {});
        }
        ASSERT_EQ(request.size(), 1);
        EXPECT_EQ(s(request[0].first), "authorization");
        const std::string written = s(request[0].second);
        if (*c.scheme)
            EXPECT_EQ(written.substr(0, written.find(' ')), c.scheme);
        else
            EXPECT_EQ(written, "stale");
    }
}

TEST(HttpClientAuthentication, CredentialsDecide) {
    http::client_credentials options;
    http::client_authentication holder(options);
    http::header_list response;
    response.emplace_back(http::header{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\""});
    // The options are the defaults and the connection is plain. The same call succeeds further
    // down once credentials are set, so Digest itself is permitted and the null result here comes
    // from the empty credentials.
    holder.select_method(response, false);
    EXPECT_EQ(holder.current(), nullptr); // no user name and no password
    holder.set_credentials("u", "p");
    holder.select_method(response, false);
    auto* method = holder.current();
    ASSERT_NE(method, nullptr);
    holder.set_credentials("u", "p");
    EXPECT_EQ(holder.current(), method); // unchanged credentials keep the method
    // A changed password drops the method and puts none in its place, so select_method has to run
    // again. The pointer taken from current() before must not be used after this call.
    holder.set_credentials("u", "q");
    EXPECT_EQ(holder.current(), nullptr);
}

} // namespace
