// The running context's answer to changed preferences and a changed network: many writes make one
// settings pass; each owned object is touched only when a key it follows was marked (TLS, contact
// sources, contact synchronisation, SIP capture, recordings uploader, location engine); a network
// change forgets the DNS cache only when "noDNSCache" asks for it, and measures the path again with
// the network meter.

#include "context_start_test_support.h"
#include "dns_test_support.h"

#include "../../siplib/tests/rtp_udp_socket_test_support.h"

#include "krel_incident.h"
#include "krel_net_communicator2.h"
#include "krel_net_dns_client.h"
#include "shared/CallRecordingsUploader/Agent.h"
#include "shared/Context/SipMessageCapture.h"
#include "shared/Contacts/PersistentStorage.h"
#include "shared/Contacts/Source/Base.h"
#include "shared/Events/GenericBus.h"
#include "shared/Location/LocationEngine.h"
#include "shared/Net/NetworkService.h"
#include "sip/sip_transport_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using context_test::Sdk;
using context_test::withDefaults;
using context_test::xml;
using Rurezizer::Context;
using Rurezizer::SdkServiceHolder;
using strings = std::vector<std::string>;

// What the SDK's public interface does after a write: ask for a pass over the bus. The pass runs
// when the loop turns.
void askForPass() {
    SdkServiceHolder::get<Events::SdkBus>().lock()->post(Events::SdkEvent(Events::Event::SettingsChanged{}));
}

void pass(Sdk& sdk) {
    askForPass();
    sdk.pump.run_until_idle();
}

krel::network::communicator2& communicator() {
    krel::network::communicator2* c = SdkServiceHolder::get<Rurezizer::Net::NetworkService>().lock()->communicator();
    EXPECT_NE(c, nullptr);
    return *c;
}

// Counts the context's location engines and lets the test say whether the platform's engine works
// and whether a rule can override the location.
class Engine final : public Rurezizer::LocationEngine {
public:
    bool subscribeForLocationChanges(const void*, SubscriptionOptions) override { return true; }
    void unsubscribeFromLocationChanges(const void*) override {}
    bool isSupported() override { return true; }
    Status status() override { return Status::Stopped; }
    krel::optional<Rurezizer::Location> location() override { return nullptr; }
};

class ObservedContext final : public Context {
public:
    static inline bool platformEngine = false;
    static inline bool overridesLocation = false;
    static inline std::string syncService;

    void createLocationEngine() override {
        ++enginesMade;
        if (platformEngine)
            setLocationEngine(std::make_unique<Engine>());
        Context::createLocationEngine();
    }
    bool rewritingOverridesLocation() override { return overridesLocation; }
    Rurezizer::Contacts::ContactSyncSettings contactSyncSettings() override {
        ++syncSettingsMade;
        Rurezizer::Contacts::ContactSyncSettings settings;
        settings.texts[0] = krel::string(krel::string_ref(syncService));
        settings.texts[1] = sharedKeys().contactSyncHost.getStringValue();
        return settings;
    }

    int enginesMade = 0;
    int syncSettingsMade = 0;
};

// The records the context's capture hands over for one entry logged as the SIP transport logs a
// message.
int capturedRecords(Sdk& sdk, Context& context) {
    Rurezizer::SipMessageCapture* capture = context.sipMessageCapture();
    EXPECT_NE(capture, nullptr);
    int records = 0;
    capture->messageCallback = [&](Rurezizer::SipMessage&) { ++records; };
    if (auto log = krel::incident::log_warning(KREL_LOCATION, {}, Sip::transport_message_scope)) {
        log.add_field("Direction", krel::string_ref("Outgoing"));
        log.details("OPTIONS sip:capture.test SIP/2.0\r\n\r\n");
    }
    bool flushed = false;
    capture->flush(krel::make_message([&] { flushed = true; }));
    EXPECT_TRUE(sdk.pump.run_until([&] { return flushed; }, 5000));
    capture->messageCallback = nullptr;
    return records;
}

// Writes made before the loop turns add up into one pass: one notification, one pass's save (the
// marks it clears go only after a save that worked), and every write applied in it.
TEST(ContextSettingsChanges, TenWritesBeforeTheLoopTurnsMakeOnePass) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        pass(sdk);
        int notified = 0;
        auto handle = sdk.callbacks->addSettingsChangedCallback(
            Rurezizer::ContextCallbacksService::Callback([&] { ++notified; }));
        int published = 0;
        auto seen = SdkServiceHolder::get<Events::SdkBus>().lock()->onAny(
            Events::SdkBus::Callback([&](const Events::SdkEvent& e) { published += e.index() == 2 ? 1 : 0; }));
        const std::string settingsFile = Sdk::dataPath() + "/settings.sxml";
        ASSERT_TRUE(std::filesystem::remove(settingsFile));

        auto& k = Sdk::keys();
        const std::pair<::PreferenceKeys::BasicKey*, const char*> writes[] = {
            {&k.minTlsVersion, "1.3"},
            {&k.minRsaKeySize, "3072"},
            {&k.contactMatchOrder, "qd,contacts"},
            {&k.contactSyncHost, "sync.example"},
            {&k.locationPolicy, "required"},
            {&k.callRecordingsUploader.url, "https://rec.example/up"},
            {&k.sipMessageCapture, "1"},
            {&k.noDNSCache, "1"},
            {&k.networkConstraint, "wifi"},
            {&k.eulaAgreed, "1"},
        };
        for (const auto& [key, text] : writes) {
            key->setStringValue(krel::string_ref(text));
            askForPass();
        }
        sdk.pump.run_until_idle();

        EXPECT_EQ(notified, 1);
        EXPECT_EQ(published, 1);
        EXPECT_TRUE(std::filesystem::exists(settingsFile));
        for (const auto& [key, text] : writes)
            EXPECT_FALSE(key->changed()) << text;
        EXPECT_EQ(communicator().get_network_parameters().tls_options.min_version, krel::protocol::tls::tls_1_3);
        const auto& kinds = communicator().get_interface_constraint();
        EXPECT_EQ(std::vector<std::uint32_t>(kinds.begin(), kinds.end()), std::vector<std::uint32_t>{2})
            << "the pass restricts the communicator to the named kind";
        ASSERT_NE(context.callRecordingsUploader(), nullptr);
        EXPECT_EQ(sdk_test::text(context.callRecordingsUploader()->url().view()), "https://rec.example/up");
        EXPECT_EQ(capturedRecords(sdk, context), 1);
    });
}

// The TLS settings are handed over again only for a marked TLS key; a change of one of them touches
// nothing else the context owns.
TEST(ContextSettingsChanges, OnlyATlsKeyAppliesTheTlsSettingsAgain) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        auto& context = Context::create<ObservedContext>(withDefaults(
            {{"callRecordingsUploaderUrl", "https://rec.example/up"}, {"contactSourceType", "dav,google"}}));
        pass(sdk);
        krel::network::communicator2& c = communicator();
        // The start handed the preferences' record over.
        EXPECT_EQ(c.get_network_parameters().tls_options.min_version, krel::protocol::tls::tls_1_2);

        // A record of the test's own stays while no TLS key changes.
        krel::network::tls_options own = c.get_network_parameters().tls_options;
        own.min_version = krel::protocol::tls::tls_1_1;
        c.set_tls_options(own);
        Sdk::keys().contactSyncHost.setStringValue("sync.example");
        pass(sdk);
        EXPECT_EQ(c.get_network_parameters().tls_options.min_version, krel::protocol::tls::tls_1_1);

        const void* storage = Context::currentContactStorage();
        const auto* firstSource = Context::currentContactStorage()->sources().front().get();
        const void* uploader = context.callRecordingsUploader();
        const void* engine = context.locationEngine();
        const int engines = context.enginesMade;
        Sdk::keys().minTlsVersion.setStringValue("1.3");
        pass(sdk);
        EXPECT_EQ(c.get_network_parameters().tls_options.min_version, krel::protocol::tls::tls_1_3);
        EXPECT_EQ(Context::currentContactStorage(), storage);
        EXPECT_EQ(Context::currentContactStorage()->sources().size(), 2u);
        EXPECT_EQ(Context::currentContactStorage()->sources().front().get(), firstSource);
        EXPECT_EQ(context.callRecordingsUploader(), uploader);
        EXPECT_EQ(context.locationEngine(), engine);
        EXPECT_EQ(context.enginesMade, engines);
        EXPECT_EQ(capturedRecords(sdk, context), 0);
    });
}

strings sourceKinds() {
    strings kinds;
    for (const auto& source : Context::currentContactStorage()->sources())
        kinds.push_back(sdk_test::text(source->type().to_string()));
    return kinds;
}

// Sources are made only for kinds the storage lacks and taken away only for kinds no longer listed;
// those that stay are the same objects (what they fetched is kept), in the order they had.
TEST(ContextSettingsChanges, ContactSourcesFollowTheListedKinds) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        sdk.start(withDefaults({{"contactSourceType", "dav,google"}}));
        pass(sdk);
        ASSERT_EQ(sourceKinds(), (strings{"dav", "google"}));
        const struct {
            const char* list;
            strings kinds;
        } steps[] = {
            {"google,dav", {"dav", "google"}},             // reordered: nothing made, nothing removed
            {"google,ab,dav,ws", {"dav", "google", "ws"}}, // "ab" has no source
            {"ws,google", {"google", "ws"}},
            {"ws,ws,office365,office365", {"ws", "office365"}},
            {"", {}},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.list);
            std::vector<std::pair<std::string, const void*>> before;
            for (const auto& source : Context::currentContactStorage()->sources())
                before.emplace_back(sdk_test::text(source->type().to_string()), source.get());
            const void* storage = Context::currentContactStorage();
            Sdk::keys().contactSourceType.setStringValue(krel::string_ref(step.list));
            pass(sdk);
            EXPECT_EQ(Context::currentContactStorage(), storage);
            EXPECT_EQ(sourceKinds(), step.kinds);
            for (const auto& source : Context::currentContactStorage()->sources()) {
                for (const auto& [kind, object] : before) {
                    if (kind == sdk_test::text(source->type().to_string())) {
                        EXPECT_EQ(source.get(), object) << kind;
                    }
                }
            }
        }
    });
}

// The synchronisation gets the platform's record again when its host (or the calling code) changed,
// and only then.
TEST(ContextSettingsChanges, ContactSyncTakesNewSettingsWhenItsHostChanges) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        ObservedContext::syncService = "https://contacts.example";
        auto& context = Context::create<ObservedContext>(xml("<config/>"));
        pass(sdk);
        Rurezizer::Contacts::TarventoContactSync* sync = context.contactSync();
        ASSERT_NE(sync, nullptr);
        const int made = context.syncSettingsMade;

        Sdk::keys().contactMatchOrder.setStringValue("qd,contacts");
        pass(sdk);
        EXPECT_EQ(context.syncSettingsMade, made);

        Sdk::keys().contactSyncHost.setStringValue("sync.example");
        pass(sdk);
        EXPECT_EQ(context.contactSync(), sync);
        EXPECT_EQ(context.syncSettingsMade, made + 1);
        EXPECT_EQ(sdk_test::text(sync->settings().texts[0].view()), "https://contacts.example");
        EXPECT_EQ(sdk_test::text(sync->settings().texts[1].view()), "sync.example");
    });
}

// The capture starts off, follows the key when it was marked, and keeps its state through passes
// about other keys.
TEST(ContextSettingsChanges, SipMessageCaptureFollowsItsKey) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        pass(sdk);
        EXPECT_EQ(capturedRecords(sdk, context), 0);
        Sdk::keys().sipMessageCapture.setStringValue("1");
        pass(sdk);
        EXPECT_EQ(capturedRecords(sdk, context), 1);
        Sdk::keys().contactMatchOrder.setStringValue("qd");
        pass(sdk);
        EXPECT_EQ(capturedRecords(sdk, context), 1);
        Sdk::keys().sipMessageCapture.setStringValue("0");
        pass(sdk);
        EXPECT_EQ(capturedRecords(sdk, context), 0);
    });
}

// A new address builds a new uploader; an emptied one leaves none, so nothing goes on posting to the
// old address; the other uploader keys alone do not rebuild it.
TEST(ContextSettingsChanges, RecordingsUploaderIsBuiltAgainForItsAddress) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(withDefaults({{"callRecordingsUploaderUrl", "https://rec.example/up"}}));
        pass(sdk);
        const void* first = context.callRecordingsUploader();
        ASSERT_NE(first, nullptr);

        Sdk::keys().callRecordingsUploader.method.setStringValue("PUT");
        pass(sdk);
        EXPECT_EQ(context.callRecordingsUploader(), first);

        Sdk::keys().callRecordingsUploader.url.setStringValue("https://rec.example/v2");
        pass(sdk);
        ASSERT_NE(context.callRecordingsUploader(), nullptr);
        EXPECT_EQ(sdk_test::text(context.callRecordingsUploader()->url().view()), "https://rec.example/v2");
        EXPECT_EQ(sdk_test::text(context.callRecordingsUploader()->method().view()), "PUT");

        Sdk::keys().callRecordingsUploader.url.setStringValue("");
        pass(sdk);
        EXPECT_EQ(context.callRecordingsUploader(), nullptr);
    });
}

// The engine is made again for each of its three keys, and on every pass while it is the inert one
// and a rule can override the location; a working engine is kept.
TEST(ContextSettingsChanges, LocationEngineIsMadeAgainForItsKeysAndForOverridingRules) {
    const struct {
        const char* what;
        bool platformEngine;
        bool overridesLocation;
        const char* key; // written before the pass; null for an unrelated key
        bool madeAgain;
    } cases[] = {
        {"locationPolicy", false, false, "locationPolicy", true},
        {"regLocationPolicy", true, false, "regLocationPolicy", true},
        {"eulaAgreed", false, false, "eulaAgreed", true},
        {"another key", false, false, nullptr, false},
        {"inert engine, overriding rules", false, true, nullptr, true},
        {"working engine, overriding rules", true, true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            ObservedContext::platformEngine = c.platformEngine;
            ObservedContext::overridesLocation = false;
            auto& context = Context::create<ObservedContext>(xml("<config/>"));
            pass(sdk);
            const int made = context.enginesMade;
            ASSERT_GE(made, 1);
            ObservedContext::overridesLocation = c.overridesLocation;
            auto& k = Sdk::keys();
            if (!c.key)
                k.contactMatchOrder.setStringValue("qd");
            else if (std::string(c.key) == "locationPolicy")
                k.locationPolicy.setStringValue("required");
            else if (std::string(c.key) == "regLocationPolicy")
                k.regLocationPolicy.setStringValue("optional");
            else
                k.eulaAgreed.setStringValue("1");
            pass(sdk);
            EXPECT_EQ(context.enginesMade, made + (c.madeAgain ? 1 : 0));
            ASSERT_NE(context.locationEngine(), nullptr);
            EXPECT_EQ(context.locationEngine()->isSupported(), c.platformEngine);
        });
    }
}

// A name the communicator's DNS client has cached is forgotten at a network change only with
// "noDNSCache" on; the server is the test's own on 127.0.0.1.
TEST(ContextSettingsChanges, NetworkChangeEmptiesTheDnsCacheOnlyWithNoDnsCache) {
    for (const bool noCache : {true, false}) {
        SCOPED_TRACE(noCache ? "noDNSCache on" : "noDNSCache off");
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            Context& context = sdk.start(xml("<config/>"));
            Sdk::keys().noDNSCache.setStringValue(noCache ? "1" : "0");
            pass(sdk);

            dns_test::scripted_server server(-1);
            ASSERT_NE(server.port(), 0);
            server.udp = [](const dns_test::message_bytes& q) {
                return std::vector<dns_test::message_bytes>{dns_test::answer_to(q, {0xC0000201})};
            };
            krel::network::dns::client& dns = communicator().dns_client();
            krel::network::dns::client::options options;
            krel::network::address nameserver;
            nameserver.ipv4 = 0x7F000001;
            nameserver.port = server.port();
            options.nameservers.push_back(nameserver);
            dns.set_options(options);

            bool answered = false;
            auto request = krel::make_auto<krel::network::dns::request>();
            request->name = krel::array_const_ref<char>("host.test");
            krel::handle2 query = dns.query_a(
                std::move(request),
                krel::network::dns::client::result_callback<krel::network::dns::a::record>(
                    [&](krel::auto_ptr<krel::network::dns::request>, krel::auto_ptr<krel::array<krel::network::dns::a::record>> r) {
                        answered = static_cast<bool>(r);
                    }));
            ASSERT_TRUE(sdk.pump.run_until(
                [&] {
                    // The client's transport reads its sockets on the ticker, which follows the fake clock.
                    server.service();
                    sdk.clock.advance_ms(10);
                    return answered;
                },
                5000)) << "queries heard: " << server.udp_queries.size();
            ASSERT_EQ(dns.cache_size(krel::network::dns::type::a), 1);

            context.onNetworkParametersChanged();
            EXPECT_EQ(dns.cache_size(krel::network::dns::type::a), noCache ? 0 : 1);
        });
    }
}

// The meter the keys enable measures when the context starts and again at each network change; the
// STUN server is a silent one of the test's own on 127.0.0.1.
TEST(ContextSettingsChanges, NetworkChangeMeasuresThePathAgain) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Rtp::test::UdpPeer server(false);
        Sdk sdk(home.text());
        Context& context = sdk.start(withDefaults({{"networkMeterEnabled", "1"},
                                                   {"networkMeterStun", "127.0.0.1:" + std::to_string(server.port())},
                                                   {"networkMeterPacketCount", "1"}}));
        // The transaction id of the next Binding request the server hears; empty when none comes.
        const auto nextRequest = [&]() -> std::string {
            std::vector<std::uint8_t> got;
            if (!sdk.pump.run_until([&] { return server.receive(got, nullptr, 0); }, 5000) || got.size() < 20)
                return {};
            return std::string(got.begin() + 8, got.begin() + 20);
        };
        const std::string first = nextRequest();
        ASSERT_FALSE(first.empty());
        context.onNetworkParametersChanged();
        const std::string second = nextRequest();
        ASSERT_FALSE(second.empty());
        EXPECT_NE(first, second);
    });
}

} // namespace
