/*
 * Fills the placeholders of a style-sheet template from the colour and font tables, working on a
 * copy so that the object can be resolved again.
 */
#include "Themes/ThemedStylesheet.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

namespace {

// The marker %1 sits between two literal percent signs, so the key "background" gives
// "%background%".
QString placeholder(const QString& key) {
    return QStringLiteral("%%1%").arg(key);
}

// Two values are lists or documents rather than colours and go in whole.
bool isColorList(const QString& key) {
    return key.compare(QLatin1String("desktopth_color_contact_initials"), Qt::CaseInsensitive) == 0 ||
           key.compare(QLatin1String("desktopth_color_custom_json"), Qt::CaseInsensitive) == 0;
}

} // namespace

QString ThemedStylesheet::resolve() const {
    QString result = stylesheet;
    for (auto it = colors.cbegin(); it != colors.cend(); ++it) {
        QString value = it.value();
        if (value.size() > 7 && !isColorList(it.key())) {
            if (auto s = krel::incident::log_info(KREL_LOCATION))
                s.message("Invalid color value: %{} specified for key: %{}\n", krel::qt::to_string(value),
                          krel::qt::to_string(it.key()));
            value = QLatin1Char('#') + value.right(6);
        }
        result.replace(placeholder(it.key()), toQtColorNotation(value), Qt::CaseSensitive);
    }
    // Fonts come after the colours, so a font placeholder inside a colour's text is still filled;
    // a colour placeholder inside a font's text is not.
    for (auto it = fonts.cbegin(); it != fonts.cend(); ++it)
        result.replace(placeholder(it.key()), it.value(), Qt::CaseSensitive);
    return result;
}

// The alpha digits move from the end to the front: "#1238" becomes "#8123" and "#11223380" becomes
// "#80112233". Applying it twice would scramble the colour, so convert a text just once.
QString ThemedStylesheet::toQtColorNotation(const QString& color) {
    if (!color.startsWith(QLatin1Char('#')))
        return color;
    if (color.size() == 5)
        return QLatin1Char('#') + color.mid(4, 1) + color.mid(1, 3);
    if (color.size() == 9)
        return QLatin1Char('#') + color.mid(7, 2) + color.mid(1, 6);
    return color;
}
