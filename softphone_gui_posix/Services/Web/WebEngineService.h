// The embedded web engine as the program sees it. The engine (its profiles, scheme handlers,
// downloads and the environment it needs) lives in the module "softphone_web.so" beside the program:
// linking Qt WebEngine into the program itself makes Qt create a shared OpenGL context and map some
// fifty libraries while the application object is made, which more than doubles the time to the
// first window. The program loads the module once that window has painted (loadWebEngineService).
//
// Nothing here names a web-engine type: a profile is handed out as the QObject it is (a
// QWebEngineProfile), for code in the module or beside it to cast.
//
// Thread: the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QWidget;

#include <functional>
#include <memory>

class WebEngineService {
public:
    enum class Profile {
        // "TarventoProfile": cache and storage in the SDK data folder's "web_cache".
        General,
        // "TarventoIpcProfile" of the views that talk to native code, in "web_ipc_cache"; it alone
        // serves "appcontent" URLs.
        Ipc,
    };

    virtual ~WebEngineService() = default;

    // Makes the profiles not made yet; true when both exist. A profile needs the SDK's shared
    // preference keys: before they are loaded it is not made (a warning is logged) and a later call
    // tries again.
    virtual bool makeProfiles() = 0;

    // The profile, null until made. It lives as long as this object.
    virtual QObject* profile(Profile which) = 0;

    // A window of its own showing the page in the general profile, deleted when closed; false (nothing
    // shown) while that profile is not made. The caller has checked the address.
    virtual bool openStandaloneWindow(const QUrl& url, const QString& title) = 0;

    // The messaging activation window (its own, deleted when closed) showing the provider's page;
    // `activated` runs each time the page reports activation done. Null (nothing shown) in a build
    // without the engine's widgets.
    virtual QWidget* openMessageActivation(const QString& url, std::function<void()> activated) {
        (void)url;
        (void)activated;
        return nullptr;
    }
    // Forgets the visited links and empties the HTTP cache of the engine's default profile, its
    // off-the-record profile and the program's profiles made so far (the application reset).
    virtual void clearBrowsingData() {}
};

// The module's file name and the C-linkage entry the program looks up in it: it registers the web
// schemes, prepares the engine's environment and returns a new service (owned by the caller, to be
// destroyed before the application object), or null.
inline constexpr char webEngineModuleFile[] = "softphone_web.so";
inline constexpr char webEngineModuleEntry[] = "softphone_create_web_engine_service";
using WebEngineModuleEntry = WebEngineService* (*)();

// Loads the module from `folder` and makes its service; null (the reason logged at Info) when the
// build has no module there or it does not load. Just before loading it, Qt's global shared OpenGL
// context is made, which the engine needs. A module once loaded stays mapped for the process.
std::unique_ptr<WebEngineService> loadWebEngineService(const QString& folder);
