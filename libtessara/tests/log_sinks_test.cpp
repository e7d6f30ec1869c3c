#include "shared/Logs/Sinks/krel_log_sinks.h"

#include "shared/Logs/Sinks/Posix/krel_file_log_sink_Posix.h"
#include "log_test_support.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "krel_auto_generic_handle.h"
#include "krel_exception.h"
#include "krel_fixed_ring_buffer.h"
#include "krel_incident_dispatch.h"
#include "krel_incident_text.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace incident = krel::incident;
using incident::entry;
using Rurezizer::Logs::entry_ptr;
using Rurezizer::Logs::LogSink;
using Rurezizer::Logs::LogSinkPtr;
namespace Sinks = Rurezizer::Logs::Sinks;
using names = std::vector<std::string>;

using log_test::str;

std::string general_message_of(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return str(text);
}

template <class F> std::string thrown_message(F&& f) {
    try {
        f();
    } catch (const krel::exception& e) {
        return general_message_of(e);
    }
    return "(nothing thrown)";
}

entry_ptr make_entry(const std::string& message, std::int64_t timestamp = 1'704'164'645'000'000) {
    auto e = krel::make_shared<entry>();
    e->origin = "sink.cpp:1";
    e->level = 2;
    e->timestamp = timestamp;
    e->message = krel::string_ref(std::string_view(message));
    return entry_ptr(std::move(e));
}

// Keeps what it is written.
class collecting_sink final : public LogSink {
public:
    void write(entry_ptr e) override { got.push_back(std::move(e)); }
    names messages() const {
        names out;
        for (const auto& e : got)
            out.push_back(str(e->message));
        return out;
    }
    std::vector<entry_ptr> got;
};

// Records the entries the incident log delivers (the sinks' own reports).
class report_recorder final : public incident::consumer {
public:
    report_recorder()
        : consumer(incident::filter(krel::make_shared<incident::filter_function>(
              [](const incident::filter_input&) { return incident::filter_result::deliver; }))) {}
    void consume(entry_ptr e) override { got.push_back(std::move(e)); }
    std::vector<entry_ptr> got;
};

// ---------------------------------------------------------------------------------------------
// The ring buffer

TEST(fixed_ring_buffer, keeps_the_most_recent_elements) {
    krel::fixed_ring_buffer<int> ring(3);
    EXPECT_FALSE(ring.push_back(1).has_value());
    EXPECT_FALSE(ring.push_back(2).has_value());
    EXPECT_FALSE(ring.push_back(3).has_value());
    const auto evicted = ring.push_back(4);
    ASSERT_TRUE(evicted.has_value());
    EXPECT_EQ(*evicted, 1);
    EXPECT_EQ(ring.size(), 3);
    EXPECT_EQ(ring.at(0), 4);
    EXPECT_EQ(ring.at(2), 2);
    const auto oldest = ring.copy_oldest(3);
    EXPECT_EQ(std::vector<int>(oldest.begin(), oldest.end()), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(ring.copy_oldest(0).size(), 0);

    krel::fixed_ring_buffer<int> smaller(3);
    for (int v : {1, 2, 3, 4})
        (void)smaller.push_back(v);
    smaller.set_capacity(2);
    EXPECT_EQ(smaller.size(), 2);
    EXPECT_EQ(smaller.at(0), 4);
    EXPECT_EQ(smaller.at(1), 3);

    ring.set_capacity(5); // 2, 3, 4 kept; two more fit before any is evicted
    EXPECT_FALSE(ring.push_back(5).has_value());
    EXPECT_FALSE(ring.push_back(6).has_value());
    EXPECT_EQ(*ring.push_back(7), 2);
    EXPECT_EQ(ring.pop_front(), 3);
    EXPECT_EQ(ring.pop_front(), 4);
    EXPECT_EQ(ring.size(), 3);

    ring.clear();
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(ring.push_back(8).has_value());
    EXPECT_EQ(ring.at(0), 8);

    krel::fixed_ring_buffer<int> none(0); // keeps nothing: every element comes straight back
    EXPECT_EQ(*none.push_back(9), 9);
    EXPECT_EQ(none.size(), 0);
}

TEST(fixed_ring_buffer, misuse_raises_its_messages) {
    krel::fixed_ring_buffer<int> ring(2);
    (void)ring.push_back(1);
    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"negative capacity", [] { krel::fixed_ring_buffer<int> bad(-1); }, "capacity must be >= 0"},
        {"pop from empty", [] { krel::fixed_ring_buffer<int>(2).pop_front(); }, "buffer is empty"},
        {"negative index", [&] { (void)ring.at(-1); }, "index must be >= 0"},
        {"index past the count", [&] { (void)ring.at(1); }, "index out of range"},
        {"negative count", [&] { (void)ring.copy_oldest(-1); }, "count must be >= 0"},
        {"count past the count", [&] { (void)ring.copy_oldest(2); }, "count out of range"},
        {"negative new capacity", [&] { ring.set_capacity(-2); }, "new_capacity must be >= 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrown_message(c.call), c.message);
    }
}

// ---------------------------------------------------------------------------------------------
// Masking

TEST(masking, secrets_and_credentials_as_a_table) {
    const std::string long_secret(300, 'k');
    const struct {
        const char* name;
        std::vector<std::string> secrets;
        std::string in;
        std::string out;
    } cases[] = {
        {"nothing listed", {}, "password=hunter22", "password=hunter22"},
        {"five characters, twice", {"abcde"}, "x abcde y abcde", "x ***** y *****"},
        {"four characters", {"1234"}, "pin=1234;", "pin=*****;"},
        {"one character", {"7"}, "a7b77", "a*****b*****"},
        {"long secret", {long_secret}, "token=" + long_secret + "!", "token=*****!"},
        {"long secret, prefix only",
         {long_secret},
         "token=" + long_secret.substr(0, 299),
         "token=" + long_secret.substr(0, 299)},
        {"case matters", {"Secret1"}, "secret1 Secret1", "secret1 *****"},
        {"several secrets", {"alpha1", "beta22"}, "beta22/alpha1/beta22", "*****/*****/*****"},
        {"short inside long", {"pass", "password123"}, "user password123 end", "user ***** end"},
        {"long inside short order", {"password123", "pass"}, "password123", "*****"},
        {"overlapping secrets", {"abcdef", "defghi"}, "xxabcdefghiyy", "xx*****yy"},
        {"adjacent secrets", {"abc", "def"}, "abcdef", "*****"},
        {"overlapping occurrences", {"aa"}, "baaab", "b*****b"},
        {"empty secret ignored", {""}, "text", "text"},
        {"empty text", {"x"}, "", ""},
        {"digest authorization",
         {},
         "INVITE sip:bob@example.com SIP/2.0\r\nAuthorization: Digest username=\"alice\", "
         "response=\"6629fae49393a05397450978507c4ef1\"\r\nVia: SIP/2.0/UDP h\r\n",
         "INVITE sip:bob@example.com SIP/2.0\r\nAuthorization: Digest *****\r\nVia: SIP/2.0/UDP h\r\n"},
        {"proxy authorization, any case, no blank",
         {},
         "proxy-authorization:Bearer eyJhbGciOiJIUzI1NiJ9.e30.x\n",
         "proxy-authorization:Bearer *****\n"},
        {"folded header",
         {},
         "Authorization: Digest username=\"a\",\r\n  response=\"0123\"\r\nTo: <sip:b@h>",
         "Authorization: Digest *****\r\n  *****\r\nTo: <sip:b@h>"},
        {"no scheme", {}, "Authorization: tokenonly", "Authorization: *****"},
        {"header after other z letters, upper case",
         {},
         "sizes: zz\nZ\nPROXY-AUTHORIZATION: Digest nonce=\"z\"\nauthoriz",
         "sizes: zz\nZ\nPROXY-AUTHORIZATION: Digest *****\nauthoriz"},
        {"other headers left alone",
         {},
         "WWW-Authenticate: Digest realm=\"h\"\nX-Authorization: y\nauthorization-info: z",
         "WWW-Authenticate: Digest realm=\"h\"\nX-Authorization: y\nauthorization-info: z"},
        {"header and secret together",
         {"hunter22"},
         "Authorization: Basic aHVudGVyMjI=\nlogin hunter22",
         "Authorization: Basic *****\nlogin *****"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Security::SensitiveFieldsServiceImpl list;
        for (const auto& s : c.secrets)
            list.add(krel::string_ref(std::string_view(s)));
        EXPECT_EQ(str(list.masked(krel::string_ref(std::string_view(c.in)))), c.out);
        krel::string in_place(krel::string_ref(std::string_view(c.in)));
        list.mask(in_place);
        EXPECT_EQ(str(in_place), c.out);
    }

    const struct {
        const char* in;
        const char* out;
    } values[] = {{"Digest username=\"a\", response=\"b\"", "Digest *****"},
                  {"Bearer abc", "Bearer *****"},
                  {"abc", "*****"},
                  {"", ""}};
    for (const auto& v : values) {
        SCOPED_TRACE(v.in);
        EXPECT_EQ(str(Security::mask_credentials(v.in)), v.out);
    }
}

// The finder tells a text holding a listed text wherever it stands (across the sixteen-byte steps,
// in the tail after them, at either end) and passes texts full of near misses.
TEST(masking, the_finder_sees_a_secret_at_every_offset) {
    std::vector<std::string> many;
    for (char c = 'a'; c <= 'm'; ++c) // more first bytes than are looked for sixteen at a time
        many.push_back(std::string(1, c) + "-key-" + c);
    const struct {
        const char* name;
        std::vector<std::string> secrets;
        std::string secret;
        std::string near_miss; // repeated where the secret is not
    } cases[] = {
        {"one secret", {"se2cret"}, "se2cret", "se2crex s"},
        {"one byte", {"#"}, "#", "."},
        {"two sharing a start", {"pa55", "pa77word"}, "pa77word", "pa7 pa5"},
        {"many first bytes", many, "m-key-m", "m-key-a "},
        {"credentials header", {}, "\nAuthorization: Digest x", "authorizatio z Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::array<krel::string> list;
        for (const auto& secret : c.secrets)
            list.push_back(krel::string(std::string_view(secret)));
        const Security::SecretFinder finder(list.view());
        for (std::size_t length :
             {c.secret.size(), std::size_t{16}, std::size_t{17}, std::size_t{33}, std::size_t{70}}) {
            if (length < c.secret.size())
                continue;
            std::string filler;
            while (filler.size() < length)
                filler += c.near_miss;
            filler.resize(length);
            EXPECT_FALSE(finder.needsMasking(krel::string_ref(std::string_view(filler)))) << filler;
            for (std::size_t at = 0; at + c.secret.size() <= length; ++at) {
                std::string text = filler;
                text.replace(at, c.secret.size(), c.secret);
                EXPECT_TRUE(finder.needsMasking(krel::string_ref(std::string_view(text))))
                    << at << " in " << text;
                EXPECT_EQ(str(Security::mask_sensitive(krel::string_ref(std::string_view(text)), list.view()))
                              .find(c.secret.substr(c.secret.size() > 1 ? 1 : 0)),
                          std::string::npos)
                    << text;
            }
        }
    }
}

TEST(masking, the_list_adds_and_removes) {
    Security::SensitiveFieldsServiceImpl list;
    list.add("secret-one");
    list.add("secret-one");
    list.add("");
    list.add("secret-two");
    EXPECT_EQ(list.texts().size(), 2);
    list.remove("secret-one");
    EXPECT_EQ(str(list.masked("secret-one secret-two")), "secret-one *****");
    list.clear();
    EXPECT_EQ(str(list.masked("secret-two")), "secret-two");
}

TEST(masking_sink, masks_a_copy_of_every_text_but_origin_and_correlation) {
    Security::SensitiveFieldsServiceImpl list;
    list.add("s3cr3t");
    list.add("1234");
    auto inner = krel::make_shared<collecting_sink>();
    Sinks::SecretsMaskingLogSink sink(LogSinkPtr(inner), list);

    auto e = krel::make_shared<entry>();
    e->origin = "s3cr3t.cpp:1";
    e->correlation = "s3cr3t";
    e->message = "login s3cr3t then s3cr3t";
    e->details = "REGISTER sip:x SIP/2.0\r\nAuthorization: Digest response=\"ab\"\r\n";
    e->data.set("user s3cr3t", "value s3cr3t");
    e->data.set("Authorization", "Bearer tok");
    e->data.set("pin", "1234");
    e->data.set("key x1234", "first");
    e->data.set("plain", "kept");
    e->data.set("key xs3cr3t", "second"); // the same masked key as "key x1234"
    const entry_ptr original(std::move(e));
    sink.write(original);

    ASSERT_EQ(inner->got.size(), 1u);
    const entry& m = *inner->got[0];
    EXPECT_NE(&m, original.get());
    EXPECT_EQ(str(m.message), "login ***** then *****");
    EXPECT_EQ(str(m.details), "REGISTER sip:x SIP/2.0\r\nAuthorization: Digest *****\r\n");
    EXPECT_EQ(str(m.origin), "s3cr3t.cpp:1");
    EXPECT_EQ(str(m.correlation), "s3cr3t");
    names fields;
    for (const auto* node : m.data)
        fields.push_back(str(node->key) + "=" + str(node->value));
    EXPECT_EQ(fields, (names{"user *****=value *****", "Authorization=Bearer *****", "pin=*****",
                             "key x*****=second", "plain=kept"}));
    EXPECT_EQ(str(original->message), "login s3cr3t then s3cr3t"); // the original is left as it was

    // A field nothing touched keeps its shared text.
    EXPECT_EQ(m.find("plain")->data(), original->find("plain")->data());

    sink.setEnabled(false);
    sink.write(original);
    ASSERT_EQ(inner->got.size(), 2u);
    EXPECT_EQ(inner->got[1].get(), original.get());
}

// Whatever the list's size and shape and wherever in the entry a secret is, no byte of it reaches the
// inner sink: short texts are looked at in one pass for every listed text, long ones searched per
// text, long shared field texts remembered as clean for the list they were looked at with.
TEST(masking_sink, a_secret_anywhere_in_an_entry_is_masked) {
    enum class place { message, details, key, value, credentials_value };
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back("acct-" + std::to_string(i) + "-pw");
    std::vector<std::string> shared_first{"pa55", "pa55word-long", "px"};
    const std::string long_text(3000, '.');
    const struct {
        const char* name;
        std::vector<std::string> secrets;
        std::string secret; // what the text holds
        place where;
        bool long_text;
    } cases[] = {
        {"one secret in the message", {"hunter22"}, "hunter22", place::message, false},
        {"one secret in a long message", {"hunter22"}, "hunter22", place::message, true},
        {"in the details", {"hunter22"}, "hunter22", place::details, false},
        {"in long details", {"hunter22"}, "hunter22", place::details, true},
        {"in a key", {"hunter22"}, "hunter22", place::key, false},
        {"in a value", {"hunter22"}, "hunter22", place::value, false},
        {"in a long shared value", {"hunter22"}, "hunter22", place::value, true},
        {"the last of twenty in a value", twenty, "acct-19-pw", place::value, false},
        {"the last of twenty in a key", twenty, "acct-19-pw", place::key, false},
        {"the last of twenty in long details", twenty, "acct-19-pw", place::details, true},
        {"the last of twenty in a long value", twenty, "acct-19-pw", place::value, true},
        {"sharing a first byte, the longer", shared_first, "pa55word-long", place::message, false},
        {"sharing a first byte, the later", shared_first, "px", place::value, false},
        {"one character", {"#"}, "#", place::key, false},
        {"credentials header in a short value",
         {},
         "Authorization: Digest response=\"0a1b\"",
         place::value,
         false},
        {"credentials header in long details", twenty, "Authorization: Digest response=\"0a1b\"",
         place::details, true},
        {"credentials field", {}, "Digest response=\"0a1b\"", place::credentials_value, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Security::SensitiveFieldsServiceImpl list;
        for (const auto& secret : c.secrets)
            list.add(krel::string_ref(std::string_view(secret)));
        auto inner = krel::make_shared<collecting_sink>();
        Sinks::SecretsMaskingLogSink sink(LogSinkPtr(inner), list);

        // The secret at the very end, where a search may stop a byte short.
        const std::string holding = (c.long_text ? long_text : std::string("text")) + "\n" + c.secret;
        auto e = krel::make_shared<entry>();
        e->message =
            c.where == place::message ? krel::string(std::string_view(holding)) : krel::string("plain");
        e->details = c.where == place::details ? krel::string(std::string_view(holding)) : krel::string();
        e->data.set("Before", "plain value");
        if (c.where == place::key)
            e->data.set(krel::stable_array<char>(std::string_view(holding)), "v");
        if (c.where == place::value)
            e->data.set("Value", krel::stable_array<char>(std::string_view(holding)));
        if (c.where == place::credentials_value)
            e->data.set("Proxy-Authorization", krel::stable_array<char>(std::string_view(holding)));
        e->data.set("After", "plain value");
        // Twice: the second time the long shared texts are ones the sink has seen.
        const entry_ptr written(std::move(e));
        sink.write(written);
        sink.write(written);

        ASSERT_EQ(inner->got.size(), 2u);
        for (const entry_ptr& got : inner->got) {
            std::string all = str(got->message) + "\n" + str(got->details);
            for (const auto* node : got->data)
                all += "\n" + str(node->key) + "=" + str(node->value);
            const std::string hidden = c.where == place::credentials_value ? "response" : c.secret;
            EXPECT_EQ(all.find(hidden), std::string::npos)
                << all.substr(all.size() > 200 ? all.size() - 200 : 0);
            EXPECT_NE(all.find("*****"), std::string::npos);
            EXPECT_EQ(str(*got->find("After")), "plain value");
        }
    }
}

// A long text found clean is clean only for that list: listed later, a secret in it is masked.
TEST(masking_sink, a_text_seen_clean_is_looked_at_again_once_the_list_changes) {
    Security::SensitiveFieldsServiceImpl list;
    auto inner = krel::make_shared<collecting_sink>();
    Sinks::SecretsMaskingLogSink sink(LogSinkPtr(inner), list);
    const krel::stable_array<char> settings(std::string(400, '-') + "<Key>late-key-99</Key>");
    auto e = krel::make_shared<entry>();
    e->message = "Rtp::Session::Session";
    e->data.set("Settings", settings);
    const entry_ptr written(std::move(e));

    sink.write(written);
    list.add("late-key-99");
    sink.write(written);
    list.remove("late-key-99");
    sink.write(written);

    ASSERT_EQ(inner->got.size(), 3u);
    EXPECT_EQ(inner->got[0].get(), written.get());
    EXPECT_EQ(str(*inner->got[1]->find("Settings")), std::string(400, '-') + "<Key>*****</Key>");
    EXPECT_EQ(inner->got[2].get(), written.get());
}

// ---------------------------------------------------------------------------------------------
// Fan-out, cache and memory

TEST(sinks, null_inner_sinks_are_refused) {
    EXPECT_EQ(thrown_message([] { Sinks::CachingLogSink sink{LogSinkPtr()}; }), "Sink cannot be null");
    EXPECT_EQ(thrown_message([] { Sinks::SecretsMaskingLogSink sink{LogSinkPtr()}; }), "Sink cannot be null");
}

TEST(sinks, multiplexing_writes_each_sink_in_order) {
    std::vector<std::string> order;
    class tagging final : public LogSink {
    public:
        tagging(std::vector<std::string>& order, std::string tag) : _order(order), _tag(std::move(tag)) {}
        void write(entry_ptr e) override { _order.push_back(_tag + ":" + str(e->message)); }

    private:
        std::vector<std::string>& _order;
        std::string _tag;
    };
    krel::array<LogSinkPtr> list;
    list.push_back(LogSinkPtr(krel::make_shared<tagging>(order, "a")));
    list.push_back(LogSinkPtr(krel::make_shared<tagging>(order, "b")));
    Sinks::MultiplexingLogSink sink(std::move(list));
    sink.write(make_entry("1"));
    sink.write(make_entry("2"));
    EXPECT_EQ(order, (names{"a:1", "b:1", "a:2", "b:2"}));
}

TEST(sinks, caching_holds_the_most_recent_until_pass_through) {
    auto inner = krel::make_shared<collecting_sink>();
    Sinks::CachingLogSink sink{LogSinkPtr(inner)};
    for (int i = 0; i <= Sinks::CachingLogSink::default_capacity; ++i) // one more than it holds
        sink.write(make_entry(std::to_string(i)));
    EXPECT_TRUE(inner->got.empty());
    EXPECT_EQ(sink.heldCount(), 5000);

    sink.setPassThrough(true);
    ASSERT_EQ(inner->got.size(), 5000u);
    EXPECT_EQ(str(inner->got.front()->message), "1"); // "0" fell out
    EXPECT_EQ(str(inner->got.back()->message), "5000");
    sink.write(make_entry("after"));
    EXPECT_EQ(str(inner->got.back()->message), "after");
    EXPECT_EQ(inner->got.size(), 5001u);

    sink.setPassThrough(false);
    sink.write(make_entry("held again"));
    EXPECT_EQ(inner->got.size(), 5001u);
    sink.setPassThrough(true);
    EXPECT_EQ(str(inner->got.back()->message), "held again");
}

TEST(sinks, in_memory_keeps_the_newest_and_resizes) {
    Sinks::InMemoryLogSink sink(4);
    for (int i = 0; i < 6; ++i)
        sink.write(make_entry(std::to_string(i)));
    auto messages = [&] {
        names out;
        for (const auto& e : sink.getEntries())
            out.push_back(str(e->message));
        return out;
    };
    EXPECT_EQ(messages(), (names{"2", "3", "4", "5"}));
    sink.setCapacity(2);
    EXPECT_EQ(messages(), (names{"4", "5"}));
    sink.setCapacity(3);
    sink.write(make_entry("6"));
    EXPECT_EQ(messages(), (names{"4", "5", "6"}));
    sink.clear();
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(sink.capacity(), 3);
}

// ---------------------------------------------------------------------------------------------
// Outputs

// A serializer into a string that can be told to fail.
class string_serializer final : public krel::serializer {
public:
    enum class mode { ok, refuse, raise };
    explicit string_serializer(std::string& out, mode m = mode::ok) : _out(out), _mode(m) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        if (_mode == mode::refuse)
            return 0;
        if (_mode == mode::raise)
            krel::raise(krel::io_exception("write failed: no space"), KREL_LOCATION);
        _out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }

private:
    std::string& _out;
    mode _mode;
};

class output_test : public ::testing::Test {
protected:
    // Runs the loop until the sinks' posted reports have reached the recorder.
    void settle() {
        for (int i = 0; i < 3; ++i)
            pump.run_until_idle();
    }
    std::vector<entry_ptr> stopped_reports() const {
        std::vector<entry_ptr> out;
        for (const auto& e : reports.got)
            if (str(e->message).find("is stopped") != std::string::npos)
                out.push_back(e);
        return out;
    }

    krel::time::fake_clock clock;
    krel::message_pump pump;
    report_recorder reports;
};

TEST_F(output_test, serializer_sink_writes_text_blocks_with_elapsed_times) {
    Sinks::SerializerLogSink sink;
    sink.write(make_entry("before any output", 1'704'164'645'000'000)); // neither written nor previous
    std::string out;
    sink.setOutput(krel::auto_ptr<krel::serializer>(new string_serializer(out)));
    const entry_ptr first = make_entry("first", 1'704'164'645'100'000);
    const entry_ptr second = make_entry("second", 1'704'164'645'112'500);
    sink.write(first);
    sink.write(second);

    krel::string expected;
    incident::append_text(*first, expected, nullptr, incident::text_options::all());
    incident::append_text(*second, expected, first.get(), incident::text_options::all());
    EXPECT_EQ(out, str(expected));
    EXPECT_EQ(out.find("before any output"), std::string::npos);
    EXPECT_NE(out.find("(1704164645112500) (+12.5 ms)"), std::string::npos);
    EXPECT_EQ(out.find("(1704164645100000) ("), std::string::npos); // the first block has no elapsed part
}

TEST_F(output_test, failing_serializer_is_reported_once_and_left_alone) {
    const struct {
        const char* name;
        string_serializer::mode how;
    } cases[] = {{"takes nothing", string_serializer::mode::refuse},
                 {"throws", string_serializer::mode::raise}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.got.clear();
        std::string out;
        Sinks::SerializerLogSink sink;
        sink.setOutput(krel::auto_ptr<krel::serializer>(new string_serializer(out, c.how)));
        for (int i = 0; i < 5; ++i)
            EXPECT_NO_THROW(sink.write(make_entry("entry")));
        EXPECT_TRUE(sink.stopped());
        settle();
        ASSERT_EQ(stopped_reports().size(), 1u);
        EXPECT_EQ(stopped_reports()[0]->level, 4);
        EXPECT_NE(stopped_reports()[0]->find("What"), nullptr);

        // A new output starts afresh.
        std::string fresh;
        sink.setOutput(krel::auto_ptr<krel::serializer>(new string_serializer(fresh)));
        sink.write(make_entry("again"));
        EXPECT_FALSE(sink.stopped());
        EXPECT_NE(fresh.find("again"), std::string::npos);
    }
}

TEST_F(output_test, serializer_sink_on_a_full_device_does_not_throw) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    Sinks::SerializerLogSink sink;
    sink.setOutput(krel::auto_ptr<krel::serializer>(
        new krel::filesystem2::file::serializer_<krel::filesystem2::file::file_handle>(
            krel::filesystem2::file::file_handle(fd))));
    EXPECT_NO_THROW(sink.write(make_entry("one")));
    EXPECT_NO_THROW(sink.write(make_entry("two")));
    EXPECT_TRUE(sink.stopped());
    settle();
    EXPECT_EQ(stopped_reports().size(), 1u);
}

// A private folder under the system's temporary folder, removed afterwards.
struct temp_folder {
    temp_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "log-sink-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~temp_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

krel::string kstr(const std::filesystem::path& p) {
    return krel::string(krel::string_ref(p.string()));
}

// Names "test_<n>.log".
Sinks::DesktopFileLogSink::file_name_rule test_rule() {
    return [](std::int32_t n) {
        return krel::string(krel::string_ref("test_" + std::to_string(n) + ".log"));
    };
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

constexpr const char* separator = "\n\n----\n\n";

// A sink with both headers known, as in the program once the context has initialised.
void set_headers(Sinks::DesktopFileLogSink& sink) {
    sink.setPreInitHeader("PRE", separator);
    sink.setPostInitHeader("POST");
}

const std::string full_header = std::string("PRE") + separator + "POST" + separator;

TEST_F(output_test, file_sink_makes_a_private_folder_and_files_that_begin_with_the_headers) {
    temp_folder tmp;
    const mode_t saved = ::umask(0); // nothing narrows the modes: the sink must ask for them itself
    const auto folder = tmp.path / "state" / "app" / "Logs";
    {
        Sinks::DesktopFileLogSink sink(kstr(folder), test_rule());
        set_headers(sink);
        EXPECT_EQ(sink.fileCount(), 0) << "no file before the first entry";
        sink.write(make_entry("first", 1'704'164'645'000'000));
        sink.write(make_entry("second\n\n\n  ", 1'704'164'645'250'000));
        EXPECT_FALSE(sink.stopped());
        EXPECT_EQ(sink.fileCount(), 1);
        EXPECT_EQ(str(sink.path()), (folder / "test_1.log").string());
    }
    ::umask(saved);
    EXPECT_EQ(mode_of(tmp.path / "state"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "test_1.log"), 0600u);
    const std::string text = read_file(folder / "test_1.log");
    EXPECT_EQ(text.rfind(full_header + "~> ", 0), 0u) << text;
    EXPECT_NE(text.find("first\n\n~> "), std::string::npos) << text;
    EXPECT_NE(text.find("(+250.0 ms)"), std::string::npos);
    // Trailing blank lines of an entry leave exactly one empty line after its block.
    EXPECT_TRUE(text.ends_with("second\n\n")) << text;

    // A file of the same name left by an earlier run, wider open, is replaced and narrowed.
    ::chmod((folder / "test_1.log").c_str(), 0644);
    ::chmod(folder.c_str(), 0755);
    {
        Sinks::DesktopFileLogSink sink(kstr(folder), test_rule());
        sink.write(make_entry("third"));
    }
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "test_1.log"), 0600u);
    const std::string after = read_file(folder / "test_1.log");
    EXPECT_EQ(after.find("first"), std::string::npos) << after;
    EXPECT_NE(after.find("third"), std::string::npos);
    EXPECT_TRUE(stopped_reports().empty());
}

TEST_F(output_test, file_sink_starts_the_next_file_after_the_entry_limit) {
    temp_folder tmp;
    Sinks::DesktopFileLogSink sink(kstr(tmp.path), test_rule());
    set_headers(sink);
    const entry_ptr e = make_entry("entry");
    for (int i = 0; i < Sinks::DesktopFileLogSink::entry_limit; ++i)
        sink.write(e);
    EXPECT_EQ(sink.fileCount(), 1) << "the 20000th entry still goes into the first file";
    sink.write(make_entry("the next one"));
    EXPECT_EQ(sink.fileCount(), 2);
    EXPECT_EQ(str(sink.path()), (tmp.path / "test_2.log").string());

    const std::string first = read_file(tmp.path / "test_1.log");
    EXPECT_EQ(count_of(first, "~> "), static_cast<std::size_t>(Sinks::DesktopFileLogSink::entry_limit));
    EXPECT_EQ(first.find("the next one"), std::string::npos);
    const std::string second = read_file(tmp.path / "test_2.log");
    EXPECT_EQ(second.rfind(full_header + "~> ", 0), 0u) << second.substr(0, 200);
    EXPECT_EQ(count_of(second, "~> "), 1u);
    EXPECT_NE(second.find("the next one"), std::string::npos);
    EXPECT_EQ(mode_of(tmp.path / "test_2.log"), 0600u);
}

TEST_F(output_test, file_sink_opens_a_new_file_when_its_file_is_taken_away) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> take_away;
    } cases[] = {
        {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
        {"moved away",
         [](const std::filesystem::path& p) { std::filesystem::rename(p, p.parent_path() / "kept.txt"); }},
        {"replaced by a folder",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_folder tmp;
        Sinks::DesktopFileLogSink sink(kstr(tmp.path), test_rule());
        set_headers(sink);
        sink.write(make_entry("before"));
        c.take_away(tmp.path / "test_1.log");
        sink.write(make_entry("after"));
        EXPECT_EQ(sink.fileCount(), 2);
        const std::string second = read_file(tmp.path / "test_2.log");
        EXPECT_EQ(second.rfind(full_header + "~> ", 0), 0u) << second;
        EXPECT_NE(second.find("after"), std::string::npos);
        EXPECT_EQ(second.find("before"), std::string::npos);
        EXPECT_FALSE(sink.stopped());
    }
    EXPECT_TRUE(stopped_reports().empty());
}

TEST_F(output_test, file_sink_keeps_the_ten_newest_log_files) {
    temp_folder tmp;
    // Twelve log files of earlier runs, one a minute apart, and neighbours that are no log files.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> old;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "old_" + std::to_string(i) + ".log";
        old.push_back(name);
        std::ofstream(tmp.path / name) << "old";
        const struct timespec times[2] = {{now - 3600 + i * 60, 0}, {now - 3600 + i * 60, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path / name).c_str(), times, 0), 0);
    }
    const struct timespec ancient[2] = {{now - 86400, 0}, {now - 86400, 0}};
    for (const char* other : {"upper.LOG", "notes.txt", "log"}) {
        std::ofstream(tmp.path / other) << "other";
        ::utimensat(AT_FDCWD, (tmp.path / other).c_str(), ancient, 0);
    }
    std::filesystem::create_directory(tmp.path / "folder.log");

    Sinks::DesktopFileLogSink sink(kstr(tmp.path), test_rule());
    sink.write(make_entry("one"));
    // The new file and the nine newest of the old ones.
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(old[i]);
        EXPECT_EQ(std::filesystem::exists(tmp.path / old[i]), i >= 3);
    }
    EXPECT_TRUE(std::filesystem::exists(tmp.path / "test_1.log"));
    for (const char* other : {"upper.LOG", "notes.txt", "log", "folder.log"})
        EXPECT_TRUE(std::filesystem::exists(tmp.path / other)) << other;

    // Each further file pushes out the oldest log file; the newest stay, whoever named them.
    std::filesystem::rename(tmp.path / "test_1.log", tmp.path / "moved.log");
    sink.write(make_entry("two"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path / old[3]));
    EXPECT_TRUE(std::filesystem::exists(tmp.path / old[4]));
    EXPECT_TRUE(std::filesystem::exists(tmp.path / "moved.log"));
    EXPECT_TRUE(std::filesystem::exists(tmp.path / "test_2.log"));
    int logs = 0;
    for (const auto& item : std::filesystem::directory_iterator(tmp.path))
        logs += item.is_regular_file() && item.path().extension() == ".log";
    EXPECT_EQ(logs, Sinks::DesktopFileLogSink::kept_files);
}

TEST_F(output_test, file_sink_adds_headers_that_become_known_to_the_open_file) {
    temp_folder tmp;
    Sinks::DesktopFileLogSink sink(kstr(tmp.path), test_rule());
    sink.write(make_entry("before any header"));
    sink.setPreInitHeader("PRE", separator);
    sink.write(make_entry("between"));
    sink.setPostInitHeader("POST");
    sink.write(make_entry("after"));
    const std::string text = read_file(tmp.path / "test_1.log");
    const std::string sep(separator);
    // A file opened before any header begins with two empty separators; each header then follows
    // in its own frame.
    EXPECT_EQ(text.rfind("~> ", 0), 0u) << text;
    const std::size_t pre = text.find("\n\nPRE" + sep + "~> ");
    const std::size_t post = text.find(sep + "POST" + sep + "~> ");
    ASSERT_NE(pre, std::string::npos) << text;
    ASSERT_NE(post, std::string::npos) << text;
    EXPECT_LT(text.find("before any header"), pre);
    EXPECT_LT(pre, text.find("between"));
    EXPECT_LT(text.find("between"), post);
    EXPECT_LT(post, text.find("after"));

    // A file opened after the first header and before the second shows the second empty.
    temp_folder other;
    Sinks::DesktopFileLogSink early(kstr(other.path), test_rule());
    early.setPreInitHeader("PRE", separator);
    early.write(make_entry("entry"));
    EXPECT_EQ(read_file(other.path / "test_1.log").rfind("PRE" + sep + sep + "~> ", 0), 0u);
}

TEST_F(output_test, file_sink_without_a_folder_drops_entries) {
    const struct {
        const char* name;
        std::string folder;
        bool stopped;
    } cases[] = {
        {"folder not known yet", "", false},
        {"relative folder", "relative/logs", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.got.clear();
        Sinks::DesktopFileLogSink sink(krel::string(krel::string_ref(c.folder)), test_rule());
        sink.write(make_entry("lost"));
        sink.write(make_entry("lost too"));
        EXPECT_EQ(sink.fileCount(), 0);
        EXPECT_EQ(sink.stopped(), c.stopped);
        EXPECT_FALSE(std::filesystem::exists(c.folder.empty() ? "test_1.log" : c.folder));
        settle();
        EXPECT_EQ(stopped_reports().size(), c.stopped ? 1u : 0u);
    }
}

TEST_F(output_test, file_sink_refuses_names_that_leave_its_folder) {
    for (const char* name : {"../escape.log", "a/b.log", "..", ""}) {
        SCOPED_TRACE(name);
        reports.got.clear();
        temp_folder tmp;
        std::filesystem::create_directory(tmp.path / "logs");
        std::filesystem::create_directory(tmp.path / "logs" / "a");
        const std::string n(name);
        Sinks::DesktopFileLogSink sink(kstr(tmp.path / "logs"),
                                       [n](std::int32_t) { return krel::string(krel::string_ref(n)); });
        sink.write(make_entry("one"));
        EXPECT_TRUE(sink.stopped());
        EXPECT_EQ(sink.failure(), EINVAL);
        EXPECT_FALSE(std::filesystem::exists(tmp.path / "escape.log"));
        EXPECT_FALSE(std::filesystem::exists(tmp.path / "logs" / "a" / "b.log"));
    }
}

// Entries from several threads at once (a sink chain that delivers in parallel) stay whole blocks,
// and the limit counts them all.
TEST_F(output_test, file_sink_serialises_writers_on_several_threads) {
    temp_folder tmp;
    Sinks::DesktopFileLogSink sink(kstr(tmp.path), test_rule());
    set_headers(sink);
    constexpr int threads = 4;
    constexpr int each = 6000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&sink, t] {
            const entry_ptr e = make_entry("writer " + std::to_string(t) + " " + std::string(200, 'x'));
            for (int i = 0; i < each; ++i)
                sink.write(e);
        });
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(sink.fileCount(), 2);
    const std::string first = read_file(tmp.path / "test_1.log");
    const std::string second = read_file(tmp.path / "test_2.log");
    EXPECT_EQ(count_of(first, "~> "), static_cast<std::size_t>(Sinks::DesktopFileLogSink::entry_limit));
    EXPECT_EQ(count_of(second, "~> "), static_cast<std::size_t>(threads * each - Sinks::DesktopFileLogSink::entry_limit));
    // Every block is one entry's: its message line follows its origin line.
    for (const std::string* text : {&first, &second})
        EXPECT_EQ(count_of(*text, std::string(200, 'x') + "\n\n"), count_of(*text, "~> "));
}

TEST_F(output_test, file_sink_refuses_a_symbolic_link_and_reports_once) {
    temp_folder tmp;
    const auto target = tmp.path / "elsewhere";
    { std::ofstream(target) << "untouched"; }
    std::filesystem::create_symlink(target, tmp.path / "test_1.log");
    Sinks::DesktopFileLogSink sink(kstr(tmp.path), test_rule());
    sink.write(make_entry("one"));
    sink.write(make_entry("two"));
    EXPECT_TRUE(sink.stopped());
    EXPECT_EQ(sink.failure(), ELOOP);
    EXPECT_EQ(read_file(target), "untouched");
    settle();
    const auto stopped = stopped_reports();
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(str(*stopped[0]->find("Output")), (tmp.path / "test_1.log").string());
    EXPECT_EQ(str(*stopped[0]->find("System Error")).rfind("ERRNO(40): ", 0), 0u);
}

TEST_F(output_test, file_sink_on_a_failing_descriptor_reports_once_and_stops) {
    const struct {
        const char* name;
        std::function<int()> open;
        int error;
    } cases[] = {
        {"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, ENOSPC},
        {"closed descriptor",
         [] {
             // A descriptor number that is closed by the time the sink writes.
             const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
             ::close(fd);
             return fd;
         },
         EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.got.clear();
        const int fd = c.open();
        ASSERT_GE(fd, 0);
        {
            Sinks::DesktopFileLogSink sink(Sinks::DesktopFileLogSink::adopt_descriptor, fd, "test output");
            for (int i = 0; i < 3; ++i)
                EXPECT_NO_THROW(sink.write(make_entry("entry")));
            EXPECT_TRUE(sink.stopped());
            EXPECT_EQ(sink.failure(), c.error);
        }
        settle();
        const auto stopped = stopped_reports();
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_EQ(stopped[0]->level, 4);
        EXPECT_EQ(str(*stopped[0]->find("Output")), "test output");
        EXPECT_NE(stopped[0]->find("System Error"), nullptr);
    }
}

// A small tmpfs of our own; the test is skipped where mounting is not permitted.
TEST_F(output_test, file_sink_on_a_disk_that_fills_up_reports_once_and_stops) {
    temp_folder tmp;
    const auto mount_point = tmp.path / "tiny";
    std::filesystem::create_directory(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "size=16k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (errno " << errno << ")";
    struct unmount_at_end {
        std::filesystem::path at;
        ~unmount_at_end() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_point};

    Sinks::DesktopFileLogSink sink(kstr(mount_point / "logs"), test_rule());
    const std::string payload(1000, 'x');
    int written = 0;
    for (int i = 0; i < 100 && !sink.stopped(); ++i) {
        EXPECT_NO_THROW(sink.write(make_entry(payload)));
        ++written;
    }
    EXPECT_TRUE(sink.stopped());
    EXPECT_EQ(sink.failure(), ENOSPC);
    EXPECT_GT(written, 1);
    EXPECT_NO_THROW(sink.write(make_entry("after the stop")));
    settle();
    EXPECT_EQ(stopped_reports().size(), 1u);
}

TEST(file_sink, default_names_count_the_files_of_the_run) {
    const std::string first = str(Sinks::default_log_file_name(1));
    const std::string third = str(Sinks::default_log_file_name(3));
    EXPECT_TRUE(first.ends_with("_" + std::to_string(::getpid()) + "_1.log")) << first;
    EXPECT_TRUE(third.ends_with("_3.log")) << third;
    EXPECT_EQ(first.find('/'), std::string::npos);
}

} // namespace
