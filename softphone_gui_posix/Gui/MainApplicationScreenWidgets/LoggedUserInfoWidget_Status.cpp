// The status of the logged-user panel: what its title line, tooltip and indicator show, from the
// default account's streams and, when the window asks, from their current values.
//
// Do-not-disturb, forwarding and auto-answer: the do-not-disturb state is asked of the
// do-not-disturb service each time the status is composed, and its switches (the account's and the
// application's "immediateDnd") are streamed only to compose it again; forwarding and auto-answer
// are the call control features of the default account. Without that service forwarding is the
// SDK's "forwardingEnabled" with a number, shown as forwarding of every call, and no auto-answer.
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"

#include "Qt/krel_qt_str_utils.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "krel_belts.h"
#include "krel_incident.h"
#include "shared/Account/AccountService.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/Placeholders/Request.h"
#include "shared/PreferenceKeys/LibtessaraPrefKeyService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
// After the SDK's facade headers: they name the SDK's call namespace from inside Rurezizer, which
// the GUI logic's Rurezizer::Call would hide.
#include "gui.softphone/shared/Call/CallControlFeaturesService.h"

namespace {

using LoggedUserInfo::AccountBubbleText;
using LoggedUserInfo::ForwardingType;
using Rurezizer::SdkServiceHolder;
using Rurezizer::Account::DefaultAccountMarker;
using Rurezizer::Account::PropType;
using GuiKeysService =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys>;
using OptionalId = krel::optional<krel::stable_array<char>>;
using Forwarding = krel::array<ForwardingType>;

using TitleProp = Rurezizer::Account::Prop<"title", krel::string, PropType::Text>;
using UsernameProp = Rurezizer::Account::Prop<"username", krel::string, PropType::Text>;
using TitlePack = Rurezizer::Account::PropPack<TitleProp, UsernameProp>;

QString titleOf(const krel::optional<TitlePack>& pack) {
    if (!pack)
        return LoggedUserInfo::accountTitle({}, {}, {}, false);
    const auto& title = pack->get<0>().value;
    const auto& username = pack->get<1>().value;
    return LoggedUserInfo::accountTitle(title ? title->view() : krel::array_const_ref<char>(),
                                        username ? username->view() : krel::array_const_ref<char>(),
                                        pack->accountId.view(), true);
}

Forwarding forwardingOf(bool enabled) {
    Forwarding kinds;
    if (enabled)
        kinds.push_back(ForwardingType::Always);
    return kinds;
}

using Features = Rurezizer::Call::CallControlFeaturesService;

Forwarding kindsOf(const Rurezizer::Call::CallForwardingTypes& types) {
    using Kind = Rurezizer::Call::CallForwardingType::id;
    Forwarding kinds;
    for (const Rurezizer::Call::CallForwardingType& type : types) {
        switch (type.get()) {
        case Kind::Always: kinds.push_back(ForwardingType::Always); break;
        case Kind::Busy: kinds.push_back(ForwardingType::Busy); break;
        case Kind::NoAnswer: kinds.push_back(ForwardingType::NoAnswer); break;
        case Kind::NotReachable: kinds.push_back(ForwardingType::NotReachable); break;
        default: break;
        }
    }
    return kinds;
}

bool forwardingEnabledNow() {
    const auto prefs = SdkServiceHolder::get<Rurezizer::PreferenceKeys::LibtessaraPrefKeyService>().lock();
    if (!prefs)
        return false;
    // Before the SDK's key set has loaded the service raises; there is no forwarding to show then.
    try {
        return prefs->isForwardingEnabled();
    } catch (const krel::exception&) {
        return false;
    }
}

bool dndActiveNow() {
    const auto dnd = SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock();
    return dnd && dnd->isDndActive(DefaultAccountMarker{}, Rurezizer::Dnd::Filter::Either());
}

AccountBubbleText bubbleTextSourceNow() {
    const auto keys = SdkServiceHolder::get<GuiKeysService>().lock();
    const auto* set = keys ? keys->keysPointer() : nullptr;
    if (set == nullptr)
        return AccountBubbleText::username();
    return LoggedUserInfo::bubbleTextSourceFrom(set->accountBubbleTextSource.getStringValue().view());
}

// The setting's texts, read as sources: a text that names none is shown as the user name (see
// LoggedUserInfoStatus.h) rather than ending the stream.
krel::belts::belt<AccountBubbleText> bubbleTextSourceOnBelt() {
    const auto keys = SdkServiceHolder::get<GuiKeysService>().lock();
    const auto* set = keys ? keys->keysPointer() : nullptr;
    if (set == nullptr)
        return krel::belts::just(AccountBubbleText::username());
    return set->accountBubbleTextSource.getStringValueOnBelt()
        .map([](const krel::string& text) { return LoggedUserInfo::bubbleTextSourceFrom(text.view()); })
        .distinct_until_changed();
}

} // namespace

void LoggedUserInfoWidget::subscribeStatus() {
    const auto accounts = SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    if (!accounts)
        return;
    krel::belts::belt<bool> forwarding = krel::belts::just(false);
    krel::belts::belt<bool> appDnd = krel::belts::just(false);
    if (const auto prefs =
            SdkServiceHolder::get<Rurezizer::PreferenceKeys::LibtessaraPrefKeyService>().lock()) {
        // Without a key set the first completes at once and the second stays silent: neither may
        // hold the status back.
        forwarding = prefs->isForwardingEnabledOnBelt().default_if_empty(false);
        appDnd = prefs->isImmediateDndEnabledOnBelt().start_with(false);
    }
    // The switches only say when to ask again: the state itself (plans included) is the service's,
    // read when the status is composed.
    krel::belts::belt<bool> dndSwitches = krel::belts::combine_latest(
        accounts->getTypeErasedPropOnBelt(krel::string_ref("immediateDnd"), PropType::Bool,
                                          DefaultAccountMarker{}),
        appDnd, [](const Rurezizer::Account::TypeErasedProp&, bool) { return true; });
    krel::belts::belt<Forwarding> kinds = forwarding.map(&forwardingOf);
    krel::belts::belt<bool> autoAnswer = krel::belts::just(false);
    if (const auto features = SdkServiceHolder::get<Features>().lock()) {
        // Without a key set the forwarding belt completes at once: it may not hold the status back.
        kinds = features->getForwardingTypesOnBelt(DefaultAccountMarker{})
                    .map(&kindsOf)
                    .default_if_empty(Forwarding());
        autoAnswer = features->isAutoAnswerEnabledOnBelt(DefaultAccountMarker{}).default_if_empty(false);
    }
    add(krel::belts::combine_latest(
            accounts->getAccountIdOnBelt(DefaultAccountMarker{}),
            accounts->getPropsOnBelt<TitlePack>(DefaultAccountMarker{}).map(&titleOf), dndSwitches, kinds,
            autoAnswer, bubbleTextSourceOnBelt(),
            [this](const OptionalId& id, const QString& title, bool, const Forwarding& kinds, bool autoAnswer,
                   const AccountBubbleText& source) {
                return composeStatusInfo(id, bubbleTextFor(source, title), dndActiveNow(), kinds, autoAnswer);
            })
            .subscribe([this](const StatusInfo& status) { applyStatus(status); }));
}

LoggedUserInfoWidget::StatusInfo LoggedUserInfoWidget::currentStatusInfo() {
    const auto accounts = SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    if (!accounts)
        return NoAccountStatusInfo{};
    const OptionalId id = accounts->getAccountId(DefaultAccountMarker{});
    if (!id)
        return NoAccountStatusInfo{};
    TitlePack pack;
    pack.get<0>() = accounts->getProp<TitleProp>(*id);
    pack.get<1>() = accounts->getProp<UsernameProp>(*id);
    pack.accountId = *id;
    const QString title = titleOf(krel::optional<TitlePack>(std::move(pack)));
    Forwarding forwarding;
    bool autoAnswer = false;
    if (const auto features = SdkServiceHolder::get<Features>().lock()) {
        // Before the SDK's key set has loaded the preference reads raise; nothing is on then.
        try {
            forwarding = kindsOf(features->getForwardingTypes(DefaultAccountMarker{}));
            autoAnswer = features->isAutoAnswerEnabled(DefaultAccountMarker{});
        } catch (const krel::exception&) {
        }
    } else {
        forwarding = forwardingOf(forwardingEnabledNow());
    }
    return composeStatusInfo(id, bubbleTextFor(bubbleTextSourceNow(), title), dndActiveNow(),
                             std::move(forwarding), autoAnswer);
}

LoggedUserInfoWidget::StatusInfo
LoggedUserInfoWidget::composeStatusInfo(const OptionalId& defaultId, const OptionalId& bubbleText,
                                        bool dndActive, Forwarding forwardingTypes, bool autoAnswerActive) {
    if (!defaultId || !bubbleText)
        return NoAccountStatusInfo{};
    AccountStatusInfo info;
    info.bubbleText = *bubbleText;
    if (Rurezizer::Instance* sdk = Rurezizer::instance())
        info.registrationState =
            static_cast<std::int32_t>(sdk->registration->getRegistrationState(defaultId->view()));
    info.dndActive = dndActive;
    info.autoAnswerActive = autoAnswerActive;
    info.forwardingTypes = std::move(forwardingTypes);
    return info;
}

OptionalId LoggedUserInfoWidget::bubbleTextFor(AccountBubbleText source, const QString& title) {
    if (source == AccountBubbleText::username())
        return krel::stable_array<char>(krel::qt::to_string(title).view());
    if (source == AccountBubbleText::cloudId()) {
        const auto accounts = SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
        if (!accounts)
            return {};
        const auto cloud = accounts->getCloudUsername(DefaultAccountMarker{});
        if (!cloud)
            return {};
        return cloud->text;
    }
    if (source == AccountBubbleText::translationKey()) {
        static constexpr char key[] = "account_bubble_text";
        const krel::stable_array<char> translated = krel::qt::translate(key);
        // The translator hands the key back when it has no text for it: the key is then shown as it is.
        if (translated.view() == krel::array_const_ref<char>(key))
            return translated;
        const auto placeholders =
            SdkServiceHolder::get<Rurezizer::Placeholders::PlaceholdersService>().lock();
        if (!placeholders)
            return translated;
        Rurezizer::Placeholders::Request request;
        request.setTemplateText(translated);
        request.setAccountSelector(Rurezizer::Placeholders::Request::AccountSelector(DefaultAccountMarker{}));
        request.setParameterEncoding(Rurezizer::Placeholders::ParameterEncoding::none());
        return krel::stable_array<char>(placeholders->resolveSync(request).view());
    }
    return {};
}
