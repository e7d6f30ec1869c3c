/*
 * Turns an account's status record, balance and theme colours into what the panel's labels show.
 * The constructor builds the widgets, draws the icons and only then subscribes to the account
 * service's streams. refresh reads balance and status again and, like refreshAccountStatus, ends
 * in applyStatus, which chooses between the account's look and showNoAccount. Both looks share the
 * child widgets in the form, so each one sets or clears what the other may have left behind. The
 * circle of initials and the avatar image exclude each other, and showInitials switches to the
 * circle.
 */
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"

#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget_Form.h"

#include "Qt/krel_qt_str_utils.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "shared/Account/AccountService.h"
#include "shared/Balance/BalanceRecord.h"
#include "shared/Download/Downloader.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <QMenu>

namespace {

using Rurezizer::Account::DefaultAccountMarker;
using GuiKeysService =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys>;

QString translatedText(const char* key) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key)));
}

} // namespace

LoggedUserInfoWidget::LoggedUserInfoWidget(QWidget* parent) : QWidget(parent) {
    // Has to come first: it creates the form, which the following steps dereference.
    buildForm();
    _form->loggedInUserStatus->setText(QString());
    // Until an avatar image is shown the circle of initials stands for the account (the program has
    // no default avatar picture of its own).
    _form->loggedInUserAvatar->hide();
    // Both icons are drawn once and before subscribeStatus, so a status that arrives while
    // subscribing already finds them.
    _noEntryPixmap = indicatorPixmap(true);
    _autoAnswerPixmap = indicatorPixmap(false);
    createAccountMenu();
    subscribeStatus();
    // An event filter sees only the events of the object it is installed on, so the frame and each
    // widget lying in it need their own installation.
    for (QWidget* w :
         {static_cast<QWidget*>(_form->frame), static_cast<QWidget*>(_form->loggedInUserAvatar),
          _form->loggedInUserInitialsContainerWidget, static_cast<QWidget*>(_form->loggedInUserInitialsLabel),
          static_cast<QWidget*>(_form->loggedInUserStatus)})
        w->installEventFilter(this);
    subscribeAccountMenu();
    subscribeAvatar();
    if (const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock())
        add(accounts->getAccountIdOnBelt(DefaultAccountMarker{})
                .subscribe([this](const krel::optional<krel::stable_array<char>>& id) {
                    // Only the loss of the default account is handled here; a present id leaves
                    // the panel as it is.
                    if (!id || id->empty())
                        showNoAccount();
                }));
}

LoggedUserInfoWidget::~LoggedUserInfoWidget() {
    // Members are destroyed in reverse order of declaration, so without this reset the icons, the
    // menu entries and the pending URL would be gone before the downloader is.
    _avatarDownloader.reset();
}

void LoggedUserInfoWidget::refresh() {
    const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    if (!accounts)
        return;
    // Asked apart from the default id: with no enabled account the panel shows none, even if a
    // default id is still set.
    if (accounts->getAccountCount(Rurezizer::Account::enabledAccounts) == 0) {
        showNoAccount();
        return;
    }
    const krel::optional<krel::stable_array<char>> id = accounts->getAccountId(DefaultAccountMarker{});
    if (!id || id->empty()) {
        showNoAccount();
        return;
    }
    // The balance goes before the status. Should the status turn out to be "no account",
    // showNoAccount then hides the balance line again; in the other order onBalance could bring it
    // back.
    if (Rurezizer::Instance* sdk = Rurezizer::instance()) {
        const krel::string accountId(id->view());
        onBalance(accountId, sdk->registration->getBalance(accountId.view()));
    }
    applyStatus(currentStatusInfo());
}

void LoggedUserInfoWidget::refreshAccountStatus(std::int32_t) {
    applyStatus(currentStatusInfo());
}

void LoggedUserInfoWidget::onBalance(const krel::string&, const Balance::Record& balance) {
    // Stays true when the settings service or its key set cannot be had, so the balance is hidden
    // only by a setting that was really read, or by an invalid record.
    bool allowed = true;
    if (const auto keys = Rurezizer::SdkServiceHolder::get<GuiKeysService>().lock())
        if (const auto* set = keys->keysPointer())
            allowed = set->showBalance.getCurrentValue();
    if (allowed && balance.valid) {
        // Title and balance share 32 pixels of height: 16 + 16 with a balance, 32 for the title
        // alone.
        _form->loggedInTitleLabel->setMaximumHeight(16);
        _form->loggedInUserBalanceLabel->show();
        _form->loggedInUserBalanceLabel->setText(krel::qt::to_qstring(balance.balanceString));
    } else {
        _form->loggedInUserBalanceLabel->hide();
        _form->loggedInTitleLabel->setMaximumHeight(32);
    }
}

void LoggedUserInfoWidget::onApplicationThemeUpdated() {
    // The style sheets hold the colours as plain text, so they must be composed again for a new
    // theme.
    refresh();
}

void LoggedUserInfoWidget::applyStatus(const StatusInfo& status) {
    if (const AccountStatusInfo* info = status.get_if<AccountStatusInfo>()) {
        applyStatusText(*info);
        applyStatusIndicator(*info);
        return;
    }
    showNoAccount();
}

void LoggedUserInfoWidget::applyStatusText(const AccountStatusInfo& info) {
    const QString bubble = krel::qt::to_qstring(info.bubbleText);
    _form->loggedInTitleLabel->setFullText(bubble);
    // isHidden reports the label's own hidden flag and not whether it is on screen. With
    // isVisible, a status arriving while the window is closed would replace a loaded image by the
    // initials.
    if (_form->loggedInUserAvatar->isHidden())
        showInitials(bubble);
    setToolTip(LoggedUserInfo::statusTooltip(info));
}

void LoggedUserInfoWidget::applyStatusIndicator(const AccountStatusInfo& info) {
    // Forwarding affects the colour of a registered account only; in the other states the colour
    // tells the state alone.
    bool forwarding = false;
    if (info.registrationState == LoggedUserInfo::RegistrationState::Registered)
        forwarding = !info.forwardingTypes.empty();
    QString color =
        LoggedUserInfo::themeColor(LoggedUserInfo::registrationColorName(info.registrationState, forwarding));
    QPixmap icon;
    // Do-not-disturb wins over auto-answer and also replaces the colour. A registered account with
    // Busy forwarding first gets the forwarding colour, but with do-not-disturb on it ends with
    // the panel's background colour and the no-entry icon. Auto-answer keeps the registration
    // colour. With neither, the null pixmap removes an earlier icon.
    if (info.dndActive) {
        icon = _noEntryPixmap;
        color = LoggedUserInfo::themeColor("desktopth_color_bg_side_panel");
    } else if (info.autoAnswerActive) {
        icon = _autoAnswerPixmap;
    }
    _form->loggedInUserStatus->setPixmap(icon);
    _form->loggedInUserStatus->setStyleSheet(QStringLiteral("QLabel { background-color :") + color +
                                             QStringLiteral(";}"));
}

void LoggedUserInfoWidget::showNoAccount() {
    // "--" contains no letter or digit, so the initials come out as "--" again.
    showInitials(QStringLiteral("--"));
    _form->loggedInTitleLabel->setFullText(translatedText("no_accounts"));
    _form->loggedInTitleLabel->setMaximumHeight(32);
    _form->loggedInUserBalanceLabel->hide();
    _form->loggedInUserStatus->setPixmap(QPixmap());
    // The empty sheet removes the colour that applyStatusIndicator set for an earlier account.
    _form->loggedInUserStatus->setStyleSheet(QString());
    setToolTip(translatedText("registration_state_no_account"));
}

void LoggedUserInfoWidget::showInitials(const QString& name) {
    _form->loggedInUserAvatar->hide();
    _form->loggedInUserInitialsContainerWidget->show();
    _form->loggedInUserInitialsLabel->setText(LoggedUserInfo::initials(name));
    _form->loggedInUserInitialsLabel->setStyleSheet(
        QStringLiteral("font-family: ") + LoggedUserInfo::themeFont() +
        QStringLiteral(
            "; background-color: transparent; font-style: normal; font-weight: bold; font-size: 17px; "
            "line-height: 20px; text-align: center; letter-spacing: 0.01em; color: %1;")
            .arg(LoggedUserInfo::themeColor("desktopth_color_side_panel_btn_avatar_text")));
    // The selector keeps the background and the radius off the label inside the circle. It matches
    // the object name given in buildForm, so the two must change together. The radius of 20 is
    // half the container's 40 pixels, which makes the square a circle.
    _form->loggedInUserInitialsContainerWidget->setStyleSheet(
        QStringLiteral("#loggedInUserInitialsContainerWidget { background-color: %1; border-radius: 20px; }")
            .arg(LoggedUserInfo::themeColor("desktopth_color_side_panel_btn_avatar_bg")));
}
