// A square button of the main window's side panel (settings, do not disturb). Its look follows the
// style sheet, which reads the dynamic property "selected"; a dot in its corner marks news (an
// update to install).
//
// Thread: the GUI thread.
#pragma once

#include <QPushButton>

class QLabel;

class SidePanelButton : public QPushButton {
    Q_OBJECT

public:
    explicit SidePanelButton(QWidget* parent = nullptr);

    void setTooltip(const QString& text);
    const QString& tooltip() const noexcept { return _tooltip; }

    void setBadgeDotVisible(bool visible);
    bool isBadgeDotVisible() const;

private:
    QString _tooltip;
    QLabel* _dot;
};
