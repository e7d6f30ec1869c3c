// The incident reporter as the SDK module wires it, against a Python Sentry fake on 127.0.0.1: only
// incidents are uploaded, with the installation's and the device's fields, masked; a server error is
// retried after a growing delay; drops past the queue limit are reported. The clock is faked, so the
// delays and the minute budget are stepped, never waited for. Each case is a process of its own.

#include "loopback_network_test_support.h"
#include "shared/IncidentReporter/Impl/IncidentReporterServiceImpl.h"

#include "no_interfaces_test_support.h"
#include "preference_keys_test_support.h"
#include "sdk_start_test_support.h"

#include "../../krel/tests/python_test_support.h"
#include "../../krel/tests/sentry_fake_support.h"

#include "krel_incident.h"
#include "krel_json.h"
#include "krel_json_parser.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_time.h"

#include "shared/IncidentReporter/IncidentReport.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Net/NetworkService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"
#include "shared/Translations/LocaleService.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <memory>
#include <string>
#include <vector>

namespace {

using krel::test::sentry_fake;
using Rurezizer::SdkServiceHolder;
using Rurezizer::IncidentReporter::IncidentReporterService;
using Rurezizer::IncidentReporter::IncidentReporterServiceImpl;

std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// The socket factory without the machine's interfaces, for the fake on the loopback address.
using sdk_test::LoopbackNetwork;

class TwoLocales final : public Rurezizer::Translations::LocaleService {
public:
    krel::optional<krel::string> currentLocale() override { return krel::string("de-DE"); }
    krel::array<krel::string> locales() override {
        return krel::array<krel::string>{krel::string("de-DE"), krel::string("en-US")};
    }
};

void registerTestServices(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LoopbackNetwork, Rurezizer::Net::NetworkService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LoopbackNetwork>()); }));
    bundle.register_service(
        krel::service_definition::make<TwoLocales, Rurezizer::Translations::LocaleService>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TwoLocales>()); }));
}

void startContextBound() {
    SdkServiceHolder::StateChange change;
    SdkServiceHolder::instance().startContextBound(KREL_LOCATION);
}

void stopContextBound() {
    SdkServiceHolder::StateChange change;
    SdkServiceHolder::instance().stopContextBound(KREL_LOCATION);
}

IncidentReporterServiceImpl* reporterService() {
    const auto service = SdkServiceHolder::get<IncidentReporterService>().lock();
    return dynamic_cast<IncidentReporterServiceImpl*>(service.get());
}

krel::json::dict eventOf(const sentry_fake::record& r) {
    krel::json::dict d;
    EXPECT_TRUE(krel::json::parse_dict(d, std::string_view(r.body))) << r.body;
    return d;
}

std::string member(const krel::json::dict& d, const char* key) {
    const krel::json::object* v = d.find(key);
    const krel::string* s = v ? v->string_if() : nullptr;
    return s ? str(*s) : std::string("<none>");
}

const krel::json::dict& extraOf(const krel::json::dict& event) {
    static const krel::json::dict none;
    const krel::json::object* v = event.find("extra");
    return v && v->dict_if() ? *v->dict_if() : none;
}

// The module started with the test's network and locales, the DSN set, the ContextBound stage up
// and the reporter created.
struct Started {
    explicit Started(const sentry_fake& fake) {
        sdk_test::startSdkModule(registerTestServices);
        sdk_test::sharedKeys().sentryDsn.overrideDefault(
            std::string_view(fake.dsn("public7", "s3cr3t-dsn-key")));
        startContextBound();
        service = reporterService();
        if (service)
            service->createIncidentReporter();
        client = service ? service->reporter() : nullptr;
    }
    ~Started() { stopContextBound(); }

    // Turns the loop until the fake has seen `n` requests and no request runs.
    bool requests(const sentry_fake& fake, std::size_t n) {
        return pump.run_until([&] { return fake.count() >= n && client->last_attempt() != 1; }, 20000) &&
               fake.count() == n;
    }
    void advanceMs(std::int64_t ms) {
        clock.advance_ms(ms);
        pump.run_until_idle();
    }

    krel::time::fake_clock clock;
    krel::message_pump pump;
    IncidentReporterServiceImpl* service = nullptr;
    krel::network::sentry_client* client = nullptr;
};

TEST(IncidentReporter, OnlyIncidentsAreUploadedWithDeviceFieldsAndSecretsMasked) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "python3 is not installed";
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        const sentry_fake fake;
        ASSERT_TRUE(fake.started());
        prefs_test::KeptEntries everything; // what a log file would receive, before any masking
        Started sdk(fake);
        ASSERT_NE(sdk.client, nullptr);
        EXPECT_EQ(str(sdk.client->store_url()),
                  "http://127.0.0.1:" + std::to_string(fake.port()) + "/api/42/store/");

        Security::SensitiveFieldsServiceImpl::instance().add("hunter2");
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("an ordinary error, not an incident");
        Rurezizer::IncidentReporter::reportIncident(
            KREL_LOCATION, 4,
            "Settings file cannot be decrypted\nhunter2\nAuthorization: Digest response=\"ab12\"");
        ASSERT_TRUE(sdk.requests(fake, 1));
        sdk.pump.run_for(100);
        ASSERT_EQ(fake.count(), 1u) << "only the incident";

        const sentry_fake::record r = fake.records()[0];
        EXPECT_EQ(r.header("X-Sentry-Auth"),
                  "Sentry sentry_version=4, sentry_client=tarvento-sentry-client/1.0, sentry_timestamp=" +
                      std::to_string(krel::time::now_seconds64().value) +
                      ", sentry_key=public7, sentry_secret=s3cr3t-dsn-key");
        EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("ab12"), std::string::npos) << r.body;
        const krel::json::dict event = eventOf(r);
        EXPECT_EQ(member(event, "message"),
                  "Settings file cannot be decrypted\n*****\nAuthorization: Digest *****");
        EXPECT_EQ(member(event, "level"), "error");

        const auto runtime = SdkServiceHolder::get<Rurezizer::Runtime::RuntimeInfoService>().lock();
        ASSERT_TRUE(runtime);
        EXPECT_EQ(member(event, "platform"), str(runtime->getPlatformName()));
        EXPECT_EQ(member(event, "release"), std::to_string(runtime->getBuildNumber()));
        const krel::json::dict& extra = extraOf(event);
        std::vector<std::string> keys;
        for (const auto& m : extra)
            keys.push_back(str(m.first));
        EXPECT_EQ(keys, (std::vector<std::string>{"Application Version", "Build", "CPU Version",
                                                  "Device Type", "Identifier", "Incident Scope", "Locale",
                                                  "Platform", "Platform Version"}));
        EXPECT_EQ(member(extra, "Incident Scope"), "SoftphoneIncident");
        EXPECT_EQ(member(extra, "Identifier"), str(sdk_test::sharedKeys().instSalt.getStringValue()));
        EXPECT_EQ(member(extra, "Locale"), "de-DE,en-US");
        EXPECT_EQ(member(extra, "Platform"), str(runtime->getPlatformName()));
        EXPECT_EQ(member(extra, "Platform Version"), str(runtime->getPlatformVersion()));
        EXPECT_EQ(member(extra, "Device Type"), str(runtime->getDeviceModel()));
        EXPECT_EQ(member(extra, "CPU Version"), str(runtime->getCpuArchitecture()));
        EXPECT_EQ(member(extra, "Application Version"), str(runtime->getVersion()));
        EXPECT_EQ(member(extra, "Build"), std::to_string(runtime->getBuildNumber()));

        // The DSN and its secret never reach a log in the clear: nothing logged them, and every sink
        // masks them wherever they turn up.
        everything.flush();
        for (const auto& e : everything.got) {
            std::string all = str(e->message) + str(e->details);
            for (const auto* node : e->data)
                all += str(node->key) + "=" + str(node->value.view()) + ";";
            EXPECT_EQ(all.find("s3cr3t-dsn-key"), std::string::npos) << all;
        }
        EXPECT_EQ(str(Security::SensitiveFieldsServiceImpl::instance().masked("key s3cr3t-dsn-key")),
                  "key *****");

        // Made once: a second call keeps the client.
        sdk.service->createIncidentReporter();
        EXPECT_EQ(sdk.service->reporter(), sdk.client);
    });
}

// An incident nobody wants costs no service look-up: the first look-up would start the SDK's stage.
// Once a consumer wants the scope, the fields are filled; the locales are the session's languages.
TEST(IncidentReporter, UnwantedIncidentsReadNoService) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        ::setenv("LANGUAGE", "pt_BR.UTF-8:de", 1);
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        Rurezizer::IncidentReporter::reportIncident(KREL_LOCATION, 4, "nobody listens");
        EXPECT_FALSE(SdkServiceHolder::instance().isContextFreeStarted());

        prefs_test::KeptEntries kept;
        Rurezizer::IncidentReporter::reportIncident(KREL_LOCATION, 3, "someone listens");
        const auto got = kept.withMessage("someone listens");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(SdkServiceHolder::instance().isContextFreeStarted());
        EXPECT_EQ(got[0]->scope, &Rurezizer::IncidentReporter::incidentScope);
        EXPECT_EQ(got[0]->level, 3);
        std::vector<std::string> keys;
        for (const auto* node : got[0]->data)
            keys.push_back(str(node->key.view()));
        EXPECT_EQ(keys, (std::vector<std::string>{"Identifier", "Platform", "Platform Version", "Device Type",
                                                  "Locale", "CPU Version", "Application Version", "Build"}));
        EXPECT_EQ(prefs_test::KeptEntries::field(*got[0], "Locale"), "pt-BR,de");
    });
}

TEST(IncidentReporter, NoDsnNoClient) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule(registerTestServices);
        startContextBound();
        IncidentReporterServiceImpl* service = reporterService();
        ASSERT_NE(service, nullptr);
        service->createIncidentReporter();
        EXPECT_EQ(service->reporter(), nullptr);
        // A DSN set later is taken by the next call.
        sdk_test::sharedKeys().sentryDsn.overrideDefault("https://pub:sec@sentry.invalid/1");
        service->createIncidentReporter();
        krel::network::sentry_client* made = service->reporter();
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(str(made->store_url()), "https://sentry.invalid/api/1/store/");
        sdk_test::sharedKeys().sentryDsn.overrideDefault("https://pub:sec@other.invalid/2");
        service->createIncidentReporter();
        EXPECT_EQ(service->reporter(), made);
        stopContextBound();
    });
}

TEST(IncidentReporter, AServerErrorIsRetriedWithGrowingDelay) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "python3 is not installed";
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        const sentry_fake fake({500, 500});
        ASSERT_TRUE(fake.started());
        Started sdk(fake);
        ASSERT_NE(sdk.client, nullptr);
        Rurezizer::IncidentReporter::reportIncident(KREL_LOCATION, 4, "Quick-dial store cannot be read");
        ASSERT_TRUE(sdk.requests(fake, 1));
        for (const std::int64_t delay : {5000, 10000}) {
            SCOPED_TRACE(delay);
            sdk.advanceMs(delay - 1);
            EXPECT_TRUE(sdk.requests(fake, fake.count())) << "not before its delay";
            const std::size_t before = fake.count();
            sdk.advanceMs(1);
            ASSERT_TRUE(sdk.requests(fake, before + 1));
        }
        const auto got = fake.records();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].status, 500);
        EXPECT_EQ(got[2].status, 200);
        EXPECT_EQ(member(eventOf(got[2]), "event_id"), member(eventOf(got[0]), "event_id"));
        EXPECT_EQ(sdk.client->pending_count(), 0);
        EXPECT_EQ(sdk.client->retry_delay_ms(), krel::network::sentry_client::initial_retry_delay_ms);
    });
}

// 102 incidents at once: one in flight and 99 waiting fill the queue of 100, the last two are counted
// and, once the others went out (20 a minute), reported under their level, scope and origin.
TEST(IncidentReporter, DropsPastTheQueueLimitAreReported) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "python3 is not installed";
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        const sentry_fake fake;
        ASSERT_TRUE(fake.started());
        Started sdk(fake);
        ASSERT_NE(sdk.client, nullptr);
        const krel::location where = KREL_LOCATION;
        for (int i = 0; i < 102; ++i)
            Rurezizer::IncidentReporter::reportIncident(where, 4,
                                                        std::string_view("incident " + std::to_string(i)));
        ASSERT_TRUE(sdk.requests(fake, 20)) << "the first minute's budget";
        // The counts became their report at the first success; it waits behind the other 80.
        EXPECT_EQ(sdk.client->pending_count(), 81);
        EXPECT_TRUE(sdk.client->missed().empty());
        for (std::size_t expected = 40; expected <= 101;
             expected = std::min<std::size_t>(expected + 20, 101)) {
            sdk.advanceMs(60000);
            ASSERT_TRUE(sdk.requests(fake, expected));
            if (expected == 101)
                break;
        }
        const auto got = fake.records();
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(member(eventOf(got[static_cast<std::size_t>(i)]), "message"),
                      "incident " + std::to_string(i));
        const krel::json::dict report = eventOf(got[100]);
        EXPECT_EQ(member(report, "message"), "Missed incident counts.");
        EXPECT_EQ(member(report, "level"), "warning");
        const std::string key = "Error:SoftphoneIncident@" + str(krel::incident::hidden::origin_text(where));
        EXPECT_EQ(member(extraOf(report), key.c_str()), "2") << got[100].body;
        EXPECT_EQ(sdk.client->pending_count(), 0);
    });
}

} // namespace
