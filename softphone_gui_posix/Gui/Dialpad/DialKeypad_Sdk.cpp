// What the keypad asks of the running SDK.
#include "Gui/Dialpad/DialKeypad.h"
#include "Services/Call/CallManagerService.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"
#include "shared/CountryCode/CountryCodeDetector.h"
#include "shared/DialAction/DialActionType.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Utils/MessagesUtils.h"
#include "shared/DtmfHelper.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/Messaging/MessagingActivationService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Registrator/MessageWaiting.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace {

// The context is looked up again on each call, so null means that no SDK context exists at that
// moment, and the preference lambdas below then give their fallback. The pointer leads into the
// context, which owns the keys, so callers use it at once and do not store it.
const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* sharedKeys() {
    const Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
    return context != nullptr ? &context->sharedKeys() : nullptr;
}

// The text of the account document's field; empty when it has none.
krel::string fieldOf(const Rurezizer::AccountTree& account, std::string_view name) {
    const krel::xml::tree& root = account.root();
    // A negative index means the field is missing, so it is tested before it indexes nodes. A
    // missing field and a present but empty one look the same to the caller.
    const std::int32_t index = root.find_node_index(krel::string_ref(name));
    return index < 0 ? krel::string() : krel::string(root.nodes[index].data.view());
}

// Null covers two cases, no SDK instance and an instance without a registration. The instance
// keeps ownership; callers only borrow the pointer for the current call.
Rurezizer::Instance::Registration* registration() {
    Rurezizer::Instance* sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->registration.get() : nullptr;
}

} // namespace

// The lambdas written here capture nothing and find their SDK object when called, so the
// environment can be made before the SDK is up, and each answer reflects the state at that time.
DialKeypad::Environment DialKeypad::sdkEnvironment() {
    Environment environment;
    // Placing a keypad call is the window's business (its controllers hold and place); the window
    // sets placeCall when it makes the keypad.
    environment.callVoicemail = [](const krel::string& number, const krel::string& accountId) {
        const auto manager = Rurezizer::Calls::callManager();
        if (!manager) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION))
                s.message("No call service: voicemail not called");
            return;
        }
        // The account id goes with the number so that the call is tied to the account whose
        // mailbox is wanted. The action is fixed to voiceCall, so the user's tap and long-press
        // preferences play no part here.
        manager->initiateCall(krel::qt::to_qstring(number.view()), CallUtils::CallSource::Keypad(), accountId,
                              Rurezizer::DialAction::id(Rurezizer::DialAction::Ids::voiceCall), nullptr);
    };
    environment.keyTone = [](char key) {
        // No group: the local key tone alone.
        if (Rurezizer::Context::currentOrNull() != nullptr)
            Rurezizer::DtmfHelper::sendDtmf(krel::string(), key, false);
    };
    environment.callsAllowed = [] {
        Rurezizer::Instance::Registration* accounts = registration();
        return accounts != nullptr && !accounts->getEnabledAccountIndexes().empty();
    };
    environment.voicemailAccounts = [] {
        std::vector<VoicemailAccount> out;
        Rurezizer::Instance::Registration* accounts = registration();
        if (accounts == nullptr)
            return out;
        // The order of the enabled indexes is kept, and an index without an account tree is
        // skipped: with indexes 0 and 2 enabled and no tree for 2, the list has one entry. An
        // account without "voiceMailNumber" is still listed, with an empty number.
        for (std::int32_t index : accounts->getEnabledAccountIndexes())
            if (const Rurezizer::AccountTree* account = accounts->getAccount(index))
                out.push_back({accounts->getAccountId(index), krel::qt::to_qstring(fieldOf(*account, "title").view()),
                               fieldOf(*account, "voiceMailNumber")});
        return out;
    };
    environment.voicemailOf = [](const krel::string& accountId) {
        // Without a registration the defaults go back: no new messages and known false. The known
        // flag is what tells "no summary yet" from a summary that counts 0 messages.
        VoicemailState state;
        if (Rurezizer::Instance::Registration* accounts = registration()) {
            const Registrator::MessageSummary summary = accounts->getVoicemail(accountId.view());
            state.newMessages = summary.newMessages;
            state.known = summary.known;
            state.waiting = summary.waiting;
        }
        return state;
    };
    environment.voicemailCheck = [] {
        const auto* keys = sharedKeys();
        return keys != nullptr && keys->vmcheck.getCurrentValue();
    };
    // No preference asks for the button without a summary yet.
    environment.voicemailAlwaysVisible = [] { return false; };
    environment.lastDialedUri = [] {
        const auto* keys = sharedKeys();
        return keys ? krel::qt::to_qstring(keys->lastDialedUri.getCurrentValue().view()) : QString();
    };
    environment.dialActionOnTap = [] {
        const auto* keys = sharedKeys();
        // The fallback applies only when there is no context; a stored value is passed on as it
        // is, even when empty.
        return keys ? krel::qt::to_qstring(keys->dialActionOnTap.getCurrentValue().text.view())
                    : QStringLiteral("autoCall");
    };
    environment.dialActionOnLongPress = [] {
        const auto* keys = sharedKeys();
        return keys ? krel::qt::to_qstring(keys->dialActionOnLongPress.getCurrentValue().text.view())
                    : QStringLiteral("options");
    };
    environment.formatNumber = NumberEdit::sdkEnvironment().formatNumber;
    // Without the call button service the keypad keeps its own buttons.
    environment.observeSlotButtons = observeKeypadSlotButtons;
    environment.detectCountry = [](const QString& number) {
        Country country;
        if (Rurezizer::Context::currentOrNull() == nullptr)
            return country;
        auto* detector = Rurezizer::Context::currentCountryCodeDetector();
        if (detector == nullptr)
            return country;
        Rurezizer::CountryCode::DetectionResult result;
        // Kept in a named local because detect receives only a view into it, which must stay valid
        // during the call.
        const krel::string text = krel::qt::to_string(number);
        try {
            // The result is read only when detect reports a match; otherwise both fields of the
            // country stay empty.
            if (detector->detect(text.view(), result, nullptr)) {
                country.code3 = krel::qt::to_qstring(result.countryCode3.view());
                country.description = krel::qt::to_qstring(result.label.view());
            }
        } catch (const std::exception& error) {
            // A rewriting rule that fails on this text leaves the number without a country.
            if (auto s = krel::incident::log_debug(KREL_LOCATION))
                s.message("Country detection failed").add_field("Error", krel::string_ref(error.what()));
        }
        return country;
    };
    environment.messagingSupported = [] {
        // The belt answers at once inside subscribe; the keypad asks again whenever its accounts change.
        bool shown = false;
        // The callback writes to a local by reference, so the subscription must not outlive it.
        // The handle is declared after shown and is therefore destroyed first, once the return
        // value has been copied. An answer that does not come during subscribe counts as false.
        const krel::handle2 answer =
            MessagesUtils::shouldShowMessagingButtonOnKeypadOnBelt().subscribe([&shown](bool value) { shown = value; });
        return shown;
    };
    environment.showSmsTab = [] {
        const auto* keys = sharedKeys();
        return keys ? krel::qt::to_qstring(keys->showSmsTab.getStringValue().view()) : QString();
    };
    environment.activationState = []() -> std::int32_t {
        auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::Messaging::MessagingActivationService>().lock();
        // The locked pointer holds the service while its state is read; with no service the state
        // is reported as unknown.
        return service ? service->activationState().value() : Rurezizer::Messaging::ActivationState::unknown().value();
    };
    return environment;
}
