// An avatar label that reports a left press as onUserClicked() (a disabled label gets no presses,
// so it reports none).
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/AvatarLabel/AvatarLabel.h"

class ActionAvatarLabel : public AvatarLabel {
    Q_OBJECT
public:
    explicit ActionAvatarLabel(QWidget* parent = nullptr);

Q_SIGNALS:
    void onUserClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};
