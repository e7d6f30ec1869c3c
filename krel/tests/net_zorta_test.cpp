// The push channel's shared protocol pieces: response phrases, answers that echo the request's Id, and
// request identifiers from the keyed PRF stream.

#include "krel_net_zorta.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

namespace zorta = krel::network::zorta;

std::string s(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

krel::protocol::xml_stream::message request(const char* method, const char* id) {
    krel::protocol::xml_stream::message m;
    m.xml.name = "Request";
    m.xml.attributes.set("Method", method);
    if (id)
        m.xml.attributes.set("Id", id);
    return m;
}

TEST(Zorta, PhrasesAndAnswers) {
    const struct {
        std::int32_t code;
        const char* phrase;
    } rows[] = {{200, "OK"},        {202, "Accepted"},           {400, "Bad Request"},
                {403, "Forbidden"}, {404, "Not Found"},          {405, "Method Not Allowed"},
                {500, "Internal Server Error"}, {501, "Not Implemented"}};
    for (const auto& r : rows)
        EXPECT_EQ(s(zorta::response_phrase(r.code)), r.phrase) << r.code;

    const auto answer = zorta::make_response(501, zorta::response_phrase(501), request("notify", "abcdefgh"));
    EXPECT_EQ(s(answer.xml.name.view()), "Response");
    ASSERT_EQ(answer.xml.attributes.size(), 3);
    EXPECT_EQ(s(answer.xml.attributes[0].name.view()), "Code");
    EXPECT_EQ(s(answer.xml.attributes[0].value.view()), "501");
    EXPECT_EQ(s(answer.xml.attributes[1].value.view()), "Not Implemented");
    EXPECT_EQ(s(answer.xml.attributes[2].value.view()), "abcdefgh");
    EXPECT_TRUE(answer.content.empty());
    // A request without an Id, or with an empty one, is answered without one.
    EXPECT_EQ(zorta::make_response(200, "OK", request("Ping", nullptr)).xml.attributes.find("Id"), nullptr);
    EXPECT_EQ(zorta::make_response(200, "OK", request("Ping", "")).xml.attributes.find("Id"), nullptr);
    EXPECT_THROW(zorta::make_response(1000, "x", request("Ping", "a")), krel::exception);
}

TEST(Zorta, RequestIdsAreLowerCaseBase32AndDoNotRepeat) {
    unsigned char secret[64] = {};
    for (int i = 0; i < 64; ++i)
        secret[i] = static_cast<unsigned char>(i * 7);
    zorta::request_id_generator a("ZortaTest[1]", krel::array_const_ref<unsigned char>(secret, 64));
    zorta::request_id_generator b("ZortaTest[1]", krel::array_const_ref<unsigned char>(secret, 64));
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = s(a.next().view());
        ASSERT_EQ(id.size(), 8u) << id;
        for (char c : id)
            ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
    // The seed is drawn inside: the same secret and label give another stream.
    EXPECT_EQ(seen.count(s(b.next().view())), 0u);
}

} // namespace
