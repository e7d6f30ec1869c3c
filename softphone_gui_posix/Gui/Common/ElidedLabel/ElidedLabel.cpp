#include "Gui/Common/ElidedLabel/ElidedLabel.h"

#include <QPainter>
#include <QTextDocument>

namespace {

// Wider labels would stretch the rows they sit in without showing more of any realistic text.
constexpr int widestHint = 1200;

// The label draws its text as plain text; its tool tip must too, or a text that looks like markup
// (a display name "<b>x</b>" from an account or a peer) would be rendered as rich text there.
QString plainToolTip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap) : text;
}

} // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::setText(const QString& text) {
    setToolTip(plainToolTip(text));
    _fullText = text;
    QLabel::setText(text);
}

QSize ElidedLabel::sizeHint() const {
    QSize hint = QLabel::sizeHint();
    const QMargins m = contentsMargins();
    hint.setWidth(std::min(hint.width(), m.left() + m.right() + 2 * margin() + widestHint));
    return hint;
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    return {m.left() + m.right() + 2 * margin() + 6 * metrics.averageCharWidth(),
            m.top() + m.bottom() + 2 * margin() + metrics.height()};
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    const QString elided = painter.fontMetrics().elidedText(_fullText, Qt::ElideRight, width(), Qt::TextSingleLine);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    painter.drawText(rect(), static_cast<int>(alignment()), elided);
    setToolTip(elided != _fullText ? plainToolTip(_fullText) : QString());
}
