/*
 * Chooses the next focus widget either by list position or by a score computed from screen
 * positions. For a direction, findNextFocusWidget scores every candidate but the current one with
 * focusDistance, skips negative scores and keeps the lowest.
 */
#include "Gui/Accessibility/FocusNavigation.h"

#include <QPoint>
#include <QRect>
#include <QWidget>

#include <cmath>
#include <cstdlib>

namespace Rurezizer::Accessibility {

namespace {

// Global coordinates make widgets with different parents comparable.
QPoint globalCentre(const QWidget* widget) {
    return widget->mapToGlobal(widget->rect().center());
}

} // namespace

QWidget* findNextFocusWidget(QWidget* current, const QList<QWidget*>& candidates, int move) {
    if (candidates.isEmpty())
        return nullptr;
    if (current == nullptr)
        return candidates.first();
    const qsizetype at = candidates.indexOf(current);
    // Must come before the bit tests: Next is 9, the same bits as Up with Right, and Previous is
    // 10, the same as Down with Right.
    if (move == FocusMove::Next)
        return at < 0 || at == candidates.size() - 1 ? candidates.first() : candidates[at + 1];
    if (move == FocusMove::Previous)
        return at <= 0 ? candidates.last() : candidates[at - 1];
    QWidget* best = nullptr;
    double bestScore = 0;
    for (QWidget* candidate : candidates) {
        if (candidate == current)
            continue;
        const double score = focusDistance(current, candidate, move);
        // Strictly lower only: on a tie the earlier candidate stays.
        if (score >= 0 && (best == nullptr || score < bestScore)) {
            best = candidate;
            bestScore = score;
        }
    }
    return best;
}

double focusDistance(QWidget* from, QWidget* to, int directions) {
    if (from == nullptr || to == nullptr)
        return -1;
    const QPoint a = globalCentre(from);
    const QPoint b = globalCentre(to);
    const int dx = b.x() - a.x();
    const int dy = b.y() - a.y();
    const bool up = directions & FocusMove::Up;
    const bool down = directions & FocusMove::Down;
    const bool left = directions & FocusMove::Left;
    const bool right = directions & FocusMove::Right;
    // With combined directions, meeting one of them is enough.
    const bool qualifies = (up && dy < -3) || (down && dy > 3) || (left && dx < -3) || (right && dx > 3);
    if (!qualifies)
        return -1;
    const double dist = std::sqrt(double(dx) * dx + double(dy) * dy);
    const bool vertical = up || down;
    const bool horizontal = left || right;
    if (vertical && horizontal)
        return 1.5 * dist;
    // The sideways offset raises the score. Going down, a centre at offset (0, 100) scores 100,
    // while (60, 80), equally far away, scores about 174.
    if (vertical)
        return (double(std::abs(dx)) / (std::abs(dy) + 1) + 1) * dist;
    return (double(std::abs(dy)) / (std::abs(dx) + 1) + 1) * dist;
}

} // namespace Rurezizer::Accessibility
