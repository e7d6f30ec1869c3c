/*
 * Builds the panel's widget tree in code, at fixed pixel sizes: a row with the avatar frame, the
 * title line and the balance line. buildForm creates the form record that the panel's other
 * methods reach their widgets through, so it must run before them. The title label keeps its full
 * text apart from the shortened text it displays, and shortens it anew on each resize. The object
 * names are more than labels, since style sheets and Qt's slot matching look widgets up by them.
 */
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget_Form.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QVBoxLayout>

void LoggedUserInfoTitleLabel::setFullText(const QString& text) {
    // Kept because QLabel's own text holds the shortened form; the avatar code reads the full text
    // back to compute initials.
    _fullText = text;
    setToolTip(text);
    showElided();
}

void LoggedUserInfoTitleLabel::resizeEvent(QResizeEvent* event) {
    // The base class handles the event first, then the text is fitted to the new width.
    QLabel::resizeEvent(event);
    showElided();
}

void LoggedUserInfoTitleLabel::showElided() {
    // Starts from the full text and not from the displayed one, so a wider label regains the
    // characters cut before. The lower bound of 0 keeps a negative width out of the calculation.
    setText(fontMetrics().elidedText(_fullText, Qt::ElideRight, qMax(0, width())));
}

void LoggedUserInfoWidget::buildForm() {
    _form = std::make_unique<Form>();
    Form& f = *_form;
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("LoggedUserInfoWidget"));
    resize(86, 81);
    // The height adds up to 76 of the 80 or 81 pixels: 44 for the avatar row and 32 for title and
    // balance. The spacer at the bottom takes what is left.
    setMinimumSize(86, 80);
    setMaximumSize(86, 81);

    f.verticalLayout_13 = new QVBoxLayout(this);
    f.verticalLayout_13->setObjectName(QStringLiteral("verticalLayout_13"));
    f.verticalLayout_13->setSpacing(0);
    f.verticalLayout_13->setContentsMargins(0, 0, 0, 0);

    f.widget_17 = new QWidget(this);
    f.widget_17->setObjectName(QStringLiteral("widget_17"));
    f.widget_17->setMinimumHeight(44);
    f.widget_17->setMaximumHeight(44);
    auto* row = new QHBoxLayout(f.widget_17);
    row->setObjectName(QStringLiteral("horizontalLayout_13"));
    row->setSpacing(0);
    row->setContentsMargins(0, 0, 0, 0);
    // The two spacers centre the frame. Their 28 pixels are only a preferred size: 28 + 44 + 28
    // would exceed the panel's 86, so each shrinks to 21.
    row->addItem(new QSpacerItem(28, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

    f.frame = new QFrame(f.widget_17);
    f.frame->setObjectName(QStringLiteral("frame"));
    f.frame->setFixedSize(44, 44);
    f.frame->setFrameShape(QFrame::NoFrame);
    f.frame->setFrameShadow(QFrame::Raised);

    f.loggedInUserInitialsContainerWidget = new QWidget(f.frame);
    f.loggedInUserInitialsContainerWidget->setObjectName(
        QStringLiteral("loggedInUserInitialsContainerWidget"));
    // The frame has no layout, so its children are placed by hand. Initials and avatar take the
    // same 40 x 40 square, because only one of them is shown at a time.
    f.loggedInUserInitialsContainerWidget->setGeometry(2, 0, 40, 40);
    f.loggedInUserInitialsContainerWidget->setFixedSize(40, 40);
    auto* initialsLayout = new QVBoxLayout(f.loggedInUserInitialsContainerWidget);
    initialsLayout->setObjectName(QStringLiteral("verticalLayout_4"));
    initialsLayout->setSpacing(0);
    initialsLayout->setContentsMargins(0, 0, 0, 0);
    f.loggedInUserInitialsLabel = new QLabel(f.loggedInUserInitialsContainerWidget);
    f.loggedInUserInitialsLabel->setObjectName(QStringLiteral("loggedInUserInitialsLabel"));
    f.loggedInUserInitialsLabel->setAlignment(Qt::AlignCenter);
    initialsLayout->addWidget(f.loggedInUserInitialsLabel);

    f.loggedInUserAvatar = new QLabel(f.frame);
    f.loggedInUserAvatar->setObjectName(QStringLiteral("loggedInUserAvatar"));
    f.loggedInUserAvatar->setGeometry(2, 0, 40, 40);
    f.loggedInUserAvatar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    f.loggedInUserAvatar->setFixedSize(40, 40);
    // Lets the label draw the larger pixmap from showAvatarImage within its own 40 x 40 pixels.
    f.loggedInUserAvatar->setScaledContents(true);
    f.loggedInUserAvatar->setAlignment(Qt::AlignCenter);
    f.loggedInUserAvatar->setMargin(0);
    f.loggedInUserAvatar->setIndent(0);

    f.loggedInUserStatus = new QLabel(f.frame);
    f.loggedInUserStatus->setObjectName(QStringLiteral("loggedInUserStatus"));
    // Ends at 40 across and 39 down, which puts the indicator on the lower right of the avatar
    // square and inside the 44-pixel frame.
    f.loggedInUserStatus->setGeometry(27, 26, 13, 13);
    f.loggedInUserStatus->setFixedSize(13, 13);
    f.loggedInUserStatus->setAutoFillBackground(false);
    f.loggedInUserStatus->setAlignment(Qt::AlignCenter);

    // The status indicator lies over the avatar and the initials alike.
    f.loggedInUserInitialsContainerWidget->raise();
    f.loggedInUserAvatar->raise();
    f.loggedInUserStatus->raise();

    row->addWidget(f.frame);
    row->addItem(new QSpacerItem(28, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    f.verticalLayout_13->addWidget(f.widget_17);

    f.loggedInTitleLabel = new LoggedUserInfoTitleLabel(this);
    f.loggedInTitleLabel->setObjectName(QStringLiteral("loggedInTitleLabel"));
    f.loggedInTitleLabel->setMinimumHeight(16);
    // The maximum is switched at run time: 16 while the balance line shows, 32 without it.
    f.loggedInTitleLabel->setMaximumHeight(32);
    f.loggedInTitleLabel->setAlignment(Qt::AlignCenter);
    f.verticalLayout_13->addWidget(f.loggedInTitleLabel);

    f.loggedInUserBalanceLabel = new QLabel(this);
    f.loggedInUserBalanceLabel->setObjectName(QStringLiteral("loggedInUserBalanceLabel"));
    f.loggedInUserBalanceLabel->setMinimumHeight(16);
    f.loggedInUserBalanceLabel->setMaximumHeight(16);
    f.loggedInUserBalanceLabel->setAlignment(Qt::AlignCenter);
    f.verticalLayout_13->addWidget(f.loggedInUserBalanceLabel);
    f.verticalLayout_13->addItem(new QSpacerItem(0, 16, QSizePolicy::Minimum, QSizePolicy::Preferred));

    // Matches slots to child widgets by object name, so it has to run after the children exist and
    // are named.
    QMetaObject::connectSlotsByName(this);
}

// The two indicator icons, drawn at twice their 14 x 14 size for sharp high-density screens: a white
// bar on a red disc (do-not-disturb) and a white "A" on a green disc (auto-answer).
QPixmap LoggedUserInfoWidget::indicatorPixmap(bool noEntry) {
    QPixmap pixmap(28, 28);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keeps the disc free of an outline. Text is drawn with the pen, however, so the "A" below
    // needs a white one set again.
    painter.setPen(Qt::NoPen);
    painter.setBrush(noEntry ? QColor(0xE5, 0x48, 0x4D) : QColor(0x30, 0xA4, 0x6C));
    // The margin of one pixel leaves room for the smoothed edge.
    painter.drawEllipse(QRectF(1, 1, 26, 26));
    painter.setBrush(Qt::white);
    if (noEntry) {
        // Centred in the 28 x 28 pixmap: 6 + 16 + 6 across and 12 + 4 + 12 down.
        painter.drawRoundedRect(QRectF(6, 12, 16, 4), 1.5, 1.5);
    } else {
        QFont font;
        font.setBold(true);
        font.setPixelSize(16);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRectF(0, 0, 28, 28), Qt::AlignCenter, QStringLiteral("A"));
    }
    painter.end();
    // Set only after painting has ended. With a ratio of 2 already in place the painter would
    // count in units of two pixels, and the coordinates up to 28 would run past the edge at 14.
    pixmap.setDevicePixelRatio(2);
    return pixmap;
}
