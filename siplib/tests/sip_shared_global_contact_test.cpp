// Global-contact discovery over the recording transport: the OPTIONS that learns the public address
// from the Via of its answer (received, rport) while everything else waits, its end in Discovered or
// Error, the transport's NAT mapping, and the channel-address reports that concern the engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sip_SharedObserver.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

// Tests compare methods() as a whole list and index texts[0], so they rely on each engine made
// here starting with an empty transport record.
class global_contact_fixture : public ::testing::Test, public engine_harness {
protected:
    static Settings discovering() {
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
        s.Optional_.UseGlobalContact = true;
        return s;
    }
    // The method text doubles as Call-ID, so requests of different methods never share one. The
    // caller must keep the returned handle, since destroying it cancels the request.
    krel::auto_ptr<Shared::ClientRequestId> write(Shared& e, const char* method) {
        krel::auto_ptr<tree> r = e.newRequest(text_ref(method));
        set_attribute(*r, "uri", "sip:example.com");
        child_add(child_add(*r, "Headers"), "Call-ID").data = krel::stable_array<char>(text_ref(method));
        return e.writeClientRequest(e.currentRouteSet(), std::move(r), [] { return 1u; }, {}, {});
    }
    // Answers the discovery OPTIONS (the first message sent) with its top Via given these parameters.
    void answer(Shared& e, const std::string& code, const std::vector<std::pair<const char*, const char*>>& via) {
        // front() on an empty vector is undefined, hence the fatal check; it leaves only this
        // helper, and the calling test goes on.
        ASSERT_FALSE(transport->sent.empty());
        auto r = response_to(*transport->sent.front(), code);
        tree& params = child_add(child_add(child_add(child_add(*r, "Headers"), "Via-List"), "Via"), "Params");
        for (const auto& [name, value] : via)
            set_attribute(params, text_ref(name), text_ref(value));
        // The pending work is run before returning, so callers can check the state and the
        // released requests at once.
        e.transactionLayer().receive_response(std::move(r));
        clock->run_pending();
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& m : transport->sent)
            out.push_back(str(attribute(*m, "method")));
        return out;
    }
};

TEST_F(global_contact_fixture, the_answer_s_via_gives_the_contact_of_what_waited) {
    // Each row is an answer and the end it must lead to. A 404 serves as well as a 200, and
    // parameter names match in any letter case. An IPv6 address comes out in brackets, in capitals
    // and with its zero groups written out: 2001:db8::5 becomes [2001:DB8:0:0:0:0:0:5]. A missing
    // received, a missing rport or an rport of 0 ends in Error.
    const struct {
        const char* code;
        std::vector<std::pair<const char*, const char*>> via;
        Shared::GlobalContact::State state;
        const char* host;
        const char* port;
    } rows[] = {
        {"200", {{"received", "192.0.2.10"}, {"rport", "40123"}}, Shared::GlobalContact::State::Discovered, "192.0.2.10", "40123"},
        {"404", {{"Received", "192.0.2.10"}, {"RPORT", "40123"}}, Shared::GlobalContact::State::Discovered, "192.0.2.10", "40123"},
        {"200", {{"received", "2001:db8::5"}, {"rport", "5062"}}, Shared::GlobalContact::State::Discovered, "[2001:DB8:0:0:0:0:0:5]", "5062"},
        {"200", {{"received", "192.0.2.10"}}, Shared::GlobalContact::State::Error, "", ""},
        {"200", {{"received", "192.0.2.10"}, {"rport", "0"}}, Shared::GlobalContact::State::Error, "", ""},
        {"200", {{"rport", "40123"}}, Shared::GlobalContact::State::Error, "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.code) + " " + r.host);
        engine_ref e(make(discovering()));
        auto reg = write(*e, "REGISTER");
        ASSERT_EQ(methods(), std::vector<std::string>{"OPTIONS"}) << "the REGISTER waits";
        EXPECT_NE(transport->texts[0].find("CSeq: 1 OPTIONS"), std::string::npos);
        EXPECT_NE(transport->texts[0].find("To: <sip:alice@example.com>"), std::string::npos);
        // A provisional answer must leave the discovery running. Both answers are built from the
        // same first OPTIONS.
        answer(*e, "100", {});
        EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Discovering);
        answer(*e, r.code, r.via);
        EXPECT_EQ(e->globalContact().state, r.state);
        // The REGISTER goes out in both ends, so a failed discovery delays what waits but does not
        // lose it.
        ASSERT_EQ(methods(), (std::vector<std::string>{"OPTIONS", "REGISTER"}));
        if (*r.host) {
            EXPECT_EQ(str(e->globalContact().host.view()), r.host);
            // The scheme is the channel's to write; this transport only records.
            EXPECT_NE(transport->texts[1].find(std::string("alice@") + r.host + ":" + r.port + ">"),
                      std::string::npos)
                << transport->texts[1];
        }
        // Ended discoveries are not retried until a reset.
        auto more = write(*e, "OPTIONS");
        EXPECT_EQ(methods().size(), 3u);
    }
}

TEST_F(global_contact_fixture, a_time_out_falls_back_on_the_transport_s_mapping) {
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped address known" : "no mapping");
        engine_ref e(make(discovering()));
        if (mapped) {
            // A report of the mapping while nothing is being discovered only stores it.
            auto info = krel::auto_ptr<abstract_transport::channel_addresses_info>(new abstract_transport::channel_addresses_info);
            info->addresses.local = krel::network::address::parse("10.0.0.2:5060", 0, true);
            info->addresses.mapped = krel::network::address::parse("198.51.100.4:6000", 0, true);
            e->transportChannelAddressesChanged(std::move(info));
        }
        auto reg = write(*e, "REGISTER");
        // Nothing ever answers the OPTIONS, so moving the clock this far ends the discovery by
        // time-out. A mapping stored before then serves as the result, here with port 6000;
        // without one the state is Error.
        clock->advance_to(clock->now + 64000);
        EXPECT_EQ(e->globalContact().state,
                  mapped ? Shared::GlobalContact::State::Discovered : Shared::GlobalContact::State::Error);
        if (mapped) {
            EXPECT_EQ(str(e->globalContact().port.view()), "6000");
        }
        // Either way the REGISTER is released. Looking at the last message alone keeps the check
        // independent of how many OPTIONS were recorded before it.
        EXPECT_EQ(methods().back(), "REGISTER");
    }
}

TEST_F(global_contact_fixture, channel_reports_for_other_destinations_are_ignored_and_repeats_notify_once) {
    engine_ref e(make(discovering()));
    SharedObserver observer(*e);
    int notices = 0;
    observer.channelAddressesChanged = [&] { ++notices; };
    auto reg = write(*e, "REGISTER");
    // An empty host leaves the destination list empty, as opposed to adding a record with empty
    // fields. The local address is the same in all reports, so the other arguments decide what
    // happens.
    const auto report = [&](const char* host, const char* port, const char* transportName, const char* mapped) {
        auto info = krel::auto_ptr<abstract_transport::channel_addresses_info>(new abstract_transport::channel_addresses_info);
        if (*host)
            info->destinations.push_back(name_record{krel::string(), krel::string(host), krel::string(port)});
        info->transport = krel::string(transportName);
        info->addresses.local = krel::network::address::parse("10.0.0.2:5060", 0, true);
        info->addresses.mapped = krel::network::address::parse(mapped, 0, true);
        e->transportChannelAddressesChanged(std::move(info));
        clock->run_pending();
    };
    report("192.0.2.99", "5060", "udp", "198.51.100.4:6000");
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Discovering);
    // Now the destination is the engine's own route. The mapping ends the discovery although the
    // OPTIONS was never answered, and the REGISTER is released.
    report("127.0.0.1", "5060", "udp", "198.51.100.4:6000");
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Discovered) << "the mapping ends the discovery";
    EXPECT_EQ(methods(), (std::vector<std::string>{"OPTIONS", "REGISTER"}));
    report("127.0.0.1", "5060", "udp", "198.51.100.4:6000");
    EXPECT_EQ(notices, 1);
    // Port 6001 differs from the stored 6000, so this is news and not a repeat.
    report("", "", "", "198.51.100.4:6001");
    EXPECT_EQ(notices, 2) << "a report naming nothing is taken";
}

TEST_F(global_contact_fixture, a_reset_starts_over_with_cseq_1) {
    engine_ref e(make(discovering()));
    auto reg = write(*e, "REGISTER");
    answer(*e, "200", {{"received", "192.0.2.10"}, {"rport", "1"}});
    // With the old record gone, index 0 below is the OPTIONS of the new discovery. The reset sends
    // it by itself, with no new request written and no pending work run in between.
    transport->sent.clear();
    transport->texts.clear();
    e->networkParametersChanged();
    ASSERT_EQ(methods(), std::vector<std::string>{"OPTIONS"});
    EXPECT_NE(transport->texts[0].find("CSeq: 1 OPTIONS"), std::string::npos);
    EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Discovering);
}

TEST_F(global_contact_fixture, a_channel_address_query_waits_for_the_report_or_its_limit) {
    Settings s = discovering();
    s.Optional_.UseGlobalContact = false;
    engine_ref e(make(std::move(s)));
    std::vector<std::string> got;
    // Each call gives a handle that keeps its query alive. Only the mapped IPv4 address is noted,
    // and an unset one reads 0.0.0.0.
    const auto ask = [&] {
        return e->channelAddresses(
            [&](const abstract_transport::channel_addresses& a) {
                krel::string t;
                krel::network::address::append_ipv4(t, a.mapped.ipv4);
                got.push_back(str(t.view()));
            },
            30000);
    };
    auto first = ask();
    EXPECT_EQ(methods(), std::vector<std::string>{"OPTIONS"}) << "the query sends the discovery OPTIONS";
    EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Discovering);
    auto reg = write(*e, "REGISTER");
    EXPECT_EQ(methods().back(), "REGISTER") << "a channel-address discovery holds nothing back";
    auto info = krel::auto_ptr<abstract_transport::channel_addresses_info>(new abstract_transport::channel_addresses_info);
    info->addresses.local = krel::network::address::parse("10.0.0.2:5060", 0, true);
    info->addresses.mapped = krel::network::address::parse("198.51.100.4:6000", 0, true);
    e->transportChannelAddressesChanged(std::move(info));
    clock->run_pending();
    EXPECT_EQ(got, std::vector<std::string>{"198.51.100.4"});
    // This discovery served the query alone, so it ends in Off and not in Discovered.
    EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Off);
    auto second = ask();
    clock->run_pending();
    EXPECT_EQ(got.size(), 2u) << "known addresses come at once";
    EXPECT_EQ(methods().size(), 2u);
    // A query that hears nothing gets what is stored when its limit runs out; a released one nothing.
    e->networkParametersChanged();
    auto timed = ask();
    auto released = ask();
    released = krel::handle2();
    clock->advance_to(clock->now + 29999);
    EXPECT_EQ(got.size(), 2u);
    clock->advance_to(clock->now + 1);
    EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.4", "198.51.100.4", "0.0.0.0"}));
}

TEST_F(global_contact_fixture, without_the_setting_nothing_is_discovered_or_held) {
    Settings s = discovering();
    s.Optional_.UseGlobalContact = false;
    engine_ref e(make(std::move(s)));
    // The route is the same as in the other tests, yet the REGISTER is sent within the write, with
    // no OPTIONS before it and no pending work run.
    auto reg = write(*e, "REGISTER");
    EXPECT_EQ(methods(), std::vector<std::string>{"REGISTER"});
    EXPECT_EQ(e->globalContact().state, Shared::GlobalContact::State::Off);
}

} // namespace
} // namespace Sip
