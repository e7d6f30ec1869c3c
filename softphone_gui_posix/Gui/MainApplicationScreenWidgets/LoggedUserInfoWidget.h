// The logged-user panel at the foot of the main window's side panel: it stands for the signed-in
// account, the SDK's default account. It shows the account's avatar image or its initials in a
// circle, a status indicator over the avatar's lower right whose colour follows the registration
// state (with a do-not-disturb or auto-answer icon), the title line (the account's title, its cloud
// user name or a translated text, as "accountBubbleTextSource" says), the balance under it while
// "showBalance" allows, and a tooltip summing up account, state, do-not-disturb, forwarding and
// auto-answer. A left click on the avatar opens the menu of enabled accounts; choosing one that is not
// the default makes it the default account ("maxAccounts" 1 switches the menu off).
//
// The avatar image comes from the default account's "sidePanelAvatarUrl" (placeholders resolved,
// values URL-encoded). It is downloaded once per resolved URL into the SDK's file storage, under a
// random name whose extension the URL's path gives (LoggedUserInfoWidget_Avatar.cpp); the account
// keeps the URL and the file ("downloadedSidePanelAvatarUrl", "downloadedSidePanelAvatarPath"), so a
// restart shows the stored file and downloads only when the URL changed. Downloads go through the
// download cache: a URL fetched before is asked for with its ETag and a 304 is served from the cache.
// Only http and https URLs are fetched.
//
// Everything shown follows the SDK's streams, subscribed in the constructor, so a change of default
// account, of its title or of the settings reaches the panel by itself; the registration state is
// not streamed, so the window calls refreshAccountStatus after every registration change. Without a
// default account, or with no enabled account, the panel shows "--", the "no_accounts" title and no
// status colour.
//
// Lifetime: the subscriptions and the downloader end with the panel; a download under way is
// cancelled without its completion.
// Thread: the main thread (the Qt event loop's, which the core message loop shares); no lock.
#pragma once

#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoStatus.h"
#include "Rurezizer/Delegates/AccountDelegate.h"
#include "Rurezizer/Delegates/ThemeDelegate.h"

#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>

class QAction;
class QMenu;

namespace Rurezizer::Downloader {
class Base;
struct Response;
} // namespace Rurezizer::Downloader

class LoggedUserInfoWidget : public QWidget,
                             public AccountDelegate,
                             public ThemeDelegate,
                             public krel::enable_handle2_disposer {
    Q_OBJECT

public:
    using NoAccountStatusInfo = LoggedUserInfo::NoAccountStatusInfo;
    using AccountStatusInfo = LoggedUserInfo::AccountStatusInfo;
    using StatusInfo = LoggedUserInfo::StatusInfo;

    // One enabled account in the account menu.
    struct EnabledAccountMenuEntry {
        krel::string accountId;
        QString title;
        bool isDefault = false;
    };

    explicit LoggedUserInfoWidget(QWidget* parent = nullptr);
    ~LoggedUserInfoWidget() override;

    // Reads the balance and the status again, now. Without the account service nothing changes.
    void refresh();
    // Recomputes the status, now; the state given (the registration state that changed, of any
    // account) is not used: the default account's own state is read.
    void refreshAccountStatus(std::int32_t registrationState);

    // AccountDelegate: the balance line, for a balance of any account.
    void onBalance(const krel::string& accountId, const Balance::Record& balance) override;
    // ThemeDelegate
    void onApplicationThemeUpdated() override;

    // The avatar area opens the menu on a left click; the default account's entry keeps it open.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Form;

    // LoggedUserInfoWidget_Form.cpp
    void buildForm();
    static QPixmap indicatorPixmap(bool noEntry);

    // LoggedUserInfoWidget_Status.cpp
    void subscribeStatus();
    StatusInfo currentStatusInfo();
    StatusInfo composeStatusInfo(const krel::optional<krel::stable_array<char>>& defaultId,
                                 const krel::optional<krel::stable_array<char>>& bubbleText, bool dndActive,
                                 krel::array<LoggedUserInfo::ForwardingType> forwardingTypes,
                                 bool autoAnswerActive);
    krel::optional<krel::stable_array<char>> bubbleTextFor(LoggedUserInfo::AccountBubbleText source,
                                                           const QString& title);

    void applyStatus(const StatusInfo& status);
    void applyStatusText(const AccountStatusInfo& info);
    void applyStatusIndicator(const AccountStatusInfo& info);
    void showNoAccount();
    void showInitials(const QString& name);

    // LoggedUserInfoWidget_Menu.cpp
    void createAccountMenu();
    void subscribeAccountMenu();
    void setEnabledAccounts(QList<EnabledAccountMenuEntry> entries);
    void rebuildAccountMenu();
    void onAccountMenuTriggered(QAction* action);
    bool isAvatarArea(const QObject* object) const;
    QPoint menuPopupPosition() const;

    // LoggedUserInfoWidget_Avatar.cpp
    void subscribeAvatar();
    void updateAvatar(const krel::string& resolvedUrl);
    void downloadUserAvatar(const krel::string& url);
    void onAvatarDownloaded(const Rurezizer::Downloader::Response& response, const krel::string& accountId,
                            const krel::string& destination, const krel::string& url);
    void showAvatarImage(const QString& path);

    // The child widgets themselves belong to the panel (Qt parents); the form only names them.
    std::unique_ptr<Form> _form;
    // Destroyed first (by the destructor): its completion refers to the panel.
    std::unique_ptr<Rurezizer::Downloader::Base> _avatarDownloader;
    QPixmap _noEntryPixmap;
    QPixmap _autoAnswerPixmap;
    QList<EnabledAccountMenuEntry> _enabledAccounts;
    QPointer<QMenu> _accountMenu;
    // The latest resolved avatar URL that came while a download ran; empty when none did.
    krel::string _pendingAvatarUrl;
};
