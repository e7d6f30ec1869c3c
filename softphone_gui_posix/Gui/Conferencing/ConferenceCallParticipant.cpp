/*
 * Draws one conference party as a frame with two children lying on top of each other, a picture
 * label and an initials circle; the constructor decides which of the two is visible and hides the
 * other. It also prepares a large and a small style for the initials and their circle, and
 * setSpeaking later switches between these sets through applySpeaking. The outer widget's size is
 * fixed once, so all growing and shrinking happens inside it.
 */
#include "Gui/Conferencing/ConferenceCallParticipant.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QStringList>
#include <QVBoxLayout>

namespace {

// %1 takes the font size in pixels and %2 the text colour. Each arg() call fills the lowest number
// still open, so the size has to be passed before the colour.
constexpr char initialsTextStyle[] = "background-color: transparent; font-style: normal; font-weight: bold; "
                                     "font-size: %1px; line-height: 25px; "
                                     "text-align: center; letter-spacing: 0.01em; color: %2;";
constexpr char circleStyle[] = "background-color: %1; color: %2; border-radius: %3px;";

// No theme supplies the default picture in this build: a plain grey disc stands for an unknown party.
QPixmap defaultAvatar() {
    // Painted at the larger of the two avatar sizes, 64 x 64: the label scales its contents, so
    // the disc is shrunk to 40 x 40 for a quiet party and not stretched for a speaking one.
    QPixmap picture(ConferenceCallParticipant::speakingAvatar, ConferenceCallParticipant::speakingAvatar);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#DADBDC")));
    painter.drawEllipse(picture.rect());
    return picture;
}

} // namespace

// "front desk" gives "FD" and "reception" gives "R". One word that starts with a digit or sign
// empties the whole result ("desk 2" gives nothing, not "D"), and the constructor then shows the
// default picture.
QString ConferenceCallParticipant::letterInitials(const QString& name) {
    const QStringList words = name.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    QString out;
    // A single word is listed once; taking front and back of it would double its initial.
    for (const QString& word :
         words.size() == 1 ? QStringList{words.front()} : QStringList{words.front(), words.back()}) {
        if (!word.front().isLetter())
            return {};
        out += word.front().toUpper();
    }
    return out;
}

ConferenceCallParticipant::ConferenceCallParticipant(CallEventPointer callEvent, const Look& look,
                                                     QWidget* parent)
    : QWidget(parent), _callEvent(std::move(callEvent)) {
    setObjectName(QStringLiteral("ConferenceCallParticipant"));
    setFixedSize(side, side);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    _frame = new QFrame(this);
    _frame->setObjectName(QStringLiteral("contactAvatarFrame"));
    _frame->setFrameShape(QFrame::NoFrame);
    _frame->setLineWidth(0);
    layout->addWidget(_frame, 0, Qt::AlignCenter);

    // Picture and initials lie on top of each other in the frame, one pixel in, so that the frame's
    // colour shows as a ring around whichever is visible.
    _avatar = new QLabel(_frame);
    _avatar->setObjectName(QStringLiteral("contactAvatar"));
    _avatar->setScaledContents(true);
    _avatar->setAlignment(Qt::AlignCenter);
    _avatar->move(1, 1);
    _initialsContainer = new QWidget(_frame);
    _initialsContainer->setObjectName(QStringLiteral("contactInitialsContainerWidget"));
    _initialsContainer->move(1, 1);
    auto* initialsLayout = new QVBoxLayout(_initialsContainer);
    initialsLayout->setContentsMargins(0, 0, 0, 0);
    _initials = new QLabel(_initialsContainer);
    _initials->setObjectName(QStringLiteral("contactInitialsLabel"));
    _initials->setAlignment(Qt::AlignCenter);
    initialsLayout->addWidget(_initials);

    // A contact picture wins over initials, which are not even computed when there is one.
    const QString initials = look.picture.isNull() ? letterInitials(look.displayName) : QString();
    if (!initials.isEmpty()) {
        _avatar->hide();
        _initials->setText(initials);
        _largeTextStyle = QString::fromLatin1(initialsTextStyle).arg(24).arg(look.initialsTextColour);
        _smallTextStyle = QString::fromLatin1(initialsTextStyle).arg(18).arg(look.initialsTextColour);
        // The two-argument arg() replaces %1 and %2 in one pass and the next call fills %3. The
        // radii 32 and 20 are half the avatar sides 64 and 40, which rounds the square container
        // into a circle.
        _largeCircleStyle = QString::fromLatin1(circleStyle)
                                .arg(look.initialsBackgroundColour, look.initialsBackgroundColour)
                                .arg(32);
        _smallCircleStyle = QString::fromLatin1(circleStyle)
                                .arg(look.initialsBackgroundColour, look.initialsBackgroundColour)
                                .arg(20);
    } else {
        _initialsContainer->hide();
        _avatar->setPixmap(look.picture.isNull() ? defaultAvatar() : look.picture);
    }
    _avatar->setToolTip(look.displayName);
    _initialsContainer->setToolTip(look.displayName);
    // Called directly, since setSpeaking(false) would see _speaking already false and return
    // before any size or style had been set.
    applySpeaking(false);
}

ConferenceCallParticipant::~ConferenceCallParticipant() = default;

void ConferenceCallParticipant::setSpeaking(bool speaking) {
    // The mark is set four times a second; re-styling an unchanged avatar would repaint it for nothing.
    if (speaking != _speaking)
        applySpeaking(speaking);
}

// Speaking, a child of 64 sits one pixel inside a frame of 66, which leaves the green ring. Quiet,
// a child of 40 sits in a frame of 42 that the layout centres in the 66 pixel widget, and the
// empty style sheet takes the green away again.
void ConferenceCallParticipant::applySpeaking(bool speaking) {
    _speaking = speaking;
    const int avatarSide = speaking ? speakingAvatar : quietAvatar;
    const int frameSide = speaking ? side : quietFrame;
    _frame->setFixedSize(frameSide, frameSide);
    _frame->setStyleSheet(
        speaking ? QStringLiteral("background-color: #1ABC87;color: #1ABC87;border-radius: 32px;")
                 : QString());
    _avatar->setFixedSize(avatarSide, avatarSide);
    _initialsContainer->setFixedSize(avatarSide, avatarSide);
    _initials->setStyleSheet(speaking ? _largeTextStyle : _smallTextStyle);
    _initialsContainer->setStyleSheet(speaking ? _largeCircleStyle : _smallCircleStyle);
}
