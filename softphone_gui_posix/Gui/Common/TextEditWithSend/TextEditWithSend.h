// The message composer of the conversation screens: plain text that is sent on Return, grows with
// its text from one line up to the height limit its owner's layout gave it (then scrolls), shows its
// placeholder elided to its width with the whole placeholder as tool tip, and turns dropped files
// or links into onFilesDragged instead of inserting them.
//
// Return (alone or from the keypad's modifier) emits sendTrigger while the text has at most 1000
// characters and is swallowed above that, so a too long message is neither sent nor broken into
// lines; Shift, Control or Alt with Return and the keypad's Enter insert a line break. The widget
// never clears its own text: the receiver of sendTrigger does.
//
// Thread: the GUI thread.
#pragma once

#include <QList>
#include <QTextEdit>
#include <QUrl>

class TextEditWithSend : public QTextEdit {
    Q_OBJECT
public:
    static constexpr int maximumTextLength = 1000;

    explicit TextEditWithSend(QWidget* parent = nullptr);

    void setFullPlaceholderText(const QString& text);
    const QString& fullPlaceholderText() const { return _fullPlaceholderText; }
    static int maxTextLength() { return maximumTextLength; }
    bool isTextTooLong() const;

Q_SIGNALS:
    void sendTrigger();
    void onFilesDragged(QList<QUrl> fileUrlList);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    int verticalChrome() const;
    void adjustHeight();
    void updatePlaceholder();

    QString _fullPlaceholderText;
    bool _heightLimitsCaptured = false;
    // The owner's limits as they were at the first adjustment, which overwrites the widget's own.
    int _minimumHeightLimit = 0;
    int _maximumHeightLimit = QWIDGETSIZE_MAX;
};
