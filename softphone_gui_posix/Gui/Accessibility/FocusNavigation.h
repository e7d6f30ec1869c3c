// Which widget of a focus list takes the keyboard focus next: the next or previous in the list, or
// the nearest on screen in a direction.
#pragma once

#include <QList>

class QWidget;

namespace Rurezizer::Accessibility {

// Move codes: direction bits (combinable) and two whole values, tested before the bits.
namespace FocusMove {
inline constexpr int Up = 1;
inline constexpr int Down = 2;
inline constexpr int Left = 4;
inline constexpr int Right = 8;
inline constexpr int Next = 9;
inline constexpr int Previous = 10;
} // namespace FocusMove

// Next and Previous wrap round the list; a current widget outside it gives the first (Next) or the
// last (Previous); no current widget gives the first for any move. A direction picks the candidate
// with the lowest focusDistance, the earliest on a tie. Null when nothing qualifies.
QWidget* findNextFocusWidget(QWidget* current, const QList<QWidget*>& candidates, int move);

// How far `to` lies from `from` in the directions asked for, between their centres on screen,
// weighted against candidates off the asked axis; -1 when it does not lie that way (within 3 px
// of the line through the centre counts as not).
double focusDistance(QWidget* from, QWidget* to, int directions);

} // namespace Rurezizer::Accessibility
