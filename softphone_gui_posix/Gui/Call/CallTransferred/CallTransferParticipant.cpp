/*
 * Builds the widget tree once, with the avatar and the initials circle stacked at the same spot in
 * one frame, and from then on only swaps texts, sizes and visibility. New party data goes from
 * setRemoteUser into the two stored strings and on to updateView, which cuts the texts and decides
 * whether initials or avatar show. A resize recomputes what depends on the width: the picture's
 * side, the corner radius and the cut texts. The full strings stay in the members, so a wider
 * participant can show more of them again.
 */
#include "Gui/Call/CallTransferred/CallTransferParticipant.h"

#include "Qt/krel_qt_str_utils.h"
#include "krel_peer_address.h"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

// No theme palette gives parties their own colours yet: every circle is the form's purple.
const QString initialsBackground = QStringLiteral("#7048C7");
const QString initialsText = QStringLiteral("#FFFFFF");
const QString defaultAvatarGlyph = QStringLiteral("\u263A");

// The parent owns the label, which is why the members are plain pointers that nothing here
// deletes.
QLabel* centredLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

CallTransferParticipant::CallTransferParticipant(QWidget* parent) : QWidget(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CallTransferParticipant"));
    resize(baseWidth, baseHeight);
    // Both dimensions are fixed, so a layout around the participant cannot stretch it; the
    // transferred screen changes only the width afterwards, and the height stays 350.
    setFixedSize(baseWidth, baseHeight);
    auto* outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("verticalLayout_2"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);

    _container = new QWidget(this);
    _container->setObjectName(QStringLiteral("callTransferParticipantContainer"));
    _container->setFixedSize(baseWidth, baseHeight);
    auto* column = new QVBoxLayout(_container);
    column->setObjectName(QStringLiteral("verticalLayout_3"));
    outer->addWidget(_container);

    auto* pictureRow = new QWidget(_container);
    pictureRow->setObjectName(QStringLiteral("avatarAndInitialsContainerWidget"));
    // The row's height is the 20 pixel top margin plus the picture at base width: 20 + 192 = 212.
    // A larger pictureShare or baseWidth needs a higher row.
    pictureRow->setMinimumSize(0, 212);
    pictureRow->setMaximumSize(QWIDGETSIZE_MAX, 212);
    auto* row = new QHBoxLayout(pictureRow);
    row->setObjectName(QStringLiteral("horizontalLayout"));
    row->setSpacing(0);
    row->setContentsMargins(0, 20, 0, 0);
    row->addItem(new QSpacerItem(12, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    _frame = new QFrame(pictureRow);
    _frame->setObjectName(QStringLiteral("avatarAndInitialsFrame"));
    _frame->setFrameShape(QFrame::NoFrame);
    _frame->setFrameShadow(QFrame::Plain);
    _frame->setLineWidth(0);
    // At the base width this is 240 * 0.8 = 192; resizeEvent applies the same function to later
    // widths.
    const int side = pictureSide(baseWidth);
    _frame->setFixedSize(side, side);
    // The frame has no layout: avatar and initials container both sit at 0, 0 and overlap.
    // Therefore exactly one of them may be visible, and resizeEvent has to size each by hand.
    _avatar = centredLabel("contactAvatar", _frame);
    _avatar->setGeometry(0, 0, side, side);
    _avatar->setFixedSize(side, side);
    _avatar->setScaledContents(true);
    _initialsContainer = new QWidget(_frame);
    _initialsContainer->setObjectName(QStringLiteral("contactInitialsContainerWidget"));
    _initialsContainer->setGeometry(0, 0, side, side);
    _initialsContainer->setFixedSize(side, side);
    auto* initialsLayout = new QVBoxLayout(_initialsContainer);
    initialsLayout->setObjectName(QStringLiteral("verticalLayout_4"));
    _initials = centredLabel("contactInitialsLabel", _initialsContainer);
    QFont font = _initials->font();
    font.setPointSize(64);
    font.setWeight(QFont::Normal);
    _initials->setFont(font);
    initialsLayout->addWidget(_initials);
    row->addWidget(_frame);
    row->addItem(new QSpacerItem(12, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    column->addWidget(pictureRow);

    auto* names = new QWidget(_container);
    names->setObjectName(QStringLiteral("titleAndNumberContainerWidget"));
    names->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* namesLayout = new QVBoxLayout(names);
    namesLayout->setObjectName(QStringLiteral("verticalLayout"));
    namesLayout->setSpacing(0);
    namesLayout->setContentsMargins(0, 10, 0, 0);
    _title = centredLabel("contactTitleLabel", names);
    _numberLabel = centredLabel("contactNumberLabel", names);
    namesLayout->addWidget(_title);
    namesLayout->addWidget(_numberLabel);
    column->addWidget(names);

    // Until the first setRemoteUser the participant shows the avatar, the same state updateView
    // chooses for a name without initials.
    _avatar->setText(defaultAvatarGlyph);
    _avatar->show();
    _initialsContainer->hide();
}

// "front desk" gives "FD" and "reception" gives "R", while "Room 12" gives nothing at all, because
// one word that starts with a non-letter rejects the whole name. Simplifying and skipping empty
// parts leaves no empty word, so front() is valid; an empty name gives no words and thus no
// initials.
QString CallTransferParticipant::letterInitials(const QString& name) {
    const QStringList words = name.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString initials;
    for (const QString& word : words) {
        // Tested before the letter check, so a third word is never looked at: "Front desk 3" still
        // gives "FD".
        if (initials.size() == 2)
            break;
        if (!word.front().isLetter())
            return {};
        initials.append(word.front().toUpper());
    }
    return initials;
}

// Both strings must be stored before updateView, which reads them from the members. The number is
// the text part of the parsed transport URI, not the URI itself.
void CallTransferParticipant::setRemoteUser(const Rurezizer::EventHistory::RemoteUser& remoteUser) {
    _displayName = krel::qt::to_qstring(remoteUser.displayName.view());
    const krel::generic_peer_address address = krel::generic_peer_address::parse(krel::string(remoteUser.transportUri.view()));
    _number = krel::qt::to_qstring(address.text.view());
    updateView();
}

void CallTransferParticipant::updateView() {
    // Done first because the avatar branch below returns early, and the name and number must be
    // refreshed in both cases.
    elide();
    const QString initials = letterInitials(_displayName);
    if (initials.isEmpty()) {
        _initialsContainer->hide();
        _avatar->setText(defaultAvatarGlyph);
        _avatar->show();
        return;
    }
    _avatar->hide();
    _initialsContainer->show();
    _initials->setText(initials);
    _initials->setStyleSheet(QStringLiteral("background-color: transparent; font-style: normal; font-weight: bold; "
                                            "font-size: 50px; line-height: 25px; text-align: center; "
                                            "letter-spacing: 0.01em; color: %1;")
                                 .arg(initialsText));
    applyInitialsStyle();
}

// A radius of half the side turns the square into a circle: width 240 gives side 192 and radius
// 96, width 200 gives 160 and 80. It has to be applied again after each change of width. The white
// of the letters comes from the label's own style sheet in updateView, which takes precedence over
// the container's colour.
void CallTransferParticipant::applyInitialsStyle() {
    _initialsContainer->setStyleSheet(QStringLiteral("background-color: %1; color: %2; border-radius: %3px;")
                                          .arg(initialsBackground, initialsBackground)
                                          .arg(pictureSide(width()) / 2));
}

void CallTransferParticipant::elide() {
    // The labels' room is the participant's width; the whole text stays readable as the tooltip.
    const int room = _container->width();
    // The cut starts from the stored string and never from the label's current text, so repeated
    // resizing does not shorten an already shortened name. Each label is measured with its own
    // font.
    for (auto [label, text] : {std::pair{_title, &_displayName}, std::pair{_numberLabel, &_number}}) {
        label->setText(QFontMetrics(label->font()).elidedText(*text, Qt::ElideRight, room));
        label->setToolTip(*text);
    }
}

void CallTransferParticipant::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int w = event->size().width();
    // Has to come before elide, which takes the available room from the container's width and
    // would otherwise cut to the old one.
    _container->setFixedWidth(w);
    const int side = pictureSide(w);
    _frame->setFixedSize(side, side);
    _avatar->setFixedSize(side, side);
    _initialsContainer->setFixedSize(side, side);
    elide();
    applyInitialsStyle();
}
