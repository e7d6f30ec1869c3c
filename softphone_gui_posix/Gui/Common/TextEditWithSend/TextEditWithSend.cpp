/*
 * Keeps a text edit's height and placeholder in step with its content, and turns Return and drops
 * into signals. Text changes, width changes and showing the widget run adjustHeight() and then
 * updatePlaceholder(); a document layout that changes its size runs the height step alone. The
 * first height step captures the owner's height limits, so these must be set before it runs: later
 * values are overwritten.
 */
#include "Gui/Common/TextEditWithSend/TextEditWithSend.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

TextEditWithSend::TextEditWithSend(QWidget* parent) : QTextEdit(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(this, &QTextEdit::textChanged, this, [this] {
        adjustHeight();
        updatePlaceholder();
    });
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { adjustHeight(); });
}

void TextEditWithSend::setFullPlaceholderText(const QString& text) {
    _fullPlaceholderText = text;
    updatePlaceholder();
}

// Counts UTF-16 units, so an emoji outside the basic plane counts as two. 1000 units still pass,
// 1001 are too long.
bool TextEditWithSend::isTextTooLong() const {
    return toPlainText().size() > maximumTextLength;
}

// The margin is doubled before the cast, so a margin of 4.5 gives 9 and not 8.
int TextEditWithSend::verticalChrome() const {
    const QMargins margins = contentsMargins();
    return 2 * frameWidth() + margins.top() + margins.bottom() + static_cast<int>(2 * document()->documentMargin());
}

void TextEditWithSend::adjustHeight() {
    if (!_heightLimitsCaptured) {
        _minimumHeightLimit = minimumHeight();
        _maximumHeightLimit = maximumHeight();
        _heightLimitsCaptured = true;
    }
    const int chrome = verticalChrome();
    const int oneLine = fontMetrics().lineSpacing() + chrome;
    // With one line at 26 and limits of 0 and 100, content of 74 gives a height of 74, content of
    // 20 gives 26, and content of 138 gives 100 with the scroll bar allowed. A maximum limit below
    // one line gives way to that line.
    const int lower = std::max(_minimumHeightLimit, oneLine);
    const int upper = std::max({_minimumHeightLimit, oneLine, _maximumHeightLimit});
    const int content = static_cast<int>(std::ceil(document()->documentLayout()->documentSize().height())) + chrome;
    const int height = std::max(std::min(content, upper), lower);
    setMinimumHeight(height);
    setMaximumHeight(height);
    setVerticalScrollBarPolicy(upper >= content ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    updateGeometry();
}

void TextEditWithSend::updatePlaceholder() {
    if (!document()->isEmpty()) {
        setToolTip(QString());
        if (!placeholderText().isEmpty())
            setPlaceholderText(QString());
        viewport()->update();
        return;
    }
    QString shown;
    if (!_fullPlaceholderText.isEmpty()) {
        const int available = viewport()->width() - static_cast<int>(2 * document()->documentMargin());
        const QFontMetrics metrics(font());
        // With 100 pixels available, a placeholder 140 wide is elided and one 80 wide is shown
        // whole. Before the viewport has a usable width the whole text is kept; the next width
        // change or show measures again.
        shown = available > 0 && metrics.horizontalAdvance(_fullPlaceholderText) > available
                    ? metrics.elidedText(_fullPlaceholderText, Qt::ElideRight, available)
                    : _fullPlaceholderText;
    }
    if (shown != placeholderText())
        setPlaceholderText(shown);
    setToolTip(!shown.isEmpty() && shown != _fullPlaceholderText ? _fullPlaceholderText : QString());
    viewport()->update();
}

void TextEditWithSend::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    // The modifiers are compared as a whole, so Return with one more modifier falls through to
    // QTextEdit.
    if (event->key() == Qt::Key_Return && (modifiers == Qt::NoModifier || modifiers == Qt::KeypadModifier)) {
        if (!isTextTooLong())
            Q_EMIT sendTrigger();
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void TextEditWithSend::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // adjustHeight() changes the height itself, so reacting to height changes here would feed back
    // into it. Only the width alters line wrapping and elision.
    if (event->size().width() != event->oldSize().width()) {
        adjustHeight();
        updatePlaceholder();
    }
}

void TextEditWithSend::showEvent(QShowEvent* event) {
    QTextEdit::showEvent(event);
    adjustHeight();
    updatePlaceholder();
}

// Qt delivers a drop only after the drag was accepted, so everything is accepted here, plain text
// included, and dropEvent() decides what to use.
void TextEditWithSend::dragEnterEvent(QDragEnterEvent* event) {
    event->acceptProposedAction();
}

void TextEditWithSend::dragMoveEvent(QDragMoveEvent* event) {
    event->acceptProposedAction();
}

void TextEditWithSend::dragLeaveEvent(QDragLeaveEvent* event) {
    event->accept();
}

void TextEditWithSend::dropEvent(QDropEvent* event) {
    // Dropped data never becomes text of the message.
    if (event->mimeData() != nullptr && event->mimeData()->hasUrls())
        Q_EMIT onFilesDragged(event->mimeData()->urls());
    // A drop without URLs is accepted too, but has no effect on the text and emits nothing.
    event->acceptProposedAction();
}
