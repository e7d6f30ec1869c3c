/*
 * Parses theme documents, merges them into look-up tables and answers colour and font questions
 * from those tables. A text passes parseThemeDocument first; the load functions then insert its
 * sections into the set, so what a later document gives for a key replaces the earlier value.
 * Custom and provisioned colours are laid over the loaded ones afterwards and have to be applied
 * again after another load. The functions keep no state of their own: the caller's ThemeTables
 * carries the result of one step to the next.
 */
#include "Themes/ThemeTables.h"
#include "Themes/ThemedStylesheet.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QOperatingSystemVersion>
#include <QRegularExpression>

#include <algorithm>

namespace Themes {

namespace {

const QString defaultsPath = QStringLiteral("://Resources/Json/themeDefaults.json");
const QString customJsonKey = QStringLiteral("desktopth_color_custom_json");
const QString initialsKey = QStringLiteral("desktopth_color_contact_initials");

// A member that is no string becomes the empty text, which the look-ups treat like a missing
// entry.
QString text(const QJsonValue& value) {
    return value.isString() ? value.toString() : QString();
}

QJsonObject section(const QJsonObject& document, const char* name) {
    const QJsonValue value = document.value(QLatin1String(name));
    return value.isObject() ? value.toObject() : QJsonObject();
}

// The deepest nesting of arrays and objects, strings skipped; stops counting past the limit.
bool withinDepth(const QByteArray& text) {
    int depth = 0;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // An escape hides the character after it, so an escaped quote does not end the string
            // and the brackets behind it stay uncounted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // With the limit of 32, the 33rd open bracket ends the scan. An unmatched closing
            // bracket merely lowers the count; refusing it is left to the JSON parser.
            if (++depth > maxThemeDocumentDepth)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

} // namespace

// The custom overrides stay in place so that applyCustomColors can lay them over the next theme.
void ThemeTables::clearTheme() {
    vectorRecolorJobs.clear();
    imagePathCache.clear();
    colors.clear();
    fonts.clear();
    files.clear();
    contactInitialsColors.clear();
}

std::optional<QJsonObject> parseThemeDocument(const QByteArray& text) {
    // Size and nesting are judged on the raw bytes, before the parser does any work on them.
    if (text.size() > maxThemeDocumentSize || !withinDepth(text))
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

bool loadThemeDefaults(ThemeTables& tables) {
    QFile file(defaultsPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const std::optional<QJsonObject> document = parseThemeDocument(file.readAll());
    if (!document)
        return false;
    loadThemeFiles(tables, *document);
    loadThemeFonts(tables, *document);
    loadThemeColors(tables, *document);
    loadContactInitialsColors(tables, *document);
    return true;
}

void loadThemeColors(ThemeTables& tables, const QJsonObject& document) {
    const QJsonObject values = section(document, "values");
    for (auto it = values.begin(); it != values.end(); ++it) {
        // The overrides member is recognised in any letter case, while ordinary colour names are
        // stored and looked up exactly as written.
        if (it.key().compare(customJsonKey, Qt::CaseInsensitive) != 0) {
            tables.colors.insert(it.key(), text(it.value()));
            continue;
        }
        QJsonObject overrides;
        // The overrides come either as an object or as JSON text inside a string. The inner text
        // passes parseThemeDocument too, so both limits apply to it separately. A value of another
        // kind leaves the overrides empty.
        if (it.value().isString()) {
            const std::optional<QJsonObject> parsed = parseThemeDocument(it.value().toString().simplified().toUtf8());
            if (!parsed) {
                if (auto s = krel::incident::log_info(KREL_LOCATION))
                    s.message("Resources::loadThemeColors - Unable to parse the Custom Theme Json i.e. "
                              "desktopth_color_custom_json, No colors will be overridden.\n");
                continue;
            }
            overrides = *parsed;
        } else if (it.value().isObject()) {
            overrides = it.value().toObject();
        }
        // Overrides are collected apart from the colours and take effect when applyCustomColors
        // runs.
        for (auto o = overrides.begin(); o != overrides.end(); ++o)
            tables.customColors.insert(o.key(), text(o.value()));
    }
}

void loadThemeFiles(ThemeTables& tables, const QJsonObject& document) {
    const QJsonObject files = section(document, "files");
    for (auto it = files.begin(); it != files.end(); ++it)
        tables.files.insert(it.key(), text(it.value()));
}

void loadThemeFonts(ThemeTables& tables, const QJsonObject& document) {
    const bool windows = QOperatingSystemVersion::currentType() == QOperatingSystemVersion::Windows;
    const QJsonObject fonts = section(document, "fonts");
    // Written even when the document names no font: the empty text then replaces an earlier
    // family, and themeFont answers Arial.
    tables.fonts.insert(QStringLiteral("globalFont"),
                        text(fonts.value(windows ? QLatin1String("desktopth_font_windows")
                                                 : QLatin1String("desktopth_font_mac"))));
}

void loadContactInitialsColors(ThemeTables& tables, const QJsonObject& document) {
    const QJsonObject values = section(document, "values");
    // A document without the list leaves the earlier pairs alone; one that has it replaces them,
    // even if no item in it is usable.
    if (!values.contains(initialsKey))
        return;
    tables.contactInitialsColors.clear();
    const QString list = text(values.value(initialsKey));
    // The document writes the background first, the table holds the text colour first:
    // "[#111111:#FFFFFF]" becomes ("#FFFFFF", "#111111"). An item without exactly two parts is
    // dropped.
    for (QString item : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        item.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
        const QStringList pair = item.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (pair.size() == 2)
            tables.contactInitialsColors.append({pair[1], pair[0]});
    }
}

void applyCustomColors(ThemeTables& tables) {
    for (auto it = tables.customColors.cbegin(); it != tables.customColors.cend(); ++it)
        tables.colors.insert(it.key(), it.value());
}

void applyProvisionedColors(ThemeTables& tables, const std::function<QString(const QString&)>& source) {
    if (!source)
        return;
    // The source is asked just for names already in the table, so it cannot add a colour. Values
    // change in place, which keeps the iterator valid.
    for (auto it = tables.colors.begin(); it != tables.colors.end(); ++it) {
        const QString provisioned = source(it.key());
        if (!provisioned.isEmpty())
            it.value() = provisioned;
    }
}

QString themeColor(const ThemeTables& tables, const QString& name, const QString& fallback) {
    QString candidate;
    if (name.startsWith(QLatin1Char('#')))
        candidate = name;
    else if (name.startsWith(QLatin1Char('@')))
        candidate = tables.colors.value(name.mid(1));
    else
        candidate = tables.colors.value(name);
    // A missing name and a stored empty text both end here. The fallback is returned unconverted,
    // so it must already be in Qt's notation.
    if (candidate.isEmpty())
        return fallback;
    return ThemedStylesheet::toQtColorNotation(candidate);
}

QColor themeQColor(const ThemeTables& tables, const QString& name, bool* ok) {
    // An unknown name reads as "#00000000", takes the second path below and comes out as opaque
    // black with ok true.
    const QString color = themeColor(tables, name, QStringLiteral("#00000000"));
    // A digit pair that does not read counts as 0 while the others stand: "#12zz56" gives 18, 0,
    // 86 and ok false.
    if (color.size() == 7 && color.startsWith(QLatin1Char('#'))) {
        bool red = false, green = false, blue = false;
        const int r = color.mid(1, 2).toInt(&red, 16);
        const int g = color.mid(3, 2).toInt(&green, 16);
        const int b = color.mid(5, 2).toInt(&blue, 16);
        if (ok != nullptr)
            *ok = red && green && blue;
        return QColor(r, g, b, 255);
    }
    // The alpha-first forms that alpha-last theme colours turn into: their red, green and blue.
    QColor read = QColor::fromString(color);
    if (ok != nullptr)
        *ok = read.isValid();
    if (!read.isValid())
        return QColor(0, 0, 0, 255);
    read.setAlpha(255);
    return read;
}

QString themeFont(const ThemeTables& tables, const QString& name) {
    const QString font = tables.fonts.value(name);
    return font.isEmpty() ? QStringLiteral("Arial") : font;
}

QPair<QString, QString> contactInitialsColors(const ThemeTables& tables, const QByteArray& key) {
    if (tables.contactInitialsColors.isEmpty())
        return {QStringLiteral("#515354"), QStringLiteral("#DADBDC")};
    // The pair follows from the character code of the first hex digit, so a key keeps its pair
    // while the list is unchanged. With 7 pairs, "A" is 65 and picks index 2; in lower case it
    // would be 97 and pick index 6, which is why the upper-casing must stay.
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().toUpper();
    const int count = static_cast<int>(tables.contactInitialsColors.size());
    const int index = std::clamp(static_cast<int>(static_cast<unsigned char>(digest[0])) % count, 0, count - 1);
    return tables.contactInitialsColors[index];
}

QString shadeColor(const QString& color, float factor) {
    QColor read = QColor::fromString(color);
    if (!read.isValid())
        read = QColor(0, 0, 0);
    // A factor of 0.5 turns 100 into 50; a negative one lightens, so -0.5 turns 200 into 300,
    // limited to 255.
    const auto channel = [factor](int value) {
        return std::clamp(static_cast<int>(static_cast<float>(value) * (1.0f - factor)), 0, 255);
    };
    return QColor(channel(read.red()), channel(read.green()), channel(read.blue()), 255).name(QColor::HexRgb);
}

} // namespace Themes
