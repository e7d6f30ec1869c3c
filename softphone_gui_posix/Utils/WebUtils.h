// Web-engine helpers of the embedded views: which profile a view gets (the program's general one, the
// one of the views that talk to native code, or a fresh off-the-record profile when the program has
// none yet), the off-the-record profiles' shared cache folder ("incognito_web_cache" in the SDK's data
// folder), clearing the caches, the script that tells every page which build and platform it runs in
// (window.softphone.applicationDetails), page scripts, the "webUserAgent" preference as user agent,
// the Chrome version of a user agent, and the registration of the program's URL schemes.
//
// The application-details script is built once the SDK's runtime information is first available and
// kept for the process; until then it is empty (a warning each time) and a later call tries again.
// Values go into the script as JavaScript string literals, so a revision or version text cannot
// change what the script does.
//
// Lives in the web module (it names web-engine types); the module's service hands its profiles in.
//
// Thread: the GUI thread.
#pragma once

#include <QString>
#include <QUrl>
#include <QWebEngineScript>

#include <cstdint>
#include <functional>
#include <optional>

class QMenu;
class QRect;
class QUrl;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;
class WebEngineProfiles;

class WebUtils {
public:
    struct InjectedScript {
        QString name;
        QString sourceCode;
        QWebEngineScript::InjectionPoint injectionPoint = QWebEngineScript::DocumentReady;
    };

    // What the application-details script says.
    struct ApplicationDetails {
        std::uint32_t build = 0;
        QString commit;
        QString platform;
        QString platformVersion;
    };
    using DetailsSource = std::function<std::optional<ApplicationDetails>()>;

    static constexpr char applicationDetailsScriptName[] = "softphone_application_details";
    static constexpr char incognitoCacheFolder[] = "incognito_web_cache";

    // The program's profiles (null: none yet); the module's service sets them while it lives.
    static void setProfiles(WebEngineProfiles* profiles);

    // The general profile, else (a warning) a new off-the-record one owned by the caller.
    static QWebEngineProfile* defaultProfile();
    // The profile of the views that talk to native code, else as above.
    static QWebEngineProfile* ipcProfile();
    // A new off-the-record profile (owned by the caller) caching in the shared folder, with the
    // application-details script.
    static QWebEngineProfile* createIncognitoProfile();
    // Visited links and HTTP caches of the engine's default profile, an off-the-record one and the
    // general profile.
    static void clearWebCaches();

    static QString applicationDetailsScript();
    static void injectApplicationDetails(QWebEngineProfile* profile);
    static void addPageScript(QWebEnginePage* page, const InjectedScript& script);
    // The "webUserAgent" preference as the profile's user agent when it is set; nothing while the
    // SDK's shared keys are not loaded (a warning) or the preference is empty.
    static void setUserAgentFromPrefKeys(QWebEngineProfile* profile);
    // The text after the last "Chrome/" part of the profile's user agent, or empty.
    static QString chromeVersion(QWebEngineProfile* profile);
    static QString chromeVersion(const QString& userAgent);
    // The program's URL schemes and "appcontent", each once, before any web-engine object exists.
    static void registerUrlSchemes();

    // --- windows (WebUtils_Windows.cpp, in builds with Qt WebEngine's widgets) ---

    // A window of its own (also with a parent), deleted when closed by the user or by its page's
    // window.close(), holding a view whose page keeps the origin and refuses certificate errors. An
    // invalid geometry gives 1024 x 768; an absent or empty URL an empty window. The caller does not own
    // the view.
    static QWebEngineView* createStandaloneWebView(QWebEngineProfile* profile, const QString& title,
                                                   const QString& origin, std::optional<QUrl> url, const QRect& geometry,
                                                   QWidget* parent);
    // A "DevTools" window on the view's page (the engine's own tools, no debugging port), deleted when
    // closed.
    static QWebEngineView* openDevTools(QWebEngineView* inspected);
    // In the view's standard context menu: the engine's inspect entry relabelled, or an "Open inspector"
    // entry (after a separator unless the menu has the view-source entry).
    static void addInspectorAction(QMenu* menu, QWebEngineView* view);
    // Copy and paste of the view's last context-menu request, each once.
    static void addEditActions(QMenu* menu, QWebEngineView* view);
    // On for development builds; otherwise the "webviewDebug" preference (off while the keys are not loaded).
    static bool isWebViewDebugEnabled();

    // Replaces where the details come from (the SDK's runtime information) for its lifetime and forgets
    // the kept script on both ends.
    class ScopedDetailsSource {
    public:
        explicit ScopedDetailsSource(DetailsSource source);
        ~ScopedDetailsSource();
        ScopedDetailsSource(const ScopedDetailsSource&) = delete;
        ScopedDetailsSource& operator=(const ScopedDetailsSource&) = delete;

    private:
        DetailsSource _previous;
    };
};
