// The HTTP client's value layer: error domains, the header list, the response-head parser and the
// authentication header values.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_seed_support.h"
#include "krel_net_http_auth_headers.h"
#include "krel_net_http_error.h"
#include "krel_net_http_headers.h"
#include "krel_net_http_response_parser.h"

namespace http = krel::network::http;
namespace auth = krel::network::http::auth;

namespace {

// Builds the std::string from pointer and explicit length, so nothing depends on a terminating NUL
// and gtest can compare and print the text. The cast is needed because std::string takes an
// unsigned length.
std::string s(const krel::string& t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
krel::array_const_ref<char> v(std::string_view t) { return krel::array_const_ref<char>(t); }

// Flattens a header list into standard pairs, keeping order, duplicates and the exact spelling of
// names. Comparing the result with a literal therefore checks all of these at once, which a lookup
// by name would not.
std::vector<std::pair<std::string, std::string>> pairs(const http::header_list& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : list)
        out.emplace_back(s(h.first), s(h.second));
    return out;
}

TEST(HttpErrorDomains, TextsAndIdentity) {
    const krel::error_domain& d = http::error::domain();
    // Both calls must return the same object, so the address can serve as the domain's identity.
    EXPECT_EQ(&d, &http::error::domain());
    EXPECT_EQ(std::string_view(d.name()), "HTTP");
    const char* http_texts[] = {"Protocol Violation", "Ill-Formed URL", "Unsupported Transfer Encoding",
                                "Request Timed Out"};
    // Codes 0 to 3 have texts; -1 and 4 sit just outside the range on either side and must both
    // give the "!!!" fallback rather than read past the table.
    for (int code = -1; code <= 4; ++code) {
        // The prefill shows that code_text appends: code 1 has to give "x:Ill-Formed URL", with
        // the "x:" still in front.
        krel::string out("x:");
        d.code_text(out, code);
        const std::string want = std::string("x:") + (code >= 0 && code < 4 ? http_texts[code] : "!!!");
        EXPECT_EQ(s(out), want) << code;
    }
    const krel::error_domain& w = krel::protocol::web_socket::error::_domain::get();
    EXPECT_EQ(std::string_view(w.name()), "KREL-WEB-SOCKET");
    const char* ws_texts[] = {"General Error", "Ill Formed URI", "Client Handshake Request Too Large",
                              "Client Handshake Response Too Large", "Ping Request Timed Out",
                              "Protocol Violation", "Unexpected End of Stream"};
    // Seven texts cover codes 0 to 6, so 7 is the first code past the end and yields "!!!". A code
    // added to the domain needs its text added here and the bounds moved.
    for (int code = 0; code <= 7; ++code) {
        krel::string out;
        w.code_text(out, code);
        EXPECT_EQ(s(out), code < 7 ? ws_texts[code] : "!!!") << code;
    }
    // Pins the numeric value of the named code as well as its domain: request_timed_out is 3, the
    // last entry in the HTTP table above.
    EXPECT_EQ(http::error::make(http::error::request_timed_out),
              krel::error_value(3, http::error::domain()));
    krel::string rendered;
    // The rendered form is domain name, code in parentheses, then the text from code_text.
    http::error::make(3).append_to(rendered);
    EXPECT_EQ(s(rendered), "HTTP(3): Request Timed Out");
}

TEST(HttpHeaderList, LookUpSetMergeRemove) {
    http::header_list list;
    list.emplace_back(http::header{"content-length", "1"});
    // Setting under a different case replaces the value in place and keeps the name as first
    // stored, so the list stays at one entry still spelled "content-length".
    http::set_nocase(list, "Content-Length", "5");
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(s(list[0].first), "content-length");
    EXPECT_EQ(s(list[0].second), "5");

    list.emplace_back(http::header{"Set-Cookie", "a=1"});
    list.emplace_back(http::header{"set-cookie", "b=2"});
    // The lookup returns an index, and the optional third argument is where the search starts.
    // Passing the last hit plus one walks through duplicates: here 1, then 2.
    const std::int32_t first = http::find_key_nocase(list, "SET-COOKIE");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(http::find_key_nocase(list, "SET-COOKIE", first + 1), 2);
    // Not found is reported as the list size. Starting at 3, the size itself, is allowed, and
    // starting far past the end at 99 still returns 3, not 99, so callers can compare with size()
    // in every case.
    EXPECT_EQ(http::find_key_nocase(list, "SET-COOKIE", 3), 3);
    EXPECT_EQ(http::find_key_nocase(list, "Set-Cookie", 99), list.size());

    http::header_list other;
    other.emplace_back(http::header{"SET-COOKIE", "c=3"});
    other.emplace_back(http::header{"Accept", "*/*"});
    // Merging overwrites the first entry of the same name and leaves later duplicates alone: "a=1"
    // becomes "c=3" while "b=2" survives. Names with no match, such as Accept, go to the end.
    http::merge_nocase(list, other);
    EXPECT_EQ(pairs(list), (std::vector<std::pair<std::string, std::string>>{
                               {"content-length", "5"}, {"Set-Cookie", "c=3"}, {"set-cookie", "b=2"}, {"Accept", "*/*"}}));
    // Unlike the merge, removal takes out every entry of the name, whatever its case.
    http::remove_all_nocase(list, "set-cookie");
    EXPECT_EQ(pairs(list),
              (std::vector<std::pair<std::string, std::string>>{{"content-length", "5"}, {"Accept", "*/*"}}));
    krel::string text;
    // The separator follows each field, including the last, so a caller that needs the blank line
    // ending a head has to add it.
    http::write_text(text, list, "\r\n");
    EXPECT_EQ(s(text), "content-length: 5\r\nAccept: */*\r\n");
}

TEST(HttpHeaderList, MasksCredentialsInLogs) {
    // For the two authorization headers the scheme stays readable and the rest becomes eight
    // asterisks, a fixed number that does not reveal the credential's length. Leading spaces in
    // the value are dropped, and a trailing space in the name does not stop the masking. A value
    // without a space has no recognisable scheme, so all of it is hidden and the scheme part is
    // left empty. Cookie values are hidden whole. The name must match in full: "AuthorizationX"
    // passes through unchanged.
    const struct {
        const char* name;
        const char* value;
        const char* logged;
    } cases[] = {
        {"Authorization", "Basic dXNlcjpwYXNz", "Basic ********"},
        {"Proxy-Authorization", "   Bearer abc.def", "Bearer ********"},
        {"Authorization", "Digest username=\"u\", response=\"x\"", "Digest ********"},
        {"Authorization ", "Basic abc", "Basic ********"},
        {"Authorization", "dXNlcjpwYXNz", " ********"},
        {"AuthorizationX", "Basic abc", "Basic abc"},
        {"Cookie", "session=secret", "********"},
        {"set-cookie", "session=secret; Path=/", "********"},
        {"Accept", "text/html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::string out;
        http::mask_header_value(out, c.name, c.value);
        EXPECT_EQ(s(out), c.logged);
    }
}

// One input and what the parser must report for it. The defaults let rows that end in an error
// state give just name, input and state, since the later fields are not checked for them.
struct parse_case {
    const char* name;
    std::string input;
    int result_state;           // state after the whole input
    // A value of -1 stands for a body that runs until the connection closes, and 0 is also what a
    // chunked body reports.
    std::int64_t remaining = 0; // when the head completed
    const char* version = "HTTP/1.1";
    const char* status = "200";
    const char* reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers = {};
};

TEST(HttpResponseParser, Table) {
    using P = http::response_parser;
    // Rows come in pairs around a boundary: 4294967295 is the largest length accepted and
    // 4294967296 is refused; "5, 5" collapses to 5 while "5, 6" is refused. Header lists are
    // compared as stored, so "+7" and "5, 5" keep their raw text even though the length used is 7
    // or 5. Challenges sharing one field are the exception, being stored as separate entries under
    // the same name.
    const parse_case cases[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", P::body, 12, "HTTP/1.1", "200", "OK",
         {{"Content-Length", "12"}}},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: +7\r\n\r\n", P::body, 7, "HTTP/1.1", "200", "",
         {{"Content-Length", "+7"}}},
        {"bare line feeds", "HTTP/1.0 404 Not Found\nContent-Length: 0\n\n", P::complete, 0, "HTTP/1.0", "404",
         "Not Found", {{"Content-Length", "0"}}},
        // The status line is HTTP/1.x, a space and three digits (RFC 9112 section 4).
        {"leading space", " 200 OK\r\n\r\n", P::error},
        {"another protocol", "ICY 200 OK\r\n\r\n", P::error},
        {"lower-case name", "http/1.1 200 OK\r\n\r\n", P::error},
        {"version 2", "HTTP/2 200 OK\r\n\r\n", P::error},
        {"version 1.10", "HTTP/1.10 200 OK\r\n\r\n", P::error},
        {"version 1 without minor", "HTTP/1. 200 OK\r\n\r\n", P::error},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", P::error},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", P::error},
        {"status without a digit", "HTTP/1.1  OK\r\n\r\n", P::error},
        {"minor version 0 to 9", "HTTP/1.9 299 Odd\r\nContent-Length: 1\r\n\r\n", P::body, 1, "HTTP/1.9", "299",
         "Odd", {{"Content-Length", "1"}}},
        // RFC 9112 section 6.3: differing lengths, or a length beside a transfer coding, cannot frame.
        {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", P::error},
        {"differing lengths apart", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\ncontent-length: 7\r\n\r\n",
         P::error},
        {"differing lengths, a list after one", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 7\r\n\r\n",
         P::error},
        {"differing lengths, bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 7\nContent-Length: 5\n\n", P::error},
        {"same length in one list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", P::body, 5, "HTTP/1.1", "200",
         "OK", {{"Content-Length", "5, 5"}}},
        {"differing lengths in one list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n", P::error},
        {"second length unreadable", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\n", P::error},
        {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5, 5\r\n\r\n", P::body, 5,
         "HTTP/1.1", "200", "OK", {{"Content-Length", "5"}, {"content-length", "5, 5"}}},
        {"chunked and length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", P::error},
        {"length and a later chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: identity\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\n",
         P::error},
        {"chunked in capitals", "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n", P::chunked_body, 0,
         "HTTP/1.1", "200", "OK", {{"Transfer-Encoding", "CHUNKED"}}},
        {"identity uses the length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n",
         P::body, 3, "HTTP/1.1", "200", "OK", {{"Transfer-Encoding", "identity"}, {"Content-Length", "3"}}},
        {"coding list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", P::error},
        {"coding with parameter", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;x=1\r\n\r\n", P::error},
        {"length with unit", "HTTP/1.1 200 OK\r\nContent-Length: 5 bytes\r\n\r\n", P::error},
        {"length with inner space", "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\n", P::error},
        {"length past 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", P::error},
        {"length at 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", P::body, 4294967295LL,
         "HTTP/1.1", "200", "OK", {{"Content-Length", "4294967295"}}},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", P::error},
        {"304 without framing", "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", P::complete, 0, "HTTP/1.1", "304",
         "Not Modified", {{"ETag", "x"}}},
        {"204 without framing", "HTTP/1.1 204 No Content\r\n\r\n", P::complete, 0, "HTTP/1.1", "204", "No Content"},
        {"100 continue", "HTTP/1.1 100 Continue\r\n\r\n", P::complete, 0, "HTTP/1.1", "100", "Continue"},
        {"200 runs to close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", P::body, -1, "HTTP/1.1", "200", "OK",
         {{"Server", "x"}}},
        {"values trimmed", "HTTP/1.1 200 OK\r\n  X-A \t:  b c \t\r\nContent-Length: 0\r\n\r\n", P::complete, 0,
         "HTTP/1.1", "200", "OK", {{"X-A", "b c"}, {"Content-Length", "0"}}},
        {"line without colon runs into the next", "HTTP/1.1 200 OK\r\nBroken\r\nX: 1\r\nContent-Length: 0\r\n\r\n",
         P::complete, 0, "HTTP/1.1", "200", "OK", {{"Broken\r\nX", "1"}, {"Content-Length", "0"}}},
        // A folded line continues the field before it, so it cannot hide the field after it.
        {"folded value", "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\n\tc\r\nContent-Length: 2\r\n\r\n", P::body, 2,
         "HTTP/1.1", "200", "OK", {{"X-Long", "a b c"}, {"Content-Length", "2"}}},
        {"bad version byte", "HTTP/1.1\t200 OK\r\n\r\n", P::error},
        {"letters in status", "HTTP/1.1 2x0 OK\r\n\r\n", P::error},
        {"CR without LF after status", "HTTP/1.1 200 OK\rX\r\n\r\n", P::error},
        {"CR without LF after field", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", P::error},
        {"CR without LF after blank line", "HTTP/1.1 200 OK\r\n\rX", P::error},
        {"head not yet complete", "HTTP/1.1 200 OK\r\nA: b\r\n", P::line_start},
        {"challenges split", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
                             "www-authenticate: Digest realm=\"b\", nonce=\"n\", Basic realm=\"c\"\r\n"
                             "Content-Length: 0\r\n\r\n",
         P::complete, 0, "HTTP/1.1", "401", "Unauthorized",
         {{"WWW-Authenticate", "Basic realm=\"a\""},
          {"www-authenticate", "Digest realm=\"b\", nonce=\"n\""},
          {"www-authenticate", "Basic realm=\"c\""},
          {"Content-Length", "0"}}},
    };
    // Each row runs twice, and both runs must end the same way, because network reads can cut the
    // head at any byte, even between CR and LF.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("http_response_fuzz", c.input);
        // Whole, then one byte at a time as the basic request feeds it.
        for (int bytewise = 0; bytewise < 2; ++bytewise) {
            // A fresh parser for each run, since state carries over between feed calls and an
            // error is not cleared by further input.
            http::response_parser p;
            std::int32_t result = 0;
            if (bytewise) {
                for (char ch : c.input) {
                    result = p.feed(krel::array_const_ref<char>(&ch, 1));
                    // feed returns the number of bytes it consumed, so 1 means the byte was taken.
                    // Anything else ends the loop, which keeps the -1 of a refused byte in result
                    // for the check below.
                    if (result != 1)
                        break;
                }
            } else {
                result = p.feed(v(c.input));
            }
            EXPECT_EQ(p.state(), c.result_state);
            if (c.result_state == P::error) {
                EXPECT_EQ(result, -1);
                // A head refused at its end is not complete: the body must never be read under it.
                EXPECT_FALSE(p.head_complete());
                // The error state is sticky: even a well-formed head is refused afterwards, so a
                // caller cannot resume on the same connection by accident.
                EXPECT_EQ(p.feed("HTTP/1.1 200 OK\r\n\r\n"), -1);
                continue;
            }
            // The head counts as complete in exactly these three states; they differ in what
            // follows it: a body to read, nothing, or chunks.
            EXPECT_EQ(p.head_complete(), c.result_state == P::body || c.result_state == P::complete ||
                                             c.result_state == P::chunked_body);
            // The row that stops in line_start leaves here, as its version, status and headers are
            // not yet final.
            if (!p.head_complete())
                continue;
            // The parser's framing decision shows here. Without a length or coding, a 200 gives -1
            // and waits for the close, while 100, 204 and 304 end at once with 0.
            EXPECT_EQ(p.remaining_length(), c.remaining);
            EXPECT_EQ(s(p.get().version), c.version);
            EXPECT_EQ(s(p.get().status_code), c.status);
            EXPECT_EQ(s(p.get().reason), c.reason);
            EXPECT_EQ(pairs(p.get().headers), c.headers);
        }
    }
}

TEST(HttpResponseParser, StopsAtTheBodyAndResets) {
    http::response_parser p;
    const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    // feed stops right after the blank line and reports how far it got: the wire text is 42 bytes,
    // the head 38, so the 4 body bytes are left for the caller to consume from that offset.
    EXPECT_EQ(p.feed(v(wire)), static_cast<std::int32_t>(wire.size() - 4));
    http::response taken;
    // Stale content in the target, so that the check below proves take replaces the whole response
    // and not just the head fields.
    taken.body = "old";
    // Hands over the parsed head and resets the parser to its starting state, ready for the next
    // response. Anything needed from the parser, such as the remaining length, has to be read
    // before this call.
    p.take(taken);
    EXPECT_EQ(s(taken.status_code), "200");
    EXPECT_TRUE(taken.body.empty());
    EXPECT_FALSE(p.head_complete());
    EXPECT_TRUE(p.get().headers.empty());
    EXPECT_EQ(p.state(), http::response_parser::version);

    krel::string text;
    taken.body = "xyz";
    // The separator given here ends the status line and forms the blank line before the body, but
    // header fields keep their own CRLF. With "\n" the output therefore mixes both line endings.
    http::to_text(taken, "\n", text);
    EXPECT_EQ(s(text), "HTTP/1.1 200 OK\nContent-Length: 4\r\n\nxyz");
}

TEST(HttpResponseParser, HeadIsCapped) {
    http::response_parser p(256);
    // 17 bytes of status line, 3 of "X: " and 300 of value make 320, past the cap of 256. The
    // field never ends, so the limit has to apply to an unfinished line too.
    std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'a');
    EXPECT_EQ(p.feed(v(head)), -1);
    EXPECT_TRUE(p.head_too_long());
    // The default cap holds against an endless stream of small fields, fed in pieces.
    http::response_parser q;
    std::int32_t r = q.feed("HTTP/1.1 200 OK\r\n");
    // Each filler field is 15 bytes, so the loop could send about 300000 bytes in total. The bound
    // keeps the test finite if the cap fails to trigger; normally the loop ends on the first
    // negative result.
    for (int i = 0; i < 20000 && r >= 0; ++i)
        r = q.feed("X-Filler: abc\r\n");
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(q.head_too_long());
    // The cap counts bytes over all feed calls, not per call. As every stored field cost 15 bytes,
    // the list cannot hold more than the cap divided by 15, with one spare for rounding.
    EXPECT_LE(q.get().headers.size(), http::response_parser::default_max_head_bytes / 15 + 1);
    // Exactly at the cap a head still completes.
    const std::string exact = "HTTP/1.1 204 No\r\n\r\n";
    // The head is 19 bytes and so is the cap, which makes the limit inclusive. Status 204 is used
    // because it completes without any length field.
    http::response_parser e(static_cast<std::int32_t>(exact.size()));
    EXPECT_EQ(e.feed(v(exact)), static_cast<std::int32_t>(exact.size()));
    EXPECT_TRUE(e.head_complete());
}

TEST(HttpAuthHeaders, ParametersAndQuoting) {
    {
        // One challenge covering several rules: parameter names match without regard to case, the
        // first of two nonces wins, commas inside quotes do not split, the unknown x is skipped,
        // and opaque without a value comes out empty.
        auth::digest::header::authenticate_string h(
            "Digest realm=\"a, b\", NONCE=abc, nonce=second, qop=\"auth,auth-int\", stale=TRUE, x=\"y\", opaque");
        krel::string realm, domain, algorithm, nonce, opaque, stale, qop;
        h.get(realm, domain, algorithm, nonce, opaque, stale, qop);
        // get returns values as written, quotes included; removing them is a separate step with
        // unquote, which works in place.
        EXPECT_EQ(s(realm), "\"a, b\"");
        EXPECT_EQ(s(nonce), "abc");
        EXPECT_EQ(s(qop), "\"auth,auth-int\"");
        EXPECT_EQ(s(stale), "TRUE");
        EXPECT_EQ(s(opaque), "");
        EXPECT_TRUE(domain.empty());
        auth::unquote(realm);
        EXPECT_EQ(s(realm), "a, b");
    }
    {
        // An escaped quote stays inside the value, and a comma after it does not end the segment.
        auth::digest::header::authenticate_string h("digest realm=\"x\\\", y\", nonce=\"n\"");
        krel::string realm, domain, algorithm, nonce, opaque, stale, qop;
        h.get(realm, domain, algorithm, nonce, opaque, stale, qop);
        EXPECT_EQ(s(realm), "\"x\\\", y\"");
        auth::unquote(realm);
        // Unquoting drops the outer quotes and resolves the backslash escape, leaving a plain
        // quote in the realm.
        EXPECT_EQ(s(realm), "x\", y");
        EXPECT_EQ(s(nonce), "\"n\"");
    }
    {
        // The Basic reader assigns nothing from a Digest challenge.
        auth::basic::header::authenticate_string h("Digest realm=\"r\"");
        krel::string realm;
        h.get(realm);
        EXPECT_TRUE(realm.empty());
        // The scheme matches in lower case too, and the spaces around the token are not part of
        // it. The "=" at the end is base64 padding and must be kept.
        auth::basic::header::authorization_string a("basic   dG9rZW4=  ");
        krel::string token;
        a.get(token);
        EXPECT_EQ(s(token), "dG9rZW4=");
    }
    // Quotes are removed only as a matching pair at both ends, single or double. A lone quote
    // character is not a pair with itself and stays, while two of them give an empty string.
    const struct {
        const char* in;
        const char* unquoted;
    } unquote_cases[] = {{"\"r\"", "r"}, {"'r'", "r"}, {"\"r", "\"r"}, {"r'", "r'"}, {"\"", "\""}, {"\"\"", ""},
                         {"\"a\\\\b\"", "a\\b"}};
    for (const auto& c : unquote_cases) {
        krel::string t(c.in);
        auth::unquote(t);
        EXPECT_EQ(s(t), c.unquoted) << c.in;
    }
    // An empty value stays empty instead of becoming a pair of quotes, which lets the writers
    // still recognise it as absent. Quotes and backslashes inside the value get a backslash, so
    // "a\b" becomes "a\\b" between quotes.
    const struct {
        const char* in;
        const char* quoted;
    } quote_cases[] = {{"", ""}, {"r", "\"r\""}, {"\"r\"", "\"\\\"r\\\"\""}, {"a\\b", "\"a\\\\b\""}};
    for (const auto& c : quote_cases) {
        EXPECT_EQ(s(auth::quote(c.in)), c.quoted) << c.in;
        // The round trip must restore the input exactly, including a value that itself begins and
        // ends with quotes: unquote may strip just the outer layer.
        krel::string back = auth::quote(c.in);
        auth::unquote(back);
        EXPECT_EQ(s(back), c.in);
    }
}

TEST(HttpAuthHeaders, QuotedUserNameCannotAddParameters) {
    auth::digest::header::authorization_string a;
    // quote escapes the quote after "bob", so the comma and the response parameter behind it stay
    // inside the user name. Without the escape the string would end there, and because the first
    // occurrence of a name wins, the reader would return "forged" in place of "real".
    a.set(auth::quote("bob\", response=\"forged"), auth::quote("r"), {}, "MD5", auth::quote("/"),
          auth::quote("n"), {}, auth::quote("real"));
    krel::string username, realm, domain, algorithm, uri, nonce, opaque, qop, cnonce, nc, response;
    a.get(username, realm, domain, algorithm, uri, nonce, opaque, qop, cnonce, nc, response);
    // The writer does not add quotes and the reader does not strip them, so the value comes back
    // just as quote produced it.
    EXPECT_EQ(s(response), "\"real\"");
    auth::unquote(username);
    EXPECT_EQ(s(username), "bob\", response=\"forged");
}

TEST(HttpAuthHeaders, Writers) {
    auth::digest::header::authenticate_string c;
    // Empty optional parameters are left out, and values are written exactly as passed. Quoting is
    // the caller's job, which is why realm=r appears bare here.
    c.set("r", {}, {}, "n", {}, {}, {});
    EXPECT_EQ(s(c.text()), "Digest realm=r,nonce=n");
    // A second set replaces the earlier text rather than adding to it. The written order also
    // differs from the argument order: realm and nonce come first, then the optional parameters.
    c.set("r", "d", "MD5", "n", "o", "true", "auth");
    EXPECT_EQ(s(c.text()), "Digest realm=r,nonce=n,domain=d,algorithm=MD5,opaque=o,stale=true,qop=auth");

    auth::digest::header::authorization_string a;
    // The five required parameters are written even when empty, so a missing value shows up as
    // "username=" instead of vanishing.
    a.set({}, {}, {}, {}, {}, {}, {}, {});
    EXPECT_EQ(s(a.text()), "Digest username=,realm=,nonce=,uri=,response=");
    // The qop variant places qop, cnonce and nc between uri and response, ahead of the optional
    // parameters.
    a.set_with_qop("u", "r", "d", "MD5", "/x", "n", "o", "auth", "c", "00000001", "resp");
    EXPECT_EQ(s(a.text()), "Digest username=u,realm=r,nonce=n,uri=/x,qop=auth,cnonce=c,nc=00000001,response=resp,"
                           "domain=d,algorithm=MD5,opaque=o");

    auth::basic::header::authenticate_string b;
    b.set("\"x\"");
    EXPECT_EQ(s(b.text()), "Basic realm=\"x\"");
    auth::basic::header::authorization_string t;
    t.set("abc");
    EXPECT_EQ(s(t.text()), "Basic abc");

    auth::digest::header::authorization_parts parts;
    parts.set_with_qop("u", "r", "d", "MD5", "/x", "n", "o", "auth", "c", "1", "resp");
    // Reusing the object for a reply without qop has to clear the qop and cnonce of the previous
    // one; otherwise the parts would mix a response with parameters that do not belong to it.
    parts.set("u2", "r", "", "MD5", "/", "n", "", "resp2");
    EXPECT_TRUE(parts.qop.empty());
    EXPECT_TRUE(parts.cnonce.empty());
    EXPECT_EQ(s(parts.username), "u2");

    auth::digest::header::authenticate_string from("Digest realm='r', nonce=\"n\", qop=auth");
    // The parts type differs from get on the raw string: it holds values already unquoted, whether
    // they came in single quotes, double quotes or none.
    auth::digest::header::authenticate_parts p(from);
    EXPECT_EQ(s(p.realm), "r");
    EXPECT_EQ(s(p.nonce), "n");
    EXPECT_EQ(s(p.qop), "auth");
}

TEST(HttpAuthHeaders, SplitChallenges) {
    // A comma separates both parameters and challenges, so the split has to look at what follows
    // it: "nonce=" continues the Digest challenge, "Basic " opens a new one. The comma and the
    // blanks around it belong to neither entry. An unknown scheme such as Newauth is kept as its
    // own entry when a known one follows. An empty value still yields one empty entry, so the
    // header does not disappear from the list.
    const struct {
        const char* value;
        std::vector<std::string> entries;
    } cases[] = {
        {"Digest realm=\"a\", nonce=\"n\", Basic realm=\"b\"", {"Digest realm=\"a\", nonce=\"n\"", "Basic realm=\"b\""}},
        {"Basic realm=\"b\"", {"Basic realm=\"b\""}},
        {"Basic realm=\"b\",Digest realm=\"d\" ,\tbasic realm=\"c\"",
         {"Basic realm=\"b\"", "Digest realm=\"d\"", "basic realm=\"c\""}},
        // Scheme words inside quoted strings, or inside other words, do not start a challenge.
        {"Digest realm=\"Basic realm\", nonce=\"x, Digest y\"", {"Digest realm=\"Basic realm\", nonce=\"x, Digest y\""}},
        {"Digest realm=\"a\\\" Basic b\", nonce=n", {"Digest realm=\"a\\\" Basic b\", nonce=n"}},
        {"Digest realm=xBasic z", {"Digest realm=xBasic z"}},
        {"Newauth realm=\"x\", Basic realm=\"y\"", {"Newauth realm=\"x\"", "Basic realm=\"y\""}},
        {"", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        record_fuzz_seed("http_auth_fuzz", std::string_view(c.value));
        http::header_list out;
        // Appends to the list, one entry per challenge in the original order, each under the name
        // passed in.
        auth::split_challenges("WWW-Authenticate", c.value, out);
        std::vector<std::string> got;
        for (const auto& h : out) {
            EXPECT_EQ(s(h.first), "WWW-Authenticate");
            got.push_back(s(h.second));
        }
        EXPECT_EQ(got, c.entries);
    }
}

} // namespace
