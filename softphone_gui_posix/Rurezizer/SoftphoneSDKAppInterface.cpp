/*
 * Turns the SDK's requests into toasts, modal boxes, message bars or calls on the main window, and
 * passes the rest to the callbacks in Environment. initialize builds the program's instance with
 * Qt dialogs, the desktop opener and sdkEnvironment, and gives it to the facade. The window is
 * reached through window() or parentWidget(), which give null once its widget is gone, so a
 * request can still arrive after that. Answers that come later than their request, from a closed
 * box or a permission question, hold _self weakly and do nothing once the object has been deleted.
 */
#include "Rurezizer/SoftphoneSDKAppInterface.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Notifications/Toast.h"
#include "Utils/SystemOpener.h"
#include "krel_incident.h"
#include "shared/Call/SpecialNumbers.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QUrl>

#include <cstring>
#include <utility>

namespace Rurezizer {

namespace {

// A tag ties a toast to the later call that removes it, so showing and removing must use the same
// constant. Progress and result of a callback have separate tags, so removing the first leaves the
// second on screen.
constexpr char webCallbackInProgressTag[] = "WEBCALLBACKINPROGRESS";
constexpr char webCallbackStatusTag[] = "WEBCALLBACKSTATUS";
constexpr char fetchingLocationTag[] = "FETCHINGLOCDATA";
constexpr int messageBarMs = 5000;

// Does not own the object: the facade may delete it at any time, and the destructor then clears
// this pointer.
SoftphoneSDKAppInterface* registered = nullptr;

// The key must be a non-null, null-terminated string, since its length is measured here.
QString tr(const char* key, const krel::array<krel::qt::translation_arg>& arguments = {}) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key, std::strlen(key)), arguments));
}

// Returns the translated text rather than the key, so the result must not go through tr again.
// Kinds without a text of their own get the general one.
QString permissionDeniedKey(Permissions::PermissionKind kind) {
    switch (kind) {
    case Permissions::PermissionKind::Microphone:
        return tr("permission_microphone_denied");
    case Permissions::PermissionKind::Location:
        return tr("permission_location_denied");
    default:
        return tr("permission_denied");
    }
}

} // namespace

void QtModalDialogs::open(QWidget* parent, const MessageBox& box, krel::callback<void(int)> chosen) {
    auto* dialog = new QMessageBox(box.icon, box.title, box.text, QMessageBox::NoButton, parent);
    // No pointer to the box is kept anywhere, so it has to free itself once closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Window modality blocks the parent's window; without a parent there is none to block, so the
    // box blocks the whole application.
    dialog->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    // Kept in the order of box.buttons, because the position in this vector is the index reported
    // to the caller. Qt may lay the buttons out in another order, depending on role and platform.
    std::vector<QAbstractButton*> buttons;
    if (box.buttons.empty())
        buttons.push_back(dialog->addButton(QMessageBox::Ok));
    for (const Button& button : box.buttons)
        buttons.push_back(dialog->addButton(button.text, button.role));
    // Window flags are set before show(), since changing them on a visible widget hides it.
    if (box.fixedSize)
        dialog->setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    if (box.stayOnTop)
        dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
    // The result code of finished is ignored and the clicked button is looked up instead. With
    // "proceed" and "dismiss" added in that order, clicking "dismiss" gives 1; no match leaves -1.
    // The dialog is also the connection's context, so the connection ends with it.
    QObject::connect(dialog, &QMessageBox::finished, dialog, [dialog, buttons, chosen = std::move(chosen)](int) {
        int index = -1;
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (dialog->clickedButton() == buttons[i])
                index = static_cast<int>(i);
        // An empty callback is allowed: showInformation passes one because it has no use for the
        // answer.
        if (chosen)
            chosen(index);
    });
    dialog->show();
}

// The callbacks capture nothing and look up the facade or service each time they run. They can
// therefore be built early and still cope with a service that has gone: no ids, no removal, no
// tone, not on top.
SoftphoneSDKAppInterface::Environment SoftphoneSDKAppInterface::sdkEnvironment() {
    Environment environment;
    environment.accountIds = [] {
        krel::array<krel::string> ids;
        if (Instance* facade = instance(); facade != nullptr && facade->registration)
            for (std::int32_t i = 0, count = facade->registration->getAccountCount(); i < count; ++i)
                ids.push_back(facade->registration->getAccountId(i));
        return ids;
    };
    environment.removeAccount = [](krel::string_ref accountId) {
        if (Instance* facade = instance(); facade != nullptr && facade->registration)
            facade->registration->deleteAccount(accountId);
    };
    environment.alwaysOnTop = [] {
        using DesktopKeys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>;
        const auto keys = SdkServiceHolder::get<DesktopKeys>().lock();
        return keys && Call::SpecialNumbers::isOnText(keys->keys().applicationWindowAlwaysOnTop.getStringValue().view());
    };
    environment.playTone = [](Tone::ToneType type) {
        if (auto tones = SdkServiceHolder::get<Tone::TonePlayer>().lock())
            tones->play(type);
    };
    // The answer is given before this call returns, so code that asks must be ready for its
    // callback to run inside the request.
    environment.requestPermissions = [](const krel::array<PermissionKind>&, krel::callback<void(bool)> granted) {
        if (granted)
            granted(true);
    };
    environment.hasPermission = [](PermissionKind) { return true; };
    environment.openConversationWith = [](const krel::generic_peer_address&) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("No conversation screen to open");
        return false;
    };
    environment.openConversationOf = [](const MessageEventPointer&) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("No conversation screen to open");
        return false;
    };
    return environment;
}

// _self is the sole strong reference to a pointer to this object. It is destroyed with the object,
// which is what makes the weak copies in pending answers expire.
SoftphoneSDKAppInterface::SoftphoneSDKAppInterface(MainScreenInterface* window, std::unique_ptr<ModalDialogs> dialogs,
                                                   std::unique_ptr<SystemOpener> opener, Environment environment)
    : _window(window), _windowWidget(window != nullptr ? window->window() : nullptr), _dialogs(std::move(dialogs)),
      _opener(std::move(opener)), _environment(std::move(environment)),
      _self(std::make_shared<SoftphoneSDKAppInterface*>(this)) {}

SoftphoneSDKAppInterface::~SoftphoneSDKAppInterface() {
    // An instance made directly through the constructor is not the registered one, and its end
    // must not clear the pointer to another.
    if (registered == this)
        registered = nullptr;
}

bool SoftphoneSDKAppInterface::initialize(MainScreenInterface& window) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION))
        s.message("Initializing SDK app interface");
    Instance* facade = instance();
    // Checked before anything is allocated, because without a facade nobody would take ownership
    // of the new object.
    if (facade == nullptr)
        return false;
    auto* made = new SoftphoneSDKAppInterface(&window, std::make_unique<QtModalDialogs>(),
                                              std::make_unique<DesktopServicesOpener>(), sdkEnvironment());
    facade->setAppInterface(made);
    registered = made;
    return true;
}

SoftphoneSDKAppInterface* SoftphoneSDKAppInterface::current() {
    return registered;
}

void SoftphoneSDKAppInterface::setActionAnchor(QWidget* anchor) {
    _actionAnchor = anchor;
}

// _window is a plain pointer that cannot tell when its target has gone. The QPointer to its widget
// becomes null when the widget is deleted, so it decides whether _window may still be used.
// Methods here should go through this instead of reading _window.
MainScreenInterface* SoftphoneSDKAppInterface::window() const {
    return _windowWidget ? _window : nullptr;
}

QWidget* SoftphoneSDKAppInterface::parentWidget() const {
    return _windowWidget.data();
}

void SoftphoneSDKAppInterface::showInformation(const QString& title, const QString& text) {
    ModalDialogs::MessageBox box;
    box.icon = QMessageBox::Information;
    box.title = title;
    box.text = text;
    _dialogs->open(parentWidget(), box, {});
}

void SoftphoneSDKAppInterface::showMessage(const QString& text) {
    MainScreenInterface* screen = window();
    // Without a window the text is dropped and just logged; it is not kept for later.
    if (screen == nullptr) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Cannot show notification bar, main application screen does not exist");
        return;
    }
    NotificationBarRequest request;
    request.message = text;
    request.displayTimeMs = messageBarMs;
    request.position = 1;
    request.showCompanyAvatar = 1;
    // What the user is told here follows a call being placed, which may well be while another runs.
    request.showDuringCalls = true;
    screen->showNotificationBar(std::move(request));
}

void SoftphoneSDKAppInterface::showWebCallbackAlert(const CallEventPointer&, const krel::string&) {
    Notification::Toast toast(QStringLiteral("GENERAL_OPEN_DISMISS"), QString(), tr("Callback initialising"), QString(),
                              QString());
    // Lets dismissWebCallbackAlert or alertWebCallbackComplete find this toast, whichever comes
    // first.
    toast.tag = krel::string(webCallbackInProgressTag);
    toast.addDismissAction();
    toast.show();
}

void SoftphoneSDKAppInterface::dismissWebCallbackAlert() {
    Notification::Toast::removeToast(krel::string_ref(webCallbackInProgressTag));
}

void SoftphoneSDKAppInterface::showLocationFetchingAlert() {
    Notification::Toast toast(QStringLiteral("ADD_EXCEPTION_DISMISS"), QString(), tr("location_access"),
                              tr("we_are_trying_to_fetch_your_location"), QString());
    toast.tag = krel::string(fetchingLocationTag);
    toast.addAction(QStringLiteral("DEFAULT"), tr("default_lbl"), {}).addDismissAction();
    toast.show();
}

// Tells the window and leaves the toast alone; removing that is the job of
// dismissLocationFetchingAlert.
void SoftphoneSDKAppInterface::updateLocationFetchingAlertForNoLocationFound(bool outgoing) {
    if (MainScreenInterface* screen = window())
        screen->onLocationDataNotFound(outgoing);
}

// The lookup is over, whichever way: "trying to fetch your location" would be stale on the screen.
void SoftphoneSDKAppInterface::dismissLocationFetchingAlert() {
    Notification::Toast::removeToast(krel::string_ref(fetchingLocationTag));
}

void SoftphoneSDKAppInterface::showMaxCallAlert(std::int32_t maxCalls) {
    // A limit of 1 has its own wording. Any other value is passed into the text as a number, so a
    // limit of 3 is shown as 3.
    if (maxCalls == 1)
        showInformation(tr("a_call_is_already_active"), tr("only_one_simultaneous_call_is_allowed"));
    else
        showInformation(tr("too_many_calls_already_active"), tr("only_1_call_s_are_allowed", {static_cast<int>(maxCalls)}));
}

void SoftphoneSDKAppInterface::showNoNetworkAlert() {
    showInformation(tr("no_network_connection"), tr("please_connect_to_a_wifi_or_a_3g_network"));
}

void SoftphoneSDKAppInterface::showMicrophoneAlert() {
    showInformation(tr("microphone_not_found"), tr("please_connect_the_microphone_and_try"));
}

void SoftphoneSDKAppInterface::showRegistrationAlert() {
    showInformation(tr("call_failed"), tr("the_account_is_currently_not_registered"));
}

// Without a requestPermissions callback nothing is asked and onContinue never runs. With
// sdkEnvironment the grant comes at once, so onContinue runs before this method returns.
void SoftphoneSDKAppInterface::showPermissionMissingAlert(const krel::array<PermissionKind>& missing,
                                                          krel::callback<bool()> onContinue) {
    if (!_environment.requestPermissions)
        return;
    const std::weak_ptr<SoftphoneSDKAppInterface*> self = _self;
    // The list is copied into the callback because the answer may come after the caller's array is
    // gone.
    _environment.requestPermissions(
        missing, [self, missing, onContinue = std::move(onContinue)](bool granted) mutable {
            // After the facade let this object go the SDK is going down: the call is not placed then.
            const auto alive = self.lock();
            if (!alive)
                return;
            if (granted) {
                if (onContinue)
                    onContinue();
                return;
            }
            SoftphoneSDKAppInterface& app = **alive;
            QStringList texts;
            // Permissions are checked again at the time of the answer. If microphone and location
            // were asked for and location is held by now, the bar names the microphone alone.
            for (const PermissionKind kind : missing)
                if (!app.hasPermission(kind))
                    texts << permissionDeniedKey(kind);
            // A refusal can arrive although each permission now reads as held; the general text
            // keeps the bar from being blank.
            if (texts.isEmpty())
                texts << tr("permission_denied");
            app.showMessage(texts.join(QLatin1Char(' ')));
        });
}

void SoftphoneSDKAppInterface::alertWebCallbackComplete(const krel::string&, bool success, const krel::string&) {
    // The progress toast goes first, so that it does not stand beside the result.
    Notification::Toast::removeToast(krel::string_ref(webCallbackInProgressTag));
    Notification::Toast toast(QStringLiteral("GENERAL_OPEN_DISMISS"), QString(),
                              tr(success ? "Callback placed successfully" : "Callback placed unsuccessfully"), QString(),
                              QString());
    toast.tag = krel::string(webCallbackStatusTag);
    toast.addDismissAction();
    toast.show();
}

// The anchor is passed as null when none was set or its widget has been deleted.
void SoftphoneSDKAppInterface::presentDialActionSheet(const DialActionSheet& sheet) {
    if (MainScreenInterface* screen = window())
        screen->presentDialActionSheet(sheet, _actionAnchor.data());
}

void SoftphoneSDKAppInterface::showCallWithId(const CallEventPointer& event) {
    if (MainScreenInterface* screen = window())
        screen->showCallWithId(event);
}

void SoftphoneSDKAppInterface::composeMessageTo(CallEventPointer event) {
    // Stands in when there is no event or it has no remote user, so the environment is still
    // asked. Otherwise the first remote user's address is used, also in a call with several.
    krel::string address("__dummy__");
    if (event && !event->remoteUsers.empty())
        address = event->remoteUsers[0].transportUri;
    if (_environment.openConversationWith)
        _environment.openConversationWith(krel::generic_peer_address::parse(std::move(address)));
}

bool SoftphoneSDKAppInterface::composeMessage(MessageEventPointer event) {
    // An unset callback gives false, the same answer as having no conversation to open.
    return _environment.openConversationOf && _environment.openConversationOf(event);
}

bool SoftphoneSDKAppInterface::copyNumber(const krel::string& number) {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(krel::qt::to_qstring(number));
    return true;
}

void SoftphoneSDKAppInterface::messageSendingComplete(Messaging::OutgoingTransport::Base*, MessageEventPointer,
                                                      bool success) {
    if (success) {
        if (_environment.playTone)
            _environment.playTone(Tone::ToneType::TextTone);
        return;
    }
    showMessage(tr("failed_to_proceed_with_deletion"));
}

bool SoftphoneSDKAppInterface::openUrl(const krel::string& url) {
    const QUrl address(krel::qt::to_qstring(url), QUrl::StrictMode);
    const QString scheme = address.scheme();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        address.host().isEmpty()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Refusing to open an address that is not a web address");
            // Only the scheme is logged, which keeps the callee's number in the rest of the
            // address out of the log.
            s.add_field("Scheme", krel::qt::to_string(scheme));
        }
        return false;
    }
    return _opener != nullptr && _opener->openUrl(address);
}

void SoftphoneSDKAppInterface::showDropAccountConfirmationAlert() {
    ModalDialogs::MessageBox box;
    box.icon = QMessageBox::Question;
    box.title = tr("confirmation");
    box.text = tr("are_you_sure_you_want_to_delete_all_accounts");
    // The order matters: the answer below treats index 0 as consent, so "proceed" has to stay
    // first.
    box.buttons = {{tr("proceed"), QMessageBox::AcceptRole}, {tr("dismiss"), QMessageBox::RejectRole}};
    box.fixedSize = true;
    box.stayOnTop = _environment.alwaysOnTop && _environment.alwaysOnTop();
    const std::weak_ptr<SoftphoneSDKAppInterface*> self = _self;
    _dialogs->open(parentWidget(), box, [self](int chosen) {
        // Both 1 ("dismiss") and -1 (closed without a button) leave the accounts alone.
        if (chosen != 0)
            return;
        if (const auto alive = self.lock())
            (*alive)->dropAllAccounts();
    });
}

void SoftphoneSDKAppInterface::dropAllAccounts() {
    if (_environment.accountIds && _environment.removeAccount) {
        // The ids are collected before the first removal, so deleting accounts cannot shift the
        // positions being read.
        const krel::array<krel::string> ids = _environment.accountIds();
        // Runs from the last stored account to the first: three ids are removed as 2, 1, 0, and an
        // empty list skips the loop.
        for (std::int32_t i = ids.size(); i-- > 0;)
            _environment.removeAccount(ids[i].view());
    }
    // The window is refreshed even if there was no account to remove.
    if (MainScreenInterface* screen = window())
        screen->refreshLoggedUserInfo();
}

bool SoftphoneSDKAppInterface::hasPermission(PermissionKind kind) {
    // An unset callback counts as holding the permission, so a missing check does not block a
    // call.
    return !_environment.hasPermission || _environment.hasPermission(kind);
}

} // namespace Rurezizer
