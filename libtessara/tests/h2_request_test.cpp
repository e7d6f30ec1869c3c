// Request descriptions read from JSON (and their faults with the trail of keys that led to them),
// requests built in code, responses read back, and the header and keep-alive rules of an exchange.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_seed_support.h"
#include "krel_exception.h"
#include "krel_json2_reader.h"
#include "krel_json2_writer.h"
#include "krel_multipart.h"
#include "command_test_support.h"
#include "shared/H2/H2Request.h"
#include "shared/H2/H2Response.h"
#include "shared/H2/H2SessionConnection.h"
#include "shared/H2/Interceptors/Interceptor.h"

namespace {

using Rurezizer::H2::Request;
using Rurezizer::H2::Response;
using Rurezizer::H2::UnpreparedRequest;
using Connection = Rurezizer::H2::Session::Connection;
namespace http = krel::network::http;

class StringSink final : public krel::serializer {
public:
    // Takes the whole block each time and reports its full size, so a writer never has to deal
    // with a short write.
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        text.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return {}; }
    krel::seekable* as_seekable() override { return nullptr; }
    std::string text;
};

std::string s(krel::array_const_ref<char> t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

krel::json2::dictionary parse(const std::string& text) {
    krel::json2::dictionary d;
    // The helper returns a value, so gtest's ASSERT macros cannot be used in it. On bad JSON the
    // failure is recorded with the text and the caller goes on with d as it stands.
    EXPECT_TRUE(krel::json2::parse_dictionary(d, krel::array_const_ref<char>(text))) << text;
    return d;
}

// The message and the context notes, oldest first, as one text.
std::string fault(const std::string& text) {
    // Only parse_exception becomes text. Another exception passes through and fails the test by
    // itself, so it cannot be mistaken for a wrong message.
    try {
        (void)UnpreparedRequest::fromJson(parse(text));
    } catch (const krel::json::parse_exception& e) {
        krel::string m;
        e.message(m);
        std::string out = s(m);
        // Notes are added while the exception climbs out of the nested members, so the innermost
        // key comes first: for {"headers":{"X-A":5}} it is "X-A" and then "headers".
        for (const auto& note : e.context_texts())
            out += " | " + s(note);
        return out;
    }
    // Returned when the description was read after all, so a row that expected a fault fails with
    // a readable difference.
    return "no fault";
}

// Shared with the fuzz target's seeds: descriptions that read.
const char* const goodDescriptions[] = {
    "{}",
    R"({"url":"https://a.test/x?y=1","method":"patch","timeout":30})",
    R"({"headers":{"Accept":"*/*","X-B":""},"body":{"data":"a=1","contentType":"text/plain","builtIn":"provisioningRequest","builtInExtras":{"n":[1,2.5,null,true]}}})",
    R"({"metadata":{"Logging":"basic","LogOutStatusCode":"410"},"logging":"full"})",
    R"({"auth":{"type":"anything","ssoHeader":"X-Token","ssoFormat":"Bearer","username":"u","password":"p"},"metadata":{"SSOHeaderName":"old"}})",
    R"({"timeout":-5,"unknown":{"ignored":true}})",
};

TEST(H2RequestDescription, ReadsEveryMemberAndLetsExplicitMembersWinOverMetadata) {
    for (const char* text : goodDescriptions)
        record_fuzz_seed("http_request_description_fuzz", std::string_view(text));

    const UnpreparedRequest empty = UnpreparedRequest::fromJson(parse("{}"));
    // GET is the one default filled in when a description is empty; the other members checked here
    // stay empty.
    EXPECT_EQ(s(empty.method), "GET");
    EXPECT_TRUE(empty.url.empty() && empty.headers.empty() && empty.timeout.empty() && empty.metadata.empty());
    EXPECT_TRUE(empty.bodyData.empty() && empty.bodyBuiltInExtras.empty());

    // The tests pick descriptions by index from here on, so a new one belongs at the end of
    // goodDescriptions.
    const UnpreparedRequest a = UnpreparedRequest::fromJson(parse(goodDescriptions[1]));
    EXPECT_EQ(s(a.method), "patch"); // judged only when prepared
    // The JSON holds the number 30, but the member keeps it as text.
    EXPECT_EQ(s(a.timeout), "30");

    const UnpreparedRequest b = UnpreparedRequest::fromJson(parse(goodDescriptions[2]));
    ASSERT_EQ(b.headers.size(), 2);
    EXPECT_EQ(s(b.headers.entry_at(0).first), "Accept");
    EXPECT_EQ(s(b.bodyContentType), "text/plain");
    // Counts the top-level keys only: the one key "n" holds an array of four values.
    EXPECT_EQ(b.bodyBuiltInExtras.size(), 1);

    const UnpreparedRequest c = UnpreparedRequest::fromJson(parse(goodDescriptions[3]));
    // The description says "basic" in metadata and "full" in the logging member, and both end up
    // under the key "Logging". The explicit member has to win whatever the order in the text;
    // other metadata, such as LogOutStatusCode, stays.
    EXPECT_EQ(s(*c.metadata.find(krel::string("Logging"))), "full");
    EXPECT_EQ(s(*c.metadata.find(krel::string("LogOutStatusCode"))), "410");

    const UnpreparedRequest d = UnpreparedRequest::fromJson(parse(goodDescriptions[4]));
    // Reading accepts an unknown authentication type as it is; only its being a string is checked.
    EXPECT_EQ(s(d.authType), "anything");
    // The auth member's ssoHeader is kept as metadata and replaces the "old" given there. It is
    // the same key that tells the cache which header carries the token.
    EXPECT_EQ(s(*d.metadata.find(krel::string("SSOHeaderName"))), "X-Token");
    EXPECT_EQ(s(*d.metadata.find(krel::string("SSOHeaderFormat"))), "Bearer");
    EXPECT_EQ(s(d.username), "u");
    EXPECT_EQ(s(d.password), "p");
}

TEST(H2RequestDescription, FaultsNameTheExpectedTypeAndEveryKeyOnTheWay) {
    struct Case {
        const char* json;
        // The whole text is compared, so wording, type names and the order of the keys are all
        // fixed. Two rows show finer rules: enum values are case sensitive, as "Full" is refused,
        // and an auth member without "type" is a fault even if other keys are present.
        const char* expected;
    } cases[] = {
        {R"({"timeout":30.5})", R"(Expected one of: [integer], but was: double | loading key: "timeout")"},
        {R"({"headers":{"X-A":5}})",
         R"(Expected one of: [string], but was: int | loading key: "X-A" | loading key: "headers")"},
        {R"({"url":null})", R"(Expected one of: [string], but was: null | loading key: "url")"},
        {R"({"headers":[]})", R"(Expected one of: [dict], but was: array | loading key: "headers")"},
        {R"({"body":{"builtInExtras":"x"}})",
         R"(Expected one of: [dict], but was: string | loading key: "builtInExtras" | loading key: "body")"},
        {R"({"logging":"Full"})",
         R"(Invalid enum value. Expected one of: [debugOnly, basic, includeResponse, full], but was: "Full" | loading key: "logging")"},
        {R"({"auth":{"username":"u"}})", R"(Key not found: "type" | loading key: "auth")"},
        {R"({"auth":{"type":1}})", R"(Expected one of: [string], but was: int | loading key: "type" | loading key: "auth")"},
        {R"({"metadata":{"k":true}})",
         R"(Expected one of: [string], but was: bool | loading key: "k" | loading key: "metadata")"},
    };
    for (const Case& c : cases) {
        // The faulty descriptions become seeds too, under the same target name as the good ones.
        record_fuzz_seed("http_request_description_fuzz", std::string_view(c.json));
        EXPECT_EQ(fault(c.json), c.expected) << c.json;
    }
}

TEST(H2RequestDescription, WritesBackWhatItRead) {
    for (const char* text : goodDescriptions) {
        const UnpreparedRequest first = UnpreparedRequest::fromJson(parse(text));
        // The two objects are compared and not the JSON, because members may move on the way:
        // "logging", for one, is held in metadata. The last description also takes a negative
        // timeout and an unknown key through the round trip.
        const UnpreparedRequest again = UnpreparedRequest::fromJson(first.toJson());
        EXPECT_TRUE(first == again) << text;
    }
}

TEST(H2Request, MethodsBodiesAndMetadata) {
    EXPECT_EQ(Request::parseMethod("get"), Request::Method::Get);
    EXPECT_EQ(Request::parseMethod("Get"), Request::Method::Get);
    EXPECT_EQ(Request::parseMethod("DELETE"), Request::Method::Delete);
    // PATCH is not among the request's methods, although a description may carry "patch" as text
    // until it is prepared.
    EXPECT_FALSE(Request::parseMethod("PATCH").has_value());
    EXPECT_FALSE(Request::parseMethod("").has_value());
    // A value outside the enum must give this placeholder and not an access past the names.
    EXPECT_STREQ(Request::methodName(static_cast<Request::Method>(6)), "!!!");
    EXPECT_STREQ(Request::methodName(Request::Method::Connect), "CONNECT");

    Request r;
    // These are the settings a request has before anyone touches them.
    EXPECT_EQ(r.settings.clientOptions.max_redirects, 5);
    EXPECT_FALSE(r.settings.clientOptions.expect_100_continue);
    r.get("https://a.test/p#frag");
    EXPECT_EQ(s(r.url.host), "a.test");
    // The bracket of the IPv6 host is never closed, so the URL is refused with an exception.
    EXPECT_THROW(r.setMethodAndUrl(Request::Method::Post, "http://[::1"), krel::runtime_exception);
    EXPECT_EQ(r.method, Request::Method::Post); // the method is set before the URL is judged
    // The refused URL leaves the earlier one whole, with no half-parsed parts.
    EXPECT_EQ(s(r.url.host), "a.test");

    krel::json2::dictionary d;
    // "b" is set before "a" on purpose for the check below, where the body comes out with "a"
    // first: the dictionary's order decides, not the order of the calls.
    d.set(krel::stable_array<char>(krel::array_const_ref<char>("b")), krel::json2::object(krel::array<krel::json2::object>{1, "x"}));
    d.set(krel::stable_array<char>(krel::array_const_ref<char>("a")), krel::json2::object(true));
    r.setJsonBody(krel::json2::object(d));
    krel::string type;
    r.contentType.append_to(type);
    EXPECT_EQ(s(type), "application/json");
    unsigned char buffer[64];
    // The body is 22 bytes long, so one read into 64 bytes can hold all of it.
    const std::int32_t n = r.bodySource->read(krel::array_ref<unsigned char>(buffer, sizeof buffer));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n)), R"({"a":true,"b":[1,"x"]})");

    r.setMetadata("SSOHeaderName", "X-T").setMetadata("Logging", "basic");
    // Metadata names are found regardless of case. This is an ASSERT because the next line
    // dereferences the pointer.
    ASSERT_NE(Request::findMetadata(r.metadata, "ssoheadername"), nullptr);
    EXPECT_EQ(s(*Request::findMetadata(r.metadata, "ssoheadername")), "X-T");
    EXPECT_EQ(Request::findMetadata(r.metadata, "none"), nullptr);

    // takeOver() moves the content out: the new request has the URL, and the old one is left with
    // no host and no body source.
    Request moved = r.takeOver();
    EXPECT_EQ(s(moved.url.host), "a.test");
    EXPECT_TRUE(r.url.host.empty());
    EXPECT_FALSE(r.bodySource);
}

krel::mime::content_type typeOf(const char* text) {
    krel::mime::content_type t;
    EXPECT_TRUE(t.parse(krel::array_const_ref<char>(text)));
    return t;
}

// Parts are ordered by field name, and values of one field keep the order in which they were
// added. The calls add b, a, ab, b, and the body holds a, ab, then "two" and the file for b.
TEST(H2Request, AFormBodyHasOnePartPerValueInFieldOrder) {
    krel_test::temp_folder folder;
    krel_test::write_file(folder.path("f.txt"), "from the file");
    Rurezizer::H2::FormData form;
    form.add("b", krel::string("two"));
    form.add("a", Rurezizer::H2::FormBytes{"a \"q\".bin", krel::array<unsigned char>{1, 2, 3}, typeOf("application/octet-stream")});
    std::string streamed = "streamed";
    // Neither a file name nor a type is given, so the part must show only its field name and no
    // Content-Type.
    form.add("ab", Rurezizer::H2::FormStream{
                       "", krel::deserializer2(krel::auto_ptr<krel::deserializer>(new krel::hidden::blob_deserializer<krel::array<unsigned char>>(
                               krel::array<unsigned char>(krel::array_const_ref<unsigned char>(
                                   reinterpret_cast<const unsigned char*>(streamed.data()), 8))))),
                       {}});
    // The name sent is given apart from the path, so the temporary folder does not appear in the
    // body.
    form.add("b", Rurezizer::H2::FormFile{"f.txt", krel::string(std::string_view(folder.path("f.txt"))), typeOf("text/plain")});
    Request r;
    r.post("https://a.test/upload");
    r.setFormBody(std::move(form));
    EXPECT_EQ(s(r.contentType.type), "multipart");
    EXPECT_EQ(s(r.contentType.subtype), "form-data");
    // The boundary is made by the request, so the test has to read it back from the content type
    // in order to parse the body.
    const krel::stable_array<char> boundary = r.contentType.parameters.value_of("boundary");
    ASSERT_EQ(boundary.size(), 48);
    // The total length must be known before the first read, even with a file and a stream among
    // the parts.
    ASSERT_TRUE(r.bodySource && r.bodySource->remaining_size().has_value());

    std::string text;
    unsigned char buffer[512];
    // Reads until a call returns nothing more, as the body may be longer than the buffer or come
    // in several pieces.
    for (std::int32_t n; (n = r.bodySource->read(krel::array_ref<unsigned char>(buffer, sizeof buffer))) > 0;)
        text.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
    krel::mime::multipart parsed;
    ASSERT_TRUE(parsed.parse(krel::array_const_ref<char>(text), krel::array_const_ref<char>(boundary.data(), boundary.size())));
    // The loop below indexes four parts, so a different count has to stop the test here.
    ASSERT_EQ(parsed.parts.size(), 4);
    struct Expected {
        // A file name with quotes in it is quoted and its inner quotes get a backslash, while a
        // plain one like f.txt is written bare.
        const char* disposition;
        const char* type; // null: no Content-Type
        std::string body;
    } expected[] = {
        {"form-data;name=a;filename=\"a \\\"q\\\".bin\"", "application/octet-stream", std::string("\x01\x02\x03")},
        {"form-data;name=ab", nullptr, "streamed"},
        {"form-data;name=b", nullptr, "two"},
        {"form-data;name=b;filename=f.txt", "text/plain", "from the file"},
    };
    for (std::int32_t i = 0; i < 4; ++i) {
        const auto& part = *parsed.parts[i];
        const krel::stable_array<char> disposition = part.headers.value_of("Content-Disposition");
        EXPECT_EQ(std::string(std::string_view(disposition.data(), static_cast<std::size_t>(disposition.size()))),
                  expected[i].disposition);
        // find() gives null for a missing header, which keeps "no Content-Type" apart from an
        // empty one.
        const auto* type = part.headers.find("Content-Type");
        if (expected[i].type) {
            ASSERT_NE(type, nullptr) << i;
            EXPECT_EQ(std::string(std::string_view(type->value.data(), static_cast<std::size_t>(type->value.size()))),
                      expected[i].type);
            // Content-Type is the first header of its part.
            EXPECT_EQ(std::string(std::string_view(part.headers[0].name.data(), static_cast<std::size_t>(part.headers[0].name.size()))),
                      "Content-Type");
        } else {
            EXPECT_EQ(type, nullptr) << i;
        }
        EXPECT_EQ(s(part.body), expected[i].body) << i;
    }
}

// Builds a finished HTTP/1.1 response with its body in memory and no errors; tests add an error, a
// sink or another version afterwards.
Response responseWith(const char* code, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    Response r;
    r.statusLine.version = "HTTP/1.1";
    r.statusLine.code = krel::array_const_ref<char>(code);
    for (auto& h : headers)
        r.headers.push_back({krel::string(std::string_view(h.first)), krel::string(std::string_view(h.second))});
    r.body.bytes = krel::array<unsigned char>(
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(body.data()), static_cast<std::int32_t>(body.size())));
    return r;
}

TEST(H2Response, StatusCodesAndSuccess) {
    struct Case {
        const char* code;
        bool success;
        // Success means 200 to 299. A code that is not wholly a number, is empty or does not fit
        // the integer reads as 500, so "2xx" is no success despite its first digit.
        std::int32_t status;
    } cases[] = {{"204", true, 204}, {"200", true, 200}, {"299", true, 299}, {"300", false, 300},
                 {"199", false, 199}, {"2xx", false, 500}, {"", false, 500}, {"404", false, 404},
                 {"99999999999", false, 500}};
    for (const Case& c : cases) {
        const Response r = responseWith(c.code, {}, "");
        EXPECT_EQ(r.isSuccess(), c.success) << c.code;
        EXPECT_EQ(r.statusCode(), c.status) << c.code;
    }
    Response failed = responseWith("200", {}, "");
    failed.errors.push(krel::generic_error::make(3), KREL_LOCATION, "cut");
    // One recorded error outweighs the status: a 200 whose transfer was cut is not a success.
    EXPECT_FALSE(failed.isSuccess());
}

TEST(H2Response, JsonReadsOnlyJsonContentTypesWhenAsked) {
    struct Case {
        const char* contentType; // null: no header
        // With the check on, the media type must be one of the two named in the message, in lower
        // case; parameters such as charset do not matter. With it off, text/plain is parsed as
        // well.
        bool check;
        const char* body;
        bool ok;
        // The note of the last entry on the error stack, which is the one json() adds; empty for
        // rows that succeed.
        const char* lastNote;
    } cases[] = {
        {"application/json; charset=utf-8", true, R"({"a":1})", true, ""},
        {"application/hal+json", true, "[1]", true, ""},
        {"Application/JSON", true, "{}", false,
         "Content-Type mismatch; expected: (application/json or application/hal+json), got: Application/JSON"},
        {"text/json", true, "{}", false,
         "Content-Type mismatch; expected: (application/json or application/hal+json), got: text/json"},
        {nullptr, true, "{}", false,
         "Content-Type mismatch; expected: (application/json or application/hal+json), got: optional{nullptr}"},
        {"text/plain", false, "[1,2]", true, ""},
        {"application/json", true, "", false, "Failed to parse JSON response"},
        {"application/json", true, "   ", false, "Failed to parse JSON response"},
        {"application/json", true, "{\"a\":", false, "Failed to parse JSON response"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.contentType)
            headers.push_back({"content-type", c.contentType});
        // The status is 404 throughout, so parsing the body does not depend on success: error
        // answers can carry JSON too.
        const Response r = responseWith("404", headers, c.body);
        auto result = r.json(c.check);
        ASSERT_EQ(result.has_value(), c.ok) << c.body;
        if (!c.ok) {
            const auto& stack = **result.error_if();
            EXPECT_EQ(s(stack[stack.size() - 1].note), c.lastNote);
        }
    }
    // The response's own errors come first in a failure.
    Response r = responseWith("200", {{"Content-Type", "application/json"}}, "nope");
    r.errors.push(krel::generic_error::make(3), KREL_LOCATION, "first");
    auto result = r.json(true);
    ASSERT_TRUE(result.has_error());
    // The content type is right and the body is not JSON, so exactly one error joins the one
    // pushed above.
    ASSERT_EQ((*result.error_if())->size(), 2);
    EXPECT_EQ(s((**result.error_if())[0].note), "first");
    EXPECT_EQ((**result.error_if())[1].error.code(), 4);
}

TEST(H2Response, ASunkBodyCannotBeReadButItsSinkCanBeTaken) {
    Response r = responseWith("200", {}, "");
    r.body.sunk = 1;
    r.body.sink = std::make_unique<StringSink>();
    // An empty result would look like an empty body, so reading one that went to a sink throws
    // instead.
    EXPECT_THROW((void)r.bodyText(), krel::runtime_exception);
    // The content type check is off here, so the exception can only come from the body being sunk.
    EXPECT_THROW((void)r.json(false), krel::runtime_exception);
    // The failed reads must leave the sink in place for whoever takes it.
    EXPECT_TRUE(r.body.sink != nullptr);
}

TEST(H2Exchange, HopByHopAndConnectionOptionHeadersAreDropped) {
    // The options are spread over two Connection headers in different case, and X-Private occurs
    // twice in different case, so all lists and all matching headers have to be handled.
    http::header_list h{{"Connection", "keep-alive, X-Private, close"}, {"connection", "X-Second"}, {"X-Second", "2"}, {"keep-alive", "timeout=5"},
                        {"X-Private", "1"}, {"x-private", "2"}, {"TE", "trailers"}, {"Transfer-Encoding", "chunked"},
                        {"Trailer", "x"}, {"Upgrade", "h2c"}, {"Proxy-Authorization", "Basic x"},
                        {"Proxy-Authenticate", "Basic"}, {"Content-Type", "text/plain"}};
    // This has to run first: the names to drop stand in the Connection headers, which the second
    // call removes.
    Connection::removeConnectionOptionHeaders(h);
    // A result equal to the list's size means not found. Connection itself must still be there
    // after this step.
    EXPECT_EQ(http::find_key_nocase(h, "X-Private"), h.size());
    EXPECT_EQ(http::find_key_nocase(h, "X-Second"), h.size());
    EXPECT_NE(http::find_key_nocase(h, "Connection"), h.size());
    Connection::removeHopByHopHeaders(h);
    // Only the header that describes the content may pass on to the other side.
    ASSERT_EQ(h.size(), 1);
    EXPECT_EQ(s(h[0].first), "Content-Type");
}

TEST(H2Exchange, KeepAliveTimeFollowsTheResponse) {
    // Times are in microseconds: this is 30 seconds, as "timeout=5" giving 5'000'000 shows.
    constexpr std::int64_t fallback = 30'000'000;
    struct Case {
        const char* version;
        std::vector<std::pair<std::string, std::string>> headers;
        // HTTP/1.1 persists unless a Connection header lacks keep-alive, HTTP/1.0 only if it has
        // it, and HTTP/2 gives 0 here. A timeout that is negative, too large, followed by a unit
        // or spelt "Timeout" falls back, while 0 is taken at its word.
        std::int64_t expected;
    } cases[] = {
        {"HTTP/1.1", {}, fallback},
        {"HTTP/1.1", {{"Connection", "keep-alive"}, {"Keep-Alive", "max=100, timeout=5"}}, 5'000'000},
        {"HTTP/1.1", {{"Connection", "Keep-Alive"}}, fallback},
        {"HTTP/1.1", {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=-1"}}, fallback},
        {"HTTP/1.1", {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=2147483647"}}, fallback},
        {"HTTP/1.1", {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=0"}}, 0},
        {"HTTP/1.1", {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5s"}}, fallback},
        {"HTTP/1.1", {{"Connection", "keep-alive"}, {"Keep-Alive", "=5"}}, fallback},
        {"HTTP/1.1", {{"Connection", "keep-alive"}, {"Keep-Alive", "Timeout=5"}}, fallback},
        {"HTTP/1.1", {{"Connection", "close"}}, 0},
        {"HTTP/1.1", {{"Connection", "Upgrade"}}, 0},
        {"HTTP/1.0", {}, 0},
        {"HTTP/1.0", {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=2"}}, 2'000'000},
        {"HTTP/2", {}, 0},
    };
    for (const Case& c : cases) {
        Response r = responseWith("200", c.headers, "");
        // Replaces the HTTP/1.1 that responseWith() filled in.
        r.statusLine.version = krel::array_const_ref<char>(c.version);
        EXPECT_EQ(Connection::keepAliveFor(r, fallback), c.expected) << c.version;
    }
    Response failed = responseWith("200", {}, "");
    failed.errors.push(krel::generic_error::make(3), KREL_LOCATION, "cut");
    // Without the error this response would get the fallback, as in the first row. After a failed
    // exchange the connection must not be kept at all.
    EXPECT_EQ(Connection::keepAliveFor(failed, fallback), 0);
}

TEST(H2Phase, NamesInChainOrder) {
    using Rurezizer::H2::Interceptors::InterceptorPhase;
    // The position is the phase's number, so a phase put in the middle shifts the later ones and
    // this list has to follow.
    const char* names[] = {"TimeLogging", "EventBus", "SSO", "Cookies", "Headers", "BodyTransform", "Caching", "RequestLogging"};
    for (std::int32_t i = 0; i < 8; ++i)
        EXPECT_EQ(s(InterceptorPhase(i).to_string()), names[i]);
    // Eight is one past the last phase and must throw, not give some other name.
    EXPECT_THROW((void)InterceptorPhase(8).to_string(), krel::string_enum::invalid_string_enum_value_exception);
}

} // namespace
