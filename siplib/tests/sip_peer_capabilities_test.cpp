// Peer capabilities over the engine, the recording transport and the real transaction layer on a fake
// clock: at most two OPTIONS at once with the rest queued in order, what each outcome makes of an
// entry (answers with and without Contact parameters, refusals, time-outs and transport failures,
// with and without capabilities known before), unparsable addresses, capabilities set while a query
// runs, a challenged OPTIONS sent again, the changed list and its message, and the bound on entries
// that peers can fill.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Sip_PeerCapabilities.h"
#include "sip/sip_error.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using Status = PeerCapabilities::Status;

std::vector<std::string> names_of(const PeerCapabilities::Capabilities& list) {
    std::vector<std::string> out;
    for (const krel::xml::attribute& a : list)
        out.push_back(str(a.name.view()));
    return out;
}

PeerCapabilities::Capabilities list_of(const std::vector<std::string>& names) {
    PeerCapabilities::Capabilities out;
    for (const std::string& n : names)
        out.set(shared_name(bytes_of(n)), krel::stable_array<char>());
    return out;
}

std::vector<std::string> strings_of(const krel::array<krel::string>& list) {
    std::vector<std::string> out;
    for (const krel::string& s : list)
        out.push_back(str(s.view()));
    return out;
}

class SipPeerCapabilities : public ::testing::Test, public engine_harness {
protected:
    SipPeerCapabilities() { restart(); }
    ~SipPeerCapabilities() override { peers.reset(); }

    // A fresh engine (its own clock and transport) and a fresh object over it.
    void restart() {
        peers.reset();
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
        engine = std::make_unique<engine_ref>(make(std::move(s)));
        peers = std::make_unique<PeerCapabilities>(**engine);
        notices = 0;
        arm();
    }

    // A message that counts its runs and installs itself again, as the owner does.
    void arm() {
        peers->notifyChanged(krel::make_message([this] {
            ++notices;
            arm();
        }));
    }

    // The OPTIONS sent so far, by their Request-URI.
    std::vector<std::string> options_sent() const {
        std::vector<std::string> out;
        for (const auto& m : transport->sent)
            if (attribute(*m, "method") == text_ref("OPTIONS"))
                out.push_back(str(attribute(*m, "uri")));
        return out;
    }

    // The latest OPTIONS to `uri`.
    const tree& options_to(const std::string& uri) const {
        for (auto m = transport->sent.rbegin(); m != transport->sent.rend(); ++m)
            if (attribute(**m, "method") == text_ref("OPTIONS") && str(attribute(**m, "uri")) == uri)
                return **m;
        ADD_FAILURE() << "no OPTIONS to " << uri;
        return tree::null_tree();
    }

    // Answers the OPTIONS to `uri`, then runs what that posted.
    void answer(const std::string& uri, const std::string& code,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        (*engine)->transactionLayer().receive_response(response_to(options_to(uri), code, headers));
        clock->run_pending();
    }

    // As a channel reports a lost connection to the OPTIONS's next hop.
    void lose_channel(const std::string& uri) {
        const tree& sent = options_to(uri);
        auto info = krel::auto_ptr<abstract_transport::error_info>(new abstract_transport::error_info);
        info->transport = krel::string(attribute(sent, "transport"));
        info->destinations.push_back(name_record{krel::string(), krel::string(attribute(sent, "host")),
                                                 krel::string(attribute(sent, "port"))});
        info->errors.push(sip_error::make(sip_error::transport_disconnected), krel::location::current(),
                          "Connection lost.");
        (*engine)->transactionLayer().receive_error(std::move(info));
        clock->run_pending();
    }

    std::vector<std::string> take_changed() {
        krel::array<krel::string> out;
        peers->takeChangedAddresses(out);
        return strings_of(out);
    }

    std::unique_ptr<engine_ref> engine;
    std::unique_ptr<PeerCapabilities> peers;
    int notices = 0;
};

TEST_F(SipPeerCapabilities, two_options_run_at_once_and_the_third_waits_for_the_first_to_finish) {
    peers->query("sip:a@example.com");
    peers->query("sip:b@example.com");
    peers->query("sip:c@example.com");
    EXPECT_EQ(options_sent(), (std::vector<std::string>{"sip:a@example.com", "sip:b@example.com"}));
    EXPECT_EQ(peers->runningCount(), 2);
    EXPECT_EQ(peers->queuedCount(), 1);
    for (const char* address : {"sip:a@example.com", "sip:b@example.com", "sip:c@example.com"})
        EXPECT_EQ(peers->status(address), Status::Querying) << address;

    // Asked again while queued or running: nothing new is queued or sent.
    peers->query("sip:c@example.com");
    peers->query("sip:a@example.com");
    clock->run_pending();
    EXPECT_EQ(peers->queuedCount(), 1);
    EXPECT_EQ(options_sent().size(), 2u);
    EXPECT_TRUE(take_changed().empty());

    // The OPTIONS itself: to the address, from the account, a Call-ID of its own, CSeq 1.
    const std::string& first = transport->texts[0];
    EXPECT_EQ(first.rfind("OPTIONS sip:a@example.com SIP/2.0\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("\r\nTo: <sip:a@example.com>\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nFrom: <sip:alice@example.com>;tag="), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nCSeq: 1 OPTIONS\r\n"), std::string::npos) << first;
    EXPECT_NE(str(child(child(options_to("sip:a@example.com"), "Headers"), "Call-ID").data.view()),
              str(child(child(options_to("sip:b@example.com"), "Headers"), "Call-ID").data.view()));

    // A provisional answer finishes nothing.
    answer("sip:a@example.com", "100");
    EXPECT_EQ(options_sent().size(), 2u);
    answer("sip:a@example.com", "200", {{"Contact", "<sip:a@192.0.2.1>;video"}});
    EXPECT_EQ(options_sent(), (std::vector<std::string>{"sip:a@example.com", "sip:b@example.com",
                                                        "sip:c@example.com"}));
    EXPECT_EQ(peers->status("sip:a@example.com"), Status::Available);
    EXPECT_EQ(peers->queuedCount(), 0);
    EXPECT_EQ(take_changed(), std::vector<std::string>{"sip:a@example.com"});
    EXPECT_EQ(notices, 1);

    // Destroying the object cancels what runs and what it posted.
    EXPECT_EQ((*engine)->clientRequestCount(), 2);
    peers.reset();
    EXPECT_EQ((*engine)->clientRequestCount(), 0);
    clock->advance_to(clock->now + 64000);
    EXPECT_EQ(notices, 1);
}

TEST_F(SipPeerCapabilities, each_outcome_sets_the_status_and_keeps_or_replaces_what_was_known) {
    const struct {
        const char* name;
        std::vector<std::string> before; // set before the query; empty for nothing known
        const char* code;                // the final answer; "timeout" and "lost" for the failures
        const char* contact;             // the answer's Contact, or empty for none
        Status status;
        std::vector<std::string> after;
    } rows[] = {
        {"200 with parameters", {}, "200", "<sip:p@192.0.2.1>;video;+sip.instance=\"<urn:uuid:1>\"",
         Status::Available, {"video", "+sip.instance"}},
        {"202 is an answer too", {}, "202", "<sip:p@192.0.2.1>;audio", Status::Available, {"audio"}},
        {"200 without parameters", {}, "200", "<sip:p@192.0.2.1>", Status::Unavailable, {}},
        {"200 without a Contact", {}, "200", "", Status::Unavailable, {}},
        {"200 without parameters replaces what was known", {"audio"}, "200", "<sip:p@192.0.2.1>",
         Status::Unavailable, {}},
        {"200 replaces what was known", {"audio"}, "200", "<sip:p@192.0.2.1>;video", Status::Available, {"video"}},
        {"404 keeps what was known", {"audio"}, "404", "<sip:p@192.0.2.1>;video", Status::Stale, {"audio"}},
        {"404 with nothing known", {}, "404", "", Status::Unavailable, {}},
        {"a redirection is a failure", {"audio"}, "302", "<sip:p@192.0.2.9>;video", Status::Stale, {"audio"}},
        {"time-out keeps what was known", {"audio"}, "timeout", "", Status::Stale, {"audio"}},
        {"time-out with nothing known", {}, "timeout", "", Status::Unavailable, {}},
        {"lost channel keeps what was known", {"audio"}, "lost", "", Status::Stale, {"audio"}},
        {"lost channel with nothing known", {}, "lost", "", Status::Unavailable, {}},
    };
    const std::string address = "sip:p@example.com";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        restart();
        if (!r.before.empty()) {
            PeerCapabilities::Capabilities known = list_of(r.before);
            peers->setCapabilities(bytes_of(address), known);
            ASSERT_EQ(peers->status(bytes_of(address)), Status::Available);
        }
        peers->query(bytes_of(address));
        ASSERT_EQ(options_sent(), std::vector<std::string>{address});
        EXPECT_EQ(names_of(peers->capabilities(bytes_of(address))), r.before) << "kept while querying";
        const std::string code = r.code;
        if (code == "timeout") {
            clock->advance_to(clock->now + 64000);
        } else if (code == "lost") {
            lose_channel(address);
        } else if (*r.contact) {
            answer(address, code, {{"Contact", r.contact}});
        } else {
            answer(address, code);
        }
        EXPECT_EQ(peers->status(bytes_of(address)), r.status);
        EXPECT_EQ(names_of(peers->capabilities(bytes_of(address))), r.after);
        EXPECT_EQ(take_changed(), std::vector<std::string>{address});
        EXPECT_EQ(notices, 1);
        EXPECT_EQ(peers->runningCount(), 0);
        EXPECT_EQ((*engine)->clientRequestCount(), 0);
    }
    // The values travel with the names.
    restart();
    peers->query(bytes_of(address));
    answer(address, "200", {{"Contact", "<sip:p@192.0.2.1>;+sip.instance=\"<urn:uuid:1>\";expires=60"}});
    const PeerCapabilities::Capabilities& got = peers->capabilities(bytes_of(address));
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(str(got.value_of("+sip.instance").view()), "\"<urn:uuid:1>\"");
    EXPECT_EQ(str(got.value_of("expires").view()), "60");
}

// RFC 3261 section 8.1.3.5: the OPTIONS sent again with credentials after a challenge takes the next
// CSeq number; with the same number a server takes it for a retransmission of the refused one.
TEST_F(SipPeerCapabilities, a_challenged_options_goes_again_with_the_next_cseq) {
    const std::string address = "sip:p@example.com";
    peers->query(bytes_of(address));
    answer(address, "401", {{"WWW-Authenticate",
                             "Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5, qop=\"auth\""}});
    ASSERT_EQ(options_sent().size(), 2u);
    const std::string& again = transport->texts.back();
    EXPECT_NE(again.find("\r\nCSeq: 2 OPTIONS\r\n"), std::string::npos) << again;
    EXPECT_NE(again.find("\r\nAuthorization: Digest "), std::string::npos) << again;
    EXPECT_EQ(peers->status(bytes_of(address)), Status::Querying) << "a challenge is no answer yet";
    answer(address, "200", {{"Contact", "<sip:p@192.0.2.1>;video"}});
    EXPECT_EQ(peers->status(bytes_of(address)), Status::Available);
}

TEST_F(SipPeerCapabilities, an_address_never_queried_or_set_is_unknown) {
    EXPECT_EQ(peers->status("sip:nobody@example.com"), Status::Unknown);
    EXPECT_TRUE(peers->capabilities("sip:nobody@example.com").empty());
    PeerCapabilities::Capabilities known = list_of({"audio"});
    peers->setCapabilities("sip:bob@example.com", known);
    EXPECT_EQ(peers->status("sip:BOB@example.com"), Status::Unknown) << "the address text is compared exactly";
    EXPECT_EQ(peers->size(), 1);
}

TEST_F(SipPeerCapabilities, known_addresses_are_every_entry_in_text_order_whatever_its_status) {
    krel::array<krel::string> known;
    known.push_back(krel::string(krel::string_ref("left over")));
    peers->knownAddresses(known);
    EXPECT_TRUE(known.empty());
    PeerCapabilities::Capabilities list = list_of({"audio"});
    peers->setCapabilities("sip:b@example.com", list);
    peers->query("sip:a@example.com");
    PeerCapabilities::Capabilities none;
    peers->setCapabilities("sip:c@example.com", none);
    peers->knownAddresses(known);
    ASSERT_EQ(known.size(), 3);
    EXPECT_EQ(std::string(known[0].data(), known[0].size()), "sip:a@example.com");
    EXPECT_EQ(std::string(known[1].data(), known[1].size()), "sip:b@example.com");
    EXPECT_EQ(std::string(known[2].data(), known[2].size()), "sip:c@example.com");
    EXPECT_EQ(peers->status("sip:c@example.com"), Status::Unavailable);
}

TEST_F(SipPeerCapabilities, changed_addresses_come_in_order_once_each_change) {
    const std::string a = "sip:a@example.com", b = "sip:b@example.com";
    peers->query(bytes_of(a));
    peers->query(bytes_of(b));
    answer(b, "404");
    answer(a, "200", {{"Contact", "<sip:a@192.0.2.1>;video"}});
    // Asked again and answered again before the owner looked: the address is there twice.
    peers->query(bytes_of(a));
    answer(a, "200", {{"Contact", "<sip:a@192.0.2.1>;audio"}});
    EXPECT_EQ(take_changed(), (std::vector<std::string>{b, a, a}));
    EXPECT_TRUE(take_changed().empty()) << "taken means emptied";
    EXPECT_EQ(notices, 3);

    // Changes while no message is installed wait for the next take; the message installed again
    // comes with the next change.
    peers->query(bytes_of(b));
    peers->cancelChanged();
    answer(b, "404");
    EXPECT_EQ(notices, 3) << "cancelled";
    arm();
    clock->run_pending();
    EXPECT_EQ(notices, 3);
    peers->query(bytes_of(a));
    answer(a, "404");
    EXPECT_EQ(notices, 4);
    EXPECT_EQ(take_changed(), (std::vector<std::string>{b, a}));

    // Replacing the message withdraws what the earlier one posted.
    peers->query(bytes_of(a));
    peers->notifyChanged(krel::make_message([this] { notices += 100; }));
    answer(a, "404");
    EXPECT_EQ(notices, 104);
}

TEST_F(SipPeerCapabilities, capabilities_set_during_a_query_keep_it_querying_until_the_answer_overwrites) {
    const std::string address = "sip:p@example.com";
    PeerCapabilities::Capabilities given = list_of({"audio"});
    peers->setCapabilities(bytes_of(address), given);
    EXPECT_TRUE(given.empty()) << "exchanged with what the entry had";
    peers->query(bytes_of(address));

    given = list_of({"text"});
    peers->setCapabilities(bytes_of(address), given);
    EXPECT_EQ(peers->status(bytes_of(address)), Status::Querying);
    EXPECT_EQ(names_of(peers->capabilities(bytes_of(address))), std::vector<std::string>{"text"});
    EXPECT_EQ(names_of(given), std::vector<std::string>{"audio"});
    clock->run_pending();
    EXPECT_TRUE(take_changed().empty()) << "a set is never announced";

    answer(address, "200", {{"Contact", "<sip:p@192.0.2.1>;video"}});
    EXPECT_EQ(peers->status(bytes_of(address)), Status::Available);
    EXPECT_EQ(names_of(peers->capabilities(bytes_of(address))), std::vector<std::string>{"video"});

    // Outside a query the list decides.
    const struct {
        std::vector<std::string> list;
        Status status;
    } sets[] = {{{}, Status::Unavailable}, {{"audio", "video"}, Status::Available}, {{}, Status::Unavailable}};
    for (const auto& s : sets) {
        PeerCapabilities::Capabilities list = list_of(s.list);
        peers->setCapabilities(bytes_of(address), list);
        EXPECT_EQ(peers->status(bytes_of(address)), s.status);
        EXPECT_EQ(names_of(peers->capabilities(bytes_of(address))), s.list);
    }
    EXPECT_EQ(take_changed(), std::vector<std::string>{address}) << "only the answer was a change";
    EXPECT_EQ(notices, 1);
}

TEST_F(SipPeerCapabilities, addresses_that_do_not_parse_are_not_asked_and_become_unavailable) {
    const char* bad[] = {
        "", "not an address", "sip:", "<sip:bob@example.com", "sip:bob@example.com>", "http://example.com/x",
        "mailto:bob@example.com",
    };
    for (const char* address : bad) {
        SCOPED_TRACE(address);
        restart();
        PeerCapabilities::Capabilities known = list_of({"audio"});
        peers->setCapabilities(address, known);
        peers->query(address);
        // The slot the bad address did not take goes to the next two at once.
        peers->query("sip:a@example.com");
        peers->query("sip:b@example.com");
        EXPECT_EQ(options_sent(), (std::vector<std::string>{"sip:a@example.com", "sip:b@example.com"}));
        EXPECT_EQ(peers->status(address), Status::Unavailable);
        clock->run_pending();
        EXPECT_EQ(take_changed(), std::vector<std::string>{address});
        EXPECT_EQ(notices, 1);
    }
    // Sent as written, with the URI's own parameters and the sips scheme kept.
    restart();
    peers->query("sips:bob@example.com;transport=tcp");
    peers->query("tel:+15551234567");
    EXPECT_EQ(options_sent(), (std::vector<std::string>{"sips:bob@example.com;transport=tcp", "tel:+15551234567"}));
}

// Entries learnt from peers' OPTIONS are outside input: the cache stays bounded by forgetting the entry
// updated longest ago, never one a query waits for.
TEST_F(SipPeerCapabilities, the_cache_forgets_the_entry_updated_longest_ago_that_no_query_waits_for) {
    const auto peer = [](int i) { return "sip:p" + std::to_string(i) + "@example.com"; };
    PeerCapabilities::Capabilities list;
    peers->query("sip:asked@example.com"); // the oldest entry, but Querying
    for (int i = 0; i < PeerCapabilities::maxPeers - 1; ++i) {
        list = list_of({"audio"});
        peers->setCapabilities(bytes_of(peer(i)), list);
        if (i == 1) {
            list = list_of({"video"});
            peers->setCapabilities(bytes_of(peer(0)), list); // updated again: now younger than p1
        }
    }
    ASSERT_EQ(peers->size(), PeerCapabilities::maxPeers);
    list = list_of({"audio"});
    peers->setCapabilities("sip:new@example.com", list);
    EXPECT_EQ(peers->size(), PeerCapabilities::maxPeers);
    EXPECT_EQ(peers->status("sip:asked@example.com"), Status::Querying);
    EXPECT_EQ(peers->status(bytes_of(peer(1))), Status::Unknown) << "updated longest ago";
    EXPECT_EQ(peers->status(bytes_of(peer(0))), Status::Available);
    EXPECT_EQ(peers->status("sip:new@example.com"), Status::Available);

    // A failed query updates nothing: p2, asked again, is still forgotten in its old turn.
    peers->query(bytes_of(peer(2)));
    answer(peer(2), "404");
    answer("sip:asked@example.com", "404");
    EXPECT_EQ(peers->status(bytes_of(peer(2))), Status::Stale);
    for (const char* address : {"sip:n1@example.com", "sip:n2@example.com", "sip:n3@example.com"}) {
        list = list_of({"audio"});
        peers->setCapabilities(address, list);
    }
    EXPECT_EQ(peers->status("sip:asked@example.com"), Status::Unknown);
    EXPECT_EQ(peers->status(bytes_of(peer(0))), Status::Unknown);
    EXPECT_EQ(peers->status(bytes_of(peer(2))), Status::Unknown);
    EXPECT_EQ(peers->status(bytes_of(peer(3))), Status::Available);
    EXPECT_EQ(peers->size(), PeerCapabilities::maxPeers);

    // Full of entries that queries wait for: what peers tell of new addresses is dropped, while the
    // owner's own queries are all taken.
    restart();
    for (int i = 0; i < PeerCapabilities::maxPeers; ++i)
        peers->query(bytes_of(peer(i)));
    list = list_of({"audio"});
    peers->setCapabilities("sip:new@example.com", list);
    EXPECT_EQ(peers->status("sip:new@example.com"), Status::Unknown);
    EXPECT_EQ(peers->size(), PeerCapabilities::maxPeers);
    peers->query("sip:new@example.com");
    EXPECT_EQ(peers->status("sip:new@example.com"), Status::Querying);
    EXPECT_EQ(peers->size(), PeerCapabilities::maxPeers + 1);
    EXPECT_EQ(options_sent().size(), 2u);
    EXPECT_EQ(peers->queuedCount(), PeerCapabilities::maxPeers - 1);
}

} // namespace
} // namespace Sip
