// The SIP engine itself, over a transport that only records: the trace ring, what construction does
// to the settings, the registered flag releasing held requests, network changes and transport errors
// reaching the observers, the current contact and route set, and the request skeletons it builds.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "Sip_SharedObserver.h"
#include "krel_net_comm_observer.h"
#include "krel_net_communicator2.h"
#include "sip/sip_error.h"
#include "sip/sip_parser.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

class engine_fixture : public ::testing::Test, public engine_harness {
protected:
    // Sends an OPTIONS to the engine's route set and keeps what reaches the handlers.
    krel::auto_ptr<Shared::ClientRequestId> send_options(Shared& e) {
        krel::auto_ptr<tree> request = e.newRequest("OPTIONS");
        set_attribute(*request, "uri", "sip:bob@example.com");
        child_add(child_add(*request, "Headers"), "Call-ID").data = krel::stable_array<char>(e.newCallId().view());
        return e.writeClientRequest(
            e.currentRouteSet(), std::move(request), [] { return 1u; },
            [this](krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
                codes.push_back(str(attribute(*response, "code")));
            },
            [this](krel::shared_ptr<const krel::error_stack> error) {
                krel::string t;
                error->to_string(t);
                errors.push_back(str(t.view()));
            });
    }

    std::vector<std::string> codes;
    std::vector<std::string> errors;
};

void add_instance(Settings& s) {
    feature_value v;
    v.kind = feature_value::string;
    v.text = "urn:uuid:00000000-0000-0000-0000-000000000001";
    feature_value_list values;
    values.push_back(v);
    s.Optional_.Capabilities.store("sip.instance", std::move(values));
}

Settings routed_settings() {
    Settings s = account_settings();
    add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
    return s;
}

TEST(shared_trace_ring, keeps_the_last_128_entries) {
    Shared::TraceRing ring;
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i)
        texts.push_back("entry" + std::to_string(i));
    for (int i = 0; i < 200; ++i) {
        ring.record(texts[i].c_str());
        EXPECT_LT(ring.begin, 256);
        EXPECT_LT(ring.end, 256);
        EXPECT_LE(ring.begin, ring.end);
    }
    ASSERT_EQ(ring.size(), 128);
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(std::string(ring.at(i)), texts[72 + i]) << i;
    EXPECT_EQ(ring.slots[ring.begin % 128], texts[72].c_str());
}

TEST_F(engine_fixture, construction_defaults_route_schemes_and_ims_capabilities) {
    Settings s = account_settings();
    add_route(s.RouteSet, "a.example.com", "", "");
    child_add(s.RouteSet.nodes[0], "Uri").attributes.remove(krel::array_const_ref<char>("scheme"));
    add_route(s.RouteSet, "b.example.com", "", "TLS");
    child_add(s.RouteSet.nodes[1], "Uri").attributes.remove(krel::array_const_ref<char>("scheme"));
    add_route(s.RouteSet, "c.example.com", "", "tls");
    s.Optional_.InteropVariant_ = InteropVariant::IpMultimediaSubsystem;
    s.Optional_.AllowMessage = true;
    engine_ref e(make(std::move(s)));

    struct {
        const char* scheme;
        const char* transport;
        bool transportPresent;
    } expected[] = {{"sip", "", true}, {"sips", "TLS", true}, {"sip", "tls", true}};
    const tree& routes = e->currentRouteSet();
    ASSERT_EQ(routes.nodes.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const tree& uri = child(routes.nodes[i], "Uri");
        EXPECT_EQ(str(attribute(uri, "scheme")), expected[i].scheme);
        EXPECT_EQ(str(attribute(uri, "transport")), expected[i].transport);
        EXPECT_EQ(has_attribute(uri, "transport"), expected[i].transportPresent);
    }
    EXPECT_TRUE(has_boolean_value(e->settings().Optional_.Capabilities, "g.3gpp.smsip", true));
    EXPECT_EQ(std::string(e->traceRing().at(0)), "Sip::Shared::constructorBody");

    Settings standard = account_settings();
    standard.Optional_.AllowMessage = true;
    engine_ref plain(make(std::move(standard)));
    EXPECT_TRUE(plain->settings().Optional_.Capabilities.empty());
}

TEST_F(engine_fixture, settings_are_taken_over) {
    auto settings = krel::auto_ptr<Settings>(new Settings(account_settings()));
    clock = krel::make_shared<virtual_clock_dispatcher>();
    transport = krel::make_shared<recording_transport>(clock);
    engine_ref e(new Shared(nullptr, global, transport, std::move(settings), "Prefix"));
    EXPECT_FALSE(settings);
    EXPECT_EQ(str(e->settings().UserName.view()), "alice");
    EXPECT_EQ(str(e->correlationId().view()).rfind("PrefixSipUserAgent[", 0), 0u);
}

TEST_F(engine_fixture, registration_releases_held_requests_once) {
    Settings s = routed_settings();
    s.Optional_.WaitForRegistrationBeforeOtherRequests = true;
    engine_ref e(make(std::move(s)));
    auto first = send_options(*e);
    auto second = send_options(*e);
    clock->run_pending();
    EXPECT_TRUE(transport->sent.empty());
    EXPECT_EQ(SharedTestAccess::requests(*e).delayedRequestCount(), 2);

    e->setRegistered(true);
    clock->run_pending();
    ASSERT_EQ(transport->sent.size(), 2u);
    e->setRegistered(true);
    clock->run_pending();
    EXPECT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(e->clientRequestCount(), 2);

    // Becoming unregistered holds new requests again but leaves those in flight alone.
    e->setRegistered(false);
    auto third = send_options(*e);
    EXPECT_EQ(SharedTestAccess::requests(*e).delayedRequestCount(), 1);
    // A held request that is cancelled simply goes.
    third.reset();
    EXPECT_EQ(SharedTestAccess::requests(*e).delayedRequestCount(), 0);
}

TEST_F(engine_fixture, transport_error_fails_held_requests_and_tells_observers) {
    Settings s = routed_settings();
    s.Optional_.WaitForRegistrationBeforeOtherRequests = true;
    s.Optional_.UseRegisterResponseContact = true;
    engine_ref e(make(std::move(s)));
    tree contact(shared_name("Contact"));
    set_attribute(child_add(contact, "Uri"), "host", "192.0.2.1");
    e->setCurrentContact(contact);
    ASSERT_EQ(str(e->currentContact().name.view()), "Contact");

    std::vector<std::string> told;
    auto withCallback = std::make_unique<SharedObserver>(*e);
    withCallback->transportError = [&](krel::shared_ptr<const krel::error_stack> error) {
        told.push_back(error->empty() ? "" : "error");
    };
    SharedObserver without(*e);
    auto gone = std::make_unique<SharedObserver>(*e);
    gone->transportError = [&](krel::shared_ptr<const krel::error_stack>) { told.push_back("gone"); };
    auto held = send_options(*e);
    // A discovery request in flight (sent before the account began to wait for its registration).
    e->setRegistered(true);
    e->globalContact().request = send_options(*e);
    e->globalContact().state = Shared::GlobalContact::State::Discovering;
    e->setRegistered(false);
    ASSERT_EQ(e->clientRequestCount(), 2);
    auto still = send_options(*e);

    auto info = krel::auto_ptr<abstract_transport::error_info>(new abstract_transport::error_info);
    info->errors.push(sip_error::make(sip_error::transport_disconnected), krel::location::current(),
                      krel::array_const_ref<char>("lost"));
    e->transportError(std::move(info));
    // Nothing is called from inside the report.
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(errors.empty());
    gone.reset();
    clock->run_pending();
    EXPECT_EQ(told, std::vector<std::string>{"error"});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Transport Disconnected"), std::string::npos) << errors[0];
    EXPECT_EQ(SharedTestAccess::requests(*e).delayedRequestCount(), 0);
    // The discovery was cancelled; the request sent while registered is still in flight.
    EXPECT_EQ(e->clientRequestCount(), 1);
    EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Off);
    EXPECT_FALSE(e->globalContact().request);
    EXPECT_TRUE(e->currentContact().name.view().empty());
    EXPECT_EQ(e->referenceCount(), 3);
    withCallback.reset();
    EXPECT_EQ(e->referenceCount(), 2);
}

TEST_F(engine_fixture, the_socket_factory_tells_of_communication_changes) {
    clock = krel::make_shared<virtual_clock_dispatcher>();
    transport = krel::make_shared<recording_transport>(clock);
    krel::network::communicator2 sockets(krel::network::communicator2::environment{}, clock);
    {
        engine_ref e(new Shared(&sockets, global, transport, krel::auto_ptr<Settings>(new Settings(routed_settings())),
                                "Test"));
        auto reached = [&] {
            const Shared::TraceRing& ring = e->traceRing();
            int n = 0;
            for (std::int32_t i = 0; i < ring.size(); ++i)
                n += std::string(ring.at(i)) == "Sip::Shared::networkCommunicationDesiredChanged";
            return n;
        };
        // The engine arms one message at a time, and again each time it was delivered.
        for (int round = 1; round <= 2; ++round) {
            sockets.notify_comm_observers(&krel::network::comm_observer::other);
            clock->run_pending();
            EXPECT_EQ(reached(), round);
        }
    }
    // Gone with the engine: nothing is posted for it any more.
    sockets.notify_comm_observers(&krel::network::comm_observer::other);
    clock->run_pending();
}

TEST_F(engine_fixture, network_change_calls_observers_newest_first) {
    engine_ref e(make(routed_settings()));
    std::vector<int> order;
    SharedObserver a(*e);
    a.networkParametersChanged = [&] { order.push_back(1); };
    SharedObserver b(*e);
    b.networkParametersChanged = [&] { order.push_back(2); };
    e->globalContact().state = Shared::GlobalContact::State::Discovered;
    e->networkParametersChanged();
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_EQ(transport->network_changes, 1);
    EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Off);
}

TEST_F(engine_fixture, current_contact_from_register_answers) {
    struct {
        const char* name;
        bool useResponseContact;
        const char* gruu; // nullptr: none
        const char* expectHost; // "" : no current contact
        bool expectParams;
    } cases[] = {
        {"gruu wins, setting on", true, "\"sip:alice@gruu.example.com;gr=abc\"", "gruu.example.com", false},
        {"gruu wins, setting off", false, "\"sip:alice@gruu.example.com;gr=abc\"", "gruu.example.com", false},
        {"answered contact without params", true, nullptr, "192.0.2.7", false},
        {"setting off keeps none", false, nullptr, "", false},
        {"bad gruu falls back", true, "\"<<<\"", "192.0.2.7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = routed_settings();
        s.Optional_.UseRegisterResponseContact = c.useResponseContact;
        engine_ref e(make(std::move(s)));
        tree contact(shared_name("Contact"));
        tree& uri = child_add(contact, "Uri");
        set_attribute(uri, "user", "alice");
        set_attribute(uri, "host", "192.0.2.7");
        tree& params = child_add(contact, "Params");
        set_attribute(params, "expires", "3600");
        set_attribute(params, "+sip.instance", "\"<urn:uuid:1>\"");
        if (c.gruu)
            set_attribute(params, "pub-gruu", c.gruu);
        e->setCurrentContact(contact);
        const tree& current = e->currentContact();
        EXPECT_EQ(str(attribute(child(current, "Uri"), "host")), c.expectHost);
        if (*c.expectHost) {
            EXPECT_EQ(str(current.name.view()), "Contact");
            EXPECT_FALSE(has_attribute(child(current, "Params"), "expires"));
        }
    }
}

TEST_F(engine_fixture, contact_completion_from_the_global_contact) {
    Settings s = routed_settings();
    s.Optional_.UseGlobalContact = true;
    s.Optional_.UseContactHostPortInVia = true;
    engine_ref e(make(std::move(s)));
    auto message = [](const char* top, const char* code, bool emptyPort, bool viaHost) {
        tree m(shared_name(top));
        if (code)
            set_attribute(m, "code", code);
        tree& headers = child_add(m, "Headers");
        tree& via = child_add(child_add(headers, "Via-List"), "Via");
        if (viaHost)
            set_attribute(via, "host", "10.0.0.1");
        tree& uri = child_add(child_add(child_add(headers, "Contact-List"), "Contact"), "Uri");
        if (emptyPort)
            set_attribute(uri, "port", "");
        return m;
    };

    // In state Error nothing changes, not even the Via.
    e->globalContact().state = Shared::GlobalContact::State::Error;
    tree untouched = message("Request", nullptr, false, false);
    e->updateContactHeader(untouched);
    EXPECT_TRUE(untouched.nodes == message("Request", nullptr, false, false).nodes);

    e->globalContact().state = Shared::GlobalContact::State::Discovered;
    e->globalContact().host = "203.0.113.5";
    e->globalContact().port = "40000";
    struct {
        const char* name;
        tree m;
        const char* user;
        const char* host;
        const char* port;
        const char* viaHost;
        const char* viaPort;
    } cases[] = {
        {"request", message("Request", nullptr, false, true), "alice", "203.0.113.5", "40000", "10.0.0.1", "40000"},
        {"empty port stays", message("Request", nullptr, true, false), "alice", "203.0.113.5", "", "203.0.113.5",
         "40000"},
        {"200 response", message("Response", "200", false, false), "alice", "203.0.113.5", "40000", "", ""},
        {"302 response", message("Response", "302", false, false), "", "", "", "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        e->updateContactHeader(c.m);
        const tree& headers = child(c.m, "Headers");
        const tree& uri = child(child(child(headers, "Contact-List"), "Contact"), "Uri");
        EXPECT_EQ(str(attribute(uri, "user")), c.user);
        EXPECT_EQ(str(attribute(uri, "host")), c.host);
        EXPECT_EQ(str(attribute(uri, "port")), c.port);
        const tree& via = child(child(headers, "Via-List"), "Via");
        EXPECT_EQ(str(attribute(via, "host")), c.viaHost);
        EXPECT_EQ(str(attribute(via, "port")), c.viaPort);
    }
}

TEST_F(engine_fixture, route_set_change_fails_requests_held_for_discovery) {
    Settings s = routed_settings();
    s.Optional_.UseGlobalContact = true;
    engine_ref e(make(std::move(s)));
    e->globalContact().state = Shared::GlobalContact::State::Discovering;
    auto held = send_options(*e);
    EXPECT_EQ(SharedTestAccess::requests(*e).delayedRequestCount(), 1);

    // The same list changes nothing.
    tree same(e->currentRouteSet());
    e->setCurrentRouteSet(same);
    EXPECT_EQ(SharedTestAccess::requests(*e).delayedRequestCount(), 1);
    EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Discovering);

    tree other(shared_name("RouteSet"));
    add_route(other, "198.51.100.1", "5070", "tcp");
    e->setCurrentRouteSet(other);
    clock->run_pending();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Transaction Timed Out"), std::string::npos);
    EXPECT_NE(errors[0].find("Route set changed."), std::string::npos);
    EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Off);
    EXPECT_EQ(str(attribute(child(e->currentRouteSet().nodes[0], "Uri"), "host")), "198.51.100.1");
}

TEST_F(engine_fixture, next_hop_from_a_uri) {
    engine_ref e(make(routed_settings()));
    struct {
        const char* name;
        const char* scheme;
        const char* host;
        const char* port;
        const char* transport;
        const char* maddr;
        const char* expectHost;
        const char* expectPort;
        const char* expectTransport;
        bool expectHostName;
    } cases[] = {
        {"sips forces tls", "sips", "h.example.com", "5061", "udp", nullptr, "h.example.com", "5061", "tls", false},
        {"sip with TLS", "sip", "h.example.com", "5061", "TLS", nullptr, "h.example.com", "5061", "tls+sip:", false},
        {"sip with TCP", "sip", "h.example.com", "5060", "TCP", nullptr, "h.example.com", "5060", "tcp", false},
        {"no transport keeps it", "sip", "h.example.com", "5060", nullptr, nullptr, "h.example.com", "5060", "udp",
         false},
        {"maddr wins", "sip", "h.example.com", "5060", nullptr, "192.0.2.9", "192.0.2.9", "5060", "udp", false},
        {"other host without port", "sip", "h.example.com", nullptr, nullptr, nullptr, "h.example.com", "", "udp",
         false},
        {"same host without port", "sip", "old.example.com", nullptr, nullptr, nullptr, "old.example.com", "7000",
         "udp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree destination(shared_name("Request"));
        set_attribute(destination, "host-name", "name.example.com");
        set_attribute(destination, "host", "old.example.com");
        set_attribute(destination, "port", "7000");
        set_attribute(destination, "transport", "udp");
        tree uri(shared_name("Uri"));
        set_attribute(uri, "scheme", c.scheme);
        set_attribute(uri, "host", c.host);
        if (c.port)
            set_attribute(uri, "port", c.port);
        if (c.transport)
            set_attribute(child_add(uri, "Params"), "transport", c.transport);
        if (c.maddr)
            set_attribute(child_add(uri, "Params"), "maddr", c.maddr);
        e->updateHostPortTransport(destination, uri);
        EXPECT_EQ(str(attribute(destination, "host")), c.expectHost);
        EXPECT_EQ(str(attribute(destination, "port")), c.expectPort);
        EXPECT_EQ(str(attribute(destination, "transport")), c.expectTransport);
        EXPECT_EQ(has_attribute(destination, "host-name"), c.expectHostName);
    }
}

TEST_F(engine_fixture, identifiers_are_random_hex_of_fixed_length) {
    engine_ref e(make(routed_settings()));
    std::set<std::string> seen;
    auto hex = [](const std::string& t) {
        return t.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    };
    for (int i = 0; i < 50; ++i) {
        const std::string callId = str(e->newCallId().view());
        const std::string tag = str(e->newTag().view());
        EXPECT_EQ(callId.size(), 40u);
        EXPECT_EQ(tag.size(), 32u);
        EXPECT_TRUE(hex(callId) && hex(tag)) << callId << " " << tag;
        EXPECT_TRUE(seen.insert(callId).second);
        EXPECT_TRUE(seen.insert(tag).second);
    }
    const std::string rinstance = str(e->newRinstance().view());
    EXPECT_EQ(rinstance.size(), 8u);
    EXPECT_TRUE(hex(rinstance)) << rinstance;

    Settings s = routed_settings();
    add_instance(s);
    engine_ref withInstance(make(std::move(s)));
    const std::string decimal = str(withInstance->newRinstance().view());
    ASSERT_FALSE(decimal.empty());
    EXPECT_EQ(decimal.find_first_not_of("0123456789"), std::string::npos) << decimal;
    const unsigned long long v = std::stoull(decimal);
    EXPECT_GE(v, 1u);
    EXPECT_LE(v, 2147483647u);
}

TEST_F(engine_fixture, scheme_and_encryption_follow_the_first_route) {
    struct {
        const char* transport;
        const char* scheme;
        bool encrypted;
    } cases[] = {{"tls", "sips", true}, {"TLS", "sips", false}, {"tls+sip:", "sip", true}, {"udp", "sip", false},
                 {"", "sip", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        Settings s = account_settings();
        add_route(s.RouteSet, "proxy.example.com", "", c.transport);
        engine_ref e(make(std::move(s)));
        EXPECT_EQ(str(e->sipScheme()), c.scheme);
        EXPECT_EQ(e->usesEncryptedChannel(), c.encrypted);
    }
}

TEST_F(engine_fixture, expiry_arithmetic) {
    struct {
        std::int32_t factor, expires, low, high;
        bool timeout;
    } cases[] = {
        {90, 3600, 3240, 3240, false},
        {100, 3600, 3600, 3600, false},
        {90, 2147483647, 1932735282, 1932735282, false},
        {90, 3600000, 3240000 - 20000, 3240000 - 5000, true},
        {100, 10000, 0, 5000, true},
        {100, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires);
        Settings s = routed_settings();
        s.Optional_.RegistrationRefreshFactorInPercents = c.factor;
        engine_ref e(make(std::move(s)));
        for (int i = 0; i < 20; ++i) {
            const std::int32_t v = c.timeout ? e->timeoutFromExpires(c.expires) : e->effectiveExpires(c.expires);
            EXPECT_GE(v, c.low);
            EXPECT_LE(v, c.high);
        }
    }
    EXPECT_EQ(millisecondsFromSeconds(4294967295u), 2147483000);
    EXPECT_EQ(millisecondsFromSeconds(3600), 3600000);
}

TEST_F(engine_fixture, service_capabilities_post_their_message_on_change_only) {
    engine_ref e(make(routed_settings()));
    int posted = 0;
    auto arm = [&] { e->serviceCapabilitiesNotification() = krel::make_message([&] { ++posted; }); };
    arm();
    e->setServiceCapabilities({false});
    clock->run_pending();
    EXPECT_EQ(posted, 0);
    e->setServiceCapabilities({true});
    clock->run_pending();
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(e->serviceCapabilities().message);
}

// ---- request skeletons

std::vector<std::string> names_of(const tree& list) {
    std::vector<std::string> out;
    for (const tree& n : list.nodes)
        out.push_back(str(n.name.view()));
    return out;
}

TEST_F(engine_fixture, request_skeletons_by_method_and_state) {
    Settings s = routed_settings();
    s.Optional_.InviteUserName = "inviter";
    s.Optional_.UserDisplayName = "Alice";
    s.Optional_.PreferredContact_.Host = "192.0.2.50";
    s.Optional_.PreferredContact_.Port = "5099";
    s.Optional_.UseContactHostPortInVia = true;
    s.Optional_.UseRegisterResponseContact = true;
    s.Optional_.AssertedIdentity = "<sip:asserted@example.com>";
    add_instance(s);
    engine_ref e(make(std::move(s)));

    struct {
        const char* method;
        bool currentContact;
        const char* fromUser;
        const char* contactHost; // nullptr: no Contact-List
        const char* viaHost;
    } cases[] = {
        {"INVITE", false, "inviter", "192.0.2.50", "192.0.2.50"},
        {"OPTIONS", false, "alice", "192.0.2.50", "192.0.2.50"},
        {"MESSAGE", false, "alice", nullptr, "192.0.2.50"},
        {"OPTIONS", true, "alice", "198.51.100.2", "198.51.100.2"},
        {"MESSAGE", true, "alice", nullptr, "198.51.100.2"},
        {"REGISTER", true, "alice", "192.0.2.50", "192.0.2.50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.currentContact ? " with a current contact" : ""));
        if (c.currentContact) {
            tree contact(shared_name("Contact"));
            tree& uri = child_add(contact, "Uri");
            set_attribute(uri, "user", "registered");
            set_attribute(uri, "host", "198.51.100.2");
            e->setCurrentContact(contact);
        } else {
            e->resetCurrentContact();
        }
        krel::auto_ptr<tree> r = e->newRequest(text_ref(c.method, static_cast<std::int32_t>(strlen(c.method))));
        EXPECT_EQ(str(attribute(*r, "method")), c.method);
        EXPECT_EQ(str(attribute(*r, "host")), "127.0.0.1");
        EXPECT_EQ(str(attribute(*r, "port")), "5060");
        EXPECT_EQ(str(attribute(*r, "transport")), "udp");
        const tree& headers = child(*r, "Headers");
        EXPECT_EQ(str(child(headers, "Max-Forwards").data.view()), "70");
        const tree& from = child(headers, "From");
        EXPECT_EQ(str(attribute(child(from, "Uri"), "user")), c.fromUser);
        EXPECT_EQ(str(attribute(child(from, "Uri"), "host")), "example.com");
        EXPECT_EQ(str(attribute(from, "display-name")), "Alice");
        EXPECT_EQ(str(attribute(child(child(headers, "Via-List"), "Via"), "host")), c.viaHost);
        const std::int32_t contactAt = headers.find_node_index("Contact-List");
        EXPECT_EQ(contactAt >= 0, c.contactHost != nullptr);
        if (c.contactHost) {
            const tree& contact = child(headers.nodes[contactAt], "Contact");
            EXPECT_EQ(str(attribute(child(contact, "Uri"), "host")), c.contactHost);
            // Built contacts carry the capabilities; a copied current contact is left as it was.
            EXPECT_EQ(has_attribute(child(contact, "Params"), "+sip.instance"), !c.currentContact ||
                                                                                   std::string(c.method) == "REGISTER");
        }
        EXPECT_EQ(names_of(child(headers, "Allow-List")),
                  (std::vector<std::string>{"ACK", "BYE", "CANCEL", "INFO", "INVITE", "NOTIFY", "OPTIONS", "REFER"}));
        EXPECT_EQ(names_of(child(headers, "Supported-List")),
                  (std::vector<std::string>{"replaces", "path", "gruu", "outbound"}));
        EXPECT_EQ(str(attribute(child(child(headers, "P-Asserted-Identity"), "Uri"), "user")), "asserted");
        EXPECT_LT(headers.find_node_index("To"), 0);
        EXPECT_LT(headers.find_node_index("CSeq"), 0);
    }

    // An identity set replaces the configured From and identity entries.
    CallerIds ids;
    ids.fromTo.user = "presented";
    ids.fromTo.host = "other.example.com";
    krel::auto_ptr<tree> invite = e->newRequest("INVITE", &ids);
    const tree& headers = child(*invite, "Headers");
    EXPECT_EQ(str(attribute(child(child(headers, "From"), "Uri"), "user")), "presented");
    EXPECT_LT(headers.find_node_index("P-Asserted-Identity"), 0);
}

TEST_F(engine_fixture, client_headers_and_routing) {
    struct {
        const char* name;
        bool strict;
        bool roles;
        const char* uri;
        std::vector<std::string> routeHosts;
    } cases[] = {
        {"loose", false, true, "sip:bob@example.com", {"proxy1.example.com", "proxy2.example.com"}},
        {"strict", true, true, "sip:proxy1.example.com:5060",
         {"proxy2.example.com", "example.com"}},
        {"no outbound proxies", false, false, "sip:bob@example.com", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = account_settings();
        add_route(s.RouteSet, "proxy1.example.com", "5060", "udp", c.roles ? "outbound-proxy" : "", !c.strict);
        add_route(s.RouteSet, "other.example.com", "5060", "udp", "");
        add_route(s.RouteSet, "proxy2.example.com", "5060", "udp", c.roles ? "outbound-proxy" : "", true);
        engine_ref e(make(std::move(s)));
        krel::auto_ptr<tree> r = e->newRequest("OPTIONS");
        set_attribute(*r, "uri", "sip:bob@example.com");
        int calls = 0;
        e->fillClientRequestHeaders(e->currentRouteSet(), *r, [&] {
            ++calls;
            return 41u;
        });
        EXPECT_EQ(calls, 1);
        const tree& headers = child(*r, "Headers");
        EXPECT_EQ(str(child(headers, "CSeq").data.view()), "41");
        EXPECT_EQ(str(attribute(child(headers, "CSeq"), "method")), "OPTIONS");
        EXPECT_EQ(str(attribute(child(child(headers, "From"), "Params"), "tag")).size(), 32u);
        EXPECT_EQ(str(attribute(*r, "uri")), c.uri);
        std::vector<std::string> hosts;
        for (const tree& route : child(headers, "Route-List").nodes)
            hosts.push_back(str(attribute(child(route, "Uri"), "host")));
        EXPECT_EQ(hosts, c.routeHosts);
        EXPECT_EQ(headers.find_node_index("Route-List") >= 0, !c.routeHosts.empty());
    }

    engine_ref e(make(routed_settings()));
    krel::auto_ptr<tree> r = e->newRequest("OPTIONS");
    set_attribute(child_add(child_add(child_add(*r, "Headers"), "From"), "Params"), "tag", "mine");
    e->fillClientRequestHeaders(e->currentRouteSet(), *r, [] { return 1u; });
    EXPECT_EQ(str(attribute(child(child(child(*r, "Headers"), "From"), "Params"), "tag")), "mine");
}

} // namespace
} // namespace Sip
