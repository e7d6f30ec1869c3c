#include "DesktopApplication.h"

#include "Gui/Common/ProxyStyle/ProxyStyle.h"
#include "Services/Accessibility/AccessibilityService.h"

#include "Gui/MainApplicationScreen.h"
#include "Gui/Translation.h"
#include "Gui/Provisioning/ProvisioningFiles.h"
#include "Services/Call/CallManagerService.h"
#include "Posix/WindowActivation_Posix.h"
#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Notifications/MessageNotifications.h"
#include "Rurezizer/Notifications/Toast.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "gui.softphone/shared/Call/CallStateTexts.h"
#include "shared/EventHistory/CallFunctions.h"
#include "Rurezizer/Utils/Cleanup/CleanupUtils.h"
#include "Services/Commands/CommandInterceptorService.h"
#include "Services/Web/WebEngineService.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "Themes/Resources.h"
#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_message_loop.h"
#include "krel_peer_address.h"
#include "krel_uuid.h"
#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/SpecialNumbers.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Account/AccountService.h"
#include "shared/Registrator/MessageWaiting.h"
#include "shared/Filesystem/PlatformPaths.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <QFontDatabase>
#include <QPixmapCache>
#include <QPointer>

#include <cstring>
#include <exception>
#include <typeinfo>

namespace {

using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;

constexpr QStringView autoAnswerSwitch = u"/autoanswer=";
constexpr QStringView extensionPrefix = u"Extension ";

// The QPixmapCache limit in kilobytes: the themed images of the call screens stay cached.
constexpr int pixmapCacheKilobytes = 102400;

QString latin(krel::array_const_ref<char> text) {
    return QString::fromUtf8(text.data(), text.size());
}

// Which object an event was for, in the words a reader of the log recognises.
krel::string receiverName(QObject* receiver) {
    if (receiver == nullptr)
        return krel::string("(no receiver)");
    krel::string name(receiver->metaObject()->className());
    const QString objectName = receiver->objectName();
    if (!objectName.isEmpty()) {
        name.append(" \"");
        name.append(krel::qt::to_string(objectName).view());
        name.append("\"");
    }
    return name;
}

void logDroppedEvent(QObject* receiver, QEvent* event, krel::string_ref what) {
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("DesktopApplication::notify\nAn event handler of %{} threw; the event is dropped: %{}",
                  receiverName(receiver), what);
        s.add_field("Event Type", static_cast<std::int32_t>(event ? event->type() : QEvent::None));
    }
}

// A call's toast is filed under the call event's UUID, so that a later state of the call finds it.
krel::string callToastTag(const CallEvent& callEvent) {
    krel::string tag;
    krel::uuid::to_string(tag, callEvent.uuid);
    return tag;
}

QString translated(const char* key, const krel::array<krel::qt::translation_arg>& arguments = {},
                   krel::optional<int> count = {}) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key, std::strlen(key)), arguments, count));
}

krel::string textProp(const Rurezizer::Account::TypeErasedProp& prop) {
    if (const auto* text = std::get_if<krel::string>(&prop.value))
        return *text;
    return krel::string();
}

} // namespace

DesktopApplication::DesktopApplication(int& argc, char** argv)
    : QApplication(argc, argv), _messageNotifications(new Rurezizer::MessageNotifications(this)) {
    qRegisterMetaType<Rurezizer::EventHistory::CallEvent::Pointer>("Rurezizer::EventHistory::CallEvent::Pointer");
    qRegisterMetaType<DesktopApplication*>("DesktopApplication*");

    const QString id = latin(Rurezizer::BuildConfiguration::applicationId());
    setOrganizationName(id);
    setApplicationName(id);
    setApplicationVersion(latin(Rurezizer::BuildConfiguration::applicationVersion()));

    if (QFontDatabase::addApplicationFont(QStringLiteral(":/Fonts/Resources/Fonts/Roboto-Medium.ttf")) < 0) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("Roboto font loaded unsuccessfully");
    }

    Rurezizer::posix::installActivationClickFilter();

    // Every widget draws through the application style: cut captions, no focus rectangle while the
    // accessibility overlay marks the focus. Qt owns the installed style.
    setStyle(new ProxyStyle);
    if (auto a11y = Rurezizer::SdkServiceHolder::get<Rurezizer::Accessibility::AccessibilityService>().lock();
        a11y && a11y->isAccessibilityAvailable())
        setStyle(new Rurezizer::Accessibility::NoDefaultFocusStyle);

    // Command lines that later starts hand to this copy.
    if (auto interceptor = Rurezizer::SdkServiceHolder::get<Rurezizer::Commands::CommandInterceptorService>().lock())
        interceptor->start();

    // The working folders are pruned on threads of their own, so that the start does not wait.
    CleanupUtils::clearOldDiagnostics(5);
    CleanupUtils::clearVoicemailFiles(30);
    CleanupUtils::clearIPCTempFiles(7);
    CleanupUtils::clearTempFiles(60);
}

// The profiles go before the application object that the web engine lives in. The clean-ups use the
// log and the folders of the SDK, which go down after the application object: what they have not
// reached yet waits for the next start.
DesktopApplication::~DesktopApplication() {
    // A redirect cancel still waiting for its turn of the loop would run on a gone object.
    if (krel::message_loop::exists())
        krel::message_loop::cancel_all(this);
    _webEngine.reset();
    CleanupUtils::finishBackgroundRuns();
}

bool DesktopApplication::loadWebEngine() {
    if (!_webEngineLoadTried) {
        _webEngineLoadTried = true;
        const krel::string folder = Rurezizer::Filesystem::platformBundlePath().to_string();
        _webEngine = loadWebEngineService(krel::qt::to_qstring(folder.view()));
    }
    return _webEngine && _webEngine->makeProfiles();
}

void DesktopApplication::preInitialize() {
    // The per-monitor DPI awareness call of other platforms has no counterpart here: Qt reads the
    // scale of each screen itself.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QPixmapCache::setCacheLimit(pixmapCacheKilobytes);
}

bool DesktopApplication::isProvisioned() {
    return Rurezizer::Provisioning::hasStoredProvisioning();
}

void DesktopApplication::themeProvisioningScreens(QApplication& application) {
    // The provisioning document's initial screen brings no colours of its own yet.
    Resources::instance().applyProvisioningStyleSheet(application, [](const QString&) { return QString(); });
}

void DesktopApplication::applyApplicationTheme() {
    Resources& resources = Resources::instance();
    static const QMetaObject::Connection told =
        QObject::connect(&resources, &Resources::themeChanged, &resources, [] { SoftphoneDelegate::onApplicationThemeUpdated(); });
    (void)told;
    resources.refresh(false);
}

void DesktopApplication::setRethemeWindow(MainApplicationScreen& window) {
    using Rurezizer::TopBanner::Type;
    const QPointer<MainApplicationScreen> guarded(&window);
    Resources::RethemeEnvironment environment;
    environment.updateThemeNow = [](std::function<void(int)> done) {
        Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
        // The context answers in success or failure: Success (4) or Failure (2).
        return context != nullptr &&
               context->startRetheming(Rurezizer::Context::ReprovisioningCallback(
                   [done = std::move(done)](bool success) { done(success ? 4 : 2); }));
    };
    environment.showBanner = [guarded] {
        if (guarded)
            guarded->topBannerService().show(Rurezizer::TopBanner::Request{Type::CannotUpdateTheme, {}, {}});
    };
    environment.hideBanner = [guarded] {
        if (guarded)
            guarded->topBannerService().dismiss(Type::CannotUpdateTheme);
    };
    environment.showNotification = [guarded](const QString& text) {
        if (!guarded)
            return;
        NotificationBarRequest request;
        request.message = text;
        request.position = NotificationBarRequest::Bottom;
        request.displayTimeMs = 3000;
        request.showCompanyAvatar = 1;
        request.showDuringCalls = 0;
        request.kind = 0;
        guarded->showNotificationBar(std::move(request));
    };
    Resources::instance().setRethemeEnvironment(std::move(environment));
}

QStringView DesktopApplication::autoAnswerArgument(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (arguments[i].startsWith(autoAnswerSwitch))
            return QStringView(arguments[i]).mid(autoAnswerSwitch.size());
    return {};
}

bool DesktopApplication::autoAnswerMatches(const QStringList& arguments, QStringView displayName,
                                           QStringView callerUser) {
    if (!displayName.startsWith(extensionPrefix))
        return false;
    bool listed = false;
    for (qsizetype i = 1; i < arguments.size() && !listed; ++i)
        listed = arguments[i].startsWith(autoAnswerSwitch);
    if (!listed || callerUser.isEmpty())
        return false;
    for (QStringView item : autoAnswerArgument(arguments).split(u',')) {
        if (!item.isEmpty() && callerUser.startsWith(item))
            return true;
    }
    return false;
}

void DesktopApplication::onNewEvent(Event::Pointer event) {
    if (!event)
        return;
    if (auto dnd = Rurezizer::SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock();
        dnd && dnd->isImmediateDndActive(Rurezizer::Dnd::Filter::Either())) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("Ignoring Incoming Call or Message Event as application is in ImmediateDND Mode");
        return;
    }
    if (event->eventType == Rurezizer::EventHistory::MessageEvent::kind) {
        _messageNotifications->onNewEvent(event);
        return;
    }
    if (event->eventType != CallEvent::kind)
        return;
    handleIncomingCallEvent(CallEvent::Pointer(static_cast<CallEvent*>(event.get())));
}

void DesktopApplication::handleIncomingCallEvent(CallEvent::Pointer callEvent) {
    if (!callEvent)
        return;
    const Rurezizer::EventHistory::RemoteUser& caller = Rurezizer::EventHistory::getRemoteUser(*callEvent);
    const krel::generic_peer_address address = krel::generic_peer_address::parse(krel::string(caller.transportUri.view()));
    const QString displayName = krel::qt::to_qstring(caller.displayName.view());
    const QString user = krel::qt::to_qstring(address.user_part());
    if (autoAnswerMatches(arguments(), displayName, user) && answerIncomingCall(callEvent))
        return;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("DesktopApplication::handleIncomingCallEvent\nIncoming call announced");
        s.add_field("Event", static_cast<std::int64_t>(callEvent->eventId));
    }
    Q_EMIT hasIncomingCallEvent(callEvent);
}

bool DesktopApplication::answerIncomingCall(const CallEvent::Pointer& callEvent) {
    const auto manager = Rurezizer::Calls::callManager();
    return manager && manager->acceptCall(callEvent, "DesktopApplication");
}

DesktopApplication::ToastEnvironment DesktopApplication::sdkToastEnvironment() {
    ToastEnvironment environment;
    environment.account = [](krel::string_ref accountId) -> krel::optional<ToastAccount> {
        namespace Account = Rurezizer::Account;
        auto accounts = Rurezizer::SdkServiceHolder::get<Account::AccountService>().lock();
        const Account::AccountSelector selector{krel::string(accountId)};
        if (!accounts || !accounts->getAccountSettings(selector))
            return {};
        ToastAccount account;
        account.voiceMailNumber =
            textProp(accounts->getTypeErasedProp("voiceMailNumber", Account::PropType::Text, selector));
        account.notifyMissedCalls =
            Account::boolProp(accounts->getTypeErasedProp("saveAndNotifyCallsAnsweredElseWhere",
                                                          Account::PropType::Bool, selector))
                .value_or(false);
        account.title = accounts->getDisplayName(selector).value_or(krel::string());
        if (account.title.empty())
            account.title = textProp(accounts->getTypeErasedProp("title", Account::PropType::Text, selector));
        return account;
    };
    environment.maxAccounts = [] {
        const Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
        return context != nullptr ? context->sharedKeys().maxAccounts.getCurrentValue() : 0;
    };
    environment.call = [](krel::string_ref address, krel::string_ref accountId, bool tapChoice) {
        const auto manager = Rurezizer::Calls::callManager();
        if (!manager)
            return false;
        // Without the tap choice the SDK offers the choices.
        manager->initiateCall(krel::qt::to_qstring(address), CallUtils::CallSource::Toast(), krel::string(accountId),
                              tapChoice ? Rurezizer::Calls::userTapChoice() : Rurezizer::DialAction::Id{}, nullptr);
        return true;
    };
    environment.troubleshooting = [] {
        using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;
        const auto keys = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
        return keys && Call::SpecialNumbers::isOnText(keys->keys().audioDebug.getStringValue().view());
    };
    return environment;
}

namespace {

// Why an outgoing call failed, told on the notification bar of the window; the text is chosen by the
// call's end state and the SIP status it ended with.
void showCallFailureNotification(const DesktopApplication::RedirectEnvironment& environment, Call::State::Type state,
                                 const Rurezizer::EventHistory::CallEvent& call) {
    if (!environment.showNotificationBar)
        return;
    const krel::string code = Rurezizer::EventHistory::callErrorCode(call);
    NotificationBarRequest request;
    request.message = Rurezizer::translated(Rurezizer::CallStateTexts::callFailureTranslationKey(state, code.view()).data());
    request.displayTimeMs = 5000;
    request.position = NotificationBarRequest::Top;
    request.showDuringCalls = 1;
    environment.showNotificationBar(std::move(request));
}

} // namespace

void DesktopApplication::setToastEnvironment(ToastEnvironment environment) {
    _toastEnvironment = std::move(environment);
}

void DesktopApplication::onCallStateChanged(Call::State::Type state, const CallEventPointer& call) {
    if (!call)
        return;
    if (Call::isTerminalState(state) || state == Call::State::Established)
        Notification::Toast::removeToast(callToastTag(*call).view());
    // Ended calls leave the repository through the main window's sweep, once its screens are done
    // with them; a second closer here would race it.
    switch (state) {
    case Call::State::IncomingRinging:
    case Call::State::Trying:
        // A played voicemail would sound over the ringing or the call: it pauses.
        if (_redirectEnvironment.interruptPlayback)
            _redirectEnvironment.interruptPlayback(state == Call::State::IncomingRinging);
        break;
    case Call::State::IncomingMissed:
        showMissedCallToast(call);
        break;
    case Call::State::IncomingAnsweredElsewhere:
        showAnsweredElsewhereToast(call);
        break;
    case Call::State::Established:
        showTroubleshootToast(call);
        break;
    case Call::State::Busy:
    case Call::State::Error:
    case Call::State::Unauthorized:
        showCallFailureNotification(_redirectEnvironment, state, *call);
        break;
    default:
        break;
    }
}

void DesktopApplication::showMissedCallToast(const CallEventPointer& callEvent) {
    // An account that is gone counts as one that asked for no toast.
    const krel::optional<ToastAccount> account = _toastEnvironment.account(callEvent->accountId.view());
    if (!account || !account->notifyMissedCalls)
        return;
    const Rurezizer::EventHistory::RemoteUser& caller = Rurezizer::EventHistory::getRemoteUser(*callEvent);
    Notification::Toast toast(QStringLiteral("MISSED_CALL_SHOW_CALLBACK_DISMISS"), QString(),
                              translated("missed_call_from_1", {krel::string(caller.displayName.view())}), QString(),
                              QString());
    toast.silent = true;
    toast.tag = callToastTag(*callEvent);
    CallEventPointer event = callEvent;
    toast.addDefaultAction(QStringLiteral("SHOW_STREAM"), translated("show"),
                           [this, event] { Q_EMIT showCallEventRequested(event); })
        .addAction(QStringLiteral("CALL_BACK"), translated("call_back"),
                   [this, event] {
                       const auto& remote = Rurezizer::EventHistory::getRemoteUser(*event);
                       _toastEnvironment.call(remote.transportUri.view(), event->accountId.view(), true);
                   })
        .addDismissAction();
    toast.show();
}

void DesktopApplication::showAnsweredElsewhereToast(const CallEventPointer& callEvent) {
    const Rurezizer::EventHistory::RemoteUser& caller = Rurezizer::EventHistory::getRemoteUser(*callEvent);
    Notification::Toast toast(QStringLiteral("CALL_ANSWERED_ELSEWHERE_SHOW_DISMISS"), QString(),
                              translated("call_from_1_was_answered_from_another", {krel::string(caller.displayName.view())}),
                              QString(), QString());
    toast.silent = true;
    toast.tag = callToastTag(*callEvent);
    CallEventPointer event = callEvent;
    toast.addDefaultAction(QStringLiteral("SHOW_STREAM"), translated("show"),
                           [this, event] { Q_EMIT showCallEventRequested(event); })
        .addDismissAction();
    toast.show();
}

void DesktopApplication::showTroubleshootToast(const CallEventPointer& callEvent) {
    static constexpr char shownKey[] = "troubleshootNotificationDisplayed";
    if (!_toastEnvironment.troubleshooting())
        return;
    const krel::string_ref shown = callEvent->attribute(krel::string_ref(shownKey)).value.view();
    if (shown == krel::string_ref("true") || shown == krel::string_ref("1"))
        return;
    Notification::Toast toast(QStringLiteral("GENERAL_OPEN_DISMISS"), QString(),
                              translated("troubleshooting_option_is_enabled"), QString(), QString());
    toast.tag = callToastTag(*callEvent);
    toast.addAction(QStringLiteral("Skip"), translated("dismiss"), {})
        .addDefaultAction(QStringLiteral("OpenSettings"), translated("settings"),
                          [this] { Q_EMIT navigationRequested(QStringLiteral("@troubleshooting")); });
    toast.show();
    callEvent->setAttribute(krel::string_ref(shownKey), krel::string_ref("true"));
}

void DesktopApplication::onVoiceMail(const krel::string& accountId, const Voicemail::Record& voicemail) {
    const krel::optional<ToastAccount> account = _toastEnvironment.account(accountId.view());
    if (!account || account->voiceMailNumber.empty() || (voicemail.newMessages == 0 && !voicemail.waiting))
        return;
    const int count = voicemail.newMessages;
    const QString text = _toastEnvironment.maxAccounts() < 2
                             ? translated("you_have_n_new_voice_message_s", {count}, count)
                             : translated("user_has_new_voice_message_count", {account->title, count}, count);
    Notification::Toast toast(QStringLiteral("OPEN_VOICE_MAIL_DISMISS"), QString(), translated("voice_mail"), text,
                              QString());
    krel::string tag("VOICEMAIL");
    tag.append(accountId.view());
    toast.tag = std::move(tag);
    toast.addDefaultAction(QStringLiteral("OPEN_VOICE_MAIL"), translated("open"),
                           [this, accountId] {
                               // The account may have gone, or its number changed, since the toast was shown.
                               const krel::optional<ToastAccount> current = _toastEnvironment.account(accountId.view());
                               if (!current) {
                                   if (auto s = krel::incident::log_warning(KREL_LOCATION))
                                       s.message("Cannot invoke voice mail action as account is not found");
                                   return;
                               }
                               if (!current->voiceMailNumber.empty())
                                   _toastEnvironment.call(current->voiceMailNumber.view(), accountId.view(), false);
                           })
        .addDismissAction();
    toast.show();
}

bool DesktopApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const krel::exception& e) {
        logDroppedEvent(receiver, event, e.to_string().view());
    } catch (const std::exception& e) {
        logDroppedEvent(receiver, event, krel::string_ref(e.what()));
    } catch (...) {
        logDroppedEvent(receiver, event, krel::string_ref("an exception of unknown type"));
    }
    return false;
}
