/*
 * Draws plain text through a QTextDocument and turns words that look like web, phone or SIP
 * addresses into clickable links. New text passes through three steps in order: measuring its
 * lines, finding and colouring links, and working out width and height. Links are kept as
 * character ranges of the document, so they hold just for the text they were found in; mouse
 * handlers compare the hit position with these ranges. A font change repeats measuring and layout,
 * a colour change repeats the link search.
 */
#include "Gui/Common/MessageLabel/MessageLabel.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTextDocument>

#include <algorithm>

namespace {

// Taken as they stand, case-sensitive; a word is a link only when a pattern matches it whole.
const QRegularExpressionValidator& webPattern() {
    static const QRegularExpressionValidator validator(QRegularExpression(QStringLiteral(
        "(((ftp|http|https):\\/\\/)|(www.))(\\w+:{0,1}\\w*@)?(\\S+)(:[0-9]+)?(\\/|\\/([\\w#!:.?+=&%@!\\-\\/]))?")));
    return validator;
}

// The part after the colon may be empty, but a bracket, brace or quote in it rules the word out:
// sip:100 is a link, sip:(100) is not.
const QRegularExpressionValidator& sipPattern() {
    static const QRegularExpressionValidator validator(
        QRegularExpression(QStringLiteral("(tel|sips?):[^<>()\"'{}]*$")));
    return validator;
}

// The word is taken by value because validate() wants a string it may change. A partial match is
// reported as Intermediate and so does not count.
bool accepts(const QRegularExpressionValidator& validator, QString word) {
    int position = 0;
    return validator.validate(word, position) == QValidator::Acceptable;
}

} // namespace

MessageLabel::MessageLabel(QWidget* parent)
    : QWidget(parent), _document(new QTextDocument(this)), _cursor(_document), _metrics(font()) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred, QSizePolicy::Label);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Moves are needed without a pressed button too, for the hover underline.
    setAttribute(Qt::WA_MouseTracking);
    _textOption = _document->defaultTextOption();
    // Lets a word too long for the line, such as a long address, break in the middle. The option
    // is a copy and must be set back on the document.
    _textOption.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _document->setDefaultTextOption(_textOption);
    _linkFormat.setUnderlineStyle(QTextCharFormat::NoUnderline);
    _linkFormat.setForeground(QBrush(Qt::blue));
    _hoverFormat.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    _hoverFormat.setUnderlineColor(Qt::blue);
    _hoverFormat.setForeground(QBrush(Qt::blue));
    connect(this, &MessageLabel::styleSheetChanged, this, &MessageLabel::onColourChanged);
}

MessageLabel::~MessageLabel() = default;

void MessageLabel::setText(const QString& text) {
    _document->setPlainText(text);
    _document->setDefaultFont(font());
    measureLines();
    detectLinks(_document->toPlainText());
    layoutText();
}

QString MessageLabel::text() const {
    return _document->toPlainText();
}

void MessageLabel::setLinkColor(const QString& color) {
    if (_linkColor == color)
        return;
    _linkColor = color;
    Q_EMIT styleSheetChanged();
}

void MessageLabel::onColourChanged() {
    const QColor colour(_linkColor);
    _linkFormat.setForeground(QBrush(colour));
    _hoverFormat.setUnderlineColor(colour);
    _hoverFormat.setForeground(QBrush(colour));
    // The document still holds the old colour in its link ranges; searching again applies the new
    // format to them.
    detectLinks(_document->toPlainText());
    update();
}

void MessageLabel::detectLinks(const QString& text) {
    _links.clear();
    if (text.isEmpty())
        return;
    QString word;
    // The end is the index just past the word. In "call sip:100 now" the space after the number is
    // at 12 and the word has 7 characters, so the link runs from 5 to 12. Kind 0 is a web link, 1
    // a phone or SIP one; the web pattern is tried first.
    const auto endWord = [&](int end) {
        if (word.isEmpty())
            return;
        const int start = end - static_cast<int>(word.size());
        const bool web = accepts(webPattern(), word);
        const bool sip = !web && accepts(sipPattern(), word);
        if (web || sip) {
            _cursor.setPosition(start);
            _cursor.setPosition(end, QTextCursor::KeepAnchor);
            _cursor.setCharFormat(_linkFormat);
            _links.push_back({web ? 0 : 1, start, end, word});
        }
        word.clear();
    };
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char(' ') || c == QLatin1Char('\n'))
            endWord(i);
        else
            word += c;
    }
    // The last word has no separator after it that would end it.
    endWord(static_cast<int>(text.size()));
}

void MessageLabel::measureLines() {
    _lineWidths.clear();
    // Each width gets 10 extra pixels. Empty text still gives one entry, so the list is empty just
    // before the first measurement.
    for (const QString& line : _document->toPlainText().split(QLatin1Char('\n')))
        _lineWidths.push_back(_metrics.horizontalAdvance(line) + 10);
    // Puts the widest line last, where layoutText reads it.
    std::sort(_lineWidths.begin(), _lineWidths.end());
}

void MessageLabel::layoutText() {
    if (_lineWidths.empty())
        return;
    const int widest = _lineWidths.back();
    const int max = _maximumTextWidth;
    int lines = 0;
    // Text narrower than the maximum keeps its own width, and a maximum below 100 sets no limit at
    // all.
    if (widest < max || max < 100) {
        if (widest < max && widest < _minimumTextWidth)
            return;
        setMinimumWidth(widest);
        _textWidth = widest;
        lines = static_cast<int>(_lineWidths.size());
    } else {
        setMinimumWidth(max);
        _textWidth = max;
        // Estimates the wrapped lines. With a maximum of 300 and widths 120 and 650, it starts at
        // 1, adds 0 for the first and 2 + 1 for the second, giving 4; at a line spacing of 16 the
        // height is 74.
        lines = static_cast<int>(_lineWidths.size()) - 1;
        for (int w : _lineWidths)
            lines += w / max + (w > max ? 1 : 0);
    }
    _document->setTextWidth(_textWidth);
    _height = lines * _metrics.lineSpacing() + 10;
    // May lead to resizeEvent and so back here; that pass computes the same height, so no further
    // resize follows.
    setFixedHeight(_height);
    Q_EMIT _document->documentLayoutChanged();
    updateGeometry();
    update();
}

// The document is drawn at the widget's origin, so widget coordinates serve directly. Where no
// text is hit the result is -1, which lies in no link.
int MessageLabel::positionAt(const QPointF& point) const {
    return _document->documentLayout()->hitTest(point, Qt::ExactHit);
}

QSize MessageLabel::sizeHint() const {
    return {_textWidth, heightForWidth(_textWidth)};
}

// Ignores the width asked for and returns the height of the last layout. The posted event requests
// a repaint afterwards; postEvent takes a non-const receiver, hence the cast.
int MessageLabel::heightForWidth(int) const {
    QCoreApplication::postEvent(const_cast<MessageLabel*>(this), new QEvent(QEvent::UpdateRequest));
    return _height;
}

bool MessageLabel::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        layoutText();
        return true;
    }
    return QWidget::event(event);
}

void MessageLabel::mouseReleaseEvent(QMouseEvent* event) {
    const int position = positionAt(event->position());
    for (const Link& link : _links) {
        // The end counts as inside, since a hit is a cursor position and can lie behind the last
        // character. Links are separated by at least one character, so a position fits one at
        // most.
        if (link.start <= position && position <= link.end) {
            if (link.kind != 0)
                Q_EMIT onSipLink(link.url);
            else
                Q_EMIT onRegularLink(link.url);
        }
    }
    QWidget::mouseReleaseEvent(event);
}

void MessageLabel::mouseMoveEvent(QMouseEvent* event) {
    const int position = positionAt(event->position());
    // Every link is formatted anew on each move, which also removes the underline from the one the
    // mouse has left.
    for (const Link& link : _links) {
        _cursor.setPosition(link.start);
        _cursor.setPosition(link.end, QTextCursor::KeepAnchor);
        _cursor.setCharFormat(link.start <= position && position <= link.end ? _hoverFormat : _linkFormat);
    }
    update();
    QWidget::mouseMoveEvent(event);
}

void MessageLabel::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    _document->drawContents(&painter, QRectF(0, 0, _textWidth, _height));
    // Ended before the base class runs, since a widget can have just one active painter.
    painter.end();
    QWidget::paintEvent(event);
}

void MessageLabel::resizeEvent(QResizeEvent* event) {
    layoutText();
    QWidget::resizeEvent(event);
}

void MessageLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        _document->setDefaultFont(font());
        // Must be renewed before measureLines, which measures with it. The links stay valid
        // because the text is the same.
        _metrics = QFontMetrics(font());
        measureLines();
        layoutText();
    } else if (event->type() == QEvent::ContentsRectChange) {
        layoutText();
    }
    QWidget::changeEvent(event);
}
