// The facade's registration area over a running SDK context: the default-account rules of saving,
// disabling and deleting accounts; an account saved through the facade registering at kamailio on
// 127.0.0.1 with the observer following its state (a wrong password ends Unauthorized); a message
// summary notified by sipp reaching the observer; and every operation answering its neutral value
// for unknown ids, bad indexes and after the context stopped.

#include "sdk_observer_test_support.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "context_start_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio and sipp.
#include "../../siplib/tests/sip_peer_support.h"

#include "shared/Events/GenericBus.h"
#include "shared/Interface/Observer.h"
#include "shared/Interface/Preferences.h"
#include "shared/Interface/Registration.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/AgentState.h"
#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Subscription/SubscriptionManagerTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Registrator::State::Type;
using Rurezizer::Context;
using Rurezizer::Observer;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

// An upper limit in milliseconds, not a delay: run_until returns as soon as its condition holds.
// It equals the 15 seconds after which sipp gives up.
constexpr int peerWaitMs = 15000;

std::string s(krel::array_const_ref<char> text) {
    return sdk_test::text(text);
}

// The caller owns the tree. Most tests dereference the temporary inside the call, which is enough
// because it lives until that statement ends.
krel::auto_ptr<Rurezizer::AccountTree> account(const std::string& xml) {
    return Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(xml));
}

// Records the registration news, one line per notification.
class RegistrationObserver : public sdk_test::QuietObserver {
public:
    std::vector<std::string> states;
    std::vector<std::string> errors;
    std::vector<Registrator::MessageSummary> voicemails;

    // A line equal to the one before it is dropped, so Registering, Registering, Registered leaves
    // two lines. A state that comes back after another one is recorded again, and news of another
    // account in between also separates two equal lines.
    void onRegistrationStateChanged(const krel::string& accountId, Type state) override {
        const std::string line = s(accountId) + " " + Registrator::State::name(state);
        if (states.empty() || states.back() != line)
            states.push_back(line);
    }
    void onRegistrationErrorMessage(const krel::string& accountId, const krel::string& message) override {
        errors.push_back(s(accountId) + " " + s(message));
    }
    // The account is checked here and not in a test, so a summary delivered for any account but
    // "acc1" fails at once.
    void onVoicemail(const krel::string& accountId, const Voicemail::Record& voicemail) override {
        EXPECT_EQ(s(accountId), "acc1");
        voicemails.push_back(voicemail);
    }
};

// A started context and a facade observed by the returned observer.
struct Started {
    // The context is started before the service is looked up, following the order of the members.
    // The observer is set last and hears only what happens from then on; the tests save their
    // accounts after this.
    explicit Started(const std::string& home)
        : sdk(home), context(sdk.start(context_test::xml("<config/>"))),
          service(Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock()) {
        service->createPreferences(krel::make_shared<KeyOverridesBuilder>());
        service->createInstance();
        observer = new RegistrationObserver();
        service->instance()->setObserver(observer);
    }

    // Valid as long as the facade exists, even when the context has been destroyed.
    Rurezizer::Instance::Registration& registration() { return *service->instance()->registration; }

    context_test::Sdk sdk;
    Context& context;
    krel::shared_ptr<Rurezizer::SdkApiService> service;
    RegistrationObserver* observer = nullptr; // owned by the facade
};

// An account no registrar answers for: the rules of the stored list do not depend on one.
std::string offlineAccount(const std::string& id, const std::string& type, const std::string& disabled) {
    // An empty type or disabled value leaves the attribute out and does not write it empty. For
    // example ("a", "", "1") gives an account element with id "a" and disabled "1" but no type,
    // which counts as a SIP account.
    std::string xml = "<account id=\"" + id + "\"";
    if (!type.empty())
        xml += " type=\"" + type + "\"";
    if (!disabled.empty())
        xml += " disabled=\"" + disabled + "\"";
    return xml + "><username>u" + id + "</username><host>127.0.0.1:1</host><transport>udp</transport></account>";
}

// Each case replays its steps on an emptied list and then compares the default account and the
// stored order. All cases share one process and one context, so the clean-up at the top of the
// loop is what keeps them independent.
TEST(SdkInterfaceRegistration, TheDefaultAccountFollowsSavesDisablingAndDeletion) {
    // The fields are filled in order, so a step that only wants to disable an account must still
    // pass an empty type before the "1".
    struct Step {
        enum Kind { Save, SaveOnly, Delete } kind;
        std::string id;
        std::string type = "";
        std::string disabled = "";
    };
    // A new account goes to the front of the list, while saving a known id again keeps its place.
    // After a, b and c the list is c, b, a; when a, the default, is then saved with disabled "1",
    // the first enabled account is c, and the default moves there. Only "1" disables: "true"
    // leaves the account enabled.
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::string defaultId; // "" for none
        std::vector<std::string> stored;
    } cases[] = {
        {"the first enabled SIP account", {{Step::Save, "a"}}, "a", {"a"}},
        {"an enabled GSM account never", {{Step::Save, "g", "gsm"}}, "", {"g"}},
        {"a SIP account after a GSM one", {{Step::Save, "g", "gsm"}, {Step::Save, "a"}}, "a", {"a", "g"}},
        {"a second enabled account leaves the default", {{Step::Save, "a"}, {Step::Save, "b"}}, "a", {"b", "a"}},
        {"disabling the default moves it to the first enabled",
         {{Step::Save, "a"}, {Step::Save, "b"}, {Step::Save, "c"}, {Step::Save, "a", "", "1"}},
         "c",
         {"c", "b", "a"}},
        {"the only enabled account stays the default when disabled",
         {{Step::Save, "a"}, {Step::Save, "a", "", "1"}},
         "a",
         {"a"}},
        {"disabled \"true\" is still enabled", {{Step::Save, "a", "", "true"}}, "a", {"a"}},
        {"a disabled first account is not the default", {{Step::Save, "a", "", "1"}}, "", {"a"}},
        {"saveOnlyAccount keeps the saved account alone",
         {{Step::Save, "a"}, {Step::Save, "b"}, {Step::Save, "c"}, {Step::SaveOnly, "d"}},
         "d",
         {"d"}},
        {"a deleted default is none", {{Step::Save, "a", "", "1"}, {Step::Delete, "a"}}, "", {}},
    };

    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        Rurezizer::Instance::Registration& registration = started.registration();
        // Declared before the subscription whose callback refers to it, so it outlives that
        // callback.
        int announced = 0;
        auto bus = Rurezizer::SdkServiceHolder::get<Events::SdkBus>().lock();
        ASSERT_TRUE(bus);
        auto subscription = bus->onAny(Events::SdkBus::Callback([&](const Events::SdkEvent& event) {
            // The bus carries several kinds of event and the callback receives them all; only the
            // alternative at index 1 is counted.
            if (event.index() == 1)
                ++announced;
        }));

        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Index 0 is taken each time because the list closes up after a deletion; counting
            // upwards would skip accounts.
            while (registration.getAccountCount() > 0)
                registration.deleteAccount(registration.getAccountId(0).view());
            // Cleared explicitly, so that no case starts with the default of the one before.
            registration.setDefaultAccountId({});
            for (const Step& step : c.steps) {
                // Reset for every step, after the clean-up, so the deletions made there are not
                // counted.
                announced = 0;
                if (step.kind == Step::Delete) {
                    registration.deleteAccount(krel::string_ref(step.id.data(), static_cast<std::int32_t>(step.id.size())));
                    EXPECT_EQ(announced, 1);
                    continue;
                }
                auto tree = account(offlineAccount(step.id, step.type, step.disabled));
                const krel::string id = step.kind == Step::Save ? registration.saveAccount(*tree)
                                                                 : registration.saveOnlyAccount(*tree);
                EXPECT_EQ(s(id.view()), step.id);
                // saveOnlyAccount announces twice where a plain save or a deletion announces once.
                EXPECT_EQ(announced, step.kind == Step::SaveOnly ? 2 : 1);
            }
            // An empty optional means there is no default and is compared as "".
            const krel::optional<krel::string> defaultId = registration.getDefaultAccountId();
            EXPECT_EQ(defaultId ? s(defaultId->view()) : std::string(), c.defaultId);
            std::vector<std::string> stored;
            for (std::int32_t i = 0; i < registration.getAccountCount(); ++i) {
                stored.push_back(s(registration.getAccountId(i).view()));
                // Id and index must lead back to each other, which also shows that no id is stored
                // twice.
                EXPECT_EQ(registration.getAccountIndex(registration.getAccountId(i).view()), i);
            }
            EXPECT_EQ(stored, c.stored);
            // The two index lists cover every index once.
            std::vector<std::int32_t> all;
            // For the stored list c, b, a with a disabled, the enabled indexes are 0 and 1 and the
            // disabled one is 2. The lists are joined and sorted before the comparison, since a
            // disabled account may stand before an enabled one; a missing or doubled index would
            // make the result differ from 0, 1, 2.
            for (std::int32_t i : registration.getEnabledAccountIndexes()) {
                EXPECT_TRUE(registration.isAccountEnabled(i));
                all.push_back(i);
            }
            for (std::int32_t i : registration.getDisabledAccountIndexes()) {
                EXPECT_FALSE(registration.isAccountEnabled(i));
                all.push_back(i);
            }
            std::sort(all.begin(), all.end());
            std::vector<std::int32_t> expected;
            for (std::int32_t i = 0; i < registration.getAccountCount(); ++i)
                expected.push_back(i);
            EXPECT_EQ(all, expected);
        }
        started.sdk.pump.run_until_idle();
    });
}

// The contact's reference moves to the account that now monitors the URI; the other account's entry
// goes with its last reference.
TEST(SdkInterfaceRegistration, ABusyLampEntryMovesBetweenAccounts) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        Rurezizer::Instance::Registration& registration = started.registration();
        // Both accounts are saved disabled, because only the entries in their stored trees matter
        // here and no registration is needed.
        registration.saveAccount(*account(offlineAccount("a", "", "1")));
        registration.saveAccount(*account(offlineAccount("b", "", "1")));
        // Writes the account's entries as one line, each as its URI, a colon, and its references
        // as type/id followed by a space. An account without entries gives an empty text, so
        // "entry removed" and "never had one" look the same.
        const auto entries = [&](const char* id) {
            std::string out;
            // The tree is looked up anew on each call and not kept, so the text shows the account
            // as it is after the latest change. An unknown id would give index -1 and with it no
            // tree.
            const Rurezizer::AccountTree* tree = registration.getAccount(registration.getAccountIndex(id));
            const std::int32_t at = tree ? tree->root().find_node_index("blf") : -1;
            if (at >= 0)
                for (const krel::xml::tree& entry : tree->root().nodes[at].nodes) {
                    out += s(entry.attributes.value_of("uri").view()) + ":";
                    const std::int32_t sourcesAt = entry.find_node_index("sources");
                    if (sourcesAt >= 0)
                        for (const krel::xml::tree& source : entry.nodes[sourcesAt].nodes)
                            out += s(source.attributes.value_of("type").view()) + "/" +
                                   s(source.attributes.value_of("id").view()) + " ";
                }
            return out;
        };
        // The arguments are the URI, the account, and then the type and id of the contact that
        // refers to the entry. The type and id together identify a reference.
        registration.addBlfEntry("sip:100@pbx", "a", "ab", "1");
        registration.addBlfEntry("sip:100@pbx", "a", "ab", "1"); // once only
        // The same URI with another contact id adds a reference to the existing entry and does not
        // make a second entry.
        registration.addBlfEntry("sip:100@pbx", "a", "ab", "2");
        EXPECT_EQ(entries("a"), "sip:100@pbx:ab/1 ab/2 ");
        // Adding the reference ab/1 to account b also takes it away from a, where the entry stays
        // because ab/2 still refers to it.
        registration.addBlfEntry("sip:100@pbx", "b", "ab", "1");
        EXPECT_EQ(entries("a"), "sip:100@pbx:ab/2 ");
        EXPECT_EQ(entries("b"), "sip:100@pbx:ab/1 ");
        registration.addBlfEntry("sip:100@pbx", "b", "ab", "2");
        EXPECT_EQ(entries("a"), "") << "the entry left without references goes";
        // Only this first removal matches something. The next has an empty URI and the third an
        // unknown account; both must leave the remaining reference ab/2 alone.
        registration.removeBlfEntry("sip:100@pbx", "b", "ab", "1");
        registration.removeBlfEntry("", "b", "ab", "2");
        registration.removeBlfEntry("sip:100@pbx", "nobody", "ab", "2");
        EXPECT_EQ(entries("b"), "sip:100@pbx:ab/2 ");
        started.sdk.pump.run_until_idle();
    });
}

// The same set of calls runs twice, once with the context up and once after it has stopped, and
// must give the same neutral answers both times. What differs between the two is checked
// separately after each pass.
TEST(SdkInterfaceRegistration, NeutralValuesForUnknownIdsBadIndexesAndAfterTheContextStopped) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        Rurezizer::Instance::Registration& registration = started.registration();
        // One disabled account at index 0. It gives the bad indexes a real list to miss, and makes
        // 0 a valid partner in the moves below.
        registration.saveAccount(*account(offlineAccount("a", "", "1")));
        int rates = 0;
        const auto everything = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(registration.getAccountIndex("nobody"), -1);
            // One value below the list, one beyond its single account, and the largest 32-bit
            // integer, where adding one to the index would overflow.
            for (std::int32_t bad : {-1, 7, 2147483647}) {
                EXPECT_EQ(s(registration.getAccountId(bad).view()), "");
                EXPECT_FALSE(registration.isAccountEnabled(bad));
                EXPECT_EQ(registration.getAccount(bad), nullptr);
                // The bad index is tried as the source and as the target. These calls return
                // nothing; that the account is still there is seen from the count after the pass.
                registration.moveAccount(bad, 0);
                registration.moveAccount(0, bad);
            }
            EXPECT_EQ(registration.getRegistrationState("nobody"), Type::None);
            EXPECT_FALSE(registration.getBalance("nobody").valid);
            registration.refreshBalance("nobody");
            EXPECT_FALSE(registration.getVoicemail("nobody").known);
            EXPECT_EQ(registration.getBlfState("nobody", "sip:1@x").callPickupUri.size(), 0);
            EXPECT_TRUE(registration.getBlfEntries("nobody").empty());
            registration.addCustomHeader("nobody", "*", "", "X-A", "1");
            registration.removeCustomHeader("nobody", "*", "", "X-A");
            EXPECT_FALSE(registration.hasUsableVideoCodec("nobody"));
            EXPECT_FALSE(registration.isCallThroughUsable("nobody"));
            EXPECT_FALSE(registration.hasCallThrough("nobody"));
            EXPECT_FALSE(registration.isMessagingAvailable("nobody"));
            EXPECT_FALSE(registration.isDndActive("nobody"));
            // No request is started for an unknown account: the handle is empty and the callback
            // must not run. The counter is read only at the end of the test, so a late call would
            // show as well.
            krel::handle2 rate = registration.checkCallRate(
                "nobody", "123", Rurezizer::Instance::Registration::RateCallback([&](const Rate::Record&) { ++rates; }));
            EXPECT_FALSE(static_cast<bool>(rate));
            EXPECT_TRUE(registration.getSubscriptionIds("nobody").empty());
            registration.removeSubscription("nobody");
            registration.addBlfEntry("sip:1@x", "nobody", "ab", "1");
            registration.removeBlfEntry("sip:1@x", "nobody", "ab", "1");
            // Deleting an unknown id must not touch the stored account, which the count of 1 after
            // each pass confirms.
            registration.deleteAccount("nobody");
            registration.updateRegistrations();
            registration.refreshAccountValidators();
            EXPECT_TRUE(registration.getRelayAccountHashes().empty());
            EXPECT_TRUE(registration.getRelayRegistrationPayloads().empty());
        };
        everything("running");
        EXPECT_EQ(registration.getAccountCount(), 1);
        // The only account was saved disabled, and such an account does not become the default.
        EXPECT_EQ(s(registration.getDefaultAccountId().value_or(krel::string()).view()), "");

        // Work queued by the first pass runs while the context still exists, so the second pass
        // starts with nothing left over.
        started.sdk.pump.run_until_idle();
        Context::destroyCurrent();
        everything("after the context stopped");
        // The settings store outlives the context: the stored list still reads.
        EXPECT_EQ(registration.getAccountCount(), 1);
        EXPECT_EQ(registration.getEnabledAccountIndexes().size(), 0);
        // An empty id tells the caller that nothing was saved. The account is well-formed and
        // enabled, so the missing context is the only reason.
        EXPECT_EQ(s(registration.saveAccount(*account(offlineAccount("b", "", ""))).view()), "");
        EXPECT_FALSE(registration.validateAccount(*account(offlineAccount("b", "", ""))));
        EXPECT_EQ(registration.defaultAccountTemplate(Rurezizer::AccountKind::Sip), nullptr);
        EXPECT_EQ(registration.accountFieldFilter(Rurezizer::AccountKind::Sip), nullptr);
        // Returns nothing; it only has to come back without a context.
        registration.setDefaultAccountId(krel::string("a"));
        EXPECT_EQ(rates, 0);
        // The facade is destroyed after the context here, the reverse of the usual order, and
        // `registration` must not be used from this point on.
        started.service->destroyInstance();
    });
}

std::string sipAccount(const std::string& id, std::uint16_t port, const std::string& password,
                       const std::string& extra = "") {
    return "<account id=\"" + id + "\"><username>alice</username><password>" + password +
           "</password><host>127.0.0.1:" + std::to_string(port) +
           "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
           "<icm>keepAwake</icm>" + extra + "</account>";
}

TEST(SdkInterfaceRegistration, AnAccountSavedThroughTheFacadeRegistersAndAWrongPasswordIsUnauthorized) {
    // Started outside the fresh process, so the registrar is up before the body runs and stays
    // until it has returned.
    Sip::test::kamailio_registrar kamailio("sdkregistration");
    ASSERT_TRUE(kamailio.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        Rurezizer::Instance::Registration& registration = started.registration();
        RegistrationObserver& observer = *started.observer;

        EXPECT_EQ(s(registration.saveAccount(*account(sipAccount("acc1", kamailio.port, "secret"))).view()), "acc1");
        // Polls the facade's own state while pumping the queue; a failure prints the state in
        // which the account got stuck.
        ASSERT_TRUE(started.sdk.pump.run_until([&] { return registration.getRegistrationState("acc1") == Type::Registered; },
                                               peerWaitMs))
            << Registrator::State::name(registration.getRegistrationState("acc1"));
        // The facade can report Registered before the observer has been told, hence a second wait.
        // Its result is not tested, because the checks below fail if the news never came.
        started.sdk.pump.run_until([&] { return !observer.states.empty() && observer.states.back() == "acc1 Registered"; },
                                   peerWaitMs);
        ASSERT_FALSE(observer.states.empty());
        EXPECT_EQ(observer.states.back(), "acc1 Registered");
        // Searched for and not compared by position, since the number of states passed on the way
        // is not fixed.
        EXPECT_NE(std::find(observer.states.begin(), observer.states.end(), "acc1 Registering"), observer.states.end());
        EXPECT_EQ(s(registration.getDefaultAccountId().value_or(krel::string()).view()), "acc1");

        // Drops the news of acc1, so that the later search sees only what was reported from here
        // on.
        observer.states.clear();
        // The user name and registrar are those of acc1; only the password differs, so the refusal
        // can have no other cause.
        registration.saveAccount(*account(sipAccount("acc2", kamailio.port, "wrong")));
        ASSERT_TRUE(started.sdk.pump.run_until(
            [&] { return registration.getRegistrationState("acc2") == Type::Unauthorized; }, peerWaitMs))
            << Registrator::State::name(registration.getRegistrationState("acc2"));
        started.sdk.pump.run_until_idle();
        EXPECT_NE(std::find(observer.states.begin(), observer.states.end(), "acc2 Unauthorized"), observer.states.end());
        EXPECT_EQ(registration.getRegistrationState("acc1"), Type::Registered) << "the first account is untouched";
        // The second account is enabled, but saving it does not take the default away from the
        // first.
        EXPECT_EQ(s(registration.getDefaultAccountId().value_or(krel::string()).view()), "acc1");

        registration.deleteAccount("acc2");
        registration.deleteAccount("acc1");
        // Leaves time for the account to go while the registrar is still running. This is
        // clean-up, so the outcome is not asserted.
        started.sdk.pump.run_until([&] { return registration.getRegistrationState("acc1") == Type::None; }, peerWaitMs);
        started.sdk.pump.run_until_idle();
    });
}

// Registered at sipp, the account subscribes to its message summaries; the summary sipp notifies
// reaches the observer.
TEST(SdkInterfaceRegistration, AMessageSummaryNotifiedBySippReachesTheObserver) {
    // sipp runs the scenario once per Call-ID. A REGISTER jumps to "reg", is answered and ends
    // there; a SUBSCRIBE falls through to the second recv, gets its 200 and then the NOTIFY, and
    // the nop jumps over the REGISTER branch. The captured Contact becomes the address of the
    // NOTIFY and the captured From its To. The Reference line names the variables because sipp
    // rejects one that is used only once.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"voicemail\">\n"
        "<recv request=\"REGISTER\" optional=\"true\" next=\"reg\"/>\n"
        "<recv request=\"SUBSCRIBE\">\n<action>\n"
        "<ereg regexp=\"Event: message-summary\" search_in=\"msg\" check_it=\"true\" assign_to=\"e\"/>\n"
        "<ereg regexp=\"sip:alice@[0-9.]+:[0-9]+\" search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" assign_to=\"c\"/>\n"
        "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" assign_to=\"f\"/>\n"
        "</action>\n</recv>\n"
        "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]vm\n[last_Call-ID:]\n"
        "[last_CSeq:]\nContact: <sip:vm@[local_ip]:[local_port]>\nExpires: 300\nContent-Length: 0\n\n]]></send>\n"
        "<send><![CDATA[\n\nNOTIFY [$c] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:vm@[local_ip]:[local_port]>;tag=[pid]vm\nTo: [$f]\n[last_Call-ID:]\nCSeq: 1 NOTIFY\n"
        "Contact: <sip:vm@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: message-summary\n"
        "Subscription-State: active;expires=300\nContent-Type: application/simple-message-summary\n"
        "Content-Length: [len]\n\nMessages-Waiting: yes\nMessage-Account: sip:*97@127.0.0.1:[local_port]\n"
        "Voice-Message: 3/5 (0/1)\n]]></send>\n"
        "<recv response=\"200\"/>\n"
        "<nop next=\"end\"/>\n"
        "<label id=\"reg\"/>\n"
        "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]uas\n[last_Call-ID:]\n"
        "[last_CSeq:]\n[last_Contact:]\nContent-Length: 0\n\n]]></send>\n"
        "<label id=\"end\"/>\n"
        "<Reference variables=\"e,c,f\"/>\n</scenario>\n";
    // Two calls are expected, the REGISTER and the SUBSCRIBE, hence "-m 2". With "-timeout_error"
    // a run that reaches the 15 seconds ends as a failure.
    Sip::test::sipp_process sipp({"-sf", Sip::test::write_scenario("sdk_interface_voicemail.xml", xml), "-i",
                                  "127.0.0.1", "-m", "2", "-t", "u1", "-nostdin", "-timeout", "15s", "-timeout_error"});
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        using SharedKeysService =
            Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;
        // Switched on before the account is saved, so the setting is already in force when the
        // registration leads to the subscription.
        Rurezizer::SdkServiceHolder::get<SharedKeysService>().lock()->keys().vmcheck.setValue(true);
        Rurezizer::Instance::Registration& registration = started.registration();
        RegistrationObserver& observer = *started.observer;
        registration.saveAccount(*account(sipAccount(
            "acc1", sipp.port(), "secret", "<voiceMailSubscriptionUsername>vm</voiceMailSubscriptionUsername>")));
        // The summary is the last link of the chain, so waiting for it covers the registration,
        // the subscription and the notification. sipp's output is printed on failure, to show
        // which of them did not happen.
        ASSERT_TRUE(started.sdk.pump.run_until([&] { return !observer.voicemails.empty(); }, peerWaitMs)) << sipp.output();
        // A reference into the observer's vector, which another summary could move. It is used
        // only until the queue is pumped again.
        const Registrator::MessageSummary& summary = observer.voicemails.front();
        EXPECT_TRUE(summary.known);
        EXPECT_TRUE(summary.waiting);
        // From the line "Voice-Message: 3/5 (0/1)": 3 new and 5 old messages. The pair in brackets
        // counts the urgent ones and is not checked.
        EXPECT_EQ(summary.newMessages, 3);
        EXPECT_EQ(summary.oldMessages, 5);
        // The stored record must equal the one the observer was handed.
        EXPECT_EQ(registration.getVoicemail("acc1"), summary);

        // With "vmcheck" off the record reads empty.
        Rurezizer::SdkServiceHolder::get<SharedKeysService>().lock()->keys().vmcheck.setValue(false);
        // The change works on the next read, without pumping the queue or a new message from the
        // server.
        EXPECT_FALSE(registration.getVoicemail("acc1").known);
        registration.deleteAccount("acc1");
        started.sdk.pump.run_until_idle();
    });
}

} // namespace
