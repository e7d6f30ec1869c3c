// The theme's tables and the rules that fill and read them: the colours, fonts, theme files and
// contact-initials colours that theme documents give, the custom colour overrides and the icon
// recolouring jobs. Resources (Themes/Resources.h) holds the tables in force on the main thread; a
// style-sheet build fills a private set of its own (possibly on a pool thread) that is swapped in
// whole once it is done, so that a reader never sees half a theme.
//
// A theme document is a JSON object with the sections "values" (colours, the custom overrides
// "desktopth_color_custom_json" and the initials list "desktopth_color_contact_initials"), "files"
// (theme keys to file names) and "fonts" ("desktopth_font_windows" and "desktopth_font_mac", of which
// this platform takes the second as "globalFont"). A section that is not an object counts as empty, a
// member that is not a string as the empty text. Documents and override texts come from packages:
// one above maxThemeDocumentSize bytes or nested deeper than maxThemeDocumentDepth is not read.
//
// Colour texts are kept as given; look-ups convert alpha-last notations into Qt's
// (ThemedStylesheet::toQtColorNotation). Look-ups never fail: each has its fallback.
//
// Thread: a set is used by one thread at a time.
#pragma once

#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace Themes {

inline constexpr qsizetype maxThemeDocumentSize = qsizetype{1} << 20;
inline constexpr int maxThemeDocumentDepth = 32;

struct ThemeTables {
    // Source SVG path -> (placeholder colour -> replacement).
    QMap<QString, QMap<QString, QString>> vectorRecolorJobs;
    // Text asked for -> resolved image path.
    QMap<QString, QString> imagePathCache;
    QMap<QString, QString> colors;
    QMap<QString, QString> fonts;
    QMap<QString, QString> files;
    // (text colour, background colour), in the document's order.
    QList<QPair<QString, QString>> contactInitialsColors;
    // Never emptied: an override stays for the life of the process.
    QMap<QString, QString> customColors;

    // Every table but the custom overrides.
    void clearTheme();
};

// The JSON object of a document text; none when it is too large, too deep or not an object.
std::optional<QJsonObject> parseThemeDocument(const QByteArray& text);

// The built-in defaults ("://Resources/Json/themeDefaults.json"): files, fonts, colours, initials.
// False, and nothing touched, when the document does not read.
bool loadThemeDefaults(ThemeTables& tables);
void loadThemeColors(ThemeTables& tables, const QJsonObject& document);
void loadThemeFiles(ThemeTables& tables, const QJsonObject& document);
void loadThemeFonts(ThemeTables& tables, const QJsonObject& document);
void loadContactInitialsColors(ThemeTables& tables, const QJsonObject& document);
void applyCustomColors(ThemeTables& tables);
// Every colour the tables hold that the source answers with a non-empty text takes that text.
void applyProvisionedColors(ThemeTables& tables, const std::function<QString(const QString&)>& source);

// "#..." as given, "@name" and "name" the colour of that name; the fallback when that is empty.
QString themeColor(const ThemeTables& tables, const QString& name, const QString& fallback);
// The colour of a six-digit text as red, green and blue; `ok` false when its digits do not read.
// Other forms are read as Qt reads colour names (alpha dropped).
QColor themeQColor(const ThemeTables& tables, const QString& name, bool* ok);
// The font family, "Arial" when missing or empty.
QString themeFont(const ThemeTables& tables, const QString& name);
// The (text, background) pair of a contact's initials avatar, chosen by the SHA-1 of its key.
QPair<QString, QString> contactInitialsColors(const ThemeTables& tables, const QByteArray& key);
// The colour with each channel times (1 - factor), truncated and limited to 255, as #rrggbb.
QString shadeColor(const QString& color, float factor);

} // namespace Themes
