// The call-control functions over the real SDK and a real call: alice's SDK, with the program's GUI
// modules, registered with kamailio on 127.0.0.1; bob a baresip phone there. Bob's call is answered
// by an "answer" function run outside any call screen (it finds the ringing call), then, in the call
// group's scope, a "dtmf" function plays digits bob hears as RFC 4733 events, "toggleHold" sends a
// sendonly re-INVITE and "hangup" a BYE. The functions run through a functions service of the test's
// own over the SDK's call repository and call control, with conditions that always hold. "reject"
// declines a ringing call as its mode says; "attendedTransfer" refers bob to carol with Replaces;
// "blindTransfer" refers a call to sipp to the trimmed target. kamailio, the baresip phones and sipp
// are started on 127.0.0.1 and stopped by their PIDs.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "gui_sdk_peer_test_support.h"

#include "shared/Call/CallRepository.h"
// After the SDK's facade headers (see CallShortcutsManager.cpp).
#include "gui.softphone/shared/Call/CallControlService.h"
#include "gui.softphone/shared/Conditions/ConditionEngine.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsServiceImpl.h"
#include "gui.softphone/shared/Functions/StoreService.h"
#include "gui.softphone/shared/Scopes/Impl/ScopesServiceImpl.h"
#include "krel_uuid.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace facade_peer;
using gui_peer_test::callIn;
namespace Defs = Rurezizer::Functions::Definitions;
using Rurezizer::Call::CallControlService;

// The SDK's call repository, as far as the functions and scopes ask it.
class Repository final : public Call::Repository {
public:
    explicit Repository(krel::shared_ptr<Call::Repository> sdk) : _sdk(std::move(sdk)) {}
    bool hasGroup(const krel::string& id) override { return _sdk->hasGroup(id); }
    krel::array<krel::string> getAllGroupIds(bool dead) override { return _sdk->getAllGroupIds(dead); }
    krel::optional<krel::string> getActiveGroupId() override { return _sdk->getActiveGroupId(); }
    ConstCalls getAllCallsInGroupConst(const krel::string& id) override { return _sdk->getAllCallsInGroupConst(id); }
    ConstCalls getAllCallsConst(bool dead) override { return _sdk->getAllCallsConst(dead); }
    bool hasCall(const ObjectId& id) override { return _sdk->hasCall(id); }
    const Call::Base* getCallConst(const ObjectId& id) override { return _sdk->getCallConst(id); }
    krel::optional<krel::string> getGroupId(const ObjectId& id) override { return _sdk->getGroupId(id); }
    ObjectId getObjectId(const Call::Base& call) override { return _sdk->getObjectId(call); }
    DtmfProgram* getDtmfProgram(const krel::string& id) override { return _sdk->getDtmfProgram(id); }
    void setDtmfPlan(const krel::string& plan, const krel::string& id) override { _sdk->setDtmfPlan(plan, id); }
    krel::array<Listed> listCalls() override { return _sdk->listCalls(); }

private:
    krel::shared_ptr<Call::Repository> _sdk;
};

// The GUI logic's call control of the running SDK.
class Control final : public CallControlService {
public:
    explicit Control(krel::shared_ptr<CallControlService> sdk) : _sdk(std::move(sdk)) {}
    bool answer(const CallId& id, std::int32_t intent) override { return _sdk->answer(id, intent); }
    bool reject(const CallId& id, const Rurezizer::Call::RejectMode& mode) override { return _sdk->reject(id, mode); }
    bool ignore(const CallId& id) override { return _sdk->ignore(id); }
    bool hangup(const CallScreenScope& scope) override { return _sdk->hangup(scope); }
    bool hangupOrReject(const CallScreenScope& scope, const Rurezizer::Call::RejectMode& mode) override {
        return _sdk->hangupOrReject(scope, mode);
    }
    bool toggleMute() override { return _sdk->toggleMute(); }
    bool toggleHold(const CallScreenScope& scope) override { return _sdk->toggleHold(scope); }
    bool toggleRecord(const CallScreenScope& scope) override { return _sdk->toggleRecord(scope); }
    bool blindTransfer(const CallId& id, const krel::string& target) override { return _sdk->blindTransfer(id, target); }
    bool attendedTransfer(const CallId& from, const CallId& to) override { return _sdk->attendedTransfer(from, to); }

private:
    krel::shared_ptr<CallControlService> _sdk;
};

class Store final : public Rurezizer::Functions::StoreService {
public:
    const Defs::FunctionsFrameworkInputData& current() const override { return data; }
    bool load(const krel::array<krel::json2::object>&) override { return false; }
    krel::belts::belt<krel::array<Defs::Function>> getAllFunctionDefinitions() const override { return functions.as_belt(); }
    krel::belts::belt<krel::array<Defs::Button>> getAllButtonDefinitions() const override { return buttons.as_belt(); }
    Defs::FunctionsFrameworkInputData data;
    krel::belts::stateful_producer<krel::array<Defs::Function>> functions;
    krel::belts::stateful_producer<krel::array<Defs::Button>> buttons;
};

class AlwaysHolds final : public Rurezizer::Conditions::ConditionEngine {
public:
    krel::belts::belt<bool> evaluateConditionOnBelt(const Rurezizer::Conditions::Condition&,
                                                    const Rurezizer::Scopes::ResolvedScope&) override {
        return krel::belts::just_hanging(true);
    }
    bool evaluateCondition(const Rurezizer::Conditions::Condition&, const Rurezizer::Scopes::ResolvedScope&) override {
        return true;
    }
};

template <class Impl, class Interface> void add(krel::service_collection& c, krel::shared_ptr<Impl> made) {
    c.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

// The functions service of the test over the running SDK's call repository and call control, with
// the scopes service and conditions that always hold; its document is the test's.
struct FunctionsOverSdk {
    explicit FunctionsOverSdk(App& app) : app(app) {
        const auto sdkCalls = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
        const auto sdkControl = Rurezizer::SdkServiceHolder::get<CallControlService>().lock();
        EXPECT_TRUE(sdkCalls && sdkControl);
        calls = sdkCalls;
        krel::service_collection c;
        add<Store, Rurezizer::Functions::StoreService>(c, store);
        add<AlwaysHolds, Rurezizer::Conditions::ConditionEngine>(c, krel::make_shared<AlwaysHolds>());
        add<Repository, Call::Repository>(c, krel::make_shared<Repository>(sdkCalls));
        add<Control, CallControlService>(c, krel::make_shared<Control>(sdkControl));
        Rurezizer::Scopes::ScopesServiceImpl::registerService(c);
        Rurezizer::Functions::FunctionsServiceImpl::registerService(c);
        locator = krel::service_locator::create(std::move(c), {});
        locator->acquire_dependencies();
        functions = locator->resolve<Rurezizer::Functions::FunctionsService>().lock();
    }

    void publish(const std::string& text) {
        krel::json2::object parsed;
        ASSERT_TRUE(krel::json2::object::parse(parsed, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()))));
        store->data = Defs::FunctionsFrameworkInputData::fromJson(parsed.get<krel::json2::dictionary>());
        store->functions.next(store->data.functions);
    }

    // The reports of one run of the function, once one came.
    std::vector<bool> run(const char* id, const Rurezizer::Scopes::Scope& scope) {
        std::vector<bool> outcome;
        krel::handle2 h = functions->invokeFunction(scope, Defs::FunctionRequest{id}, Defs::InvocationContext::Internal(),
                                                    Rurezizer::Functions::FunctionsService::Completion(
                                                        [&outcome](bool ok) { outcome.push_back(ok); }));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return !outcome.empty(); })) << id;
        return outcome;
    }

    // The call screen's scope of the call's group.
    Rurezizer::Scopes::Scope screenOf(const CallEventPointer& call) {
        const krel::string group = calls->getGroupId(Rurezizer::EventHistory::objectIdOf(*call)).value_or(krel::string());
        return {Rurezizer::Scopes::Scope::Data(Rurezizer::Scopes::Types::CallScreenScope{group, {}}), {}};
    }

    App& app;
    krel::shared_ptr<Call::Repository> calls;
    krel::shared_ptr<Store> store = krel::make_shared<Store>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<Rurezizer::Functions::FunctionsService> functions;
};

// The SDK with the program's GUI modules in a process of its own, alice registered at the proxy.
void withAlice(const UsersProxy& proxy, const std::string& configuration, const std::function<void(App&)>& body) {
    gui_peer_test::withAlice("functions", proxy, configuration,
                             aliceAccount(proxy.port(), "<dtmfOrder>rfc2833</dtmfOrder>"), body);
}

const char* const document = R"({"version":1,"functions":[
  {"id":"answer","definition":{"@":"answer"}},
  {"id":"dtmf","definition":{"@":"dtmf","dtmfSequence":"1#5"}},
  {"id":"hold","definition":{"@":"toggleHold"}},
  {"id":"hangup","definition":{"@":"hangup"}}]})";

TEST(FunctionsCallControlPeer, AnswerDtmfHoldAndHangupFunctionsActOnBobsCall) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    withAlice(proxy, "<config/>", [&](App& app) {
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);

        const auto sdkCalls = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
        const auto sdkControl = Rurezizer::SdkServiceHolder::get<CallControlService>().lock();
        ASSERT_TRUE(sdkCalls && sdkControl);
        auto store = krel::make_shared<Store>();
        krel::service_collection c;
        add<Store, Rurezizer::Functions::StoreService>(c, store);
        add<AlwaysHolds, Rurezizer::Conditions::ConditionEngine>(c, krel::make_shared<AlwaysHolds>());
        add<Repository, Call::Repository>(c, krel::make_shared<Repository>(sdkCalls));
        add<Control, CallControlService>(c, krel::make_shared<Control>(sdkControl));
        Rurezizer::Scopes::ScopesServiceImpl::registerService(c);
        Rurezizer::Functions::FunctionsServiceImpl::registerService(c);
        krel::auto_ptr<krel::service_locator> locator = krel::service_locator::create(std::move(c), {});
        locator->acquire_dependencies();
        krel::json2::object parsed;
        ASSERT_TRUE(krel::json2::object::parse(parsed, krel::array_const_ref<char>(document)));
        store->data = Defs::FunctionsFrameworkInputData::fromJson(parsed.get<krel::json2::dictionary>());
        store->functions.next(store->data.functions);
        const auto functions = locator->resolve<Rurezizer::Functions::FunctionsService>().lock();
        const auto scopes = locator->resolve<Rurezizer::Scopes::ScopesService>().lock();
        const auto run = [&](const char* id, const Rurezizer::Scopes::Scope& scope) {
            std::vector<bool> outcome;
            krel::handle2 h = functions->invokeFunction(scope, Defs::FunctionRequest{id}, Defs::InvocationContext::Internal(),
                                                        Rurezizer::Functions::FunctionsService::Completion(
                                                            [&outcome](bool ok) { outcome.push_back(ok); }));
            EXPECT_TRUE(runUntil(app.sdk, [&] { return !outcome.empty(); })) << id;
            return outcome;
        };
        using Scope = Rurezizer::Scopes::Scope;

        bob->control().forget();
        bob->control().command("dial", "sip:alice@127.0.0.1:" + std::to_string(proxy.port()));
        CallEventPointer call;
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::IncomingRinging)); }));
        // Outside a call screen the answer finds the ringing call.
        EXPECT_EQ(run("answer", Scope{Scope::Data(Rurezizer::Scopes::Types::KeypadScope{}), {}}), std::vector<bool>{true});
        ASSERT_TRUE(runUntil(app.sdk, [&] {
            return facade().calls->getState(call) == Call::State::Established && bob->control().saw("CALL_ESTABLISHED");
        })) << bob->control().messages();

        const krel::string group = sdkCalls->getGroupId(call).value_or(krel::string());
        const Scope screen{Scope::Data(Rurezizer::Scopes::Types::CallScreenScope{group, {}}), {}};
        EXPECT_EQ(run("dtmf", screen), std::vector<bool>{true});
        EXPECT_TRUE(runUntil(app.sdk, [&] { return Sip::test::dtmf_keys_heard(*bob) == "1#5"; }))
            << Sip::test::dtmf_keys_heard(*bob) << "\n" << bob->log();

        EXPECT_EQ(run("hold", screen), std::vector<bool>{true});
        EXPECT_TRUE(runUntil(app.sdk, [&] { return invitesWith(*bob, "a=sendonly") >= 1; })) << bob->log();

        EXPECT_EQ(run("hangup", screen), std::vector<bool>{true});
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob->control().saw("CALL_CLOSED"); })) << bob->control().messages();
        closeAll(app, {call});
        locator.reset();
    });
}

} // namespace

namespace {

// bob calls alice and a "reject" function run outside any call screen declines the ringing call with
// the response its mode names: here busy, everywhere 603 Decline.
TEST(FunctionsCallControlPeer, RejectDeclinesTheRingingCallAsItsModeSays) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    withAlice(proxy, "<config/>", [&](App& app) {
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);
        FunctionsOverSdk f(app);
        f.publish(R"({"version":1,"functions":[
          {"id":"here","definition":{"@":"reject","mode":{"where":"here"}}},
          {"id":"everywhere","definition":{"@":"reject","mode":{"where":"everywhere"}}}]})");
        struct Case {
            const char* function;
            const char* response;
        };
        for (const Case& c : {Case{"here", "486 Busy Here"}, Case{"everywhere", "603 Decline"}}) {
            SCOPED_TRACE(c.function);
            bob->control().forget();
            bob->control().command("dial", "sip:alice@127.0.0.1:" + std::to_string(proxy.port()));
            CallEventPointer call;
            ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::IncomingRinging)); }));
            using Scope = Rurezizer::Scopes::Scope;
            EXPECT_EQ(f.run(c.function, Scope{Scope::Data(Rurezizer::Scopes::Types::KeypadScope{}), {}}),
                      std::vector<bool>{true});
            ASSERT_TRUE(runUntil(app.sdk, [&] { return bob->control().saw("CALL_CLOSED"); })) << bob->control().messages();
            EXPECT_NE(bob->control().messages().find(std::string("\"param\":\"") + c.response + "\""), std::string::npos)
                << bob->control().messages();
            EXPECT_FALSE(bob->control().saw("CALL_ESTABLISHED"));
            closeAll(app, {call});
        }
        f.locator.reset();
    });
}

// alice has bob on hold and carol in a call; an "attendedTransfer" function in bob's call screen,
// aimed at carol's call by its id, sends bob a REFER to carol whose Replaces names alice's dialog
// with her, which bob follows. An id that is no call's id fails and sends nothing.
TEST(FunctionsCallControlPeer, AttendedTransferRefersOneLegToTheOtherWithReplaces) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    // alice holds two calls at once, as a provisioned configuration allows.
    withAlice(proxy, "<config><prefKeys><prop name='maxNumberOfConcurrentCalls' default='2'/></prefKeys></config>",
              [&](App& app) {
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        const auto carol = registeredPhone(app, proxy.port(), "carol");
        ASSERT_TRUE(bob && carol);
        FunctionsOverSdk f(app);
        const CallEventPointer toBob = postCall(app, proxy.port(), *bob, "bob");
        const CallEventPointer toCarol = postCall(app, proxy.port(), *carol, "carol");
        ASSERT_TRUE(toBob && toCarol);
        krel::string carolsId;
        krel::uuid::to_string(carolsId, Rurezizer::EventHistory::objectIdOf(*toCarol).id);
        f.publish(R"({"version":1,"functions":[
          {"id":"elsewhere","definition":{"@":"attendedTransfer","targetCallId":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"}},
          {"id":"attended","definition":{"@":"attendedTransfer","targetCallId":")" + str(carolsId.view()) + R"("}}]})");

        EXPECT_EQ(f.run("elsewhere", f.screenOf(toBob)), std::vector<bool>{false});
        EXPECT_TRUE(requestsTo(*bob, "REFER").empty());

        EXPECT_EQ(f.run("attended", f.screenOf(toBob)), std::vector<bool>{true});
        ASSERT_TRUE(runUntil(app.sdk, [&] { return !requestsTo(*bob, "REFER").empty(); })) << bob->log();
        const std::string refer = requestsTo(*bob, "REFER").front();
        // The Replaces of the Refer-To names alice's dialog with carol by the Call-ID carol received.
        const std::vector<std::string> carolsInvites = requestsTo(*carol, "INVITE");
        ASSERT_FALSE(carolsInvites.empty());
        const std::size_t at = carolsInvites.front().find("\nCall-ID: ");
        ASSERT_NE(at, std::string::npos) << carolsInvites.front();
        const std::size_t from = at + 10;
        const std::string carolsCallId =
            carolsInvites.front().substr(from, carolsInvites.front().find_first_of("\r\n", from) - from);
        ASSERT_FALSE(carolsCallId.empty());
        EXPECT_NE(refer.find("Refer-To: <sip:carol@"), std::string::npos) << refer;
        EXPECT_NE(refer.find("Replaces=" + carolsCallId), std::string::npos) << carolsCallId << "\n" << refer;
        // bob follows the REFER to carol, naming the dialog it replaces (this baresip puts it in the To
        // and does not act on it, so carol takes it as a call of its own).
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            for (const std::string& invite : requestsTo(*carol, "INVITE"))
                if (invite.find("?Replaces=" + carolsCallId) != std::string::npos)
                    return true;
            return false;
        })) << carol->log();
        closeAll(app, {toBob, toCarol});
        f.locator.reset();
    });
}

} // namespace

namespace {

// dave is a sipp UAS that kamailio reaches without a registration: it answers alice's call, expects
// a REFER whose Refer-To is exactly the target the function named, without the blanks around it,
// accepts it and takes alice's BYE. Its exit status says whether its side went so.
std::string referExpectingScenario() {
    const std::string sdp = "v=0\no=dave 2 2 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                            "m=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    const auto reply = [](const std::string& status, const std::string& rest) {
        return "<send><![CDATA[\n\nSIP/2.0 " + status +
               "\n[last_Via:]\n[last_Record-Route:]\n[last_From:]\n[last_To:];tag=[pid]d[call_number]\n[last_Call-ID:]\n"
               "[last_CSeq:]\nContact: <sip:dave@[local_ip]:[local_port];transport=[transport]>\n" +
               rest + "]]></send>\n";
    };
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"refer_expecting\">\n"
           "<recv request=\"INVITE\"/>\n" +
           reply("180 Ringing", "Content-Length: 0\n\n") +
           reply("200 OK", "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp) +
           "<recv request=\"ACK\"/>\n"
           "<recv request=\"REFER\"><action>"
           "<ereg regexp=\"Refer-To: &lt;?sip:dave@example\\.com&gt;?[[:space:]]\" search_in=\"msg\" check_it=\"true\" "
           "assign_to=\"referto\"/></action></recv>\n" +
           "<send><![CDATA[\n\nSIP/2.0 202 Accepted\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
           "<recv request=\"BYE\"/>\n"
           "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
           "<Reference variables=\"referto\"/>\n</scenario>\n";
}

// alice calls dave (sipp) and a "blindTransfer" function in the call's screen, whose target is
// written with blanks around it, sends dave the REFER to the target as it stands without them.
TEST(FunctionsCallControlPeer, BlindTransferRefersTheCallToTheTrimmedTarget) {
    if (!Sip::test::have_program("sipp") || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "sipp or kamailio is missing (scripts/install-deps.sh)";
    Sip::test::sipp_process dave({"-sf", Sip::test::write_scenario("functions_refer.xml", referExpectingScenario()), "-i",
                                  "127.0.0.1", "-t", "u1", "-m", "1", "-nostdin", "-timeout", "30s", "-timeout_error"});
    UsersProxy proxy({"alice", "bob", "carol"}, "    if ($rU == \"dave\") { $du = \"sip:127.0.0.1:" +
                                                    std::to_string(dave.port()) + "\"; t_relay(); exit; }\n");
    ASSERT_TRUE(proxy.running());
    withAlice(proxy, "<config/>", [&](App& app) {
        FunctionsOverSdk f(app);
        f.publish(R"({"version":1,"functions":[
          {"id":"blind","definition":{"@":"blindTransfer","uri":"  sip:dave@example.com \t"}}]})");
        Rurezizer::EventHistory::Event::Pointer event = newEvent(
            Rurezizer::EventHistory::EventType::Call, "sip:dave@127.0.0.1:" + std::to_string(proxy.port()));
        event->setAttribute(Rurezizer::EventHistory::CallEvent::dialActionKey, krel::string_ref("voiceCall"));
        CallEventPointer call(static_cast<Rurezizer::EventHistory::CallEvent*>(event.get()));
        ASSERT_EQ(facade().events->post(event), Rurezizer::Instance::Events::Posted);
        ASSERT_TRUE(runUntil(app.sdk, [&] { return facade().calls->getState(call) == Call::State::Established; }))
            << dave.output();

        EXPECT_EQ(f.run("blind", f.screenOf(call)), std::vector<bool>{true});
        // No NOTIFY comes: the test ends the call once dave took the REFER.
        runUntil(app.sdk, [] { return false; }, 1000);
        closeAll(app, {call});
        f.locator.reset();
    });
    // sipp is a child of the test's process, not of the SDK's.
    EXPECT_TRUE(krel_test::wait_until([&] { return dave.exited(); }, std::chrono::seconds(20))) << dave.output();
    EXPECT_EQ(dave.status(), 0) << dave.output();
}

} // namespace
