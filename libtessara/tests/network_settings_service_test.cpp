// The network service over a live communicator: the settings its preference updaters push (IP
// options, DNS, trusted roots, the built-in store policy, verification) while the keys are ready and
// not after the context went, and certificate verification on from the start against
// `openssl s_server` (started and stopped by PID) with the test PKI: a self-signed server refused, one
// of the test CA accepted, every server accepted only while "verifyCerts" is off.
#include "Posix/Net/CertificateVerifierFactoryServiceImpl_Posix.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/Net/Impl/CertificateVerifierServiceImpl.h"
#include "shared/Net/Impl/NetworkServiceImpl.h"

#include "certificate_test_support.h"
#include "certificate_tls_test_support.h"
#include "keychain_test_support.h"
#include "no_interfaces_test_support.h"
#include "orm_test_support.h"
#include "preference_keys_test_support.h"
#include "shared_keys_test_support.h"

#include "krel_message_pump.h"
#include "krel_net_communicator2.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using certificate_tls_test::SServer;
using certificate_tls_test::TestPki;
using Rurezizer::Net::NetworkServiceImpl;
using Rurezizer::PreferenceKeys::LibtessaraSharedKeys;

// The network service with the services it follows: the context callbacks, the shared keys over
// memory (each key at its default), the certificate verifier service over the Linux verifier with the
// test root, and an account service with the accounts a test adds.
struct Sdk {
    // The folder behind the path service, so whatever the services store goes there.
    krel_test::temp_folder data;
    // Services go before the pump does: the destructor body releases them and then drains it.
    krel::message_pump pump;
    // Declared ahead of the services, so it already collects while they are built; the tests count
    // pushes by the statements found here.
    prefs_test::KeptEntries log;
    krel::shared_ptr<Rurezizer::ContextCallbacksServiceImpl> context =
        krel::make_shared<Rurezizer::ContextCallbacksServiceImpl>();
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
    krel::shared_ptr<certificate_test::FakeAccounts> accounts = krel::make_shared<certificate_test::FakeAccounts>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<NetworkServiceImpl> network;

    Sdk() {
        // Seeds the store with each key's own default, so the first state a test sees is what the
        // defaults produce. A test then changes single keys through shared().
        keys->ring.forEachKey(krel::callback<void(const PreferenceKeys::BasicKey&)>([this](const PreferenceKeys::BasicKey& k) {
            keys->ring.stored.emplace(prefs_test::str(k.name().view()), prefs_test::str(k.defaultValue().view()));
        }));
        context->setResolverSource([]() -> const krel::service_resolver* { return nullptr; });
        krel::service_collection bundle;
        // The service is handed a function that builds the communicator's environment, not a
        // finished environment. The one here reports no network interfaces, which keeps the
        // machine's own network out of the tests.
        bundle.register_service(krel::service_definition::make<NetworkServiceImpl, Rurezizer::Net::NetworkService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<NetworkServiceImpl>([] {
                krel::network::communicator2::environment env;
                env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
                env.hosts_file_path = krel::string();
                return env;
            }));
        }));
        // Registers the instance held by this struct, so a test can fire the context callbacks on
        // the very object the network service listens to. The keys and the accounts are registered
        // in the same way.
        certificate_test::registerFake<Rurezizer::ContextCallbacksServiceImpl, Rurezizer::ContextCallbacksService>(bundle,
                                                                                                                  context);
        certificate_test::registerFake<shared_keys_test::MemoryKeySetService,
                                       Rurezizer::PreferenceKeys::PreferenceKeysService<LibtessaraSharedKeys>>(bundle, keys);
        // The real verifier, but anchored at the test root, so the TLS tests exercise true chain
        // and name checks without relying on the machine's certificates.
        certificate_test::registerFake<Rurezizer::Net::CertificateVerifierFactoryServiceImpl_Posix,
                                       Rurezizer::Net::CertificateVerifierFactoryService>(
            bundle, krel::make_shared<Rurezizer::Net::CertificateVerifierFactoryServiceImpl_Posix>(
                        certificate_tls_test::rootAnchors()));
        Rurezizer::Net::CertificateVerifierServiceImpl::registerService(bundle);
        Events::BusImpl::registerService(bundle);
        certificate_test::registerFake<orm_test::FolderPathService, Rurezizer::Filesystem::PathService>(
            bundle, krel::make_shared<orm_test::FolderPathService>(data.path("")));
        // Hands out the same 16-byte key for every use case. The array is static because the
        // reference built from it is only a pointer and a length.
        certificate_test::registerFake<keychain_test::ScriptedKeychain, Rurezizer::Keychain::KeychainService>(
            bundle, krel::make_shared<keychain_test::ScriptedKeychain>([](const Rurezizer::Keychain::UseCase&) {
                static const unsigned char k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                return Rurezizer::Keychain::Key(krel::array_const_ref<unsigned char>(k, 16));
            }));
        certificate_test::registerFake<certificate_test::FakeAccounts, Rurezizer::Account::AccountService>(bundle,
                                                                                                         accounts);
        // Dependencies are acquired before the network service is resolved, so the tests receive
        // it already connected to the services it follows.
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        locator->acquire_dependencies();
        network = krel::static_pointer_cast<NetworkServiceImpl>(locator->resolve<Rurezizer::Net::NetworkService>().lock());
    }
    ~Sdk() {
        // The test's own reference goes first, then the locator with the rest. The pump runs last,
        // so work posted during the teardown is carried out while the pump still exists.
        network.reset();
        locator.reset();
        pump.run_until_idle();
    }

    LibtessaraSharedKeys& shared() { return *keys->keySet; }
    // Only valid while the service has a communicator, which the first test asserts.
    krel::network::communicator2& comm() { return *network->communicator(); }
    // The total since the start; tests take the difference around a change to learn how many
    // pushes it caused.
    std::size_t ipStatements() { return log.withMessage("Updating Network Communicator IP Options").size(); }

    // What the communicator holds, in one line: the IP options table, the dual-stack flag, the DNS
    // options; then the service's policy and verification.
    std::string state() {
        // Read back from the communicator and not from the preferences, so a change shows up only
        // if an updater really carried it over. With nothing set the line reads "single | dns ttl
        // 0 platform | strict+sha1 | verify".
        const krel::network::network_parameters& p = comm().get_network_parameters();
        std::string out;
        // Each entry is the class and its TOS byte, so "9:136" means class 9 carries 136.
        for (const auto& entry : p.ip_options)
            out += std::to_string(entry.first) + ":" + std::to_string(entry.second) + " ";
        out += p.use_dual_stack_sockets ? "dual" : "single";
        out += " | dns";
        for (const krel::network::address& a : p.custom_dns_servers) {
            krel::string text;
            a.append_to(text);
            out += " " + prefs_test::str(text.view());
        }
        out += " ttl " + std::to_string(p.builtin_dns_min_ttl) + (p.builtin_only ? " builtin" : " platform");
        // Policy and verification are asked of the service itself; the parameters above do not
        // hold them.
        const auto policy = network->builtinCertStoreValidationPolicy();
        out += std::string(" | ") + (policy.strict_validation ? "strict" : "lax") + (policy.accept_sha1 ? "+sha1" : "");
        out += network->verifyingCertificates() ? " | verify" : " | accept all";
        return out;
    }
};

TEST(NetworkSettingsService, StartsWithVerificationOnAndPushesNothingElseBeforeTheKeysAreReady) {
    // Not started: no communicator, and the settings operations have nothing to write into.
    NetworkServiceImpl idle;
    // A service built without a locator has no communicator. The setters must cope with that, and
    // switching verification on leaves it reported as off because there is nothing to apply it to.
    EXPECT_EQ(idle.communicator(), nullptr);
    idle.verifyCertificates(true);
    idle.setCustomDnsServers(krel::optional<krel::string>(krel::string("192.0.2.1")));
    EXPECT_FALSE(idle.verifyingCertificates());
    EXPECT_FALSE(idle.platformObject().has_value());

    Sdk sdk;
    ASSERT_NE(sdk.network->communicator(), nullptr);
    // Verification is on before any preference has been read, so there is no early window in which
    // a connection would go unchecked.
    EXPECT_EQ(sdk.state(), "single | dns ttl 0 platform | strict+sha1 | verify");
    EXPECT_EQ(sdk.ipStatements(), 0u);
}

// Follows the updaters through a whole life: the first push when the keys are ready, one change at
// a time after that, silence once the context is gone, and a second context that picks up the
// current values.
TEST(NetworkSettingsService, TheUpdatersFollowEveryPreferenceUntilTheContextGoes) {
    Sdk sdk;
    // Classes the service does not write are left as the communicator holds them.
    krel::array_map<std::int32_t, std::int32_t> others;
    // Classes 3 and 12 belong to none of the preferences. They appear in each expected state
    // below, which shows that a push merges into the table instead of replacing it.
    others.set(3, 46);
    others.set(12, 7);
    sdk.comm().set_ip_options(others, false);

    // One preference can fill several classes: RTCP's 104 goes to 5, 6 and 7, audio's 184 to 8 and
    // 10, video's 136 to 9 and SIP's 0 to 11.
    sdk.context->onSoftphonePrefKeysReady();
    EXPECT_EQ(sdk.state(), "3:46 5:104 6:104 7:104 8:184 9:136 10:184 11:0 12:7 single | dns ttl 0 platform | "
                           "strict+sha1 | verify");
    const auto first = sdk.log.withMessage("Updating Network Communicator IP Options");
    // Four TOS values and the dual-stack flag travel as one record, so the start logs a single
    // statement and not one per preference.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(prefs_test::str(first[0]->details),
              "IpOptions\n{\n    QoS{sipTosByte: 0, rtcpTosByte: 104, audioRtpTosByte: 184, videoRtpTosByte: 136},\n"
              "    DualStack{useDualStackSockets: no}\n}");
    // The default DNS settings equal the communicator's own: nothing applied, nothing logged.
    EXPECT_TRUE(sdk.log.withMessage("Setting DNS options").empty());

    // One preference change, the complete state expected after it, and the number of IP pushes it
    // may cause.
    struct Case {
        const char* what;
        std::function<void(LibtessaraSharedKeys&)> change;
        std::string state;
        std::size_t ipPushes; // IP options statements this change adds
    };
    // The part that stays the same while only IP options change; the DNS, store policy and
    // verification cases spell out their own.
    const std::string tail = " | dns ttl 0 platform | strict+sha1 | verify";
    // The cases build on each other, since all run against the same services: each state contains
    // the changes before it, and reordering them means rewriting the expectations. In the custom
    // server case the blanks around the first address and the empty items between the commas are
    // dropped, and an address without a port gets 53.
    const Case cases[] = {
        {"video RTP re-pushes the whole record", [](auto& k) { k.videoRtpTosByte.setValue(160); },
         "3:46 5:104 6:104 7:104 8:184 9:160 10:184 11:0 12:7 single" + tail, 1},
        {"SIP is class 11", [](auto& k) { k.sipTosByte.setValue(96); },
         "3:46 5:104 6:104 7:104 8:184 9:160 10:184 11:96 12:7 single" + tail, 1},
        {"RTCP is classes 5 to 7", [](auto& k) { k.rtcpTosByte.setValue(24); },
         "3:46 5:24 6:24 7:24 8:184 9:160 10:184 11:96 12:7 single" + tail, 1},
        {"audio RTP is classes 8 and 10, passed on unchecked", [](auto& k) { k.rtpTosByte.setValue(-1); },
         "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:96 12:7 single" + tail, 1},
        {"dual stack", [](auto& k) { k.enableDualStack.setValue(true); },
         "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:96 12:7 dual" + tail, 1},
        {"the same value again pushes nothing", [](auto& k) { k.enableDualStack.setValue(true); },
         "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:96 12:7 dual" + tail, 0},
        {"the built-in DNS client", [](auto& k) { k.preferPlatformDnsClient.setValue(false); },
         "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:96 12:7 dual | dns ttl 0 builtin | strict+sha1 | verify", 0},
        {"a negative minimum TTL counts as 0", [](auto& k) { k.builtinDnsClientMinTtlSeconds.setValue(-5); },
         "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:96 12:7 dual | dns ttl 0 builtin | strict+sha1 | verify", 0},
        {"custom servers", [](auto& k) { k.customDnsServers.setValue(krel::string(" 192.0.2.10 ,,[2001:db8::53]:5353")); },
         "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:96 12:7 dual | dns 192.0.2.10:53 [2001:db8::53]:5353 ttl 0 "
         "builtin | strict+sha1 | verify",
         0},
        {"a minimum TTL", [](auto& k) { k.builtinDnsClientMinTtlSeconds.setValue(30); },
         "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:96 12:7 dual | dns 192.0.2.10:53 [2001:db8::53]:5353 ttl 30 "
         "builtin | strict+sha1 | verify",
         0},
        {"SHA-1 refused by the built-in store", [](auto& k) { k.builtinCertStoreAcceptSha1.setValue(false); },
         "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:96 12:7 dual | dns 192.0.2.10:53 [2001:db8::53]:5353 ttl 30 "
         "builtin | strict | verify",
         0},
        {"lax validation", [](auto& k) { k.builtinCertStoreStrictValidation.setValue(false); },
         "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:96 12:7 dual | dns 192.0.2.10:53 [2001:db8::53]:5353 ttl 30 "
         "builtin | lax | verify",
         0},
        {"verification off", [](auto& k) { k.verifyCerts.setValue(false); },
         "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:96 12:7 dual | dns 192.0.2.10:53 [2001:db8::53]:5353 ttl 30 "
         "builtin | lax | accept all",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken per case, because the log keeps the statements of the earlier cases and of the
        // start.
        const std::size_t before = sdk.ipStatements();
        c.change(sdk.shared());
        EXPECT_EQ(sdk.state(), c.state);
        EXPECT_EQ(sdk.ipStatements() - before, c.ipPushes);
    }
    // A TTL of -5 counts as the 0 already held: that change applied and logged nothing.
    EXPECT_EQ(sdk.log.withMessage("Setting DNS options").size(), 3u);
    const auto dual = sdk.log.withMessage("Updating Network Communicator IP Options");
    // Dual stack was the last IP option to change, so the newest statement has to show it.
    EXPECT_NE(prefs_test::str(dual.back()->details).find("DualStack{useDualStackSockets: yes}"), std::string::npos);

    // Gone with the context: the communicator keeps the last settings, and changes no longer reach it.
    const std::string kept = sdk.state();
    // The three changes that follow each touch a different updater, IP options, DNS and
    // verification, and none may alter the state.
    sdk.context->onSoftphoneContextDestroyed();
    sdk.shared().sipTosByte.setValue(8);
    sdk.shared().customDnsServers.setValue(krel::string());
    sdk.shared().verifyCerts.setValue(true);
    EXPECT_EQ(sdk.state(), kept);

    // The next context's keys: a fresh set of updaters applies the current values at once.
    sdk.context->onSoftphonePrefKeysReady();
    // The values changed while no context was there now arrive together: SIP is 8, the custom
    // servers are gone and verification is back on. The TTL of 30 and the lax policy were not
    // touched and are applied again.
    EXPECT_EQ(sdk.state(), "3:46 5:24 6:24 7:24 8:-1 9:160 10:-1 11:8 12:7 dual | dns ttl 30 builtin | lax | verify");
    // Ready twice without a context going between: still one updater per preference.
    sdk.context->onSoftphonePrefKeysReady();
    // If the second ready call had added another set of updaters beside the first, the one change
    // below would be pushed twice.
    const std::size_t before = sdk.ipStatements();
    sdk.shared().sipTosByte.setValue(9);
    EXPECT_EQ(sdk.ipStatements() - before, 1u);
}

// Checks the effect and not the stored text: the same chain is put to the communicator again after
// each change of the trusted roots.
TEST(NetworkSettingsService, TrustedRootsReachTheCommunicatorsStore) {
    const TestPki& pki = TestPki::shared();
    ASSERT_TRUE(pki.error().empty()) << pki.error();
    Sdk sdk;
    // Kept until the end of the test, because the cursors below are built from pointers into these
    // strings.
    const std::vector<std::string> ders = pki.der({"chain.pem"});
    std::vector<krel::der::cursor> chain;
    for (const std::string& d : ders)
        chain.emplace_back(reinterpret_cast<const unsigned char*>(d.data()), static_cast<std::int32_t>(d.size()));
    krel::network::address server;
    server.host = krel::string("server.test");
    // Asks afresh on each call, so it reflects the roots in force at that moment.
    const auto trusted = [&] {
        return sdk.comm().is_server_chain_trusted(
            krel::optional<krel::network::address>(server),
            krel::array_const_ref<krel::der::cursor>(chain.data(), static_cast<std::int32_t>(chain.size())));
    };
    sdk.context->onSoftphonePrefKeysReady();
    // The default preference brings no roots, so the test chain has nothing to end at. This makes
    // the later success attributable to the root alone.
    EXPECT_FALSE(trusted());
    // The root among a key and a lower-case labelled block: only certificates count.
    std::string root = pki.read("root.crt");
    // A copy of the root whose BEGIN and END lines read "trusted certificate" in lower case, to
    // show that this label is accepted as well.
    std::string lower = root;
    for (const char* label : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"}) {
        const std::string from(label);
        std::string to = from;
        // 11 is the length of "CERTIFICATE", so only that word is swapped and the dashes and BEGIN
        // or END remain.
        to.replace(to.find("CERTIFICATE"), 11, "trusted certificate");
        lower.replace(lower.find(from), from.size(), to);
    }
    // The private key comes first, so the reader has to step over a block that is no certificate
    // and still find the root after it.
    sdk.shared().trustedRootCerts.setValue(krel::string(pki.read("leaf.key") + lower));
    EXPECT_TRUE(trusted());
    // An empty value takes the earlier root away again; roots do not pile up from one value to the
    // next.
    sdk.shared().trustedRootCerts.setValue(krel::string());
    EXPECT_FALSE(trusted());
    // The same through the service's own method, without the preference. Here a missing value
    // clears the roots, just as the empty text did above.
    sdk.network->setTrustedRootCertificates(krel::optional<krel::string>(krel::string(root)));
    EXPECT_TRUE(trusted());
    sdk.network->setTrustedRootCertificates({});
    EXPECT_FALSE(trusted());
}

// An agent is created whether or not the account is found. Only an identifier that matches gives
// it account settings; in the other cases it comes without them and still shares the service's
// communicator.
TEST(NetworkSettingsService, AgentsCarryTheSettingsOfAKnownAccountAndAreContextFreeOtherwise) {
    Sdk sdk;
    sdk.accounts->add("id=\"a\"", "<domain>example.test</domain>");
    Rurezizer::WebService::Definition definition;
    // The placeholder must come out of the agent unchanged: creating one does not fill it in.
    definition.url = krel::string("https://ws.test/%number%");
    using Id = krel::optional<krel::stable_array<char>>;
    struct Case {
        const char* what;
        Id id;
        // Compared through the "id" attribute, which is enough to tell which account's tree the
        // agent received.
        const char* account; // the "id" of the settings the agent carries; null for none
    };
    const Case cases[] = {
        {"a known account", Id(krel::stable_array<char>(krel::string_ref("a"))), "a"},
        {"an unknown one", Id(krel::stable_array<char>(krel::string_ref("b"))), nullptr},
        {"an empty identifier", Id(krel::stable_array<char>()), nullptr},
        {"none", Id(), nullptr},
    };
    // Turns a missing account into a visible text, so a mismatch prints something readable and no
    // null pointer is followed.
    const auto carried = [](const Rurezizer::WebService::Agent& agent) -> std::string {
        return agent.account() ? prefs_test::str(agent.account()->attributes.value_of("id").view()) : "<none>";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string expected = c.account ? c.account : "<none>";
        const krel::auto_ptr<Rurezizer::WebService::Agent> agent = sdk.network->createAgent(definition, c.id);
        ASSERT_TRUE(agent);
        EXPECT_EQ(carried(*agent), expected);
        EXPECT_EQ(agent->communicator(), sdk.network->communicator());
        EXPECT_EQ(prefs_test::str(agent->definition().url.view()), "https://ws.test/%number%");
        // The single sign-on variant goes through the same account lookup and must agree with the
        // plain one in each case.
        const krel::auto_ptr<Rurezizer::WebService::SsoAwareAgent> sso = sdk.network->createSsoAwareAgent(definition, c.id);
        ASSERT_TRUE(sso);
        EXPECT_EQ(carried(*sso), expected);
    }
    // A tree given directly is carried as given.
    krel::xml::tree direct;
    // The identifier "x" is not among the accounts, so finding it in the agent proves that the
    // tree itself was used and no lookup took place.
    ASSERT_TRUE(direct.parse(krel::string_ref("<account id=\"x\"/>")));
    EXPECT_EQ(carried(*sdk.network->createAgent(definition, direct)), "x");
    // Nothing runs requests yet: an agent never starts and never calls back.
    bool called = false;
    auto agent = sdk.network->createAgent(definition, Id());
    // The refusal is in the return value alone: the callback stays silent, even after the pump has
    // run, so a caller has to check the result.
    EXPECT_FALSE(agent->doStart([&] { called = true; }, {}));
    EXPECT_FALSE(agent->isRunning());
    sdk.pump.run_until_idle();
    EXPECT_FALSE(called);
}

struct NetworkSettingsTls : ::testing::Test {
    // A fatal failure here keeps the test body from running, so a missing test PKI is reported as
    // such and not as a string of refused connections.
    void SetUp() override { ASSERT_TRUE(TestPki::shared().error().empty()) << TestPki::shared().error(); }
};

// Two live servers are contacted again after each change of the setting, always through the same
// communicator, so each switch is shown to take effect on the next connection without a restart.
TEST_F(NetworkSettingsTls, VerificationIsOnByDefaultAndOffOnlyWhileTheSettingSaysSo) {
    const TestPki& pki = TestPki::shared();
    // Signed by itself, so no chain leads to the test root.
    SServer self({"-cert", pki.path("self.crt"), "-key", pki.path("self.key")});
    // Sends the intermediate along with the leaf, because the client only knows the root and could
    // not close the gap between them.
    SServer good({"-cert", pki.path("leaf.crt"), "-key", pki.path("leaf.key"), "-cert_chain", pki.path("int.crt")});
    // Port 0 means the server did not come up; its output is printed to tell why.
    ASSERT_NE(self.port(), 0) << self.output();
    ASSERT_NE(good.port(), 0) << good.output();
    Sdk sdk;
    // Makes a new connection and tells whether it succeeded. The host is the name the certificate
    // is checked against, while the port selects the server.
    const auto talk = [&](const SServer& s, const char* host) {
        return certificate_tls_test::talk(sdk.pump, sdk.comm(), s.port(), host);
    };
    // Before any preference is read.
    EXPECT_FALSE(talk(self, "server.test"));
    EXPECT_TRUE(talk(good, "server.test"));
    // A valid chain is not enough: the certificate must also be issued for the name asked for.
    EXPECT_FALSE(talk(good, "wrong.test"));

    // The preference's default keeps it on.
    sdk.context->onSoftphonePrefKeysReady();
    // Repeated after the updaters have run, since their first push writes the verification setting
    // too and could have switched it off.
    EXPECT_FALSE(talk(self, "server.test"));
    EXPECT_TRUE(talk(good, "server.test"));

    sdk.shared().verifyCerts.setValue(false);
    EXPECT_TRUE(talk(self, "server.test"));
    // With the setting off the name check goes as well, not just the check of the chain.
    EXPECT_TRUE(talk(good, "wrong.test"));
    bool warned = false;
    // Brings entries still on their way into the list, which is read directly below.
    sdk.log.flush();
    // Looks for a warning and not just for the text, so that switching verification off stands out
    // in a log.
    for (const auto& e : sdk.log.got)
        warned = warned || (e->level == static_cast<std::int32_t>(krel::incident::level::warning) &&
                            prefs_test::str(e->message.view()).find("Certificate verification is off") != std::string::npos);
    EXPECT_TRUE(warned);

    sdk.shared().verifyCerts.setValue(true);
    // The server accepted a moment ago is refused again, so the earlier acceptance was not
    // remembered.
    EXPECT_FALSE(talk(self, "server.test"));
    EXPECT_TRUE(talk(good, "server.test"));
}

} // namespace
