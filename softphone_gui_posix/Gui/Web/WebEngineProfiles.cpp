/*
 * Makes the two persistent web-engine profiles on demand and prepares both through one common
 * path. Each getter checks that the preference keys are ready, then hands its own pointer field to
 * make, which creates the profile, sets it up and leaves it in that field for later calls. What
 * the set-up needs from the SDK is read through the Sources callbacks at that moment, so a profile
 * keeps the user agent and locale that were current when it was made. Both profiles share one
 * downloads object and one opener.
 */
#include "Gui/Web/WebEngineProfiles.h"

#include "Gui/Web/SchemeHandlers/CustomUrlSchemeHandler.h"
#include "Gui/Web/WebEngineSchemes.h"
#include "Qt/krel_qt_string.h"
#include "Utils/SupportedSchemes.h"
#include "Utils/WebUtils.h"
#include "krel_incident.h"
#include "shared/Filesystem/PathService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
#include "shared/Translations/LocaleService.h"

#include <QDir>
#include <QFile>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

namespace {

using SharedKeysService = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

void warn(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_warning(where))
        s.message(krel::string_ref(text));
}

} // namespace

// The callbacks look their service up at each call and hold it only for that call, so these
// sources may be built before the services exist. A service that is missing gives false, an empty
// string or no value, which the set-up takes as nothing to apply.
WebEngineProfiles::Sources WebEngineProfiles::Sources::defaults() {
    Sources sources;
    sources.keysLoaded = [] {
        const auto keys = Rurezizer::SdkServiceHolder::get<SharedKeysService>().lock();
        return keys && keys->isLoaded();
    };
    sources.dataFolder = [] {
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        return paths ? krel::qt::to_qstring(paths->getDataPath().to_string().view()) : QString();
    };
    // Without a current SDK context the preference is not read; the empty answer leaves the
    // engine's own user agent in place.
    sources.userAgent = [] {
        if (Rurezizer::Context::currentOrNull() == nullptr)
            return QString();
        const auto keys = Rurezizer::SdkServiceHolder::get<SharedKeysService>().lock();
        return keys ? krel::qt::to_qstring(keys->keys().webUserAgent.getCurrentValue().view()) : QString();
    };
    sources.locale = []() -> std::optional<QString> {
        const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::Translations::LocaleService>().lock();
        if (!service)
            return std::nullopt;
        const krel::optional<krel::string> current = service->currentLocale();
        if (!current)
            return std::nullopt;
        return krel::qt::to_qstring(current->view());
    };
    sources.opener = std::make_shared<DesktopServicesOpener>();
    sources.saveFileDialog = WebDownloads::desktopSaveFileDialog();
    sources.attachmentsFolder = WebDownloads::sdkAttachmentsFolder();
    return sources;
}

// The downloads object is built from the _sources member because the parameter has already been
// moved from; this relies on _sources being declared before _downloads in the class.
WebEngineProfiles::WebEngineProfiles(Sources sources, QObject* parent)
    : QObject(parent), _sources(std::move(sources)),
      _downloads(new WebDownloads(_sources.opener, _sources.saveFileDialog, _sources.attachmentsFolder, this)) {}

// The profiles are created without a parent, so nothing else deletes them. They go here, before
// the QObject base destroys its children, and so the downloads object their signals are connected
// to outlives them.
WebEngineProfiles::~WebEngineProfiles() {
    delete _ipcProfile;
    _ipcProfile = nullptr;
    delete _profile;
    _profile = nullptr;
}

QWebEngineProfile*& WebEngineProfiles::getWebEngineProfile() {
    // The keys matter only until the profile exists; afterwards it is returned even if they are no
    // longer loaded. An unset callback counts as not loaded, since calling an empty std::function
    // would throw. The null field is returned by reference and stays null, so the next request
    // starts over.
    if (_profile == nullptr && !(_sources.keysLoaded && _sources.keysLoaded())) {
        warn("DesktopApplication::getWebEngineProfile - Shared keys service is null, returning empty WebEngineProgile");
        return _profile;
    }
    return make(_profile, profileName, "web_cache", false);
}

QWebEngineProfile*& WebEngineProfiles::getWebEngineIpcProfile() {
    if (_ipcProfile == nullptr && !(_sources.keysLoaded && _sources.keysLoaded())) {
        warn("DesktopApplication::getWebEngineIpcProfile - Shared keys service is null, returning empty WebEngineProfile");
        return _ipcProfile;
    }
    return make(_ipcProfile, ipcProfileName, "web_ipc_cache", true);
}

// The member is a reference to the caller's pointer field, so the assignment below is what makes
// later calls return early.
QWebEngineProfile*& WebEngineProfiles::make(QWebEngineProfile*& member, const char* name, const char* folder, bool ipc) {
    if (member != nullptr)
        return member;
    // A profile constructed with a storage name keeps its data on disk; one without a name would
    // be off the record and lose cookies at exit.
    member = new QWebEngineProfile(QString::fromLatin1(name));
    // The folder name is joined to the data folder: "/data" and "web_cache" give
    // "/data/web_cache". The two profiles need different folders, as each keeps its own cookies
    // and cache there.
    const QString data = _sources.dataFolder ? _sources.dataFolder() : QString();
    setupWebEngineProfile(member, QDir(data).filePath(QString::fromLatin1(folder)));
    if (ipc)
        member->installUrlSchemeHandler(QByteArray(Rurezizer::Web::contentScheme),
                                        new ContentUrlSchemeHandler(member, _sources.contentService));
    return member;
}

// Meant to run once for each profile, before any page uses it. Permissions are narrowed only on a
// folder this call has just created, and an existing one keeps its mode. As mkdir creates a single
// level, the parent folder has to exist already.
void WebEngineProfiles::setupWebEngineProfile(QWebEngineProfile* profile, const QString& storagePath) {
    if (profile == nullptr)
        return;
    // The folder holds cookies and site storage of the user's sessions: the user's alone.
    if (!QDir(storagePath).exists() && QDir().mkdir(storagePath))
        QFile::setPermissions(storagePath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    profile->setCachePath(storagePath);
    profile->setPersistentStoragePath(storagePath);

    const QString userAgent = _sources.userAgent ? _sources.userAgent() : QString();
    if (!userAgent.isEmpty())
        profile->setHttpUserAgent(userAgent);

    // Every call adds another connection, so a second set-up of the same profile would handle each
    // of its downloads twice.
    connect(profile, &QWebEngineProfile::downloadRequested, _downloads, &WebDownloads::onDownloadRequested);

    // One handler serves all the listed schemes of this profile. Installing a handler does not
    // pass ownership to the profile, which is why the profile is given to its constructor.
    auto* handler = new CustomUrlSchemeHandler(SupportedSchemes::instance(), _sources.opener, profile);
    for (const QString& scheme : SupportedSchemes::instance().getAllSchemes()) {
        const QByteArray utf8 = scheme.toUtf8();
        // The list repeats a scheme now and then; the engine takes one handler per scheme.
        if (!utf8.isEmpty() && profile->urlSchemeHandler(utf8) == nullptr)
            profile->installUrlSchemeHandler(utf8, handler);
    }

    WebUtils::injectApplicationDetails(profile);

    // With no locale known, the profile's accept-language is left untouched rather than set to an
    // empty value.
    if (const std::optional<QString> locale = _sources.locale ? _sources.locale() : std::nullopt) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("DesktopApplication set HTTP accept language to ");
            s.add_field("locale ", krel::qt::to_string(*locale));
        }
        profile->setHttpAcceptLanguage(*locale);
    }
}
