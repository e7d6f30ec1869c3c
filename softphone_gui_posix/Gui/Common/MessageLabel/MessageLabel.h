// A plain-text label for message bodies that finds the web addresses and the tel:, sip: and sips:
// addresses among its words, shows them in its link colour, underlines the one under the pointer and
// reports a click on one with onRegularLink or onSipLink, carrying the link's text exactly as
// written. It only reports: whoever opens a link hands it to the system opener, which launches the
// safe schemes only.
//
// A word is a run of characters between spaces and line feeds (a tab belongs to the word); it is a
// link when one of the two patterns matches it whole, case-sensitively. The label is as wide as its
// widest line (plus 10 pixels) and as tall as its lines.
//
// Thread: the GUI thread.
#pragma once

#include <QFontMetrics>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextOption>
#include <QWidget>

#include <vector>

class QTextDocument;

class MessageLabel : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString linkColor READ linkColor WRITE setLinkColor NOTIFY styleSheetChanged)
public:
    struct Link {
        // 0 a web address, 1 a tel:, sip: or sips: address.
        int kind = 0;
        int start = 0;
        int end = 0;
        QString url;
    };

    explicit MessageLabel(QWidget* parent = nullptr);
    ~MessageLabel() override;

    void setText(const QString& text);
    QString text() const;
    const QString& linkColor() const { return _linkColor; }
    void setLinkColor(const QString& color);
    void detectLinks(const QString& text);
    const std::vector<Link>& links() const { return _links; }
    // The character under a point of the label; -1 over none.
    int positionAt(const QPointF& point) const;

    QSize sizeHint() const override;
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void onRegularLink(QString action_url);
    void onSipLink(QString action_url);
    void styleSheetChanged();

protected:
    bool event(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void onColourChanged();
    void measureLines();
    void layoutText();

    int _maximumTextWidth = 0;
    int _minimumTextWidth = 0;
    int _textWidth = 0;
    int _height = 0;
    std::vector<int> _lineWidths;
    std::vector<Link> _links;
    QTextCharFormat _linkFormat;
    QTextCharFormat _hoverFormat;
    QString _linkColor;
    // The document is the label's child; the cursor works on it.
    QTextDocument* _document;
    QTextCursor _cursor;
    QTextOption _textOption;
    QFontMetrics _metrics;
};
