/*
 * Turns reports from the SDK, Qt and logind, clicks and outside commands into effects on the main
 * window. Reports arrive through the delegate methods, onPrepareForSleep and dndClicked; the
 * controller reads current values through the functions in Environment, compares them with what it
 * remembered, and acts on the host, the call side or the confirmation. The remembered values are
 * the last registration state of an account and three settings, so a repeated report causes no
 * second notice. Environment must be filled completely before construction, because the
 * constructor already calls it. Answers that arrive later go through a QPointer, so one that
 * outlives the controller does nothing.
 */
#include "Gui/MainApplicationScreen_Reactions.h"

#include "Gui/MainApplicationScreen_Calls.h"
#include "Gui/MainWindowHost.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/Cleanup/CleanupUtils.h"
#include "Themes/Resources.h"
#include "Utils/QWidgetUtils.h"
#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "krel_incident.h"
#include "shared/Account/AccountService.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/NelvarioPrefKeyService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
// After the context: its own Tone namespace would hide the SDK's from the context's header.
#include "Services/Tone/TonePlayer.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <cstring>

namespace {

// Registrator::State::Type's values; its header is below the desktop's layer.
constexpr std::int32_t noneState = 0;
// These three are the states dirizivStateChanged acts on. Any other number falls into its default
// branch, where it is remembered but shows nothing.
constexpr std::int32_t notRegisteredState = 2;
constexpr std::int32_t registeredState = 5;
constexpr std::int32_t unauthorizedState = 7;

constexpr std::int32_t registrationBarMs = 5000;
constexpr std::int32_t dndBarMs = 3000;

// D-Bus matches a signal by service, path and interface together, so a mistake in one of these
// names leaves watchSleep subscribed to a signal that never comes.
const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");

// Looks up the text for the key and puts the one argument into it. The key must be a
// zero-terminated string: its length is measured here, without the terminator.
QString translatedWith(const char* key, const QString& argument) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key, std::strlen(key)),
                                                    {krel::qt::to_string(argument)}));
}

void logInfo(const char* text) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(krel::string_ref(text));
}

using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;

// Reads one desktop preference through the given function. While the key service does not exist
// the answer is false, so a flag that is really on shows up as a change at the next
// onSettingsChanged after the service appears.
template <class Read> bool desktopFlag(Read read) {
    const auto keys = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
    return keys && read(keys->keys());
}

// Null while there is no SDK context. Each caller picks its own fallback: an empty policy for the
// location check, true for showing the button.
const Rurezizer::Context* context() {
    return Rurezizer::Context::currentOrNull();
}

// A property holding something other than text counts as empty, which lets accountTitle move on to
// its next source.
krel::string textProp(const Rurezizer::Account::TypeErasedProp& prop) {
    if (const auto* text = std::get_if<krel::string>(&prop.value))
        return *text;
    return krel::string();
}

} // namespace

// Returns at once; the answer comes from the box's finished signal. The box must therefore live on
// the heap and free itself, and everything the answer needs has to be held by the answer itself.
void MessageBoxConfirmation::ask(const QString& title, const QString& question, std::function<void(bool yes)> answer) {
    auto* box = new QMessageBox(QMessageBox::Question, title, question, QMessageBox::NoButton, _parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // The roles decide what closing does: the single reject button is the one Qt takes for Escape
    // or the window's close button, so both count as "no".
    QPushButton* yes = box->addButton(Rurezizer::translated("yes"), QMessageBox::AcceptRole);
    box->addButton(Rurezizer::translated("no"), QMessageBox::RejectRole);
    // For buttons added by text the number that finished carries is not a standard button code, so
    // the clicked button is compared instead.
    QObject::connect(box, &QMessageBox::finished, box, [box, yes, answer = std::move(answer)](int) {
        answer(box->clickedButton() == yes);
    });
    box->open();
}

// The functions that need an SDK service look it up when they are called and keep no hold on it.
// The environment can thus be built before the SDK is up and stay valid after a service has gone;
// a missing service gives the fallback value or does nothing.
MainWindowReactions::Environment MainWindowReactions::sdkEnvironment() {
    Environment environment;
    // Tries the display name, then the "title" property, then "username", and takes the first that
    // is not empty. An account that has settings but none of these gets an empty title, not "---".
    environment.accountTitle = [](const krel::string& accountId) {
        namespace Account = Rurezizer::Account;
        auto accounts = Rurezizer::SdkServiceHolder::get<Account::AccountService>().lock();
        const Account::AccountSelector selector{accountId};
        if (!accounts || !accounts->getAccountSettings(selector))
            return QStringLiteral("---");
        krel::string title = accounts->getDisplayName(selector).value_or(krel::string());
        if (title.empty())
            title = textProp(accounts->getTypeErasedProp("title", Account::PropType::Text, selector));
        if (title.empty())
            title = textProp(accounts->getTypeErasedProp("username", Account::PropType::Text, selector));
        return krel::qt::to_qstring(title.view());
    };
    environment.regLocationPolicy = [] {
        const Rurezizer::Context* sdk = context();
        // Without a context the policy is empty, which never equals "required", so no location bar
        // appears.
        return sdk ? krel::qt::to_qstring(sdk->sharedKeys().regLocationPolicy.getStringValue().view()) : QString();
    };
    environment.isDndActive = [] {
        auto dnd = Rurezizer::SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock();
        return dnd && dnd->isDndActive(Rurezizer::Dnd::Filter::Either());
    };
    environment.setDndActive = [](bool active) {
        if (auto dnd = Rurezizer::SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock())
            dnd->setImmediateDnd(active);
    };
    environment.playDndOffTone = [] {
        if (auto tones = Rurezizer::SdkServiceHolder::get<Rurezizer::Tone::TonePlayer>().lock())
            tones->play(Rurezizer::Tone::ToneType::DndNotification);
    };
    environment.showImmediateDnd = [] {
        const Rurezizer::Context* sdk = context();
        // Unlike desktopFlag, a missing context means true here: the button stays visible until
        // the preference can say otherwise.
        return sdk == nullptr || sdk->sharedKeys().showImmediateDnd.getCurrentValue();
    };
    environment.alwaysOnTop = [] {
        return desktopFlag([](const auto& keys) { return keys.applicationWindowAlwaysOnTop.getCurrentValue(); });
    };
    environment.audioDebug = [] {
        return desktopFlag([](const auto& keys) { return keys.audioDebug.getCurrentValue(); });
    };
    environment.clearDiagnosticData = [] { CleanupUtils::clearDiagnosticData(5); };
    environment.provisioningCode = [] {
        auto cloud = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::NelvarioPrefKeyService>().lock();
        // A missing service and a missing code end in the same empty string, which matches no
        // command that names a cloud id.
        const auto code = cloud ? cloud->getProvCode() : krel::optional<Rurezizer::Provisioning::Code>();
        return code ? krel::qt::to_qstring(code->fullText.view()) : QString();
    };
    environment.storedCloudUserName = [] {
        auto cloud = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::NelvarioPrefKeyService>().lock();
        const auto user = cloud ? cloud->getGlobalUsername() : krel::optional<krel::string>();
        return user ? krel::qt::to_qstring(user->view()) : QString();
    };
    // Downloading a provisioning and resetting the installation come with the portal's provisioning;
    // until then the choice is logged.
    environment.reprovision = [] { logInfo("Reprovisioning the current account"); };
    environment.resetAndReprovision = [](const ProvisioningCommand&) { logInfo("Resetting and reprovisioning"); };
    return environment;
}

// The three settings read here are the baseline for onSettingsChanged. The host must already be
// able to take the button and the always-on-top state, since both are handed over before the
// constructor returns.
MainWindowReactions::MainWindowReactions(MainWindowHost& host, MainWindowCalls& calls, Confirmation& confirmation,
                                         Environment environment, QObject* parent)
    : QObject(parent), _host(host), _calls(calls), _confirmation(confirmation), _environment(std::move(environment)) {
    // The parameter has been moved from by now, so the values come from the member.
    _alwaysOnTop = _environment.alwaysOnTop();
    _audioDebug = _environment.audioDebug();
    _showImmediateDnd = _environment.showImmediateDnd();

    auto* button = new QPushButton;
    button->setObjectName(QStringLiteral("doNotDisturbButton"));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setFixedSize(40, 40);
    button->setIconSize(QSize(40, 40));
    button->setFlat(true);
    // With -1 Qt works out from the length of the text how long the tooltip stays.
    button->setToolTipDuration(-1);
    connect(button, &QPushButton::clicked, this, &MainWindowReactions::dndClicked);
    // Has to be set before updateDndButton, which returns at once while there is no button.
    _dndButton = button;
    _host.placeDndButton(button);
    updateDndButton();
    // Its pictures follow the theme.
    connect(&Resources::instance(), &Resources::themeChanged, this, &MainWindowReactions::updateDndButton);
    // Applied unconditionally this once, because onSettingsChanged acts on differences alone and
    // would never apply the starting value.
    _host.applyAlwaysOnTop(_alwaysOnTop);
}

MainWindowReactions::~MainWindowReactions() = default;

void MainWindowReactions::showShortNotification(const QString& message, std::int32_t displayTimeMs) {
    NotificationBarRequest request;
    request.setMessage(message).setDisplayTime(displayTimeMs).setPosition(NotificationBarRequest::Bottom).setShowDuringCalls(true);
    _host.showNotificationBar(std::move(request));
}

// Compares the report with the account's previous one. The reports 5, 5, 2, 5 give a success bar,
// nothing, the location bar if the policy requires it, and a success bar again.
void MainWindowReactions::dirizivStateChanged(const krel::string& accountId, Registrator::State::Type state) {
    const QString id = krel::qt::to_qstring(accountId.view());
    const auto value = static_cast<std::int32_t>(state);
    const auto known = _registrationStates.find(id);
    const std::int32_t previous = known == _registrationStates.end() ? noneState : known->second;
    // Stored before the host and the call side are called, so a report that arrives during those
    // calls is compared with this one.
    _registrationStates[id] = value;

    switch (value) {
    case registeredState:
        // Outside the check for a repeated state: a pending call gets its chance on a repeated
        // Registered report too.
        _calls.placePendingCallCommand(accountId);
        if (previous != registeredState)
            showShortNotification(translatedWith("registration_succeeded", _environment.accountTitle(accountId)),
                                  registrationBarMs);
        break;
    case notRegisteredState:
        // There is no comparison with the previous state here, so repeated reports request the bar
        // again. The policy is compared exactly, including letter case.
        if (_environment.regLocationPolicy() == QLatin1String("required")) {
            NotificationBarRequest request;
            // The bar stays until closed and may outlast the controller, so its action must not
            // hold a bare pointer.
            const QPointer<MainWindowReactions> self(this);
            request.setMessage(Rurezizer::translated("registration_failed_location_required"))
                .setDisplayTime(NotificationBarRequest::untilClosed)
                .setPosition(NotificationBarRequest::Bottom)
                .setShowDuringCalls(true)
                .setAction(QStringLiteral("Grant"), Rurezizer::translated("grant"), [self] {
                    if (self)
                        self->onLocationPermissionRequired();
                });
            _host.showNotificationBar(std::move(request));
        }
        break;
    case unauthorizedState:
        if (previous != unauthorizedState)
            showShortNotification(translatedWith("account_unauthorized", _environment.accountTitle(accountId)),
                                  registrationBarMs);
        break;
    default:
        break;
    }
}

// Reads the policy again because the user may press the button long after the bar appeared, when
// the setting may have changed.
void MainWindowReactions::onLocationPermissionRequired() {
    // The welcome wizard's location page is not built yet: the request ends in the log.
    if (_environment.regLocationPolicy() == QLatin1String("required"))
        logInfo("Location required but not granted, will display an alert.");
}

// The state is read before it is switched: wasOn decides the new state, the tone and the message.
// updateDndButton then asks the service again instead of assuming that the switch took effect.
void MainWindowReactions::dndClicked() {
    const bool wasOn = _environment.isDndActive();
    _environment.setDndActive(!wasOn);
    if (wasOn)
        _environment.playDndOffTone();
    updateDndButton();
    showShortNotification(Rurezizer::translated(wasOn ? "do_not_disturb_turned_off" : "do_not_disturb_turned_on"),
                          dndBarMs);
}

// Reads visibility and state afresh on each call, so the constructor, a click, a theme change and
// a settings change can share it. The pointer turns null when the button is destroyed elsewhere,
// and the call then does nothing.
void MainWindowReactions::updateDndButton() {
    if (!_dndButton)
        return;
    _dndButton->setVisible(_environment.showImmediateDnd());
    const bool on = _environment.isDndActive();
    // The theme's pictures of the button, its "selected" look for do-not-disturb on.
    QWidgetUtils::setPushButtonImages(_dndButton, QStringLiteral("desktopth_icon_side_panel_btn_dnd_deselected"),
                                      QStringLiteral("desktopth_icon_side_panel_btn_dnd_deselected_hovered"),
                                      QStringLiteral("desktopth_icon_side_panel_btn_dnd_selected"),
                                      QStringLiteral("desktopth_icon_side_panel_btn_dnd_selected_hovered"), QString());
    QWidgetUtils::setSelected(_dndButton, on);
    // The text names what a click would do, not the present state: while do-not-disturb is on it
    // offers to turn it off.
    const QString text = Rurezizer::translated(on ? "turn_do_not_disturb_off" : "turn_do_not_disturb_on");
    _dndButton->setToolTip(text);
    _dndButton->setAccessibleName(text);
}

// The notice does not say which setting changed, so each value is compared with its remembered
// copy, and a change to some other preference has no effect here.
void MainWindowReactions::onSettingsChanged() {
    const bool alwaysOnTop = _environment.alwaysOnTop();
    if (alwaysOnTop != _alwaysOnTop) {
        _alwaysOnTop = alwaysOnTop;
        _host.applyAlwaysOnTop(alwaysOnTop);
    }
    const bool showDnd = _environment.showImmediateDnd();
    if (showDnd != _showImmediateDnd) {
        _showImmediateDnd = showDnd;
        updateDndButton();
    }
    const bool audioDebug = _environment.audioDebug();
    if (audioDebug != _audioDebug) {
        // Remembered before the question is asked, so another settings notice while the box is
        // open does not ask a second time.
        _audioDebug = audioDebug;
        if (!audioDebug) {
            const QPointer<MainWindowReactions> self(this);
            _confirmation.ask(Rurezizer::translated("confirmation"),
                              Rurezizer::translated("do_you_want_to_remove_all_the_diagnostic_data"), [self](bool yes) {
                                  if (self && yes)
                                      self->_environment.clearDiagnosticData();
                              });
        }
    }
}

// Losing the network reports None and is ignored, as a reload could not succeed then.
void MainWindowReactions::onNetworkChangeDetected(Rurezizer::Network::Type type) {
    if (type == Rurezizer::Network::Type::None)
        return;
    // After the notice has been delivered to every receiver.
    QTimer::singleShot(0, this, [this] { _host.reloadVisibleWebTab(); });
}

void MainWindowReactions::onSystemStateChanged(SystemState state) {
    switch (state) {
    case SystemState::Sleep:
        _host.unloadWebPages();
        break;
    case SystemState::Awake:
        _host.reloadVisibleWebTab();
        break;
    case SystemState::None:
        break;
    }
}

// Also false when the bus refuses the subscription. QDBusConnection takes the receiver by its slot
// signature, so onPrepareForSleep must stay a slot with one bool, matching the signal's argument.
bool MainWindowReactions::watchSleep(QDBusConnection bus) {
    if (!bus.isConnected())
        return false;
    return bus.connect(login1Service, login1Path, login1Manager, QStringLiteral("PrepareForSleep"), this,
                       SLOT(onPrepareForSleep(bool)));
}

// logind sends the signal twice: with true before the system sleeps and with false after it wakes.
void MainWindowReactions::onPrepareForSleep(bool start) {
    logInfo(start ? "The system is going to sleep" : "The system woke up");
    onSystemStateChanged(start ? SystemState::Sleep : SystemState::Awake);
}

// With the stored code "AbC?x=1", a command for "abc" without a user asks to download again. The
// same command for another user asks about a reset unless it is forced, and a command for "abd"
// asks about a reset even when forced.
void MainWindowReactions::processProvisioningCommand(const ProvisioningCommand& command) {
    const QString code = _environment.provisioningCode();
    // Takes the part before the first '?', or the whole code when there is none: "AbC?x=1" gives
    // "AbC".
    const QString codePart = code.left(code.indexOf(QLatin1Char('?')) < 0 ? code.size() : code.indexOf(QLatin1Char('?')));
    const bool sameCloudId = codePart.compare(command.cloudId, Qt::CaseInsensitive) == 0 &&
                             codePart.size() == command.cloudId.size();
    // The user name is compared exactly, unlike the cloud id.
    const bool sameUser = !command.userName || *command.userName == _environment.storedCloudUserName();
    const QPointer<MainWindowReactions> self(this);
    if (sameCloudId && (command.forced || sameUser)) {
        _confirmation.ask(Rurezizer::translated("confirmation"), Rurezizer::translated("action_download_apply_the_provisioning"),
                          [self](bool yes) {
                              if (self && yes)
                                  self->_environment.reprovision();
                          });
        return;
    }
    // Another installation's account: everything stored here would go, so the user says so first.
    _confirmation.ask(Rurezizer::translated("confirmation"), Rurezizer::translated("action_reset_and_apply_the_provisioning"),
                      [self, command](bool yes) {
                          // The command is the answer's own copy, because the caller's object may
                          // be gone by the time the user replies.
                          if (self && yes)
                              self->_environment.resetAndReprovision(command);
                      });
}

// "SIP" with "/2468" becomes the address "sip:2468"; "tel" with "/+2468" stays "+2468". One
// leading slash is removed, and a link with nothing after it is dropped without a message.
void MainWindowReactions::processCallLink(const QString& scheme, const QString& number, const QString& dialAction) {
    QString address = number.startsWith(QLatin1Char('/')) ? number.mid(1) : number;
    if (address.isEmpty())
        return;
    const QString lower = scheme.toLower();
    if (lower == QLatin1String("sip") || lower == QLatin1String("sips"))
        address = lower + QLatin1Char(':') + address;
    // The scheme goes on as it was received; the lower-case form is used for the comparison and
    // the address alone.
    _calls.processInitiateCallCommand(scheme, address, dialAction.isEmpty() ? QStringLiteral("voiceCall") : dialAction);
}
