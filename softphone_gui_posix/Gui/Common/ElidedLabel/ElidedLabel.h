// A label that draws its text on one line cut at the right end with an ellipsis to its width, and
// shows the whole text as its tool tip only while the text is cut (decided at every paint).
//
// Thread: the GUI thread.
#pragma once

#include <QLabel>

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // Hides QLabel::setText: the full text is kept, drawn elided and given as the first tool tip.
    void setText(const QString& text);
    const QString& fullText() const { return _fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _fullText;
};
