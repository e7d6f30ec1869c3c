/*
 * Chooses and prepares web-engine profiles and builds the scripts placed in pages. The profile
 * getters ask the registered WebEngineProfiles object first and fall back to a newly made profile,
 * which gets its folder and details script before it is returned. Three pieces of file-level state
 * link the functions: the profiles pointer, the replaceable details source and the script text
 * kept from it. Changing the source must also drop the kept text, which the scoped replacement
 * does at both ends.
 */
#include "Utils/WebUtils.h"

#include "Gui/Web/WebEngineProfiles.h"
#include "Gui/Web/WebEngineSchemes.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"
#include "shared/Filesystem/PathService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>

namespace {

using SharedKeysService = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

// Not owned: nothing here deletes it, so whoever sets it must reset it to null before the object
// goes away.
WebEngineProfiles* s_profiles = nullptr;
QString s_detailsScript;

void warn(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_warning(where))
        s.message(krel::string_ref(text));
}

std::optional<WebUtils::ApplicationDetails> sdkDetails() {
    const auto runtime = Rurezizer::SdkServiceHolder::get<Rurezizer::Runtime::RuntimeInfoService>().lock();
    // The locked pointer keeps the service alive until the details have been read; when there is
    // none, the empty result makes the script builder warn and keep nothing.
    if (!runtime)
        return std::nullopt;
    WebUtils::ApplicationDetails details;
    details.build = runtime->getBuildNumber();
    details.commit = krel::qt::to_qstring(runtime->getBuildCommitId().view());
    details.platform = krel::qt::to_qstring(runtime->getPlatformName().view());
    details.platformVersion = krel::qt::to_qstring(runtime->getPlatformVersion().view());
    return details;
}

WebUtils::DetailsSource& detailsSource() {
    // Handed out by reference so that ScopedDetailsSource can move the current source out and put
    // another in its place.
    static WebUtils::DetailsSource source = sdkDetails;
    return source;
}

QString dataFolder() {
    // A folder supplied through the profiles object takes precedence over the SDK's path service.
    // With neither, the result is empty and the caller sets no paths.
    if (s_profiles != nullptr && s_profiles->sources().dataFolder)
        return s_profiles->sources().dataFolder();
    const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
    return paths ? krel::qt::to_qstring(paths->getDataPath().to_string().view()) : QString();
}

// A JavaScript string literal of the text (JSON's string syntax is JavaScript's).
QString literal(const QString& text) {
    // QJsonDocument takes an array or object at the top, so the text is wrapped in a one-element
    // array and the brackets are cut off. For the text ab the JSON is ["ab"], 6 bytes; taking 4
    // bytes from index 1 leaves "ab" with its quotes.
    const QByteArray json = QJsonDocument(QJsonArray{QJsonValue(text)}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QWebEngineScript script(const QString& name, const QString& source, QWebEngineScript::InjectionPoint point) {
    QWebEngineScript made;
    made.setName(name);
    made.setSourceCode(source);
    made.setInjectionPoint(point);
    // The main world is the one the page's own scripts run in, so they can see what the script
    // defines; an isolated world would hide it from them.
    made.setWorldId(QWebEngineScript::MainWorld);
    made.setRunsOnSubFrames(true);
    return made;
}

void clear(QWebEngineProfile* profile) {
    profile->clearAllVisitedLinks();
    profile->clearHttpCache();
}

} // namespace

void WebUtils::setProfiles(WebEngineProfiles* profiles) {
    s_profiles = profiles;
}

QWebEngineProfile* WebUtils::defaultProfile() {
    QWebEngineProfile* profile = s_profiles != nullptr ? s_profiles->getWebEngineProfile() : nullptr;
    if (profile != nullptr)
        return profile;
    warn("Profile is null, returning incognito profile for now");
    // Every call that ends here creates another profile, so two calls do not return the same
    // object.
    return createIncognitoProfile();
}

QWebEngineProfile* WebUtils::ipcProfile() {
    QWebEngineProfile* profile = s_profiles != nullptr ? s_profiles->getWebEngineIpcProfile() : nullptr;
    if (profile != nullptr)
        return profile;
    warn("IPC profile is null, returning incognito profile for now");
    return createIncognitoProfile();
}

QWebEngineProfile* WebUtils::createIncognitoProfile() {
    // A QWebEngineProfile built without a storage name is off-the-record.
    auto* profile = new QWebEngineProfile();
    const QString data = dataFolder();
    // Without a data folder the engine keeps its own (in-memory) cache rather than one in the
    // working folder.
    if (!data.isEmpty()) {
        const QString folder = QDir(data).filePath(QLatin1String(incognitoCacheFolder));
        // mkdir creates only the last path level, so the data folder itself has to exist already.
        if (!QDir(folder).exists())
            QDir().mkdir(folder);
        profile->setCachePath(folder);
        profile->setPersistentStoragePath(folder);
    }
    injectApplicationDetails(profile);
    return profile;
}

void WebUtils::clearWebCaches() {
    clear(QWebEngineProfile::defaultProfile());
    // Made only to be cleared and deleted; it points at the same folder as the other
    // off-the-record profiles.
    QWebEngineProfile* incognito = createIncognitoProfile();
    clear(incognito);
    delete incognito;
    QWebEngineProfile* general = s_profiles != nullptr ? s_profiles->getWebEngineProfile() : nullptr;
    if (general != nullptr) {
        clear(general);
        return;
    }
    warn("Profile is null, returning incognito profile for now");
    QWebEngineProfile* stand = createIncognitoProfile();
    clear(stand);
    delete stand;
}

QString WebUtils::applicationDetailsScript() {
    // Only a non-empty script counts as kept, which is why a failed attempt is repeated on the
    // next call.
    if (!s_detailsScript.isEmpty())
        return s_detailsScript;
    // The source is tested first because calling an empty std::function throws.
    const std::optional<ApplicationDetails> details = detailsSource() ? detailsSource()() : std::nullopt;
    if (!details) {
        warn("RuntimeInfoService not available, application details script won't be injected");
        return s_detailsScript;
    }
    // All four values go into one arg() call, which replaces the markers in a single pass, so a
    // commit text containing "%3" is not expanded again. Build 7 with commit abc gives build: 7
    // and commit: "abc"; the number needs no quotes. The first script line keeps a
    // window.softphone object that already exists.
    s_detailsScript = QStringLiteral("\n"
                                     "            if (!window.softphone) window.softphone = {};\n"
                                     "            window.softphone.applicationDetails = {\n"
                                     "                build: %1,\n"
                                     "                commit: %2,\n"
                                     "                platform: %3,\n"
                                     "                platform_version: %4\n"
                                     "            };\n"
                                     "        ")
                          .arg(QString::number(details->build), literal(details->commit), literal(details->platform),
                               literal(details->platformVersion));
    return s_detailsScript;
}

void WebUtils::injectApplicationDetails(QWebEngineProfile* profile) {
    if (profile == nullptr)
        return;
    // Injected at document creation so that the details are in place before the page's own scripts
    // run.
    profile->scripts()->insert(script(QLatin1String(applicationDetailsScriptName), applicationDetailsScript(),
                                      QWebEngineScript::DocumentCreation));
}

void WebUtils::addPageScript(QWebEnginePage* page, const InjectedScript& injected) {
    if (page == nullptr)
        return;
    // Goes into this page's own collection, so other pages of the same profile are unaffected.
    page->scripts().insert(script(injected.name, injected.sourceCode, injected.injectionPoint));
}

void WebUtils::setUserAgentFromPrefKeys(QWebEngineProfile* profile) {
    const auto keys = Rurezizer::SdkServiceHolder::get<SharedKeysService>().lock();
    // The loaded check must precede any read of the keys below.
    if (!keys || !keys->isLoaded()) {
        warn("WebUtils::setUserAgentFromPrefKeys - Keys are not loaded");
        return;
    }
    const QString userAgent = krel::qt::to_qstring(keys->keys().webUserAgent.getCurrentValue().view());
    if (!userAgent.isEmpty() && profile != nullptr)
        profile->setHttpUserAgent(userAgent);
}

QString WebUtils::chromeVersion(QWebEngineProfile* profile) {
    return profile != nullptr ? chromeVersion(profile->httpUserAgent()) : QString();
}

QString WebUtils::chromeVersion(const QString& userAgent) {
    QString version;
    // There is no break, so a later match replaces an earlier one. "Mozilla/5.0 Chrome/1.2
    // Safari/3" splits at the spaces, and dropping the 7 characters of "Chrome/" leaves "1.2".
    for (const QString& part : userAgent.split(QLatin1Char(' ')))
        if (part.startsWith(QLatin1String("Chrome/")))
            version = part.mid(7);
    return version;
}

void WebUtils::registerUrlSchemes() {
    Rurezizer::Web::registerWebEngineSchemes();
}

// The old source is moved out in the initialiser list, before the body overwrites it. Nested
// scopes must end in reverse order for the right source to come back.
WebUtils::ScopedDetailsSource::ScopedDetailsSource(DetailsSource source) : _previous(std::move(detailsSource())) {
    detailsSource() = std::move(source);
    s_detailsScript.clear();
}

WebUtils::ScopedDetailsSource::~ScopedDetailsSource() {
    // The script built from the temporary source is dropped as well, so the next request builds it
    // from the restored one.
    detailsSource() = std::move(_previous);
    s_detailsScript.clear();
}
