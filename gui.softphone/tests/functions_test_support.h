#pragma once

// Fakes and a started locator for the functions and call-button tests: a store whose arrays the
// test sets, a condition engine answering "alwaysTrue", "alwaysFalse" and a driven "switch", a call
// repository that knows the groups it is told, a call control, an application interface and a
// placeholder service that puts a password in (masked when the request asks for it), plus a log
// recorder that keeps every committed entry; the SDK's own smart-link service hands function links in.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "definitions_test_support.h"
#include "gui.softphone/shared/Call/CallControlService.h"
#include "gui.softphone/shared/Conditions/ConditionEngine.h"
#include "gui.softphone/shared/Functions/FunctionsService.h"
#include "gui.softphone/shared/Functions/Impl/CallButtonServiceImpl.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsServiceImpl.h"
#include "gui.softphone/shared/Functions/StoreService.h"
#include "gui.softphone/shared/Scopes/Impl/ScopesServiceImpl.h"
#include "gui.softphone/shared/Scopes/ScopesService.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/Call/CallRepository.h"
#include "shared/Events/GenericBus.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/DialerService/DialerService.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/SmartLink/Impl/SmartLinkServiceImpl.h"
#include "shared/Templates/TemplateService.h"

namespace functions_test {

using definitions_test::dict;
using definitions_test::json;
using definitions_test::str;
namespace Defs = Rurezizer::Functions::Definitions;

class FakeStore final : public Rurezizer::Functions::StoreService {
public:
    const Defs::FunctionsFrameworkInputData& current() const override { return data; }
    bool load(const krel::array<krel::json2::object>&) override { return false; }
    krel::belts::belt<krel::array<Defs::Function>> getAllFunctionDefinitions() const override {
        return functions.as_belt();
    }
    krel::belts::belt<krel::array<Defs::Button>> getAllButtonDefinitions() const override { return buttons.as_belt(); }

    // Reads a functions document's arrays and publishes them.
    void publish(const std::string& document) {
        data = Defs::FunctionsFrameworkInputData::fromJson(dict(document));
        functions.next(data.functions);
        buttons.next(data.buttons);
    }

    Defs::FunctionsFrameworkInputData data;
    krel::belts::stateful_producer<krel::array<Defs::Function>> functions;
    krel::belts::stateful_producer<krel::array<Defs::Button>> buttons;
};

class FakeConditions final : public Rurezizer::Conditions::ConditionEngine {
public:
    FakeConditions() { switched.next(false); }
    krel::belts::belt<bool> evaluateConditionOnBelt(const Rurezizer::Conditions::Condition& condition,
                                                    const Rurezizer::Scopes::ResolvedScope&) override {
        const std::string type = typeOf(condition);
        if (type == "switch")
            return switched.as_belt().distinct_until_changed();
        return krel::belts::just_hanging(type == "alwaysTrue");
    }
    bool evaluateCondition(const Rurezizer::Conditions::Condition& condition,
                           const Rurezizer::Scopes::ResolvedScope&) override {
        const std::string type = typeOf(condition);
        ++evaluations;
        if (type == "switch")
            return pressAnswer ? *pressAnswer : *switched.last();
        return type == "alwaysTrue";
    }
    static std::string typeOf(const Rurezizer::Conditions::Condition& condition) {
        const krel::json2::object* type = condition.object().find("@");
        return type && type->is_string() ? str(type->get<krel::stable_array<char>>().view()) : std::string();
    }

    krel::belts::stateful_producer<bool> switched;
    // What a one-time evaluation of "switch" answers, when set (else the belt's value).
    std::optional<bool> pressAnswer;
    int evaluations = 0;
};

class FakeCalls final : public Call::Repository {
public:
    bool hasGroup(const krel::string& groupId) override { return groups.count(str(groupId.view())) > 0; }
    krel::array<krel::string> getAllGroupIds(bool) override {
        krel::array<krel::string> ids;
        for (const auto& g : groups)
            ids.push_back(krel::string(g.c_str()));
        return ids;
    }
    krel::optional<krel::string> getActiveGroupId() override { return active; }
    bool hasCall(const ObjectId&) override { return true; }
    krel::array<Listed> listCalls() override { return {}; }
    void setDtmfPlan(const krel::string& plan, const krel::string& groupId) override {
        dtmf.push_back(str(groupId.view()) + ":" + str(plan.view()));
    }

    std::set<std::string> groups;
    krel::optional<krel::string> active;
    std::vector<std::string> dtmf;
};

class FakeControl final : public Rurezizer::Call::CallControlService {
public:
    bool answer(const CallId& id, std::int32_t intent) override { return note("answer " + text(id) + " " + std::to_string(intent)); }
    bool reject(const CallId& id, const Rurezizer::Call::RejectMode&) override { return note("reject " + text(id)); }
    bool ignore(const CallId& id) override { return note("ignore " + text(id)); }
    bool hangup(const CallScreenScope& scope) override { return note("hangup " + text(scope)); }
    bool hangupOrReject(const CallScreenScope& scope, const Rurezizer::Call::RejectMode&) override {
        return note("hangupOrReject " + text(scope));
    }
    bool toggleMute() override { return note("toggleMute"); }
    bool toggleHold(const CallScreenScope& scope) override { return note("toggleHold " + text(scope)); }
    bool toggleRecord(const CallScreenScope& scope) override { return note("toggleRecord " + text(scope)); }
    bool blindTransfer(const CallId& id, const krel::string& target) override {
        return note("blindTransfer " + text(id) + " " + str(target.view()));
    }
    bool attendedTransfer(const CallId& from, const CallId& to) override {
        return note("attendedTransfer " + text(from) + " " + text(to));
    }

    static std::string text(const CallId& id) {
        krel::string out;
        Rurezizer::EventHistory::CallObjectId::format(out, id, {});
        return str(out.view());
    }
    static std::string text(const CallScreenScope& scope) {
        return str(scope.groupId.view()) + (scope.callId ? "/" + text(*scope.callId) : std::string());
    }
    bool note(std::string what) {
        calls.push_back(std::move(what));
        return answerWith;
    }

    std::vector<std::string> calls;
    bool answerWith = true;
};

class FakeApp final : public Rurezizer::AppInterfaces::AppInterfaceService {
public:
    void bringToFront() override {}
    krel::handle2 showAlert(krel::optional<krel::string>, krel::optional<krel::string>, krel::optional<AlertOption>,
                            krel::optional<AlertOption>, krel::optional<AlertOption>) override {
        return {};
    }
    krel::handle2 showSelectDialog(krel::string_ref, const krel::array<krel::string>&,
                                   krel::callback<void(std::int32_t)>) override {
        return {};
    }
    krel::handle2 showProgress(krel::string_ref) override { return {}; }
    void showNotification(krel::string_ref title, krel::string_ref text) override {
        notifications.push_back(str(title) + "|" + str(text));
    }
    bool canOpenUrlScheme(krel::string_ref scheme) override { return scheme == "http" || scheme == "https"; }
    void openUrlInBrowser(const UrlRequest& request) override { opened.push_back(str(request.url.view())); }
    void openFolder(krel::string_ref) override {}
    bool openAppPath(const krel::string& link) override {
        opened.push_back(str(link.view()));
        return true;
    }

    std::vector<std::string> opened;
    std::vector<std::string> notifications;
};

class FakeDialer final : public Rurezizer::DialerService {
public:
    bool call(Rurezizer::EventHistory::StreamParty, krel::string_ref, krel::string_ref,
              krel::optional<Rurezizer::DialAction::IdMap>) override {
        return false;
    }
    bool call(Rurezizer::EventHistory::StreamParty, krel::string_ref, krel::string_ref) override { return false; }
    bool call(krel::string_ref address, krel::string_ref account, krel::string_ref origin,
              Rurezizer::DialAction::IdMap actions) override {
        const Rurezizer::DialAction::Id* action = actions.find(krel::string());
        dialled.push_back(str(address) + " " + str(account) + " " + str(origin) + " " +
                          (action ? str(action->text.view()) : std::string("-")));
        return true;
    }
    bool call(krel::string_ref address, krel::string_ref account, krel::string_ref origin) override {
        dialled.push_back(str(address) + " " + str(account) + " " + str(origin) + " tap");
        return true;
    }
    std::vector<std::string> dialled;
};

// "%password%" becomes the secret, or "********" when the request masks every secret.
class FakePlaceholders final : public Rurezizer::Placeholders::PlaceholdersService {
public:
    static constexpr const char* secret = "s3cr3t-Pa55";
    krel::string resolveSync(const Rurezizer::Placeholders::Request& request) override {
        std::string text = str(request.templateText().view());
        const std::string key = "%password%";
        const bool masked = request.maskSecrets() == Rurezizer::Placeholders::Request::MaskSecrets::all();
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), masked ? "********" : secret);
        return krel::string(text.c_str());
    }
};

// Renders "TEMPLATE|EXTRAS|SEGMENTS": the template text, the compact JSON of the context's "extras"
// and the number of log-context segments it was given.
class FakeTemplates final : public Rurezizer::Templates::TemplateService {
public:
    Rurezizer::Templates::RenderResult render(krel::array_const_ref<char> text, const krel::json2::object& data,
                                              krel::shared_ptr<Rurezizer::Placeholders::SynchronousResolver>,
                                              const krel::actl::filter_table&) override {
        const krel::json2::dictionary& context = data.get<krel::json2::dictionary>();
        std::string out = str(text) + "|" + definitions_test::compact(*context.find("extras")) + "|" +
                          std::to_string(context.find("correlationId")->get<krel::array<krel::json2::object>>().size());
        return Rurezizer::Templates::RenderResult(krel::string(out.c_str()));
    }
};

// Every entry committed while it lives, with its correlation and fields.
class LogEntries final : public krel::incident::consumer {
public:
    struct Entry {
        int level;
        std::string message;
        std::string correlation;
        std::map<std::string, std::string> fields;
    };
    LogEntries()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        Entry entry{e->level, str(e->message.view()), str(e->correlation.view()), {}};
        for (const auto& field : e->data)
            entry.fields[str(field->key.view())] = str(field->value.view());
        _entries.push_back(std::move(entry));
    }
    std::vector<Entry> take() {
        bool flushed = false;
        flush(krel::make_message([&] { flushed = true; }));
        krel::message_pump pump;
        EXPECT_TRUE(pump.run_until([&] { return flushed; }, 10000));
        return std::exchange(_entries, {});
    }
    std::vector<std::string> messages(int level) {
        std::vector<std::string> out;
        for (const Entry& e : take())
            if (e.level == level)
                out.push_back(e.message);
        return out;
    }

private:
    std::vector<Entry> _entries;
};

constexpr int debugLevel = 1;
constexpr int infoLevel = 2;
constexpr int errorLevel = 4;

template <class Impl, class Interface> void add(krel::service_collection& c, const krel::shared_ptr<Impl>& made) {
    c.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

// The functions, scopes and call-button services over the fakes, started.
struct Services {
    Services() {
        krel::service_collection c;
        add<FakeStore, Rurezizer::Functions::StoreService>(c, store);
        add<FakeConditions, Rurezizer::Conditions::ConditionEngine>(c, conditions);
        add<FakeCalls, Call::Repository>(c, calls);
        add<FakeControl, Rurezizer::Call::CallControlService>(c, control);
        add<FakeApp, Rurezizer::AppInterfaces::AppInterfaceService>(c, app);
        add<FakePlaceholders, Rurezizer::Placeholders::PlaceholdersService>(c, placeholders);
        add<FakeTemplates, Rurezizer::Templates::TemplateService>(c, templates);
        add<FakeDialer, Rurezizer::DialerService>(c, dialer);
        Events::BusImpl::registerService(c);
        Rurezizer::SmartLink::SmartLinkServiceImpl::registerService(c);
        Rurezizer::Scopes::ScopesServiceImpl::registerService(c);
        Rurezizer::Functions::FunctionsServiceImpl::registerService(c);
        Rurezizer::Functions::UI::CallButtonServiceImpl::registerService(c);
        locator = krel::service_locator::create(std::move(c), {});
        locator->acquire_dependencies();
        functions = locator->resolve<Rurezizer::Functions::FunctionsService>().lock();
        scopes = locator->resolve<Rurezizer::Scopes::ScopesService>().lock();
        buttons = locator->resolve<Rurezizer::Functions::UI::CallButtonService>().lock();
        bus = locator->resolve<Events::SdkBus>().lock();
        smartLinks = locator->resolve<Rurezizer::SmartLink::SmartLinkService>().lock();
    }
    ~Services() {
        functions.reset();
        scopes.reset();
        buttons.reset();
        bus.reset();
        smartLinks.reset();
        locator.reset();
        pump.run_until_idle();
    }

    Rurezizer::Functions::FunctionsServiceImpl& impl() {
        return dynamic_cast<Rurezizer::Functions::FunctionsServiceImpl&>(*functions);
    }
    Rurezizer::Scopes::ResolvedScope keypad() {
        return *scopes->resolveScope(Rurezizer::Scopes::Scope{Rurezizer::Scopes::Scope::Data(Rurezizer::Scopes::Types::KeypadScope{}), {}});
    }

    krel::message_pump pump;
    krel::shared_ptr<FakeStore> store = krel::make_shared<FakeStore>();
    krel::shared_ptr<FakeConditions> conditions = krel::make_shared<FakeConditions>();
    krel::shared_ptr<FakeCalls> calls = krel::make_shared<FakeCalls>();
    krel::shared_ptr<FakeControl> control = krel::make_shared<FakeControl>();
    krel::shared_ptr<FakeApp> app = krel::make_shared<FakeApp>();
    krel::shared_ptr<FakePlaceholders> placeholders = krel::make_shared<FakePlaceholders>();
    krel::shared_ptr<FakeTemplates> templates = krel::make_shared<FakeTemplates>();
    krel::shared_ptr<FakeDialer> dialer = krel::make_shared<FakeDialer>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<Rurezizer::Functions::FunctionsService> functions;
    krel::shared_ptr<Rurezizer::Scopes::ScopesService> scopes;
    krel::shared_ptr<Rurezizer::Functions::UI::CallButtonService> buttons;
    krel::shared_ptr<Events::SdkBus> bus;
    krel::shared_ptr<Rurezizer::SmartLink::SmartLinkService> smartLinks;
};

// The outcomes an invocation reported, in order.
struct Outcomes {
    std::vector<bool> values;
    Rurezizer::Functions::FunctionsService::Completion completion() {
        return Rurezizer::Functions::FunctionsService::Completion([this](bool v) { values.push_back(v); });
    }
};

} // namespace functions_test
