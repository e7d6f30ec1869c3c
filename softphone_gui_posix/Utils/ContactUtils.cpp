#include "Utils/ContactUtils.h"

#include "Qt/krel_qt_string.h"
#include "Themes/Resources.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "krel_incident.h"
#include "krel_peer_address.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <QRegularExpression>

namespace ContactUtils {

namespace {

using Rurezizer::PreferenceKeys::Data::QuickdialMode;

template <class K> K* keysOf() {
    const auto service =
        Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PreferenceKeysService<K>>().lock();
    return service ? service->keysPointer() : nullptr;
}

QByteArray bytes(krel::array_const_ref<char> text) {
    return QByteArray(text.data(), text.size());
}

} // namespace

QString getInitials(const QString& name) {
    return initials(name);
}

bool hasLatinInitials(const QString& name) {
    if (name.isEmpty())
        return false;
    static const QRegularExpression latin(QStringLiteral("^[a-zA-Z]*$"));
    return latin.match(getInitials(name)).hasMatch();
}

QByteArray initialsColorKey(const Rurezizer::EventHistory::RemoteUser& user) {
    if (!user.contactId.empty()) {
        QByteArray key = bytes(user.contactId.view());
        if (user.contactSource)
            key += bytes(user.contactSource->to_string());
        return key;
    }
    if (!user.quickDialRecordId.empty())
        return bytes(user.quickDialRecordId.view()) + "qd";
    return bytes(user.displayName.view());
}

QByteArray initialsColorKey(const krel::optional<krel::string>& contactId,
                            const krel::optional<Rurezizer::Contacts::ContactSourceType>& source,
                            krel::string_ref fallback) {
    if (!contactId || contactId->empty())
        return bytes(fallback);
    QByteArray key = bytes(contactId->view());
    if (source)
        key += bytes(source->to_string());
    return key;
}

QPair<QString, QString> getInitialsColors(const Rurezizer::EventHistory::RemoteUser& user) {
    return Resources::instance().getContactInitialsColors(initialsColorKey(user));
}

QPair<QString, QString> getInitialsColors(const krel::optional<krel::string>& contactId,
                                          const krel::optional<Rurezizer::Contacts::ContactSourceType>& source,
                                          krel::string_ref fallback) {
    return Resources::instance().getContactInitialsColors(initialsColorKey(contactId, source, fallback));
}

bool isBlfEnabledText(krel::string_ref text) {
    const QString value = krel::qt::to_qstring(text);
    return value == QLatin1String("1") || value.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0;
}

bool isBlfEnabled() {
    const auto* keys = keysOf<Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys>();
    return keys != nullptr && isBlfEnabledText(keys->enableBlf.getStringValue().view());
}

QuickdialMode quickdialModeOf(krel::string_ref text) {
    if (const krel::optional<QuickdialMode> mode = QuickdialMode::from_string(text))
        return *mode;
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("ContactUtils::getQuickdialMode - Unknown quickdialMode value, editable used");
        s.add_field("Value", text);
    }
    return QuickdialMode::editable();
}

QuickdialMode getQuickdialMode() {
    const auto* keys = keysOf<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>();
    return keys != nullptr ? quickdialModeOf(keys->quickdialMode.getStringValue().view()) : QuickdialMode::editable();
}

bool isSameAddress(krel::string_ref first, krel::string_ref second) {
    return krel::generic_peer_address::parse(krel::string(first))
        .matches(krel::generic_peer_address::parse(krel::string(second)));
}

} // namespace ContactUtils
