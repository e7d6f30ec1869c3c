/*
 * Derives a party's avatar from its display name alone: the initials, a pair of text and circle
 * colours, and the theme's picture for names without usable initials. hasLetterInitials judges the
 * very text that initials returns, so the two cannot disagree.
 */
#include "Rurezizer/Utils/ContactUtils/ContactUtils.h"

#include "Themes/Resources.h"

#include <QStringList>

#include <cstdint>
#include <iterator>

namespace ContactUtils {

QString initials(const QString& displayName) {
    const QStringList parts = displayName.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString found;
    for (qsizetype p = 0; p < parts.size() && found.size() < 2; ++p) {
        const QString& part = parts[p];
        // Earlier parts give one character each, while the last may fill both places: "Anna Lopez"
        // gives "AL", "Anna Maria Lopez" stops at "AM", and "- Bob" gives "BO" because its first
        // part holds no letter or digit.
        const bool last = p == parts.size() - 1;
        for (const QChar c : part) {
            if (!c.isLetterOrNumber())
                continue;
            found += c;
            if (!last || found.size() == 2)
                break;
        }
    }
    return found.isEmpty() ? QStringLiteral("--") : found.toUpper();
}

bool hasLetterInitials(const QString& displayName) {
    if (displayName.trimmed().isEmpty())
        return false;
    // The "--" placeholder fails the letter test below, and so does "Anna 2", whose initials are
    // "A2".
    const QString letters = initials(displayName);
    for (const QChar c : letters)
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
            return false;
    return true;
}

AvatarColors avatarColors(const QString& displayName) {
    // Dark text on a light circle of the same hue, readable in light and dark themes alike.
    static const AvatarColors palette[] = {
        {QStringLiteral("#543695"), QStringLiteral("#E4DCF6")},
        {QStringLiteral("#1D5E8C"), QStringLiteral("#D6EAF8")},
        {QStringLiteral("#1E6B45"), QStringLiteral("#D5F0E1")},
        {QStringLiteral("#8A4B08"), QStringLiteral("#FBE6CF")},
        {QStringLiteral("#9B1C3A"), QStringLiteral("#F9D9E0")},
        {QStringLiteral("#515354"), QStringLiteral("#DADBDC")},
    };
    // FNV-1a over the folded name: stable across runs and builds, unlike qHash with its seed.
    std::uint32_t hash = 2166136261u;
    for (const QChar c : displayName.trimmed().toCaseFolded()) {
        hash ^= c.unicode();
        hash *= 16777619u;
    }
    // An empty name leaves the hash at its start value, and 2166136261 % 6 is 1, so it gets the
    // second pair. Adding, removing or reordering pairs changes the colours that names already
    // have.
    return palette[hash % std::size(palette)];
}

QString defaultAvatarImage() {
    return Resources::instance().getImageFile(QStringLiteral("desktopth_icon_custom_avatar"));
}

} // namespace ContactUtils
