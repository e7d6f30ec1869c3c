// The hosts-file reader and the NAT64 detector.
#include "Posix/krel_poll_pump_Posix.h"
#include "fuzz_seed_support.h"
#include "krel_file.h"
#include "krel_net_hosts_file_reader.h"
#include "krel_net_nat64_detector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using krel::network::address;
using krel::network::hosts_file_reader;
using krel::network::nat64_detector;
namespace dns = krel::network::dns;

std::string text(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Keeps order and duplicates, so comparing the whole list checks those too. An entry reads
// host/address, as in "six/[::1]".
std::vector<std::string> describe(const krel::array<address>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        krel::string t;
        e.append_to(t);
        out.push_back(text(t));
    }
    return out;
}

TEST(hosts_file_reader, lines_to_entries) {
    struct test_case {
        const char* input;
        std::vector<std::string> entries;
    };
    // A line that yields no entry is skipped and does not fail the parse: an address with no name,
    // the two-part 10.1 and a word in place of an address leave the list empty. A lone \r ends a
    // line just as \n does, so the row with mixed line ends gives four entries.
    const test_case cases[] = {
        {"127.0.0.1 localhost\n", {"localhost/127.0.0.1"}},
        {"::1 ip6-localhost\n[::1]\tbracketed\n", {"ip6-localhost/[::1]", "bracketed/[::1]"}},
        // hosts(5): the canonical name and its aliases all name the address.
        {"192.0.2.1 first second third\n", {"first/192.0.2.1", "second/192.0.2.1", "third/192.0.2.1"}},
        {"127.0.0.1 canonical alias1\talias2 # alias3\n::1 six six-alias\n",
         {"canonical/127.0.0.1", "alias1/127.0.0.1", "alias2/127.0.0.1", "six/[::1]", "six-alias/[::1]"}},
        {"192.0.2.1\n10.1 two-parts\nnot-an-address name\n", {}},
        {" \t192.0.2.2\t\tTabbed   # comment\n# 192.0.2.3 commented\n", {"Tabbed/192.0.2.2"}},
        {"192.0.2.4 dup\n192.0.2.5 dup\n", {"dup/192.0.2.4", "dup/192.0.2.5"}},
        {"192.0.2.6 a\r\n192.0.2.7 b\n\r192.0.2.8 c\r192.0.2.9 d", {"a/192.0.2.6", "b/192.0.2.7", "c/192.0.2.8", "d/192.0.2.9"}},
        // Any white space parts the fields, as it ends the line.
        {"192.0.2.11\va\fb \vc\v\n", {"a/192.0.2.11", "b/192.0.2.11", "c/192.0.2.11"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        record_fuzz_seed("hosts_fuzz", c.input);
        EXPECT_EQ(describe(hosts_file_reader::parse(c.input)), c.entries) << c.input;
    }
}

TEST(hosts_file_reader, reload_reads_only_changed_files) {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array.
    char pattern[] = "/tmp/hosts_reader_test.XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    const std::string path = folder + "/hosts";
    // The temporary stream is closed at the end of the statement, so the content has been written
    // out when reload reads it.
    std::ofstream(path) << "192.0.2.1 one\n";
    hosts_file_reader reader;
    krel::array<address> entries;
    std::int32_t result = -1;
    reader.reload(result, entries, krel::array_const_ref<char>(path));
    EXPECT_EQ(result, hosts_file_reader::loaded);
    EXPECT_EQ(describe(entries), (std::vector<std::string>{"one/192.0.2.1"}));
    reader.reload(result, entries, krel::array_const_ref<char>(path));
    EXPECT_EQ(result, hosts_file_reader::unchanged);

    // A new time stamp: read again.
    std::ofstream(path) << "192.0.2.2 two\n";
    // Both contents are 14 bytes long and may be written within one clock step, so the time is set
    // by hand to make the change visible.
    ASSERT_TRUE(krel::filesystem2::set_last_modified(krel::array_const_ref<char>(path), krel::time::unix_timestamp64{1}));
    reader.reload(result, entries, krel::array_const_ref<char>(path));
    EXPECT_EQ(result, hosts_file_reader::loaded);
    EXPECT_EQ(describe(entries), (std::vector<std::string>{"two/192.0.2.2"}));

    // Too large: refused, the list kept, and not retried until the file changes again.
    {
        // The block closes the stream before the time is set; output flushed by a later close
        // would change the stamp again. The file is 14 bytes larger than size_limit, and its valid
        // first line must not reach the list.
        std::ofstream big(path, std::ios::binary);
        big << "192.0.2.3 big\n" << std::string(hosts_file_reader::size_limit, '#');
    }
    ASSERT_TRUE(krel::filesystem2::set_last_modified(krel::array_const_ref<char>(path), krel::time::unix_timestamp64{2}));
    reader.reload(result, entries, krel::array_const_ref<char>(path));
    EXPECT_EQ(result, hosts_file_reader::failed);
    EXPECT_EQ(describe(entries), (std::vector<std::string>{"two/192.0.2.2"}));
    // The refused file is remembered as seen, so unchanged does not mean that the last load
    // worked.
    reader.reload(result, entries, krel::array_const_ref<char>(path));
    EXPECT_EQ(result, hosts_file_reader::unchanged);

    // Missing file: failed, list kept; empty path: loaded and emptied.
    const std::string missing = folder + "/missing";
    reader.reload(result, entries, krel::array_const_ref<char>(missing));
    EXPECT_EQ(result, hosts_file_reader::failed);
    EXPECT_EQ(entries.size(), 1);
    reader.reload(result, entries, "");
    EXPECT_EQ(result, hosts_file_reader::loaded);
    EXPECT_TRUE(entries.empty());
    std::system(("rm -rf '" + folder + "'").c_str());
}

krel::network::ipv6_address v6(const char* t) {
    krel::network::ipv6_address a{};
    EXPECT_TRUE(address::parse_ipv6(a, t)) << t;
    return a;
}

std::string rule_text(const nat64_detector& d) {
    krel::string t;
    d.rule().append_to(t);
    return text(t);
}

// Keeps the detector's callback in pending until answer calls it, so a test chooses when the reply
// comes. The function it hands out captures this, so the object must outlive the detector, which
// declaring it first ensures.
struct fake_queries {
    int started = 0;
    bool refuse = false;
    nat64_detector::dns_callback pending;
    nat64_detector::query_function_type function() {
        return nat64_detector::query_function_type(
            [this](krel::auto_ptr<dns::request> r, nat64_detector::dns_callback done) -> krel::handle2 {
                EXPECT_EQ(text(r->name), "ipv4only.arpa");
                // The empty handle tells the detector that no query was started. The callback is
                // dropped and started keeps its value.
                if (refuse)
                    return {};
                ++started;
                pending = std::move(done);
                return krel::handle2(krel::make_shared<int>(0));
            });
    }
    void answer(std::vector<const char*> addresses) {
        // With no addresses the pointer stays null, so the detector gets no array at all rather
        // than an empty one. A query must have been started before, since that is what fills
        // pending.
        krel::auto_ptr<krel::array<dns::aaaa::record>> records;
        if (!addresses.empty()) {
            records = krel::make_auto<krel::array<dns::aaaa::record>>();
            for (const char* a : addresses)
                records->push_back({-1, v6(a)});
        }
        pending(krel::make_auto<dns::request>(), std::move(records));
    }
};

TEST(nat64_detector, rules_from_answers) {
    struct test_case {
        std::vector<const char*> answer;
        const char* rule;
    };
    const test_case cases[] = {
        {{"64:ff9b::c000:aa"}, "64:ff9b::/96"},
        {{"2001:db8:c000:aa::"}, "2001:db8::/32"},
        {{"2001:db8:100:c000:0:ab00::"}, "2001:db8:100::/48"},
        {{"2001:db8::1", "2001:db8:1:2:3:4:c000:aa", "2001:db8:9:9:9:9:c000:aa"}, "2001:db8:1:2:3:4::/96"},
        {{"2001:db8::1"}, "64:ff9b::/96"},
        {{}, "64:ff9b::/96"},
    };
    for (const auto& c : cases) {
        fake_queries q;
        nat64_detector d(q.function());
        d.detect();
        EXPECT_EQ(d.get_state(), nat64_detector::detecting);
        q.answer(c.answer);
        EXPECT_EQ(d.get_state(), nat64_detector::ready);
        EXPECT_EQ(rule_text(d), c.rule) << (c.answer.empty() ? "(none)" : c.answer[0]);
    }
}

TEST(nat64_detector, states_and_notifications) {
    // Notices are messages that the pump delivers, so the counters are compared after
    // run_until_idle. The first notice tells of the change to detecting, before there is an
    // answer.
    krel::posix::poll_pump pump;
    fake_queries q;
    nat64_detector d(q.function());
    int notified = 0;
    krel::handle2 sub = d.subscribe(krel::make_message([&] { ++notified; }));
    d.detect();
    d.detect(); // already detecting: one query
    EXPECT_EQ(q.started, 1);
    pump.run_until_idle();
    EXPECT_EQ(notified, 1);
    q.answer({"64:ff9b::c000:aa"});
    pump.run_until_idle();
    EXPECT_EQ(notified, 1); // one-shot: not subscribed again
    d.detect();             // ready: nothing
    EXPECT_EQ(q.started, 1);

    int after_reset = 0;
    krel::handle2 again = d.subscribe(krel::make_message([&] { ++after_reset; }));
    int released = 0;
    { krel::handle2 gone = d.subscribe(krel::make_message([&] { ++released; })); }
    d.reset();
    pump.run_until_idle();
    EXPECT_EQ(d.get_state(), nat64_detector::default_state);
    EXPECT_EQ(after_reset, 1);
    EXPECT_EQ(released, 0);
    d.reset(); // from default: nobody to tell
    pump.run_until_idle();
    EXPECT_EQ(after_reset, 1);

    // No callback will come after a refusal, so detect goes on to ready at once, with the default
    // rule.
    q.refuse = true;
    d.detect();
    EXPECT_EQ(d.get_state(), nat64_detector::ready); // the query could not start
    EXPECT_EQ(rule_text(d), "64:ff9b::/96");
}

TEST(nat64_detector, reset_strategy_names) {
    krel::network::network_change_reset_strategy s;
    EXPECT_TRUE(s.from_string("if_needed"));
    EXPECT_EQ(s.value, 2);
    // Matching is by exact case, and a failed from_string leaves the earlier value, here 2, in
    // place.
    EXPECT_FALSE(s.from_string("IF_NEEDED"));
    EXPECT_FALSE(s.from_string(""));
    EXPECT_EQ(s.value, 2);
    EXPECT_EQ(std::string_view(krel::network::network_change_reset_strategy::to_string(7)), "bug");
    EXPECT_EQ(std::string_view(krel::network::network_change_reset_strategy::to_string(1)), "if_different");
    EXPECT_EQ(std::string_view(nat64_detector::state_name(5)), "!!!");
}

} // namespace
