// One party of a conference in the conference view's top row: the contact's picture, else a circle
// with the initials of the party's name, else the default picture. The party that speaks loudest is
// drawn larger inside a green ring (setSpeaking); the widget itself keeps its 66 x 66 place, so the
// row never moves while the mark wanders.
//
// Thread: the GUI thread.
#pragma once

#include "shared/EventHistory/Event.h"

#include <QPixmap>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;

class ConferenceCallParticipant : public QWidget {
    Q_OBJECT

public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

    static constexpr int side = 66;
    static constexpr int speakingAvatar = 64;
    static constexpr int quietAvatar = 40;
    static constexpr int quietFrame = 42;

    // How the party is drawn.
    struct Look {
        QString displayName;
        // Null without a contact picture.
        QPixmap picture;
        QString initialsTextColour = QStringLiteral("#515354");
        QString initialsBackgroundColour = QStringLiteral("#DADBDC");
    };

    // Up to two initials of the name (of its first and last word), when each is a letter; empty
    // when the name gives none.
    static QString letterInitials(const QString& name);

    ConferenceCallParticipant(CallEventPointer callEvent, const Look& look, QWidget* parent = nullptr);
    ~ConferenceCallParticipant() override;

    void setSpeaking(bool speaking);
    bool isSpeaking() const { return _speaking; }
    const CallEventPointer& callEvent() const { return _callEvent; }

    QFrame* avatarFrame() const { return _frame; }
    QLabel* avatar() const { return _avatar; }
    QWidget* initialsContainer() const { return _initialsContainer; }
    QLabel* initialsLabel() const { return _initials; }

private:
    void applySpeaking(bool speaking);

    CallEventPointer _callEvent;
    QFrame* _frame = nullptr;
    QLabel* _avatar = nullptr;
    QWidget* _initialsContainer = nullptr;
    QLabel* _initials = nullptr;
    QString _largeTextStyle;
    QString _smallTextStyle;
    QString _largeCircleStyle;
    QString _smallCircleStyle;
    bool _speaking = false;
};
