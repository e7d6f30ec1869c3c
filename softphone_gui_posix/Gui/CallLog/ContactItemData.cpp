/*
 * Gathers what a contact row shows for one remote address: name, initials and their colours, two
 * avatar sizes and a busy-lamp colour and text. The constructor that takes an address runs
 * refresh, which pulls everything through the callbacks of an Environment and publishes it through
 * setters that signal on change. Avatars may arrive later: their callback queues storePicture on
 * the QML engine, or falls back to the default picture. Each size has a record of path, default
 * flag and request, which refresh and the later callbacks share. The name has to be set before the
 * avatars, since the default picture's initials depend on it.
 */
#include "Gui/CallLog/ContactItemData.h"

#include "Gui/Qml/AssetImageProvider.h"
#include "Gui/Qml/QmlEngine.h"
#include "Qt/krel_qt_str_utils.h"
#include "Rurezizer/Utils/ContactUtils/ContactUtils.h"
#include "Themes/Resources.h"
#include "krel_exception.h"
#include "shared/Account/AccountService.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/Interface/Instance.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/Registrator/BusyLampField/BusyLampField.h"
#include "shared/SdkServiceHolder.h"

#include <QCryptographicHash>
#include <QMetaObject>
#include <QPointer>

#include <cstring>

namespace {

// Built on first use, not at program start, because sdkEnvironment runs inside the static's
// initialiser. It is returned by reference so that ScopedEnvironment can swap the contents.
ContactItemData::Environment& currentEnvironment() {
    static ContactItemData::Environment environment = ContactItemData::sdkEnvironment();
    return environment;
}

// The theme key of the default contact picture.
constexpr char defaultAvatarKey[] = "desktopth_icon_default_avatar";

} // namespace

ContactItemData::Environment ContactItemData::sdkEnvironment() {
    Environment environment;
    environment.match = [](const QString& remoteUri) {
        Rurezizer::EventHistory::StreamParty party(krel::qt::to_string(remoteUri).view());
        // Stays empty when there is no account service or no default account; the match is then
        // still made, with an empty id.
        krel::string accountId;
        if (const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock())
            if (const auto id = accounts->getAccountId(Rurezizer::Account::DefaultAccountMarker{}))
                accountId = krel::string(id->view());
        Match match;
        match.found = Rurezizer::EventHistory::StreamParty::matchAddress(party, accountId.view());
        // Read from the same party object that matchAddress was given, and only after that call.
        match.displayName = krel::qt::to_qstring(party.displayName.view());
        return match;
    };
    environment.colors = [](const QString&, const QString& displayName) {
        const ContactUtils::AvatarColors colors = ContactUtils::avatarColors(displayName);
        return std::make_pair(colors.text, colors.background);
    };
    environment.defaultAvatarImage = [] {
        // Looked up once, on the first call, and reused for every item for the rest of the
        // process.
        static const QString image = Resources::instance().getImageFile(QLatin1String(defaultAvatarKey));
        return image;
    };
    // Hands back no request and drops the callback, so setAvatarAsset takes its default-picture
    // branch at once.
    environment.requestAvatar = [](const QString&, AvatarSize, AvatarDone) -> krel::optional<Environment::AvatarRequest> {
        return {};
    };
    environment.blf = [](const QString& remoteUri) {
        Rurezizer::Instance* const sdk = Rurezizer::instance();
        const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
        // A lamp needs the SDK, its registration part, the account service and a default account;
        // if one is absent the item gets a default Blf.
        if (sdk == nullptr || !sdk->registration || !accounts)
            return Blf();
        const auto accountId = accounts->getAccountId(Rurezizer::Account::DefaultAccountMarker{});
        if (!accountId)
            return Blf();
        const krel::string uri = krel::qt::to_string(remoteUri);
        return blfOf(sdk->registration->getBlfState(accountId->view(), uri.view()).state.value());
    };
    return environment;
}

// Compares the raw number with the table's states, so a number without a row yields a default Blf
// instead of a wrong lamp. A matching row gives the theme colour for its key and the translated
// text.
ContactItemData::Blf ContactItemData::blfOf(std::int32_t state) {
    using State = Rurezizer::BusyLampField::State::id;
    struct Lamp {
        State state;
        const char* colour;
        const char* text;
    };
    static constexpr Lamp lamps[] = {
        {State::Idle, "desktopth_color_blf_idle", "blf_state_idle"},
        {State::Ringing, "desktopth_color_blf_ringing", "blf_state_ringing"},
        {State::Established, "desktopth_color_blf_oncall", "blf_state_on_call"},
        {State::DoNotDisturb, "desktopth_color_blf_dnd", "blf_state_dnd"},
        {State::Error, "desktopth_color_blf_error", "blf_state_error"},
    };
    for (const Lamp& lamp : lamps)
        if (static_cast<std::int32_t>(lamp.state) == state)
            return Blf{true, Resources::instance().getColor(QLatin1String(lamp.colour), QStringLiteral("#00000000")),
                       krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(
                           lamp.text, static_cast<std::int32_t>(std::strlen(lamp.text)))))};
    return Blf();
}

// The exchange installs the new environment and keeps the old one in a single step. Items
// constructed while this object lives pick up the new one.
ContactItemData::ScopedEnvironment::ScopedEnvironment(Environment environment)
    : _previous(std::exchange(currentEnvironment(), std::move(environment))) {}

// Scopes must end in the reverse order of their creation. If an outer one ended first, the inner
// one would afterwards put the outer one's environment back in place.
ContactItemData::ScopedEnvironment::~ScopedEnvironment() {
    currentEnvironment() = std::move(_previous);
}

// Does not call refresh, so no match, avatar request or lamp query is made for an item built this
// way.
ContactItemData::ContactItemData(QObject* parent) : QObject(parent), _environment(currentEnvironment()) {}

ContactItemData::ContactItemData(const QString& remoteUri, const QString& fallbackName, QObject* parent)
    : QObject(parent), _remoteUri(remoteUri), _fallbackName(fallbackName), _environment(currentEnvironment()) {
    set_avatarPathLarge(QString());
    set_avatarPathThumb(QString());
    set_shouldShowInitialsLarge(false);
    set_shouldShowInitialsThumb(false);
    refresh();
    // The quick-dial store and the contact sources do not reach the desktop yet: nothing to follow.
}

// Releases both requests while the item's other members still exist. A picture already queued on
// the engine is not withdrawn here; the QPointer check in the queued call covers that case.
ContactItemData::~ContactItemData() {
    _large.request.reset();
    _thumbnail.request.reset();
}

// Tests the initials, not the whole name, and accepts only unaccented a-z and A-Z: initials "JD"
// pass, while "É" or a digit fails. An empty name has none to show.
bool ContactItemData::hasLatinInitials(const QString& name) {
    if (name.isEmpty())
        return false;
    for (const QChar c : ContactUtils::initials(name))
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
            return false;
    return true;
}

// The size prefix keeps both pictures of one request name apart: "abc" is hashed as "large_abc" or
// "thumbnail_abc". The result is always 40 hexadecimal characters, whatever the name contains.
QString ContactItemData::pictureId(const QString& requestName, AvatarSize size) {
    const QString name = (size == AvatarSize::Large ? QLatin1String("large_") : QLatin1String("thumbnail_")) + requestName;
    return QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex());
}

ContactItemData::Avatar& ContactItemData::avatar(AvatarSize size) {
    switch (size) {
    case AvatarSize::Thumbnail:
        return _thumbnail;
    case AvatarSize::Large:
        return _large;
    }
    // Reached only by a value outside the two enumerators, for instance one made by a cast.
    krel::raise(krel::runtime_exception("Invalid avatar size type"), KREL_LOCATION);
}

void ContactItemData::refresh() {
    const Match match = _environment.match ? _environment.match(_remoteUri) : Match();
    // A found match wins, even with an empty name. Without a match the fallback is used if there
    // is one: not found with fallback "Reception" shows "Reception", not found without a fallback
    // shows the name the match returned.
    set_displayName(match.found || _fallbackName.isEmpty() ? match.displayName : _fallbackName);
    setAvatarAsset(AvatarSize::Large);
    setAvatarAsset(AvatarSize::Thumbnail);
    const bool latin = hasLatinInitials(_displayName);
    // For other names the initials and colours keep their former values; the two show flags below
    // become false, so they are not displayed.
    if (latin) {
        set_contactInitials(ContactUtils::initials(_displayName));
        if (_environment.colors) {
            const auto colors = _environment.colors(_remoteUri, _displayName);
            set_titleColor(colors.first);
            set_backgroundColor(colors.second);
        }
    }
    // Publishes what the records hold now. With a request still pending that is the earlier path,
    // which stays until storePicture or useDefaultAvatar replaces it.
    set_avatarPathLarge(_large.path);
    set_avatarPathThumb(_thumbnail.path);
    set_shouldShowInitialsLarge(_large.isDefault && latin);
    set_shouldShowInitialsThumb(_thumbnail.isDefault && latin);
    updateBlf();
}

void ContactItemData::setAvatarAsset(AvatarSize size) {
    Avatar& record = avatar(size);
    const QPointer<ContactItemData> guarded(this);
    // The request's result may come at once (inside requestAvatar) or later; either way it is a
    // callback on an item that may be gone by then.
    auto name = std::make_shared<QString>();
    // The callback has to exist before requestAvatar can return the request's name, so both sides
    // share one string that is filled in afterwards.
    AvatarDone done = [guarded, size, name](krel::optional<QPixmap> pixmap) {
        if (!guarded)
            return;
        // An absent and a null pixmap are treated alike, as no picture.
        if (!pixmap || pixmap->isNull()) {
            guarded->useDefaultAvatar(size);
            return;
        }
        QmlEngine* engine = QmlEngine::instance();
        if (engine == nullptr)
            return;
        const QString id = pictureId(*name, size);
        // Queued, so the picture is stored in a later pass of the engine's event loop and refresh
        // cannot overwrite it with the older record. Qt drops the call if the engine is destroyed
        // first. The item may also go in between, hence the second check of the guard.
        QMetaObject::invokeMethod(
            engine,
            [guarded, size, id, picture = *pixmap] {
                if (guarded)
                    guarded->storePicture(size, id, picture);
            },
            Qt::QueuedConnection);
    };
    krel::optional<Environment::AvatarRequest> request =
        _environment.requestAvatar ? _environment.requestAvatar(_remoteUri, size, std::move(done)) : krel::optional<Environment::AvatarRequest>();
    if (!request) {
        useDefaultAvatar(size);
        return;
    }
    *name = request->name;
    // The item holds the handle until a later request replaces it or the destructor resets it.
    record.request = std::move(request->handle);
}

// Updates the record as well as the properties, because the next refresh publishes from the
// record. Clearing the default flag also keeps initials from being drawn over a real picture.
void ContactItemData::storePicture(AvatarSize size, const QString& id, const QPixmap& pixmap) {
    QmlEngine* engine = QmlEngine::instance();
    if (engine == nullptr)
        return;
    const QString url = engine->assetImageProvider()->addPixmap(id, pixmap);
    Avatar& record = avatar(size);
    record.path = url;
    record.isDefault = false;
    setAvatarPath(size, url);
    setShowInitials(size, false);
}

// Serves both the case without a request and a request that brought no picture. Initials appear
// over the default picture only when the current display name has Latin ones.
void ContactItemData::useDefaultAvatar(AvatarSize size) {
    Avatar& record = avatar(size);
    record.path = QLatin1String("asset:") + (_environment.defaultAvatarImage ? _environment.defaultAvatarImage() : QString());
    record.isDefault = true;
    setAvatarPath(size, record.path);
    setShowInitials(size, hasLatinInitials(_displayName));
}

void ContactItemData::updateBlf() {
    const Blf blf = _environment.blf ? _environment.blf(_remoteUri) : Blf();
    // An unknown state clears the colour, so one left from an earlier refresh does not linger.
    set_blfColor(blf.known ? blf.color : QString());
    set_blfText(blf.text);
}

void ContactItemData::setAvatarPath(AvatarSize size, const QString& path) {
    if (size == AvatarSize::Large)
        set_avatarPathLarge(path);
    else
        set_avatarPathThumb(path);
}

void ContactItemData::setShowInitials(AvatarSize size, bool show) {
    if (size == AvatarSize::Large)
        set_shouldShowInitialsLarge(show);
    else
        set_shouldShowInitialsThumb(show);
}

// Returning early on an equal value avoids needless signals and stops binding loops. The field is
// assigned before the signal, so handlers that read the property see the new value.
#define CONTACT_ITEM_SETTER(Name, Type)                                                                            \
    void ContactItemData::set_##Name(Type value) {                                                                 \
        if (_##Name == value)                                                                                      \
            return;                                                                                                \
        _##Name = value;                                                                                           \
        Q_EMIT Name##Changed();                                                                                    \
    }

// Each name must match a field with a leading underscore and a signal ending in Changed:
// displayName needs _displayName and displayNameChanged.
CONTACT_ITEM_SETTER(displayName, const QString&)
CONTACT_ITEM_SETTER(contactInitials, const QString&)
CONTACT_ITEM_SETTER(titleColor, const QString&)
CONTACT_ITEM_SETTER(backgroundColor, const QString&)
CONTACT_ITEM_SETTER(blfColor, const QString&)
CONTACT_ITEM_SETTER(blfText, const QString&)
CONTACT_ITEM_SETTER(avatarPathLarge, const QString&)
CONTACT_ITEM_SETTER(avatarPathThumb, const QString&)
CONTACT_ITEM_SETTER(shouldShowInitialsLarge, bool)
CONTACT_ITEM_SETTER(shouldShowInitialsThumb, bool)

#undef CONTACT_ITEM_SETTER
