// A combo box that draws its current text cut at the right end, shows the whole text as tool tip
// while it is cut (unless it has a tool tip of its own) and can ignore the mouse wheel. Making one
// switches Qt's combo-box pop-up animation off for the whole application.
//
// Thread: the GUI thread.
#pragma once

#include <QComboBox>

class ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);

    // Set by the owner: the wheel then neither changes the item nor scrolls the parents.
    bool ignoreWheelEvents = false;

protected:
    bool event(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
