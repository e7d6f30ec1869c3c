// One party of a finished transfer as the call-transferred screen draws it: a round picture with the
// party's initials (a plain avatar for a name without letter initials, a number say), the name and
// the number under it, each cut to the width with the full text as its tooltip. The picture is 80 %
// of the participant's width.
//
// Thread: the GUI thread.
#pragma once

#include "shared/EventHistory/RemoteUser.h"

#include <QString>
#include <QWidget>

class QFrame;
class QLabel;

class CallTransferParticipant : public QWidget {
    Q_OBJECT

public:
    static constexpr int baseWidth = 240;
    static constexpr int baseHeight = 350;
    static constexpr double pictureShare = 0.8;

    explicit CallTransferParticipant(QWidget* parent = nullptr);

    void setRemoteUser(const Rurezizer::EventHistory::RemoteUser& remoteUser);
    void updateView();

    // Up to two initials, upper case, of the first two words of a name, when each begins with a
    // letter; empty otherwise (a number, an address, nothing).
    static QString letterInitials(const QString& name);
    // The side of the square picture of a participant that wide.
    static int pictureSide(int width) { return static_cast<int>(width * pictureShare); }

    const QString& displayName() const { return _displayName; }
    const QString& number() const { return _number; }
    QLabel* titleLabel() const { return _title; }
    QLabel* numberLabel() const { return _numberLabel; }
    QLabel* initialsLabel() const { return _initials; }
    QWidget* initialsContainer() const { return _initialsContainer; }
    QLabel* avatar() const { return _avatar; }
    QFrame* pictureFrame() const { return _frame; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyInitialsStyle();
    void elide();

    QString _displayName;
    QString _number;
    QWidget* _container;
    QFrame* _frame;
    QLabel* _avatar;
    QWidget* _initialsContainer;
    QLabel* _initials;
    QLabel* _title;
    QLabel* _numberLabel;
};
