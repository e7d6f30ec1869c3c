// Differential test of the SDP reader against sofia-sip's sdp_parse (a test-only reference peer,
// LGPL, linked into this test binary alone): on the shared corpus both read every text, and both see
// the same media sections, ports, formats and connection addresses.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sofia-sip/sdp.h>

#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "sdp_test_corpus.h"
#include "sdp_test_support.h"

namespace {

using namespace krel::sdp;
using sdp_test::str;
using sdp_test::view;

// One media section as both readers describe it.
struct section {
    std::string media, port, port_count, protocol;
    std::vector<std::string> formats, connections;
    bool operator==(const section&) const = default;
};

struct summary {
    bool ok = false;
    std::string connection;
    std::vector<section> media;
    bool operator==(const summary&) const = default;
};

void PrintTo(const summary& s, std::ostream* os) {
    *os << (s.ok ? "ok" : "refused") << " c=" << s.connection;
    for (const auto& m : s.media) {
        *os << " [" << m.media << " " << m.port << "/" << m.port_count << " " << m.protocol << ":";
        for (const auto& f : m.formats)
            *os << " " << f;
        *os << " c=";
        for (const auto& c : m.connections)
            *os << c << ",";
        *os << "]";
    }
}

summary ours(const std::string& text) {
    summary out;
    session_description d;
    out.ok = parse(d, view(text));
    if (!out.ok)
        return out;
    if (d.connection.has_value())
        out.connection = str(d.connection.get_if()->address);
    for (const auto& m : d.media) {
        section s{str(m.media),    str(m.port), m.port_count.empty() ? "0" : str(m.port_count),
                  str(m.protocol), {},          {}};
        for (const auto& f : m.formats)
            s.formats.push_back(str(f));
        for (const auto& c : m.connections)
            s.connections.push_back(str(c.address));
        out.media.push_back(s);
    }
    return out;
}

summary sofia(const std::string& text) {
    summary out;
    sdp_parser_t* parser = sdp_parse(nullptr, text.data(), static_cast<issize_t>(text.size()), 0);
    const sdp_session_t* session = parser ? sdp_session(parser) : nullptr;
    out.ok = session != nullptr;
    if (session) {
        if (session->sdp_connection && session->sdp_connection->c_address)
            out.connection = session->sdp_connection->c_address;
        for (const sdp_media_t* m = session->sdp_media; m; m = m->m_next) {
            section s{m->m_type_name ? m->m_type_name : "",
                      std::to_string(m->m_port),
                      std::to_string(m->m_number_of_ports),
                      m->m_proto_name ? m->m_proto_name : "",
                      {},
                      {}};
            // RTP sections keep their formats as the payload types of the rtpmap list, others as text.
            if (m->m_format) {
                for (const sdp_list_t* l = m->m_format; l; l = l->l_next)
                    s.formats.push_back(l->l_text);
            } else {
                for (const sdp_rtpmap_t* r = m->m_rtpmaps; r; r = r->rm_next)
                    s.formats.push_back(std::to_string(r->rm_pt));
            }
            for (const sdp_connection_t* c = m->m_connections; c; c = c->c_next)
                s.connections.push_back(c->c_address ? c->c_address : "");
            out.media.push_back(s);
        }
    }
    sdp_parser_free(parser);
    return out;
}

TEST(SdpSofiaDifferential, CorpusAgrees) {
    for (const auto& sample : sdp_corpus::well_formed()) {
        SCOPED_TRACE(sample.name);
        const summary a = ours(sample.text);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a, sofia(sample.text));
        // What we write reads the same in the peer.
        session_description d;
        ASSERT_TRUE(parse(d, view(sample.text)));
        const std::string written = str(to_string(d));
        EXPECT_EQ(sofia(written), a) << written;
    }
}

// Texts both refuse. (An m= line without any format is refused here, as RFC 8866 section 5.14 asks
// for at least one, and taken by sofia-sip; malformed texts beyond these are not compared.)
TEST(SdpSofiaDifferential, BothRefuse) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"not SDP", "hello\r\n"},
        {"o= before v=", "o=- 1 1 IN IP4 192.0.2.1\r\nv=0\r\ns=-\r\nt=0 0\r\n"},
        {"m= without protocol", head + "m=audio 1\r\n"},
        {"o= with four fields", "v=0\r\no=- 1 IN IP4\r\ns=-\r\nt=0 0\r\n"},
        {"c= with two fields", "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4\r\nt=0 0\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(ours(c.text).ok);
        EXPECT_FALSE(sofia(c.text).ok);
    }
}

} // namespace
