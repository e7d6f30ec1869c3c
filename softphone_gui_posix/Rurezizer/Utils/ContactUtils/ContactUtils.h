// How the desktop screens picture a party while no contact store answers for it: the initials of
// its display name and the colours of the circle they are drawn in.
//
// Thread: any (pure functions of their arguments), but defaultAvatarImage, which reads the theme on
// the GUI thread.
#pragma once

#include <QString>

namespace ContactUtils {

// The initials of a name, upper case: the first letter or digit of each part (split at spaces), more
// of them from the last part until two are found ("alice" gives "AL"); "--" when there are none.
QString initials(const QString& displayName);

// The name is not empty and its initials are ASCII letters only: a party named by a number, or in a
// script the avatar font may lack, gets the default picture instead.
bool hasLetterInitials(const QString& displayName);

// The text and circle colours of an initials avatar, as style-sheet colour texts.
struct AvatarColors {
    QString text;
    QString background;
};

// The pair the avatar palette gives the name; the same name always gets the same pair, so a party
// keeps its colours from one screen to the next. Letter case and surrounding spaces do not matter.
AvatarColors avatarColors(const QString& displayName);

// The file of the theme's default avatar picture ("desktopth_icon_custom_avatar"); empty while no
// theme gives one.
QString defaultAvatarImage();

} // namespace ContactUtils
