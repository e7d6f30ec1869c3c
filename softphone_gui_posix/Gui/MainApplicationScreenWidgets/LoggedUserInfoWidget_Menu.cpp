// The account menu of the logged-user panel: one entry per enabled account, the default one marked;
// choosing another makes it the SDK's default account.
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"

#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget_Form.h"

#include "Qt/krel_qt_str_utils.h"
#include "krel_belts.h"
#include "shared/Account/AccountService.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/LibtessaraPrefKeyService.h"
#include "shared/SdkServiceHolder.h"

#include <QAction>
#include <QFrame>
#include <QMenu>
#include <QMouseEvent>

namespace {

using Rurezizer::SdkServiceHolder;
using Rurezizer::Account::DefaultAccountMarker;
using Rurezizer::Account::PropType;
using TitlePack =
    Rurezizer::Account::PropPack<Rurezizer::Account::Prop<"title", krel::string, PropType::Text>,
                                 Rurezizer::Account::Prop<"username", krel::string, PropType::Text>>;
using Entries = QList<LoggedUserInfoWidget::EnabledAccountMenuEntry>;

// Dynamic property telling whether an action stands for the default account. rebuildAccountMenu()
// writes it; eventFilter() and onAccountMenuTriggered() read it to refuse choosing that account
// again.
const char defaultAccountProperty[] = "isDefaultAccount";

// Joins the latest values of the three streams in subscribeAccountMenu() into menu entries, in the
// order of the accounts given.
Entries entriesOf(const krel::optional<krel::stable_array<char>>& defaultId,
                  const krel::array<TitlePack>& accounts, int maxAccounts) {
    Entries entries;
    // With a limit of one account there is nothing to switch to: the list stays empty even if that
    // account is enabled, so the panel opens no menu.
    if (maxAccounts == 1)
        return entries;
    for (const TitlePack& account : accounts) {
        // The indexes follow the order of TitlePack. Both properties are strings, so swapping them
        // there would still compile and exchange title and user name here.
        const auto& title = account.get<0>().value;
        const auto& username = account.get<1>().value;
        LoggedUserInfoWidget::EnabledAccountMenuEntry entry;
        entry.accountId = krel::string(account.accountId.view());
        entry.title = LoggedUserInfo::accountTitle(
            title ? title->view() : krel::array_const_ref<char>(),
            username ? username->view() : krel::array_const_ref<char>(), account.accountId.view(), true);
        // Without a default id no entry is marked, and every one can be chosen.
        entry.isDefault = defaultId && defaultId->view() == account.accountId.view();
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

void LoggedUserInfoWidget::createAccountMenu() {
    _accountMenu = new QMenu(this);
    _accountMenu->setObjectName(QStringLiteral("accountMenu"));
    _accountMenu->setToolTipsVisible(true);
    _accountMenu->installEventFilter(this);
    // The click that closes the menu outside it must not reach the avatar again and reopen it.
    _accountMenu->setAttribute(Qt::WA_NoMouseReplay);
    connect(_accountMenu, &QMenu::triggered, this,
            [this](QAction* action) { onAccountMenuTriggered(action); });
}

void LoggedUserInfoWidget::subscribeAccountMenu() {
    const auto accounts = SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    const auto prefs = SdkServiceHolder::get<Rurezizer::PreferenceKeys::LibtessaraPrefKeyService>().lock();
    if (!accounts || !prefs)
        return;
    // Nothing arrives until all three streams have given a value; after that a change in any one
    // of them builds the whole list anew.
    add(krel::belts::combine_latest(
            accounts->getAccountIdOnBelt(DefaultAccountMarker{}),
            accounts->getPropsFromAccountsOnBelt<TitlePack>(Rurezizer::Account::enabledAccounts),
            prefs->getMaxAccountsOnBelt(), &entriesOf)
            .subscribe([this](const Entries& entries) { setEnabledAccounts(entries); }));
}

// Stores the list before rebuilding, because rebuildAccountMenu() reads the member. The form must
// exist by now: its widgets are used unchecked.
void LoggedUserInfoWidget::setEnabledAccounts(QList<EnabledAccountMenuEntry> entries) {
    _enabledAccounts = std::move(entries);
    rebuildAccountMenu();
    const Qt::CursorShape shape = _enabledAccounts.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor;
    // The same five widgets that isAvatarArea() accepts; keep the two lists in step, or the hand
    // cursor will show where a click does nothing. The casts give the braced list a single element
    // type.
    for (QWidget* w :
         {static_cast<QWidget*>(_form->frame), static_cast<QWidget*>(_form->loggedInUserAvatar),
          _form->loggedInUserInitialsContainerWidget, static_cast<QWidget*>(_form->loggedInUserInitialsLabel),
          static_cast<QWidget*>(_form->loggedInUserStatus)})
        w->setCursor(shape);
}

void LoggedUserInfoWidget::rebuildAccountMenu() {
    if (!_accountMenu)
        return;
    // Deletes the actions the menu owns, so no QAction pointer may be kept across a rebuild.
    _accountMenu->clear();
    const QString setAsDefault = krel::qt::to_qstring(krel::qt::translate("set_as_default_account"));
    for (const EnabledAccountMenuEntry& entry : _enabledAccounts) {
        const QString text = entry.isDefault
                                 ? krel::qt::to_qstring(krel::qt::translate("account_default", {entry.title}))
                                 : entry.title;
        QAction* action = _accountMenu->addAction(text);
        // The id is stored as its own type, not as a QString; onAccountMenuTriggered() checks for
        // that type before reading it.
        action->setData(QVariant::fromValue(entry.accountId));
        action->setProperty(defaultAccountProperty, entry.isDefault);
        action->setToolTip(setAsDefault);
        action->setStatusTip(setAsDefault);
    }
    if (_accountMenu->isEmpty()) {
        _accountMenu->hide();
        return;
    }
    // A list that changes while the menu is open keeps it above the panel.
    _accountMenu->adjustSize();
    _accountMenu->move(menuPopupPosition());
}

// Puts the menu's bottom edge at the frame's top right corner. With the corner at (300, 900) and a
// menu 120 high the result is (300, 780). The height comes from the entries, so ask only after
// they have been added.
QPoint LoggedUserInfoWidget::menuPopupPosition() const {
    const QPoint corner = _form->frame->mapToGlobal(_form->frame->rect().topRight());
    return corner - QPoint(0, _accountMenu ? _accountMenu->sizeHint().height() : 0);
}

bool LoggedUserInfoWidget::isAvatarArea(const QObject* object) const {
    return object != nullptr && _form &&
           (object == _form->frame || object == _form->loggedInUserAvatar ||
            object == _form->loggedInUserInitialsContainerWidget ||
            object == _form->loggedInUserInitialsLabel || object == _form->loggedInUserStatus);
}

bool LoggedUserInfoWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The release is consumed whenever there are entries, even if the menu cannot be opened.
        // With an empty list it goes on to the ordinary handling.
        if (isAvatarArea(watched) && mouse->button() == Qt::LeftButton && !_enabledAccounts.isEmpty()) {
            if (_accountMenu && !_accountMenu->actions().isEmpty())
                _accountMenu->popup(menuPopupPosition());
            return true;
        }
        // Swallowing the release over the default entry keeps the menu open and the action
        // untriggered. The position is local to the menu because the menu is the watched object.
        if (_accountMenu && watched == _accountMenu.data()) {
            const QAction* action = _accountMenu->actionAt(mouse->position().toPoint());
            if (action != nullptr && action->property(defaultAccountProperty).toBool())
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LoggedUserInfoWidget::onAccountMenuTriggered(QAction* action) {
    if (action == nullptr)
        return;
    const QVariant data = action->data();
    const krel::string id = data.metaType() == QMetaType::fromType<krel::string>()
                                ? data.value<krel::string>()
                                : krel::qt::to_string(data.toString());
    // The default entry is refused here too, since the keyboard can trigger an action without
    // passing the mouse filter.
    if (id.empty() || action->property(defaultAccountProperty).toBool())
        return;
    // The menu is not touched here: the mark moves when the default account stream gives the new
    // id and the entries are rebuilt.
    if (Rurezizer::Instance* sdk = Rurezizer::instance())
        sdk->registration->setDefaultAccountId(krel::optional<krel::string>(id));
}
