// Placing a call through the default call handler up to the registration agents' call creation: a
// new outgoing event for a number, the global rules (a handful, the last one matching), the
// accounts' own rules, the dial action, the call-out checks and the limit of concurrent calls, the
// call filed in the repository and its group activated. Beside it, the floor: the same global rules
// applied to the same number alone, which every placement pays first.

#include "krel_message_pump.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/CallHandlerEnvironment.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/DefaultCallHandler.h"
#include "shared/Call/EmptySoftphoneAppInterface.h"
#include "shared/Account/AccountService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/PreferenceKeys/Container.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/Account.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// For the number dialled below, 030123456, the first three conditions fail: it starts with 03, not
// 00 or 110, and has nine characters, not three. The last condition, a leading 0, holds. A number
// such as 0049 would meet both the first and the last condition, so changing the dialled number
// changes which rules are in play.
const char* const rules = "<rewriting>"
                          "<rule><conditions><condition type='startsWith' param='00'/></conditions>"
                          "<actions><action type='replace' param='+'/></actions></rule>"
                          "<rule><conditions><condition type='startsWith' param='110'/></conditions>"
                          "<actions><action type='overrideDialAction' param='gsmCall'/></actions></rule>"
                          "<rule><conditions><condition type='lengthEquals' param='3'/></conditions>"
                          "<actions><action type='prepend' param='*'/></actions></rule>"
                          "<rule><conditions><condition type='startsWith' param='0'/></conditions>"
                          "<actions><action type='replace' param='+49'/><action type='setHeader' param='X-Bench:1'/>"
                          "</actions></rule>"
                          "</rewriting>";

// The text must be well formed: the result of parse is dropped, so a slip in one of the XML
// literals is not reported here.
krel::xml::tree parsed(const char* text) {
    krel::xml::tree tree;
    (void)tree.parse(krel::string_ref(text));
    return tree;
}

// Preference store held in a map, so reads and writes touch neither disk nor platform settings.
class MemoryContainer final : public PreferenceKeys::Container {
public:
    // The map key is built from pointer and length, so the name need not be null-terminated. A
    // name that was not stored reads as an empty string, the same as one stored empty.
    krel::string readValue(krel::string_ref name, const PreferenceKeys::BasicKey&) override {
        const auto found = stored.find(std::string(name.data(), static_cast<std::size_t>(name.size())));
        return found == stored.end() ? krel::string() : krel::string(std::string_view(found->second));
    }
    void writeValue(krel::string_ref name, krel::string_ref text) override {
        stored[std::string(name.data(), static_cast<std::size_t>(name.size()))] =
            std::string(text.data(), static_cast<std::size_t>(text.size()));
    }
    bool isLoaded() const override { return true; }
    void keyChanged(PreferenceKeys::BasicKey&) override {}
    std::map<std::string, std::string> stored;
};

// Owns both the store and the key set built over it, and counts as loaded from the start.
class Keys final
    : public Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys> {
public:
    Keys() : keySet(new Rurezizer::PreferenceKeys::LibtessaraSharedKeys(ring, {})) {}
    // Releases the key set in the destructor body, while ring, which it was built on, still
    // exists.
    ~Keys() override { keySet = krel::auto_ptr<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>(); }
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys() override { return *keySet; }
    bool isLoaded() const override { return true; }
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keysPointer() const override { return keySet.get(); }
    // Must stay declared before keySet: members are constructed in declaration order, and the
    // constructor hands ring to the key set.
    MemoryContainer ring;
    krel::auto_ptr<Rurezizer::PreferenceKeys::LibtessaraSharedKeys> keySet;
};

// Stands in for a real call and stays in Trying for its whole life, so it counts as a call in
// progress until the repository drops it.
class BenchCall final : public Call::Base {
public:
    explicit BenchCall(EventPointer event) : Base(std::move(event), nullptr, "acc", "key") {}
    Call::State::Type state() const override { return Call::State::Trying; }

protected:
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }
};

// Keeps calls in a plain vector and reports a single fixed group. Grouping costs next to nothing
// here, so the timing is mostly the handler's own work.
class Repository final : public Call::Repository {
public:
    // Lists the held calls under the id that Accounts hands out. After one placement this gives a
    // single entry, acc in Trying; after the benchmark clears the vector it gives none.
    krel::array<Listed> listCalls() override {
        krel::array<Listed> out;
        for (const auto& call : calls)
            out.push_back(Listed{krel::string(krel::string_ref("acc")), call->state(), nullptr});
        return out;
    }
    EventPointer addCall(std::unique_ptr<Call::Base> call) override {
        // The event is taken before the move, because call is null once it has been pushed into
        // the vector.
        EventPointer event = call->event();
        calls.push_back(std::move(call));
        return event;
    }
    krel::optional<krel::string> getGroupId(const EventPointer&) override { return krel::string(krel::string_ref("g@s")); }
    bool hasGroup(const krel::string&) override { return true; }
    bool setActiveGroup(const krel::optional<krel::string>&) override { return true; }
    std::vector<std::unique_ptr<Call::Base>> calls;
};

// Knows one account, acc, and returns it whatever filter or selector is asked for.
class Accounts final : public Rurezizer::Account::AccountService {
public:
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override {
        krel::array<krel::stable_array<char>> ids;
        ids.push_back(krel::stable_array<char>("acc"));
        return ids;
    }
    krel::optional<krel::stable_array<char>> getAccountId(const Rurezizer::Account::AccountSelector&) override {
        return krel::stable_array<char>("acc");
    }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(const Rurezizer::Account::AccountSelector&) override {
        return settings;
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
    // Parsed once when Accounts is constructed and then shared by pointer, so no XML parsing for
    // it falls inside the timed loop.
    krel::shared_ptr<const Rurezizer::Account::Xml> settings{new Rurezizer::Account::Xml(
        parsed("<account id='acc' type='sip'/>"), Rurezizer::Mergeable::Source{krel::stable_array<char>("provisioning"), 10})};
};

// Answers the handler's questions with fixed values that let a plain voice call through:
// communication is allowed, the account is ready and audio can be captured, while cellular,
// call-through, web callback and smart links are refused.
class Environment final : public CallHandlerEnvironment {
public:
    explicit Environment(const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys)
        : account(parsed("<account id='acc'/>"), keys) {
        // The rules are loaded once, at construction, so the timed placements pay for applying
        // them but not for parsing them.
        global.loadFromXml(parsed(rules));
    }
    void attachHandler(DefaultCallHandler&) override {}
    void detachHandler(DefaultCallHandler&) override {}
    // The id is ignored. The pointer refers to a member, so it is valid only as long as this
    // environment lives.
    const Registrator::Account* accountById(krel::string_ref) override { return &account; }
    bool isCommunicationAllowed(const Registrator::Account&) override { return true; }
    bool readyForIncoming(krel::string_ref) override { return true; }
    bool readyForOutgoing(krel::string_ref) override { return true; }
    // Placement ends here: the event moves into a BenchCall, with no registration agent or network
    // behind it.
    std::unique_ptr<Call::Base> createCall(CallEventPointer event, const Call::DesiredMedia&) override {
        return std::make_unique<BenchCall>(std::move(event));
    }
    bool autoSendVideo(krel::string_ref, Rurezizer::Network::Type) override { return false; }
    bool autoReceiveVideo(krel::string_ref, Rurezizer::Network::Type) override { return false; }
    bool placeGsmCall(krel::string_ref, CallEventPointer) override { return false; }
    bool isCallThroughAvailable(krel::string_ref, bool) override { return false; }
    bool isWebCallbackAvailable(krel::string_ref) override { return false; }
    bool canCaptureAudio() override { return true; }
    void setMicrophone(std::uint32_t, bool) override {}
    Rurezizer::LocationEngine* locationEngine() override { return nullptr; }
    Rurezizer::DialAction::Storage* dialActionStorage() override { return nullptr; }
    Rurezizer::Contacts::SmartContactsInterface* smartContacts() override { return nullptr; }
    const NumberRewriting::Rewriter* outgoingRewriter() override { return &global; }
    bool handleSmartLink(const krel::string&) override { return false; }
    bool isMessagingAvailable(krel::string_ref) override { return false; }
    bool canPlaceCellularCalls() override { return false; }

    Registrator::Account account;
    NumberRewriting::Rewriter global;
};

// Times callNumber alone; building the services and emptying the repository stay outside the
// clock.
void BM_CallNumberToCallCreation(benchmark::State& state) {
    krel::message_pump pump;
    auto keys = krel::make_shared<Keys>();
    // Written straight into the map before the handler exists, so the setting is in place when the
    // handler is built.
    keys->ring.stored["locationPolicy"] = "none";
    auto repository = krel::make_shared<Repository>();
    auto accounts = krel::make_shared<Accounts>();
    DefaultCallHandler::Services services;
    // The local pointer is kept as well, since the loop below empties this same repository between
    // placements.
    services.callRepository = repository;
    services.accounts = accounts;
    services.sharedKeys = keys;
    EmptySoftphoneAppInterface app;
    DefaultCallHandler handler(&app, std::move(services), std::make_unique<Environment>(keys->keys()));
    CallParameters parameters;
    parameters.set(krel::string(), Rurezizer::DialAction::id(Rurezizer::DialAction::Ids::voiceCall));
    std::int64_t placed = 0;
    for (auto _ : state) {
        // The result is counted, not just discarded, so that the check after the loop can tell
        // whether a placement was refused.
        placed += handler.callNumber(krel::string_ref("030123456"), parameters) ? 1 : 0;
        state.PauseTiming();
        // One call at a time is the default limit: the next placement starts from no call.
        repository->calls.clear();
        // Runs what the placement left on the message loop while the clock is stopped, so that
        // work neither piles up nor lands in the next measurement.
        pump.run_until_idle();
        state.ResumeTiming();
    }
    // A refused placement could stop early and look fast, so the run is reported as an error
    // unless the count equals the iterations.
    if (placed != static_cast<std::int64_t>(state.iterations()))
        state.SkipWithError("a call was not placed");
}
BENCHMARK(BM_CallNumberToCallCreation);

// Uses the same rules and the same number as the placement benchmark. Keep both in step, or this
// figure no longer is the floor of the other.
void BM_GlobalRulesAlone(benchmark::State& state) {
    NumberRewriting::Rewriter global;
    global.loadFromXml(parsed(rules));
    const NumberRewriting::Context context;
    for (auto _ : state) {
        NumberRewriting::Result result = global.rewrite("030123456", context);
        // Keeps the compiler from discarding the rewrite as unused work.
        benchmark::DoNotOptimize(result.number.data());
    }
}
BENCHMARK(BM_GlobalRulesAlone);

} // namespace
