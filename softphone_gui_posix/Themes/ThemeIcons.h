// The recoloured vector icons of a style-sheet build. The built-in SVG icons are drawn with fixed
// placeholder colours ("#7A7C7E" for the glyph, "#E2DAF4" for a ring or background; the keypad keys
// "#FF0000" outline, "#00FF00" face, "#0000FF" label); each pass replaces them by theme colours and
// writes the copies into a prepared folder under the icon's file name, where image look-ups find them.
//
// prepareApplicationIcons records its decisions as jobs (vectorRecolorJobs) and adds the derived colour
// "streamDetailsThemedButtonDisabledColor" to the colours; a colour read "stored" that the theme lacks
// is entered with the empty text, so that its style-sheet placeholder resolves to nothing.
//
// Thread: whichever runs the build; the folder is the build's own.
#pragma once

#include "Themes/ThemeTables.h"

namespace Themes {

// Replaces each key of the map (ascending order, case-sensitive) by its value in the source's text
// and writes the result to `output`. A source that cannot be read is logged and skipped.
void recolorVectorFile(const QString& source, const QString& output, const QMap<QString, QString>& replacements);
void prepareKeypadIcons(const ThemeTables& tables, const QString& preparedFolder);
void prepareProvisioningIcons(const ThemeTables& tables, const QString& preparedFolder);
void prepareApplicationIcons(ThemeTables& tables, const QString& preparedFolder);

} // namespace Themes
