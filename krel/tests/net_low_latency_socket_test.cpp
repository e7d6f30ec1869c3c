// The low-latency socket model without a network: error domain and enumeration texts, flag and
// status texts, null sockets and notification through a message loop.
#include "krel_message_pump.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_socket_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ll = krel::network::low_latency;
using krel::network::socket_error;

std::string text_of(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

TEST(SocketErrorDomain, CodeTextsAppendAndDomainIdentityCounts) {
    const krel::error_domain& d = socket_error::domain();
    EXPECT_EQ(text_of(d.name()), "KREL-SOCKET");
    EXPECT_EQ(&d, &socket_error::domain());
    struct {
        std::int32_t code;
        const char* text;
    } cases[] = {{0, "General"},
                 {1, "Address In Use"},
                 {4, "Cannot Connect"},
                 {5, "Connection Reset"},
                 {10, "Unsatisfiable Interface Constraint"},
                 {11, "!!!"},
                 {-1, "!!!"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        krel::string out("prefix ");
        d.code_text(out, c.code);
        EXPECT_EQ(text_of(out), std::string("prefix ") + c.text);
    }
    // Same value, other domain: another error.
    EXPECT_NE(socket_error::make_error_code(2),
              krel::generic_error::make(krel::generic_error::precondition_violation));
    krel::string rendered;
    socket_error::make_error_code(socket_error::cannot_connect).append_to(rendered);
    EXPECT_EQ(text_of(rendered), "KREL-SOCKET(4): Cannot Connect");
}

TEST(SocketEnumerations, ProtocolAndTlsVersionTexts) {
    using krel::network::datagram_protocol;
    using krel::network::stream_protocol;
    EXPECT_EQ(text_of(datagram_protocol_text(datagram_protocol::unspecified)), "Unspecified");
    EXPECT_EQ(text_of(datagram_protocol_text(datagram_protocol::icmp)), "ICMP");
    EXPECT_EQ(text_of(datagram_protocol_text(datagram_protocol::udp)), "UDP");
    EXPECT_EQ(text_of(datagram_protocol_text(static_cast<datagram_protocol>(3))), "!!!");
    EXPECT_EQ(text_of(stream_protocol_text(stream_protocol::sasl)), "SASL");
    EXPECT_EQ(text_of(stream_protocol_text(stream_protocol::tls)), "TLS");
    EXPECT_EQ(text_of(stream_protocol_text(static_cast<stream_protocol>(-1))), "!!!");

    struct {
        std::uint8_t major, minor;
        const char* name;
        const char* number;
    } versions[] = {{3, 1, "TLS 1.0", "1.0"},
                    {3, 3, "TLS 1.2", "1.2"},
                    {3, 4, "TLS 1.3", "1.3"},
                    {3, 5, "!!!", "1.4"},
                    {2, 0, "!!!", "0.-1"}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(text_of(krel::protocol::tls::version_name({v.major, v.minor})), v.name);
        EXPECT_EQ(text_of(krel::protocol::tls::version_number_text({v.major, v.minor})), v.number);
    }
}

TEST(LowLatencyFlags, TextForms) {
    struct {
        std::uint32_t flags;
        bool datagram;
        const char* text;
    } cases[] = {
        {0x1, false, "0x00000001:read_would_block"},
        {0x41, true, "0x00000041:read_would_block,error"},
        {0x0, true, "0x00000000"},
        {0x43, false, "0x00000043:read_would_block,write_would_block,error"},
        {0x80, false, "0x00000080:custom_flags"},
        // Stream-only bits are not named in the datagram form.
        {0x3C, true, "0x0000003C:posted_flags_changed"},
        {0x3C, false, "0x0000003C:read_finished,write_finished,finishing_write,posted_flags_changed"},
        {0x04000001, true, "0x04000001:read_would_block,custom_flags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const krel::string s =
            c.datagram ? ll::datagram_flags_to_string(c.flags) : ll::stream_flags_to_string(c.flags);
        EXPECT_EQ(text_of(s), c.text);
    }
}

TEST(LowLatencyStatus, Texts) {
    EXPECT_EQ(text_of(ll::status_text(ll::datagram_read_status::message_too_long)), "message_too_long");
    EXPECT_EQ(text_of(ll::status_text(static_cast<ll::datagram_read_status>(4))), "!!!");
    EXPECT_EQ(text_of(ll::status_text(ll::datagram_write_status::host_unreachable)), "host_unreachable");
    EXPECT_EQ(text_of(ll::status_text(static_cast<ll::datagram_write_status>(6))), "!!!");
    EXPECT_EQ(text_of(ll::status_text(ll::endpoints_status::general)), "general");
}

TEST(LowLatencyNullSockets, OnlyErrorsAndEndpointsAreDefined) {
    ll::datagram_socket d;
    ll::stream_socket s;
    EXPECT_TRUE(d.is_null());
    krel::error_stack errors;
    d.get_errors(errors);
    s.get_errors(errors);
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors[0].error, krel::generic_error::make(krel::generic_error::precondition_violation));
    EXPECT_EQ(text_of(errors[0].note), "Usage of null datagram socket object.");
    EXPECT_EQ(text_of(errors[1].note), "Usage of null stream socket object.");
    const ll::endpoints e = s.endpoints();
    EXPECT_EQ(e.status, ll::endpoints_status::general);
    EXPECT_FALSE(e.local.has_value());
    EXPECT_FALSE(e.remote.has_value());
}

// A socket whose flags and callback the test controls, standing in for the socket thread.
struct scripted_socket {
    std::uint32_t word = 0x3;
    ll::flags_changed_callback installed;

    void* query(const krel::guid&) { return nullptr; }
    std::uint32_t flags() { return word; }
    ll::datagram_read_result read(krel::array_ref<std::uint8_t>, krel::optional<krel::network::address>*) {
        return {};
    }
    ll::datagram_write_result write(krel::array_const_ref<std::uint8_t>,
                                    const krel::optional<krel::network::address>*) {
        return {};
    }
    std::uint32_t set_flags_changed_callback(ll::flags_changed_callback&& c) {
        installed = std::move(c);
        return word;
    }
    void set_would_block(std::uint32_t) {}
    ll::endpoints endpoints() { return {}; }
    void get_errors(krel::error_stack&) {}
    void fail(krel::error_stack&&) {}
    void post_flags_changed() {}
    void construct_object(ll::background_object::holder&) {}
    void add_traffic_meter(const krel::weak_ptr<ll::traffic_meter>&) {}
    void remove_traffic_meter(const krel::weak_ptr<ll::traffic_meter>&) {}
};

using scripted_model = ll::datagram_socket::model<scripted_socket>;

ll::datagram_socket make_scripted(std::uint32_t word, scripted_socket*& impl) {
    auto m = std::make_unique<scripted_model>(std::in_place);
    m->impl().word = word;
    impl = &m->impl();
    return ll::datagram_socket(std::move(m));
}

TEST(LowLatencyNotify, PostsPerCallbackOnTheLoopAndStopsWhenReleased) {
    krel::message_pump pump;
    namespace sfc = ll::simple_flags_changed::hidden;

    struct {
        std::uint32_t initial;
        int posted_at_once;
    } cases[] = {{0x3, 0}, {0x1, 1}, {0x43, 1}, {0x02000003, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        scripted_socket* impl = nullptr;
        ll::datagram_socket socket = make_scripted(c.initial, impl);
        int calls = 0;
        sfc::handle h = sfc::notify_flags_changed(socket, {}, krel::callback<void()>([&] { ++calls; }));
        EXPECT_EQ(calls, 0); // never inside the call
        pump.run_until_idle();
        EXPECT_EQ(calls, c.posted_at_once);
        // Messages are not merged: three calls from the socket thread give three handler calls.
        for (int i = 0; i < 3; ++i)
            impl->installed(ll::flags_changed_parameters{});
        pump.run_until_idle();
        EXPECT_EQ(calls, c.posted_at_once + 3);
        // Released before the posted message runs: nothing more.
        impl->installed(ll::flags_changed_parameters{});
        h.reset();
        pump.run_until_idle();
        EXPECT_EQ(calls, c.posted_at_once + 3);
    }
}

} // namespace
