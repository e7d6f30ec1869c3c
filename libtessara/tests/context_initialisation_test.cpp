// What a context's start builds and runs over a started SDK: the stored accounts it completes, the
// network restriction it gives the communicator, the migration records it leaves in the settings
// file, the incident reporter, the quick-dial storage, the first housekeeping tick; and the run-time
// provisioning that a live call refuses. Each start in a fresh process over a temporary home.

#include "context_start_test_support.h"
#include "preference_keys_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "context_test_access.h"
#include "krel_exception.h"
#include "krel_file_contents.h"
#include "krel_net_communicator2.h"
#include "krel_xml_writer.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/Contacts/QuickDialStorage.h"
#include "shared/Context/Migrations.h"
#include "shared/EventHistory/Event.h"
#include "shared/IncidentReporter/Impl/IncidentReporterServiceImpl.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Net/NetworkService.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/RTP/BridgeController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rurezizer::Context;
using Rurezizer::SdkServiceHolder;
using context_test::Sdk;
using context_test::xml;
using sdk_test::text;
using strings = std::vector<std::string>;

::PreferenceKeys::Settings& settings() {
    return *SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock()->settings();
}

std::string attribute(const Rurezizer::Mergeable::MergedTree& tree, const char* name) {
    return text(tree.root().attributes.value_of(name).view());
}

// A context whose accounts never reach a network and that names every account it completes.
class Recording : public context_test::NoAgentsContext {
public:
    void prepareAccount(::PreferenceKeys::AccountTree& account) override {
        prepared.push_back(attribute(account, "id"));
        Context::prepareAccount(account);
    }
    bool isIdle() override { return idle; }

    strings prepared;
    bool idle = true;
};

Recording& startRecording(const krel::xml::tree& configuration = xml("<config/>")) {
    return Context::create<Recording>(configuration);
}

strings sorted(strings items) {
    std::sort(items.begin(), items.end());
    return items;
}

void store(Context& context, const std::string& document) {
    auto account = Rurezizer::Mergeable::mergedTreeFromXml(xml(document));
    context.saveAccount(*account);
}

// The settings file's accounts, every one listed, lending out the stored trees themselves.
class ListingEverything final : public context_test::SettingsAccounts {
public:
    Rurezizer::Account::Xml* getAccount(const Rurezizer::Account::AccountSelector& account) override {
        return heldSettings()->accountById(Rurezizer::Account::selectorText(account).view());
    }
    const Rurezizer::Account::Xml* getAccount(const Rurezizer::Account::AccountSelector& account) const override {
        return heldSettings()->accountById(Rurezizer::Account::selectorText(account).view());
    }
};

void listEverything(krel::service_collection& b) {
    b.register_service(krel::service_definition::make<ListingEverything, Rurezizer::Account::AccountService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ListingEverything>()); }));
}

const char* const importSkipped = "skipping account for sanitization, because it has import flag set";

TEST(ContextInitialisation, EveryStoredAccountButAnImportedOneIsCompletedAtEachStart) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = startRecording();
        store(context, "<account id='plain'><username>p</username></account>");
        // An import still being set up: the only imported account the settings file keeps.
        store(context, "<account id='imported' import='1' mustFinishSetup='1'><username>i</username></account>");
        // Only exactly "1" marks an import.
        store(context, "<account id='importTrue' import='true'><username>t</username></account>");
    });
    // An empty configuration provisions no account, and the stored ones are still completed.
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        prefs_test::KeptEntries log;
        Recording& context = startRecording();
        EXPECT_EQ(sorted(context.prepared), (strings{"importTrue", "plain"}));
        EXPECT_TRUE(log.withMessage(importSkipped).empty());
    });
    // A listed account that carries the mark is left alone, with a warning naming it.
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text(), context_test::KeyStore::fixed, {}, listEverything);
        prefs_test::KeptEntries log;
        Recording& context = startRecording();
        EXPECT_EQ(sorted(context.prepared), (strings{"importTrue", "plain"}));
        const auto warnings = log.withMessage(importSkipped);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(prefs_test::KeptEntries::field(*warnings[0], "account id"), "imported");
        EXPECT_EQ(static_cast<int>(warnings[0]->level), static_cast<int>(krel::incident::level::warning));
        // Run-time provisioning completes the same accounts again, and leaves the import alone too.
        context.prepared.clear();
        EXPECT_TRUE(context.provisionAccounts(xml("<config/>")));
        EXPECT_EQ(sorted(context.prepared), (strings{"importTrue", "plain"}));
    });
}

TEST(ContextInitialisation, OnlyANamedInterfaceKindRestrictsTheCommunicator) {
    const struct {
        const char* constraint;
        std::vector<std::uint32_t> kinds;
    } cases[] = {
        {"WiFi", {2}}, {"wifi", {2}},       {"CELLULAR", {4}}, {"vpn", {6}}, {"tunnel", {7}},
        {"unspecified", {}}, {"UNSPECIFIED", {}}, {"wlan", {}}, {"", {}}, {"wifi ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.constraint + "\"");
        const krel::optional<std::uint32_t> kind =
            Rurezizer::ContextTestAccess::networkConstraintKind(krel::string_ref(c.constraint));
        EXPECT_EQ(kind ? std::vector<std::uint32_t>{*kind} : std::vector<std::uint32_t>{}, c.kinds);
    }
    for (const char* constraint : {"WiFi", "unspecified", "wlan"}) {
        SCOPED_TRACE(constraint);
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            Context& context = startRecording(context_test::withDefaults({{"networkConstraint", constraint}}));
            const auto network = SdkServiceHolder::get<Rurezizer::Net::NetworkService>().lock();
            ASSERT_TRUE(network && network->communicator());
            // The communicator the context took is the network service's.
            EXPECT_EQ(Context::currentCommunicator(), network->communicator());
            const auto& applied = network->communicator()->get_interface_constraint();
            const std::vector<std::uint32_t> kinds(applied.begin(), applied.end());
            EXPECT_EQ(kinds, std::string(constraint) == "WiFi" ? std::vector<std::uint32_t>{2}
                                                                : std::vector<std::uint32_t>{});
            // A change back to "unspecified" lifts the restriction again.
            Sdk::keys().networkConstraint.setStringValue("cellular");
            Rurezizer::ContextTestAccess::connectivity(context).applyNetworkConstraint();
            EXPECT_EQ(network->communicator()->get_interface_constraint().size(), 1);
            // A text that names no kind leaves the restriction as it is.
            Sdk::keys().networkConstraint.setStringValue("wlan");
            Rurezizer::ContextTestAccess::connectivity(context).applyNetworkConstraint();
            EXPECT_EQ(network->communicator()->get_interface_constraint().size(), 1);
            Sdk::keys().networkConstraint.setStringValue("unspecified");
            Rurezizer::ContextTestAccess::connectivity(context).applyNetworkConstraint();
            EXPECT_TRUE(network->communicator()->get_interface_constraint().empty());
        });
    }
}

TEST(ContextInitialisation, RunTimeProvisioningIsRefusedDuringACallAndAppliedOtherwise) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Recording& context = startRecording(xml("<config><allowedExternalKeys>before</allowedExternalKeys></config>"));
        store(context, "<account id='stored'><username>s</username></account>");
        const std::string previousDefault = text(Sdk::keys().networkConstraint.defaultValue().view());
        const krel::xml::tree configuration =
            xml("<config><allowedExternalKeys>a,,b,</allowedExternalKeys>"
                "<prefKeys><prop name='networkConstraint' default='cellular'/></prefKeys>"
                "<accounts><account id='fresh'><username>f</username></account></accounts></config>");
        const auto allowed = [&] {
            strings keys;
            for (const krel::string& key :
                 Rurezizer::ContextTestAccess::configuration(context).allowedExternalKeys())
                keys.push_back(text(key.view()));
            return keys;
        };

        context.idle = false;
        context.prepared.clear();
        EXPECT_FALSE(context.provisionAccounts(configuration));
        EXPECT_EQ(allowed(), strings{"before"});
        EXPECT_EQ(text(Sdk::keys().networkConstraint.defaultValue().view()), previousDefault);
        EXPECT_EQ(settings().accountById(krel::string_ref("fresh")), nullptr);
        EXPECT_TRUE(context.prepared.empty());

        context.idle = true;
        EXPECT_TRUE(context.provisionAccounts(configuration));
        EXPECT_EQ(allowed(), (strings{"a", "b"}));
        EXPECT_EQ(text(Sdk::keys().networkConstraint.defaultValue().view()), "cellular");
        EXPECT_NE(settings().accountById(krel::string_ref("fresh")), nullptr);
        // The stored account was completed again before the "accounts" element was applied, and the
        // account it brought was completed before its first save.
        EXPECT_EQ(context.prepared, (strings{"stored", "fresh"}));
    });
}

TEST(ContextInitialisation, MigrationsRanAtTheFirstStartAreInTheSettingsFile) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        prefs_test::KeptEntries log;
        startRecording();
        sdk.pump.run_until_idle();
        EXPECT_FALSE(log.withMessage("Migration m20150317 applied").empty());
        EXPECT_FALSE(log.withMessage("Migration m20260722 applied").empty());
    });
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        prefs_test::KeptEntries log;
        startRecording();
        // Read back from the file: nothing runs a second time.
        for (const auto& entry : log.got)
            EXPECT_EQ(text(entry->message.view()).rfind("Migration ", 0), std::string::npos) << text(entry->message.view());
        const krel::xml::tree& records = Rurezizer::Migrations::migrationNode(settings());
        for (const char* id : {"m20150317", "m20170531", "m20241114", "m20260722"})
            EXPECT_TRUE(Rurezizer::Migrations::isMigrationApplied(records, krel::string_ref(id))) << id;
        // The components these migrations belong to are not built here: they stay due.
        for (const char* id : {"m20250625", "m20260619", "blf"})
            EXPECT_FALSE(Rurezizer::Migrations::isMigrationApplied(records, krel::string_ref(id))) << id;
    });
}

TEST(ContextInitialisation, TheStartCreatesTheIncidentReporterAndTakesTheMediaBridge) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        // Only the local discard port: the reporter is made, nothing reaches a network.
        Context& context = startRecording(context_test::withDefaults({{"sentryDsn", "http://public7@127.0.0.1:9/1"}}));
        const auto service = SdkServiceHolder::get<Rurezizer::IncidentReporter::IncidentReporterService>().lock();
        const auto* impl = dynamic_cast<Rurezizer::IncidentReporter::IncidentReporterServiceImpl*>(service.get());
        ASSERT_NE(impl, nullptr);
        EXPECT_NE(impl->reporter(), nullptr);
        const auto bridge = SdkServiceHolder::get<Rtp::Bridge::Controller>().lock();
        EXPECT_EQ(context.mediaBridge(), bridge.get());
    });
}

// A quick-dial storage of a layer that has the feature.
class CountingQuickDial final : public Rurezizer::QuickDial::Storage {
public:
    void load() override { ++loads; }
    krel::optional<Rurezizer::QuickDial::Record> recordById(krel::array_const_ref<char>) override { return {}; }
    krel::optional<Rurezizer::QuickDial::Record> recordByAddress(const krel::generic_peer_address&, bool) override {
        return {};
    }
    int loads = 0;
};

class WithQuickDial final : public Recording {
public:
    void createQuickDialStorage() override {
        auto* made = new CountingQuickDial();
        storage = made;
        setQuickDialStorage(Owned<Rurezizer::QuickDial::Storage>(made, [](Rurezizer::QuickDial::Storage* s) { delete s; }));
        Recording::createQuickDialStorage();
    }
    CountingQuickDial* storage = nullptr;
};

TEST(ContextInitialisation, AQuickDialStorageIsLoadedOnceAndLoadingNoneRaises) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& plain = startRecording();
        EXPECT_EQ(Context::currentQuickDialStorage(), nullptr);
        try {
            plain.loadQuickDialStorage();
            ADD_FAILURE() << "no storage, yet loading it went through";
        } catch (const krel::general_exception& e) {
            EXPECT_NE(text(e.to_string().view()).find("QuickDialStorage is not available!"), std::string::npos);
        }
        WithQuickDial& layered = Context::create<WithQuickDial>(xml("<config/>"));
        ASSERT_NE(layered.storage, nullptr);
        EXPECT_EQ(layered.storage->loads, 1);
        EXPECT_EQ(Context::currentQuickDialStorage(), layered.storage);
    });
}

TEST(ContextInitialisation, TheFirstHousekeepingComesFiveSecondsAfterTheStartNotDuringIt) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        int ticks = 0;
        auto handle = sdk.callbacks->addContextNotificationCallback(
            Rurezizer::ContextCallbacksService::Callback([&] { ++ticks; }));
        startRecording();
        sdk.pump.run_until_idle();
        EXPECT_EQ(ticks, 0);
        sdk.clock.advance_ms(Context::tickPeriodMs - 100);
        sdk.pump.run_until_idle();
        EXPECT_EQ(ticks, 0);
        sdk.clock.advance_ms(200);
        sdk.pump.run_until_idle();
        EXPECT_EQ(ticks, 1);
    });
}

// Keeps what subscribes to call states, so that the test can notify, and holds one call.
class WatchedCalls final : public Call::Repository {
public:
    static inline std::vector<krel::weak_ptr<CallStateCallback>> subscribers;
    static inline const Call::Base* held = nullptr;

    krel::handle2 subscribeToCallStateChanged(CallStateCallback callback) override {
        auto kept = krel::make_shared<CallStateCallback>(std::move(callback));
        subscribers.push_back(kept);
        return krel::handle2(std::move(kept));
    }
    krel::array<Listed> listCalls() override { return {}; }
    const Call::Base* getCallConst(const EventPointer& event) override {
        return held && held->event().get() == event.get() ? held : nullptr;
    }
};

// A call of a kind that presents no SIP party.
class OtherCall final : public Call::Base {
public:
    explicit OtherCall(EventPointer event) : Base(std::move(event), nullptr, "a1", "a1") {}
};

TEST(ContextInitialisation, CallStatesReachTheContextOnlyWhileItLives) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text(), context_test::KeyStore::fixed, [](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<WatchedCalls, Call::Repository>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<WatchedCalls>()); }));
        });
        startRecording();
        // The context subscribes before anything it builds does.
        ASSERT_FALSE(WatchedCalls::subscribers.empty());
        const auto contexts = WatchedCalls::subscribers.front().lock();
        ASSERT_TRUE(contexts);
        using Rurezizer::EventHistory::CallEvent;
        const auto created = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call);
        const CallEvent::Pointer event(static_cast<CallEvent*>(created.get()));
        ASSERT_TRUE(event);
        const OtherCall call(event);
        // Neither a call the repository does not hold nor one without a SIP party changes the event.
        (*contexts)(event, Call::State::Established);
        WatchedCalls::held = &call;
        (*contexts)(event, Call::State::Established);
        EXPECT_FALSE(event->isModified());
        EXPECT_TRUE(event->remoteUsers.empty());
        WatchedCalls::held = nullptr;
        Context::destroyCurrent();
        // Only the copy taken above keeps the callback: the context let its subscription go.
        EXPECT_EQ(contexts.use_count(), 1);
    });
}

// A layer's dial rules, over a file of the test's home.
class WithDialRules final : public Recording {
public:
    static inline std::string file;
    WithDialRules() {
        setNumberRewriters(Owned<NumberRewriting::PersistentRewriter>(
                               new NumberRewriting::PersistentRewriter(krel::filesystem2::path(krel::string_ref(file)),
                                                                       krel::filesystem2::path()),
                               [](NumberRewriting::PersistentRewriter* r) { delete r; }),
                           none<NumberRewriting::PersistentRewriter>());
    }
};

std::vector<bool> numericPerRule(const krel::xml::tree& ruleSet) {
    NumberRewriting::Rewriter rules;
    rules.loadFromXml(ruleSet);
    std::vector<bool> numeric;
    for (const NumberRewriting::Rule& rule : rules.rules())
        numeric.push_back(std::any_of(rule.conditions.begin(), rule.conditions.end(), [](const auto& c) {
            return c.type == NumberRewriting::Condition::Numeric;
        }));
    return numeric;
}

std::string rewritingOf(const char* id) {
    const auto* account = settings().accountById(krel::string_ref(id));
    if (!account)
        return "<no account>";
    const std::int32_t index = account->root().find_node_index("rewriting");
    return index < 0 ? "<none>" : text(krel::xml::to_string(account->root().nodes[index]).view());
}

TEST(ContextInitialisation, TheNumericConditionReachesTheDialRulesAndTheAccountsRulesOnce) {
    storage_test::TempFolder home;
    const std::string startsWithZero = "<rule><conditions><condition type='startsWith' param='0'/></conditions>"
                                       "<actions><action type='prepend' param='9'/></actions></rule>";
    const std::string numericAlready = "<rule><conditions><condition type='numeric' param=''/></conditions>"
                                       "<actions><action type='prepend' param='8'/></actions></rule>";
    WithDialRules::file = home.text() + "/dial.xml";
    const std::string dialRules = "<rewriting>" + startsWithZero + numericAlready + "</rewriting>";
    ASSERT_TRUE(krel::file_contents::save(
        krel::string_ref(WithDialRules::file),
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(dialRules.data()),
                                             static_cast<std::int32_t>(dialRules.size()))));
    // A start without dial rules leaves the migration due.
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = startRecording();
        store(context, "<account id='old'><rewriting>" + startsWithZero + "</rewriting></account>");
        store(context, "<account id='new'><rewriting>" + numericAlready + "</rewriting></account>");
        EXPECT_FALSE(Rurezizer::Migrations::isMigrationApplied(Rurezizer::Migrations::migrationNode(settings()),
                                                               krel::string_ref("m20250625")));
    });
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = Context::create<WithDialRules>(xml("<config/>"));
        ASSERT_NE(context.rewriter(), nullptr);
        EXPECT_EQ(numericPerRule(context.rewriter()->document()), (std::vector<bool>{true, true}));
        // Stored: the file holds the condition too.
        NumberRewriting::PersistentRewriter reread(krel::filesystem2::path(krel::string_ref(WithDialRules::file)),
                                                   krel::filesystem2::path());
        reread.load();
        EXPECT_EQ(numericPerRule(reread.document()), (std::vector<bool>{true, true}));
        krel::xml::tree old;
        ASSERT_TRUE(old.parse(krel::string_ref(rewritingOf("old"))));
        EXPECT_EQ(numericPerRule(old), std::vector<bool>{true});
        // A rule that had the condition does not get a second one.
        krel::xml::tree already;
        ASSERT_TRUE(already.parse(krel::string_ref(rewritingOf("new"))));
        NumberRewriting::Rewriter rules;
        rules.loadFromXml(already);
        ASSERT_EQ(rules.rules().size(), 1);
        EXPECT_EQ(rules.rules()[0].conditions.size(), 1);
        EXPECT_TRUE(Rurezizer::Migrations::isMigrationApplied(Rurezizer::Migrations::migrationNode(settings()),
                                                              krel::string_ref("m20250625")));
    });
}

} // namespace
