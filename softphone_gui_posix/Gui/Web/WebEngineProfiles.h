// The two persistent web-engine profiles of the embedded web views: the general one ("TarventoProfile",
// cache and storage in the SDK data folder's "web_cache") and the one of the views that talk to
// native code ("TarventoIpcProfile", in "web_ipc_cache"), which alone serves "appcontent" URLs.
//
// A profile is made on the first request that finds the SDK's shared preference keys loaded (before
// that the request logs a warning and yields null, and a later request tries again); after that the
// same profile is returned without further set-up. Both get the same set-up: the folder (made when
// missing), the "webUserAgent" preference as user agent when it is not empty, the current locale as
// accept-language, downloads through WebDownloads, CustomUrlSchemeHandler for every scheme of
// the supported-schemes list, and the application-details script (Utils/WebUtils.h).
//
// The profiles die with this object, the IPC profile first; their handlers with them. Views of a
// profile must be gone before it.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Web/SchemeHandlers/ContentUrlSchemeHandler.h"
#include "Gui/Web/WebDownloads.h"
#include "Utils/SystemOpener.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWebEngineProfile;
class SupportedSchemes;

class WebEngineProfiles : public QObject {
    Q_OBJECT

public:
    // What the profiles read of the SDK; the program's come from the running SDK (defaults()).
    struct Sources {
        // Whether the shared preference keys are loaded.
        std::function<bool()> keysLoaded;
        // The SDK data folder; empty while unknown.
        std::function<QString()> dataFolder;
        // The "webUserAgent" preference; empty for Qt's own.
        std::function<QString()> userAgent;
        // The current locale tag, when there is one.
        std::function<std::optional<QString>()> locale;
        // The content URI service for "appcontent".
        ContentUrlSchemeHandler::ServiceLookup contentService;
        std::shared_ptr<SystemOpener> opener;
        WebDownloads::SaveFileDialog saveFileDialog;
        WebDownloads::FolderLookup attachmentsFolder;
        static Sources defaults();
    };

    explicit WebEngineProfiles(Sources sources, QObject* parent = nullptr);
    ~WebEngineProfiles() override;

    static constexpr const char* profileName = "TarventoProfile";
    static constexpr const char* ipcProfileName = "TarventoIpcProfile";

    // The member itself: null until the first successful request.
    QWebEngineProfile*& getWebEngineProfile();
    QWebEngineProfile*& getWebEngineIpcProfile();
    // The profile when made, without making it.
    QWebEngineProfile* profileIfMade() const { return _profile; }
    QWebEngineProfile* ipcProfileIfMade() const { return _ipcProfile; }

    // The common set-up of a profile whose cache and storage live in the folder.
    void setupWebEngineProfile(QWebEngineProfile* profile, const QString& storagePath);

    WebDownloads& downloads() { return *_downloads; }
    const Sources& sources() const { return _sources; }

private:
    QWebEngineProfile*& make(QWebEngineProfile*& member, const char* name, const char* folder, bool ipc);

    Sources _sources;
    WebDownloads* _downloads;
    QWebEngineProfile* _profile = nullptr;
    QWebEngineProfile* _ipcProfile = nullptr;
};
