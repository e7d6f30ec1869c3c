// The incident upload client: DSN reading and store URLs as tables, then the client against a Python
// Sentry fake on 127.0.0.1, with the process's clock faked so that retries and the minute budget are
// stepped, never waited for.

#include "krel_net_sentry_client.h"

#include "krel_incident.h"
#include "krel_json.h"
#include "krel_json_parser.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_time.h"

#include "fuzz_seed_support.h"
#include "net_loopback_test_support.h"
#include "python_test_support.h"
#include "sentry_fake_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using krel::network::sentry_client;
using krel::test::sentry_fake;

std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

TEST(SentryDsn, PartsAndRefusals) {
    const struct {
        const char* text;
        bool ok;
        const char* scheme = "";
        const char* public_key = "";
        const char* secret_key = "";
        const char* host = "";
        const char* path = "";
        const char* project = "";
    } cases[] = {
        {"https://pub:sec@sentry.example.com/42", true, "https", "pub", "sec", "sentry.example.com", "",
         "42"},
        {"http://pub:sec@127.0.0.1:9000/base/deeper/7", true, "http", "pub", "sec", "127.0.0.1:9000",
         "base/deeper/", "7"},
        // The secret runs to the first "@" after the public key; the host may hold a later one.
        {"https://a:b:c@h@x/1", true, "https", "a", "b:c", "h@x", "", "1"},
        {"ftp://pub:sec@host/1", true, "ftp", "pub", "sec", "host", "", "1"},
        {"https://pub:sec@host/", false},      // no project id
        {"https://pub:sec@host/base/", false}, // the same under a path
        {"https://pub:sec@host", false},       // no "/" after the host
        {"https://:sec@host/1", false},        // empty public key
        {"https://pub:@host/1", false},        // empty secret key
        {"https://pub:sec@/1", false},         // empty host
        {"://pub:sec@host/1", false},          // empty scheme
        {"https//pub:sec@host/1", false},      // no "://"
        {"https://pubsec@host/1", false},      // no ":" for the secret
        {"https://pub:sechost/1", false},      // no "@"
        {"ab", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sentry_client::dsn d;
        d.project_id = "untouched";
        ASSERT_EQ(d.parse(c.text), c.ok);
        record_fuzz_seed("sentry_dsn_fuzz", std::string_view(c.text));
        if (!c.ok) {
            EXPECT_EQ(str(d.project_id), "untouched");
            continue;
        }
        EXPECT_EQ(str(d.scheme), c.scheme);
        EXPECT_EQ(str(d.public_key), c.public_key);
        EXPECT_EQ(str(d.secret_key), c.secret_key);
        EXPECT_EQ(str(d.host), c.host);
        EXPECT_EQ(str(d.path), c.path);
        EXPECT_EQ(str(d.project_id), c.project);
        EXPECT_EQ(str(d.to_text()), c.text);
    }
}

TEST(SentryDsn, StoreUrls) {
    const struct {
        const char* dsn;
        const char* url;
    } cases[] = {
        {"https://pub:sec@H/base/42", "https://H/base/api/42/store/"},
        {"HTTPS://pub:sec@H/42", "https://H/api/42/store/"},
        {"Http://pub:sec@127.0.0.1:8080/7", "http://127.0.0.1:8080/api/7/store/"},
        {"ftp://pub:sec@H/42", ""},
        {"httpx://pub:sec@H/42", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        sentry_client::dsn d;
        ASSERT_TRUE(d.parse(c.dsn));
        EXPECT_EQ(str(sentry_client::store_url(d)), c.url);
    }
    // Records not made by parse: a path without its final "/" gives no URL.
    sentry_client::dsn d;
    ASSERT_TRUE(d.parse("https://pub:sec@H/base/42"));
    d.path = "base";
    EXPECT_EQ(str(sentry_client::store_url(d)), "");
}

// A filter that wants nothing: the tests hand entries to consume themselves.
krel::incident::filter wants_nothing() {
    return krel::make_shared<krel::incident::filter_function>(
        [](const krel::incident::filter_input&) { return krel::incident::filter_result::none; });
}

inline constexpr krel::incident::scope test_root{"SoftphoneIncident"};
inline constexpr krel::incident::scope test_child{"Child", &test_root};

krel::shared_ptr<const krel::incident::entry> make_entry(const std::string& message, std::int32_t level = 4,
                                                         const krel::incident::scope* in = nullptr,
                                                         const std::string& origin = "a.cpp:1") {
    auto e = krel::make_shared<krel::incident::entry>();
    e->origin = std::string_view(origin);
    e->level = level;
    e->scope = in;
    e->message = std::string_view(message);
    e->timestamp = 250000; // 1970-01-01 00:00:00.250 UTC
    return krel::shared_ptr<const krel::incident::entry>(std::move(e));
}

krel::json::dict event_of(const sentry_fake::record& r) {
    krel::json::dict d;
    EXPECT_TRUE(krel::json::parse_dict(d, std::string_view(r.body))) << r.body;
    return d;
}

std::string member(const krel::json::dict& d, const char* key) {
    const krel::json::object* v = d.find(key);
    const krel::string* s = v ? v->string_if() : nullptr;
    return s ? str(*s) : std::string("<none>");
}

const krel::json::dict* sub(const krel::json::dict& d, const char* key) {
    const krel::json::object* v = d.find(key);
    return v ? v->dict_if() : nullptr;
}

class SentryClientAgainstFake : public ::testing::Test {
protected:
    void start(const std::vector<int>& statuses, sentry_client::config config = {}) {
        if (!krel::test::have_python3())
            GTEST_SKIP() << "python3 is not installed";
        fake = std::make_unique<sentry_fake>(statuses);
        ASSERT_TRUE(fake->started());
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<loopback_test::no_detector>();
        network = std::make_unique<krel::network::communicator2>(std::move(env));
        if (config.key.host.empty()) {
            ASSERT_TRUE(config.key.parse(std::string_view(fake->dsn("pub", "sec"))));
        }
        client = std::make_unique<sentry_client>(*network, config, wants_nothing());
    }
    void TearDown() override {
        client.reset();
        network.reset();
        pump.run_until_idle();
    }

    // Turns the loop until the fake has seen `n` requests and the client has no request running.
    bool requests(std::size_t n) {
        return pump.run_until([&] { return fake->count() >= n && client->last_attempt() != 1; }, 10000) &&
               fake->count() == n;
    }
    void advance_ms(std::int64_t ms) {
        clock.advance_ms(ms);
        pump.run_until_idle();
    }

    krel::time::fake_clock clock;
    krel::message_pump pump;
    std::unique_ptr<sentry_fake> fake;
    std::unique_ptr<krel::network::communicator2> network;
    std::unique_ptr<sentry_client> client;
};

TEST_F(SentryClientAgainstFake, AnEventCarriesTheEntryAndTheVersion4Header) {
    sentry_client::config config;
    config.platform = "Linux";
    config.release = "1234";
    config.tags.push_back({"zone", "b"});
    config.tags.push_back({"area", "a"});
    start({}, config);
    // Past 2038 the header's seconds still come out whole (they do not fit 32 bits any more).
    clock.set_realtime_us(2240000000LL * 1000000);
    auto e = krel::make_shared<krel::incident::entry>(*make_entry("Something broke", 0, &test_child));
    e->data.set(krel::stable_array<char>("Build"), krel::stable_array<char>("77"));
    e->data.set(krel::stable_array<char>("Alpha"), krel::stable_array<char>("first"));
    client->consume(krel::shared_ptr<const krel::incident::entry>(std::move(e)));
    ASSERT_TRUE(requests(1));

    const sentry_fake::record r = fake->records()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/42/store/");
    EXPECT_EQ(
        r.header("X-Sentry-Auth"),
        "Sentry sentry_version=4, sentry_client=tarvento-sentry-client/1.0, sentry_timestamp=2240000000, "
        "sentry_key=pub, sentry_secret=sec");
    EXPECT_EQ(r.header("Content-Type"), "<none>");
    EXPECT_EQ(r.header("Cookie"), "<none>");

    // Indented by three spaces, members in key order.
    EXPECT_EQ(r.body.rfind("{\n   \"culprit\" : \"a.cpp:1\",\n   \"event_id\" : ", 0), 0u) << r.body;
    EXPECT_EQ(r.body.back(), '\n');
    const krel::json::dict event = event_of(r);
    std::vector<std::string> keys;
    for (const auto& m : event)
        keys.push_back(str(m.first));
    EXPECT_EQ(keys, (std::vector<std::string>{"culprit", "event_id", "extra", "level", "logger", "message",
                                              "platform", "release", "tags", "timestamp"}));
    EXPECT_EQ(member(event, "level"), "fatal"); // Request Only
    EXPECT_EQ(member(event, "timestamp"), "1970-01-01T00:00:00.250");
    EXPECT_EQ(member(event, "message"), "Something broke");
    EXPECT_EQ(member(event, "logger"), "tarvento-sentry-client");
    EXPECT_EQ(member(event, "platform"), "Linux");
    EXPECT_EQ(member(event, "release"), "1234");
    const std::string id = member(event, "event_id");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    const int byte7 = std::stoi(id.substr(14, 2), nullptr, 16);
    const int byte8 = std::stoi(id.substr(16, 2), nullptr, 16);
    EXPECT_EQ(byte7 & ~0x0b, 0x04);
    EXPECT_EQ(byte8 & ~0x02, 0x01);
    const krel::json::dict* extra = sub(event, "extra");
    ASSERT_TRUE(extra);
    EXPECT_EQ(member(*extra, "Incident Scope"), "SoftphoneIncident/Child");
    EXPECT_EQ(member(*extra, "Alpha"), "first");
    EXPECT_EQ(member(*extra, "Build"), "77");
    const krel::json::dict* tags = sub(event, "tags");
    ASSERT_TRUE(tags);
    EXPECT_EQ(member(*tags, "area"), "a");
    EXPECT_EQ(member(*tags, "zone"), "b");
}

TEST_F(SentryClientAgainstFake, LevelsAndQueueOrder) {
    start({});
    const struct {
        std::int32_t level;
        const char* expected;
    } levels[] = {{1, "debug"}, {2, "info"}, {3, "warning"}, {4, "error"}, {5, "fatal"}, {9, "fatal"}};
    // All but the first arrive while the first request runs: they go after it, oldest first.
    for (const auto& l : levels)
        client->consume(make_entry("level " + std::to_string(l.level), l.level));
    EXPECT_EQ(client->pending_count(), 6);
    ASSERT_TRUE(requests(6));
    const auto got = fake->records();
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const krel::json::dict event = event_of(got[i]);
        EXPECT_EQ(member(event, "message"), "level " + std::to_string(levels[i].level));
        EXPECT_EQ(member(event, "level"), levels[i].expected);
        EXPECT_EQ(member(*sub(event, "extra"), "Incident Scope"), "unknown");
    }
    EXPECT_EQ(client->pending_count(), 0);
}

// 5xx answers are retried with the same event after 5, 10, 20 s; a success resets the delay; a 400
// and a 302 (not followed) remove their entries.
TEST_F(SentryClientAgainstFake, ServerErrorsAreRetriedWithGrowingDelay) {
    start({503, 500, 503, 200, 400, 302});
    client->consume(make_entry("first"));
    ASSERT_TRUE(requests(1));
    const std::int64_t delays[] = {5000, 10000, 20000};
    std::size_t seen = 1;
    for (const std::int64_t delay : delays) {
        SCOPED_TRACE(delay);
        EXPECT_EQ(client->retry_delay_ms(),
                  std::min<std::int64_t>(delay * 2, sentry_client::max_retry_delay_ms));
        advance_ms(delay - 1);
        EXPECT_TRUE(requests(seen)) << "retried early";
        advance_ms(1);
        ASSERT_TRUE(requests(++seen));
    }
    auto got = fake->records();
    ASSERT_EQ(got.size(), 4u);
    for (const auto& r : got) {
        EXPECT_EQ(member(event_of(r), "event_id"), member(event_of(got[0]), "event_id"));
        EXPECT_EQ(member(event_of(r), "message"), "first");
    }
    // The retry carries the time of its own sending.
    EXPECT_NE(got[0].header("X-Sentry-Auth"), got[3].header("X-Sentry-Auth"));
    EXPECT_EQ(client->retry_delay_ms(), sentry_client::initial_retry_delay_ms);
    EXPECT_EQ(client->pending_count(), 0);

    client->consume(make_entry("refused"));
    client->consume(make_entry("redirected"));
    client->consume(make_entry("after"));
    ASSERT_TRUE(requests(7));
    got = fake->records();
    EXPECT_EQ(member(event_of(got[4]), "message"), "refused");
    EXPECT_EQ(member(event_of(got[5]), "message"), "redirected");
    EXPECT_EQ(member(event_of(got[6]), "message"), "after");
    EXPECT_EQ(got[6].method, "POST"); // nothing went to the redirect's target
    EXPECT_EQ(client->retry_delay_ms(), sentry_client::initial_retry_delay_ms);
}

// A server that takes the request and never answers: the HTTP client gives up after its 30 s of
// silence, and the same event goes again on a fresh request after the first retry delay.
TEST_F(SentryClientAgainstFake, ASilentServerTimesOutAndTheEventIsRetried) {
    start({0});
    client->consume(make_entry("unanswered"));
    ASSERT_TRUE(pump.run_until([&] { return fake->count() == 1; }, 10000));
    EXPECT_EQ(client->last_attempt(), 1);
    // The HTTP client's inactivity check runs every 50 ms of the (fake) clock.
    for (int step = 0; step < 30000 / 50 - 1; ++step)
        advance_ms(50);
    EXPECT_EQ(client->last_attempt(), 1) << "still waiting just before 30 s";
    for (int step = 0; step < 4 && client->last_attempt() == 1; ++step)
        advance_ms(50);
    EXPECT_NE(client->last_attempt(), 1) << "given up after 30 s";
    EXPECT_EQ(client->pending_count(), 1);
    EXPECT_EQ(fake->count(), 1u);
    advance_ms(sentry_client::initial_retry_delay_ms);
    ASSERT_TRUE(requests(2));
    const auto got = fake->records();
    EXPECT_EQ(got[1].status, 200);
    EXPECT_EQ(member(event_of(got[1]), "event_id"), member(event_of(got[0]), "event_id"));
    EXPECT_EQ(client->pending_count(), 0);
}

TEST_F(SentryClientAgainstFake, TheMinuteBudgetHoldsEntriesUntilTheNextTick) {
    sentry_client::config config;
    config.sends_per_minute = 2;
    start({}, config);
    for (int i = 0; i < 5; ++i)
        client->consume(make_entry("entry " + std::to_string(i)));
    ASSERT_TRUE(requests(2));
    EXPECT_EQ(client->pending_count(), 3);
    advance_ms(59999);
    EXPECT_TRUE(requests(2));
    advance_ms(1);
    ASSERT_TRUE(requests(4));
    advance_ms(60000);
    ASSERT_TRUE(requests(5));
    const auto got = fake->records();
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(member(event_of(got[i]), "message"), "entry " + std::to_string(i));
}

// Past the queue limit entries are dropped and counted by level, scope and origin, letter case of the
// key ignored; the counts follow the queued entries as an event of their own.
TEST_F(SentryClientAgainstFake, DropsPastTheQueueLimitAreReported) {
    sentry_client::config config;
    config.queue_limit = 2;
    start({}, config);
    client->consume(make_entry("kept 1"));
    client->consume(make_entry("kept 2"));
    client->consume(make_entry("dropped", 4, nullptr, "Origin.cpp:9"));
    client->consume(make_entry("dropped too", 4, nullptr, "ORIGIN.cpp:9"));
    client->consume(make_entry("dropped warning", 3, &test_child, "b.cpp:2"));
    const auto missed = client->missed();
    ASSERT_EQ(missed.size(), 2);
    EXPECT_EQ(str(missed[0].first), "Error:unknown@Origin.cpp:9");
    EXPECT_EQ(missed[0].second, 2);
    EXPECT_EQ(str(missed[1].first), "Warning:SoftphoneIncident/Child@b.cpp:2");
    EXPECT_EQ(missed[1].second, 1);

    ASSERT_TRUE(requests(3));
    const auto got = fake->records();
    EXPECT_EQ(member(event_of(got[0]), "message"), "kept 1");
    EXPECT_EQ(member(event_of(got[1]), "message"), "kept 2");
    const krel::json::dict report = event_of(got[2]);
    EXPECT_EQ(member(report, "message"), "Missed incident counts.");
    EXPECT_EQ(member(report, "level"), "warning");
    const krel::json::dict* extra = sub(report, "extra");
    ASSERT_TRUE(extra);
    EXPECT_EQ(member(*extra, "Error:unknown@Origin.cpp:9"), "2");
    EXPECT_EQ(member(*extra, "Warning:SoftphoneIncident/Child@b.cpp:2"), "1");
    EXPECT_EQ(member(*extra, "Incident Scope"), "unknown");
    EXPECT_TRUE(client->missed().empty());
}

TEST_F(SentryClientAgainstFake, ThePrepareHookDecidesWhatIsSent) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "python3 is not installed";
    fake = std::make_unique<sentry_fake>();
    ASSERT_TRUE(fake->started());
    krel::network::communicator2::environment env;
    env.interface_detector = krel::make_shared<loopback_test::no_detector>();
    network = std::make_unique<krel::network::communicator2>(std::move(env));
    sentry_client::config config;
    ASSERT_TRUE(config.key.parse(std::string_view(fake->dsn("pub", "sec"))));
    client = std::make_unique<sentry_client>(
        *network, config, wants_nothing(), [](krel::shared_ptr<const krel::incident::entry> e) {
            auto copy = krel::make_shared<krel::incident::entry>(*e);
            copy->message = "masked";
            return krel::shared_ptr<const krel::incident::entry>(std::move(copy));
        });
    client->consume(make_entry("password=hunter2"));
    ASSERT_TRUE(requests(1));
    EXPECT_EQ(fake->records()[0].body.find("hunter2"), std::string::npos);
    EXPECT_EQ(member(event_of(fake->records()[0]), "message"), "masked");
}

// Without a usable store URL entries are dropped without a request.
TEST_F(SentryClientAgainstFake, NoUrlNoRequest) {
    for (const char* scheme : {"ftp", "gopher"}) {
        SCOPED_TRACE(scheme);
        sentry_client::config config;
        start({}, config);
        client.reset();
        ASSERT_TRUE(config.key.parse(std::string_view(fake->dsn("pub", "sec"))));
        config.key.scheme = scheme;
        client = std::make_unique<sentry_client>(*network, config, wants_nothing());
        EXPECT_TRUE(client->store_url().empty());
        client->consume(make_entry("nowhere"));
        EXPECT_EQ(client->pending_count(), 0);
        pump.run_for(100);
        EXPECT_EQ(fake->count(), 0u);
        client.reset();
        network.reset();
    }
}

// A flush waits for the queue to drain before its completion runs.
TEST_F(SentryClientAgainstFake, FlushCompletesOnceTheQueueIsEmpty) {
    start({503});
    client->consume(make_entry("one"));
    bool flushed = false;
    client->flush(krel::make_message([&] { flushed = true; }));
    ASSERT_TRUE(requests(1));
    pump.run_until_idle();
    EXPECT_FALSE(flushed);
    advance_ms(5000);
    ASSERT_TRUE(requests(2));
    EXPECT_TRUE(pump.run_until([&] { return flushed; }, 5000));
}

} // namespace
