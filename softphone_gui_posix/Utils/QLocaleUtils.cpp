/*
 * Builds the map from language tag to display name. The overload without arguments fetches the
 * tags from the translations service and hands them to the other, which takes a name from the
 * fixed table first, then from QLocale, and falls back to the tag itself.
 */
#include "Utils/QLocaleUtils.h"

#include "Qt/krel_qt_string.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Translations/TranslationsService.h"

#include <QLocale>

namespace QLocaleUtils {

namespace {

// Names the platform gets wrong or too general for these tags.
QString fixedName(const QString& tag) {
    // The names are UTF-8 bytes. The first literal is split because a hex escape takes in each hex
    // digit that follows it, and the "a" after \xa7 is one.
    static const struct {
        const char* tag;
        const char* name;
    } names[] = {
        {"fr-BE", "Fran\xc3\xa7" "ais (Belgique)"},
        {"no", "Norsk"},
        {"zh-Hans", "\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"},
        {"zh-Hans-CN", "\xe4\xb8\xad\xe5\x9b\xbd\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"},
        {"zh-Hans-TW", "\xe5\x8f\xb0\xe6\xb9\xbe\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"},
        {"zh-Hant", "\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87"},
        {"zh-Hant-HK", "\xe9\xa6\x99\xe6\xb8\xaf\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87"},
        {"zh-Hant-TW", "\xe5\x8f\xb0\xe7\x81\xa3\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87"},
    };
    // Tags must match exactly, including case and the hyphen; one that is not in the table gives
    // an empty string, which sends the caller to QLocale.
    for (const auto& n : names)
        if (tag == QLatin1String(n.tag))
            return QString::fromUtf8(n.name);
    return QString();
}

} // namespace

QMap<QString, QString> getAvailableLanguages(const QStringList& tags) {
    QMap<QString, QString> languages;
    for (const QString& tag : tags) {
        if (tag == QLatin1String("_default"))
            continue;
        QString name = fixedName(tag);
        if (name.isEmpty()) {
            name = QLocale(tag).nativeLanguageName();
            if (!name.isEmpty())
                name[0] = name[0].toUpper();
            else
                // A language the platform has no data for is still listed, by its tag.
                name = tag;
        }
        // The map is keyed by tag, so a repeated name shows up only by scanning the values.
        bool taken = false;
        for (const QString& shown : std::as_const(languages))
            taken = taken || shown == name;
        if (!taken)
            languages.insert(tag, name);
    }
    return languages;
}

QMap<QString, QString> getAvailableLanguages() {
    // The locked pointer keeps the service alive while its list is read.
    const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::Translations::TranslationsService>().lock();
    if (!service)
        return {};
    // The service's order is kept, as it decides which of two tags with the same name stays.
    QStringList tags;
    for (const auto& tag : service->getAvailableLocalizations())
        tags.append(krel::qt::to_qstring(tag.view()));
    return getAvailableLanguages(tags);
}

} // namespace QLocaleUtils
