// A widget that a keyboard user or an assistive client can activate as if it had been clicked:
// activate sends it a left press and release at its centre, which the widget handles as its own
// click (its mouseReleaseEvent). Space and Return pressed while it has the focus activate it too.
//
// Thread: the GUI thread.
#pragma once

#include <QWidget>

class ActivatableWidget : public QWidget {
    Q_OBJECT
public:
    explicit ActivatableWidget(QWidget* parent = nullptr);

    void activate();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
