#include "Utils/QWidgetUtils.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QTextDocument>
#include <QUrl>
#include <QWidget>

#include <vector>

namespace {

// The links a chat message may carry: web links by scheme or a leading "www", and a telephone or SIP
// address that ends the message.
const QString webLinkPattern = QString::fromLatin1(
    R"re((((ftp|http|https):\/\/)|(www.))(\w+:{0,1}\w*@)?(\S+)(:[0-9]+)?(\/|\/([\w#!:.?+=&%@!\-\/]))?)re");
const QString telephoneLinkPattern = QString::fromLatin1(R"re((tel|sip|sips?):[^<>()"'{}]*$)re");

struct Match {
    qsizetype start = 0;
    qsizetype length = 0;
};

std::vector<Match> matchesOf(const QString& text, const QRegularExpression& pattern, qsizetype from) {
    std::vector<Match> matches;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text, from);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedLength() > 0)
            matches.push_back({m.capturedStart(), m.capturedLength()});
    }
    return matches;
}

// Escapes for text and for a double-quoted attribute; line feeds become breaks only when asked.
void appendEscaped(QString& out, QStringView text, bool breaks) {
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\n':
            if (breaks) {
                out += QLatin1String("<br>");
                break;
            }
            out += c;
            break;
        default:
            out += c;
        }
    }
}

// A link's text goes into a double-quoted attribute: whatever is not a URL character is
// percent-encoded and the rest escaped, so that the value can neither end the attribute nor the tag.
void appendAnchor(QString& out, QStringView link) {
    out += QLatin1String("<a href=\"");
    const QByteArray encoded =
        QUrl::toPercentEncoding(link.toString(), QByteArrayLiteral("!#$&'()*+,/:;=?@[]~%"));
    appendEscaped(out, QString::fromLatin1(encoded), false);
    out += QLatin1String("\">");
    appendEscaped(out, link, false);
    out += QLatin1String("</a>");
}

// The escaped text with the given spans (ascending, not overlapping) as anchors.
QString markup(const QString& text, const std::vector<Match>& links, bool breaks) {
    QString out;
    out.reserve(text.size() + text.size() / 8 + 48 * static_cast<qsizetype>(links.size()));
    qsizetype at = 0;
    const QStringView view(text);
    for (const Match& link : links) {
        appendEscaped(out, view.mid(at, link.start - at), breaks);
        appendAnchor(out, view.mid(link.start, link.length));
        at = link.start + link.length;
    }
    appendEscaped(out, view.mid(at), breaks);
    return out;
}

// A font given in points answers -1 for its pixel size; the size it is drawn at is what counts.
int pixelSizeOf(const QFont& font) {
    return font.pixelSize() >= 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
}

bool isBlank(const QString& line) {
    return line.trimmed().isEmpty();
}

QString trimmedEnd(const QString& line) {
    qsizetype end = line.size();
    while (end > 0 && line.at(end - 1).isSpace())
        --end;
    return line.left(end);
}

} // namespace

QString QWidgetUtils::durationText(int seconds) {
    if (seconds <= 0)
        return QStringLiteral("---");
    const int hours = seconds / 3600;
    const int minutes = seconds % 3600 / 60;
    const int rest = seconds % 60;
    if (hours > 0)
        return QString::asprintf("%d:%02d:%02d", hours, minutes, rest);
    return QString::asprintf("%02d:%02d", minutes, rest);
}

QString QWidgetUtils::elapsedTimeText(int seconds) {
    if (seconds < 0)
        return QString();
    const int hours = seconds / 3600;
    const int minutes = seconds % 3600 / 60;
    const int rest = seconds % 60;
    if (hours > 0)
        return QString::asprintf("%d:%02d:%02d", hours, minutes, rest);
    return QString::asprintf("%d:%02d", minutes, rest);
}

QString QWidgetUtils::wrapMatchesInLinks(const QString& text, const QString& pattern) {
    return markup(text, matchesOf(text, QRegularExpression(pattern), 0), false);
}

QString QWidgetUtils::linkifyText(const QString& text) {
    if (Qt::mightBeRichText(text)) {
        // Markup from a peer is not rendered: what it says is shown as text.
        QTextDocument document;
        document.setHtml(text);
        QString shown = document.toPlainText();
        // Images and other objects leave a replacement character in the plain text.
        shown.remove(QChar::ObjectReplacementCharacter);
        return shown.toHtmlEscaped();
    }
    static const QRegularExpression web(webLinkPattern);
    static const QRegularExpression telephone(telephoneLinkPattern);
    // Most messages hold no link: a match needs "://" or "www", and "tel:" or "sip", so the patterns
    // run only when those are there.
    std::vector<Match> links;
    if (text.contains(QLatin1String("://")) || text.contains(QLatin1String("www")))
        links = matchesOf(text, web, 0);
    if (text.contains(QLatin1String("tel:")) || text.contains(QLatin1String("sip"))) {
        // A telephone or SIP link runs to the end of the message, so it can only follow the last web link.
        const qsizetype afterWeb = links.empty() ? 0 : links.back().start + links.back().length;
        const std::vector<Match> found = matchesOf(text, telephone, afterWeb);
        if (!found.empty())
            links.push_back(found.front());
    }
    return markup(text, links, true);
}

QString QWidgetUtils::normalizeMessageText(const QString& text) {
    if (text.isEmpty())
        return text;
    QString output;
    QString pendingBreaks;
    int blanks = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (isBlank(line)) {
            if (!output.isEmpty() && blanks < 4) {
                pendingBreaks += QLatin1Char('\n');
                ++blanks;
            }
            continue;
        }
        if (!output.isEmpty())
            output += QLatin1Char('\n');
        output += pendingBreaks;
        pendingBreaks.clear();
        output += output.isEmpty() ? line.trimmed() : line;
        blanks = 0;
    }
    QStringList rebuilt = output.split(QLatin1Char('\n'));
    rebuilt.last() = trimmedEnd(rebuilt.last());
    return rebuilt.join(QLatin1Char('\n'));
}

int QWidgetUtils::fitFontSizeToWidth(QWidget* widget, const QString& text, int maxWidth, int startPixelSize,
                                     int minPixelSize) {
    const int reference = startPixelSize == -1 ? pixelSizeOf(widget->font()) : startPixelSize;
    QFont font = widget->font();
    int size = startPixelSize >= 0 ? startPixelSize : reference;
    font.setPixelSize(size);
    while (QFontMetrics(font).horizontalAdvance(text) > maxWidth && size > minPixelSize) {
        --size;
        font.setPixelSize(size);
    }
    if (size != reference)
        widget->setStyleSheet(QStringLiteral("font-size: %1px;").arg(size));
    return size;
}

void QWidgetUtils::setFittedPlaceholderText(QLineEdit* edit, const QString& text, int width, int startPixelSize,
                                            int minPixelSize) {
    if (width == -1)
        width = edit->width();
    if (startPixelSize == -1)
        startPixelSize = pixelSizeOf(edit->font());
    edit->setPlaceholderText(text);
    edit->setStyleSheet(QString());
    const int size = fitFontSizeToWidth(edit, text, width, startPixelSize, minPixelSize);
    if (size != minPixelSize)
        return;
    QFont font = edit->font();
    font.setPixelSize(size);
    const QFontMetrics metrics(font);
    if (metrics.horizontalAdvance(text) > width) {
        edit->setPlaceholderText(metrics.elidedText(text, Qt::ElideRight, width));
        edit->setToolTip(text);
    }
}
