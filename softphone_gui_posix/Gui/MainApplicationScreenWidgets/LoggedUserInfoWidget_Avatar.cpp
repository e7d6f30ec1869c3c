// The avatar image of the logged-user panel: the default account's "sidePanelAvatarUrl", resolved,
// downloaded into the SDK's file storage and remembered in the account.
//
// A download belongs to the account that was the default when it started: it is written into that
// account, and shown only while that account is still the default. A URL that comes while a download
// runs is fetched once that one has ended, so the panel ends with the image of the latest URL.
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"

#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget_Form.h"

#include "Qt/krel_qt_str_utils.h"
#include "krel_belts.h"
#include "krel_convert.h"
#include "krel_incident.h"
#include "krel_url.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/Download/Downloader.h"
#include "shared/Download/WebFileNames.h"
#include "shared/Filesystem/FileStorageService.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/Placeholders/Request.h"
#include "shared/SdkServiceHolder.h"
#include "shared/WebService/Definition.h"

#include <QPixmap>

namespace {

using Rurezizer::SdkServiceHolder;
using Rurezizer::Account::DefaultAccountMarker;
using Rurezizer::Account::PropType;

// A property whose value holds no string reads as empty text, so callers need to test for empty
// only.
krel::string textProp(Rurezizer::Account::AccountService& accounts, const char* name,
                      const Rurezizer::Account::AccountSelector& account) {
    const Rurezizer::Account::TypeErasedProp prop =
        accounts.getTypeErasedProp(krel::string_ref(name), PropType::Text, account);
    if (const auto* text = std::get_if<krel::string>(&prop.value))
        return *text;
    return krel::string();
}

// Resolves for the account that is the default at the time of the call. Without the placeholder
// service the template comes back unchanged, with its placeholders still in it.
krel::string resolveUrl(const krel::string& templateText) {
    const auto placeholders = SdkServiceHolder::get<Rurezizer::Placeholders::PlaceholdersService>().lock();
    if (!placeholders)
        return templateText;
    Rurezizer::Placeholders::Request request;
    request.setTemplateText(krel::stable_array<char>(templateText.view()));
    request.setAccountSelector(Rurezizer::Placeholders::Request::AccountSelector(DefaultAccountMarker{}));
    request.setMaskSecrets(Rurezizer::Placeholders::Request::MaskSecrets::decideAfterReplacement());
    // Encoding the inserted values keeps a character such as "&" or "#" in a user name from being
    // read as part of the URL's structure.
    request.setParameterEncoding(Rurezizer::Placeholders::ParameterEncoding::url());
    return placeholders->resolveSync(request);
}

} // namespace

void LoggedUserInfoWidget::subscribeAvatar() {
    const auto accounts = SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    if (!accounts)
        return;
    // The filter has to stand before the map, because std::get throws on a value that holds no
    // string. An empty text passes the filter on purpose of the later steps: updateAvatar answers
    // it with the initials.
    add(accounts
            ->getTypeErasedPropOnBelt(krel::string_ref("sidePanelAvatarUrl"), PropType::Text,
                                      DefaultAccountMarker{})
            .filter([](const Rurezizer::Account::TypeErasedProp& prop) {
                return std::holds_alternative<krel::string>(prop.value);
            })
            .map([](const Rurezizer::Account::TypeErasedProp& prop) {
                return resolveUrl(std::get<krel::string>(prop.value));
            })
            .subscribe([this](const krel::string& url) { updateAvatar(url); }));
}

// Shows what the account already has on disk, then starts a download if the stored file belongs to
// another URL. Called for each value of the property's stream and again for a URL that had to wait
// for a running download.
void LoggedUserInfoWidget::updateAvatar(const krel::string& resolvedUrl) {
    const auto accounts = SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    const krel::optional<krel::stable_array<char>> id = accounts
                                                            ? accounts->getAccountId(DefaultAccountMarker{})
                                                            : krel::optional<krel::stable_array<char>>();
    // A missing service leaves the id empty as well, so the service is dereferenced below only
    // after this check has passed.
    if (!id || id->empty()) {
        showNoAccount();
        return;
    }
    // An empty path makes showAvatarImage fall back to the initials. The stored URL and file stay
    // in the account, so when the same URL is set again the file is shown without a new download.
    if (resolvedUrl.empty()) {
        showAvatarImage(QString());
        return;
    }
    const krel::string storedUrl =
        textProp(*accounts, "downloadedSidePanelAvatarUrl", DefaultAccountMarker{});
    const krel::string storedPath =
        textProp(*accounts, "downloadedSidePanelAvatarPath", DefaultAccountMarker{});
    // The stored picture is shown even if it came from an earlier URL, so the panel keeps a
    // picture while the new one loads. With a.png stored and b.png wanted, the file of a.png shows
    // until onAvatarDownloaded replaces it.
    if (storedPath.empty())
        showInitials(_form->loggedInTitleLabel->fullText());
    else
        showAvatarImage(krel::qt::to_qstring(storedPath));
    // Both sides are resolved URLs, so a changed placeholder value counts as a new URL even when
    // the template stayed the same.
    if (storedUrl.view() != resolvedUrl.view())
        downloadUserAvatar(resolvedUrl);
}

void LoggedUserInfoWidget::downloadUserAvatar(const krel::string& url) {
    // One download runs at a time, and there is a single waiting place: if B and then C arrive
    // while A is loading, C overwrites B and B is never fetched.
    if (_avatarDownloader && _avatarDownloader->isRunning()) {
        _pendingAvatarUrl = url;
        return;
    }
    krel::url parsed;
    // The parse has to succeed before the scheme can be judged. A refused URL leaves the running
    // state, the account and the picture on show untouched.
    if (!parsed.parse(url.view()) || !Rurezizer::Downloader::isWebUrl(parsed)) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Side panel avatar not downloaded: not an http or https URL");
            s.add_field("Url", url);
        }
        return;
    }
    const auto files = SdkServiceHolder::get<Rurezizer::Filesystem::FileStorageService>().lock();
    const auto accounts = SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    const krel::optional<krel::stable_array<char>> id = accounts
                                                            ? accounts->getAccountId(DefaultAccountMarker{})
                                                            : krel::optional<krel::stable_array<char>>();
    // The id is empty without the account service too, so this covers all three missing cases.
    if (!files || !id || id->empty())
        return;
    const krel::string extension = Rurezizer::Downloader::fileExtensionForPath(parsed.path.view());
    const krel::filesystem2::path destination =
        files->pathForFile(files->newFileName(), krel::convert::to_wide(extension.view()));
    if (destination.empty())
        return;
    // The downloader is made on first use and kept for later downloads, so its options are set
    // only here.
    if (!_avatarDownloader) {
        _avatarDownloader = std::make_unique<Rurezizer::Downloader::Base>();
        _avatarDownloader->agentAutoReset = false;
        _avatarDownloader->agentAutoResetDelay = 10;
        // Through the download cache: a URL fetched before is asked for with its ETag and
        // Last-Modified, and a 304 is answered from the cached copy.
        _avatarDownloader->setCacheOptions(true, false);
    }
    Rurezizer::WebService::Definition definition;
    definition.url = url;
    const krel::string path = destination.to_string();
    const krel::string accountId(id->view());
    // Cleared before the start, so that onAvatarDownloaded finds a waiting URL only if one came
    // after this download began.
    _pendingAvatarUrl = krel::string();
    // The completion captures path, URL and account id by value, because the default account and
    // its URL may change while the download runs. It holds the panel as a bare pointer, which is
    // why the destructor must end the downloader first.
    const bool started = _avatarDownloader->start(
        definition, destination,
        [this, path, url, accountId](Rurezizer::Downloader::Base&,
                                     const Rurezizer::Downloader::Response& response) {
            onAvatarDownloaded(response, accountId, path, url);
        });
    // A downloader that did not start is dropped, and the next attempt builds a new one with fresh
    // options.
    if (!started)
        _avatarDownloader.reset();
}

void LoggedUserInfoWidget::onAvatarDownloaded(const Rurezizer::Downloader::Response& response,
                                              const krel::string& accountId, const krel::string& destination,
                                              const krel::string& url) {
    const auto accounts = SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    // A failed download changes nothing in the account. The stored URL therefore still differs
    // from the wanted one, and the next updateAvatar tries again.
    if (accounts && response.result == Rurezizer::Downloader::Response::Result::Success &&
        response.httpStatus != 304) {
        const Rurezizer::Account::AccountSelector account(accountId);
        if (const auto settings = accounts->getAccountSettings(account)) {
            // Both values are merged into a copy and handed over in one update, so URL and file
            // stay a pair. If the URL were stored alone, the old file would pass for the new URL's
            // image and no download would follow.
            const auto copy = Rurezizer::Mergeable::mergedTreeFromXml(settings->root());
            const Rurezizer::Mergeable::Filter::AllAllowed all;
            Rurezizer::Mergeable::mergeXml(*copy, krel::stable_array<char>("downloadedSidePanelAvatarUrl"),
                                           krel::stable_array<char>(url.view()),
                                           Rurezizer::Account::Sources::gui(), all);
            Rurezizer::Mergeable::mergeXml(*copy, krel::stable_array<char>("downloadedSidePanelAvatarPath"),
                                           krel::stable_array<char>(destination.view()),
                                           Rurezizer::Account::Sources::gui(), all);
            accounts->updateAccountSettings(*copy);
            const auto current = accounts->getAccountId(DefaultAccountMarker{});
            if (current && current->view() == accountId.view())
                showAvatarImage(krel::qt::to_qstring(destination));
        }
    }
    // The completion runs inside the downloader's own call: a next download starts from a fresh turn
    // of the loop.
    if (!_pendingAvatarUrl.empty())
        QMetaObject::invokeMethod(
            this,
            [this] {
                const auto now = SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
                // Checked again because another download may have started between queueing and
                // running this call, and its start empties the waiting place. Qt drops the queued
                // call if the panel is destroyed first.
                if (now && !_pendingAvatarUrl.empty()) {
                    // The place is emptied before the call, since updateAvatar may fill it anew.
                    // Going through updateAvatar also saves needless downloads: if the URL changes
                    // from A to B and back to A while A loads, A is waiting at the end, but by
                    // then it equals the stored URL and only the file is shown.
                    const krel::string pending = std::exchange(_pendingAvatarUrl, krel::string());
                    updateAvatar(pending);
                }
            },
            Qt::QueuedConnection);
}

void LoggedUserInfoWidget::showAvatarImage(const QString& path) {
    // An empty path and a file that cannot be read as an image both give a null pixmap, and both
    // end in the initials.
    const QPixmap image = path.isEmpty() ? QPixmap() : QPixmap(path);
    if (image.isNull()) {
        showInitials(_form->loggedInTitleLabel->fullText());
        return;
    }
    // The counterpart of showInitials. The avatar's hidden flag set by the two also tells
    // applyStatusText whether the initials need updating.
    _form->loggedInUserAvatar->show();
    _form->loggedInUserInitialsContainerWidget->hide();
    // Expanding scales until the shorter side measures 96: an image of 200 x 100 becomes 192 x 96.
    // That is more than the label's 40 pixels, which leaves detail for high-density screens.
    _form->loggedInUserAvatar->setPixmap(
        image.scaled(96, 96, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
}
