#include "Gui/Common/IconLineEdit/IconLineEdit.h"

#include "Gui/Common/IconLineEdit/FocusLineEdit.h"
#include "Themes/Resources.h"
#include "Utils/QWidgetUtils.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>

struct IconLineEdit::Form {
    QHBoxLayout* horizontalLayout = nullptr;
    QFrame* frame = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QLabel* editIcon = nullptr;
    QLineEdit* prefix = nullptr;
    FocusLineEdit* lineEdit = nullptr;
    QPushButton* editButton = nullptr;
    QLabel* statusIcon = nullptr;

    void setupUi(QWidget* owner) {
        if (owner->objectName().isEmpty())
            owner->setObjectName(QStringLiteral("IconLineEdit"));
        owner->setWindowModality(Qt::NonModal);
        owner->resize(320, 60);
        owner->setMinimumSize(320, 60);
        owner->setMaximumSize(320, 60);
        owner->setLayoutDirection(Qt::LeftToRight);
        owner->setAutoFillBackground(false);
        owner->setStyleSheet(QString());
        owner->setProperty("lineWidth", 0);
        horizontalLayout = new QHBoxLayout(owner);
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->setSpacing(0);
        horizontalLayout->setContentsMargins(0, 0, 0, 0);
        frame = new QFrame(owner);
        frame->setObjectName(QStringLiteral("frame"));
        frame->setAutoFillBackground(false);
        frame->setFrameShape(QFrame::Box);
        frame->setFrameShadow(QFrame::Raised);
        horizontalLayout_2 = new QHBoxLayout(frame);
        horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
        horizontalLayout_2->setSpacing(0);
        horizontalLayout_2->setContentsMargins(15, 0, 15, 0);

        editIcon = new QLabel(frame);
        editIcon->setObjectName(QStringLiteral("editIcon"));
        editIcon->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        editIcon->setMinimumSize(30, 30);
        editIcon->setMaximumSize(30, 30);
        editIcon->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        editIcon->setMargin(0);
        editIcon->setIndent(0);
        horizontalLayout_2->addWidget(editIcon);
        horizontalLayout_2->addItem(new QSpacerItem(10, 20, QSizePolicy::Preferred, QSizePolicy::Minimum));

        QFont big;
        big.setPointSize(16);
        prefix = new QLineEdit(frame);
        prefix->setObjectName(QStringLiteral("prefix"));
        prefix->setMinimumSize(50, 56);
        prefix->setMaximumSize(50, 16777215);
        prefix->setFont(big);
        prefix->setFocusPolicy(Qt::StrongFocus);
        prefix->setMaxLength(4);
        prefix->setFrame(false);
        prefix->setReadOnly(true);
        prefix->setProperty("lineWidth", 0);
        horizontalLayout_2->addWidget(prefix);
        horizontalLayout_2->addItem(new QSpacerItem(5, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));

        lineEdit = new FocusLineEdit(frame);
        lineEdit->setObjectName(QStringLiteral("lineEdit"));
        lineEdit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        lineEdit->setMinimumSize(0, 56);
        lineEdit->setMaximumSize(16777215, 56);
        lineEdit->setFont(big);
        lineEdit->setFocusPolicy(Qt::StrongFocus);
        lineEdit->setAutoFillBackground(false);
        lineEdit->setFrame(false);
        horizontalLayout_2->addWidget(lineEdit, 0, Qt::AlignVCenter);
        horizontalLayout_2->addItem(new QSpacerItem(5, 20, QSizePolicy::Preferred, QSizePolicy::Minimum));

        editButton = new QPushButton(frame);
        editButton->setObjectName(QStringLiteral("editButton"));
        editButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        editButton->setMinimumSize(20, 14);
        editButton->setMaximumSize(20, 14);
        editButton->setAutoFillBackground(false);
        editButton->setIconSize(QSize(20, 20));
        editButton->setCheckable(false);
        editButton->setFlat(true);
        horizontalLayout_2->addWidget(editButton);

        statusIcon = new QLabel(frame);
        statusIcon->setObjectName(QStringLiteral("statusIcon"));
        statusIcon->setMinimumSize(16, 16);
        statusIcon->setFocusPolicy(Qt::NoFocus);
        statusIcon->setAlignment(Qt::AlignCenter);
        statusIcon->setMargin(5);
        statusIcon->setIndent(5);
        horizontalLayout_2->addWidget(statusIcon);
        horizontalLayout->addWidget(frame);
        QMetaObject::connectSlotsByName(owner);
    }
};

IconLineEdit::IconLineEdit(QWidget* parent) : QWidget(parent), _form(std::make_unique<Form>()) {
    _form->setupUi(this);
    _form->lineEdit->setAttribute(Qt::WA_MacShowFocusRect, false);
    _form->prefix->hide();
    connect(_form->editButton, &QPushButton::clicked, this, &IconLineEdit::buttonPressed);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(this, &IconLineEdit::styleSheetChanged, this, &IconLineEdit::rebuildStyle);
    connect(_form->lineEdit, &QLineEdit::textChanged, this, &IconLineEdit::editChanged);
    connect(_form->lineEdit, &FocusLineEdit::focusReceived, this, &IconLineEdit::focusReceived);
    connect(_form->lineEdit, &FocusLineEdit::focusLost, this, &IconLineEdit::focusLost);
    connect(_form->lineEdit, &FocusLineEdit::keyPressed, this, &IconLineEdit::keyPressed);
    connect(_form->lineEdit, &FocusLineEdit::keyReleased, this, &IconLineEdit::keyReleased);
    setFocusProxy(_form->lineEdit);
}

IconLineEdit::~IconLineEdit() = default;

QString IconLineEdit::text() const {
    return _form->lineEdit->text();
}
void IconLineEdit::setText(const QString& text) {
    _form->lineEdit->setText(text);
}
bool IconLineEdit::isEmpty() const {
    return _form->lineEdit->text().isEmpty();
}
void IconLineEdit::setPlaceholderText(const QString& text) {
    _form->lineEdit->setPlaceholderText(text);
}
void IconLineEdit::setValidator(const QValidator* validator) {
    _form->lineEdit->setValidator(validator);
}
void IconLineEdit::setPasswordMode(bool password) {
    _form->lineEdit->setEchoMode(password ? QLineEdit::Password : QLineEdit::Normal);
}
void IconLineEdit::setPrefix(const QString& text) {
    _form->prefix->setText(text);
}
void IconLineEdit::showPrefix() {
    _form->prefix->show();
}
QPushButton* IconLineEdit::editButton() const {
    return _form->editButton;
}
FocusLineEdit* IconLineEdit::lineEdit() const {
    return _form->lineEdit;
}

void IconLineEdit::onApplicationThemeUpdated() {
    Q_EMIT styleSheetChanged();
}

#define ICON_LINE_EDIT_SETTER(name, setter)                                                                            \
    void IconLineEdit::setter(const QString& value) {                                                                  \
        if (_##name == value)                                                                                          \
            return;                                                                                                    \
        _##name = value;                                                                                               \
        Q_EMIT styleSheetChanged();                                                                                    \
    }
ICON_LINE_EDIT_SETTER(backgroundColor, setBackgroundColor)
ICON_LINE_EDIT_SETTER(textColor, setTextColor)
ICON_LINE_EDIT_SETTER(border, setBorder)
ICON_LINE_EDIT_SETTER(borderRadius, setBorderRadius)
ICON_LINE_EDIT_SETTER(editIcon, setEditIcon)
ICON_LINE_EDIT_SETTER(buttonIconNormal, setButtonIconNormal)
ICON_LINE_EDIT_SETTER(buttonIconHover, setButtonIconHover)
ICON_LINE_EDIT_SETTER(statusErrorIcon, setStatusErrorIcon)
ICON_LINE_EDIT_SETTER(statusVerifiedIcon, setStatusVerifiedIcon)
#undef ICON_LINE_EDIT_SETTER

void IconLineEdit::rebuildStyle() {
    _form->frame->setStyleSheet(QStringLiteral("background-color: ") + _backgroundColor + QStringLiteral("; border: ") +
                                _border + QStringLiteral("; border-radius: ") + _borderRadius + QStringLiteral("px;"));
    const QString color = QStringLiteral("color: ") + _textColor + QStringLiteral(";");
    _form->prefix->setStyleSheet(color);
    _form->lineEdit->setStyleSheet(color);
    if (!_editIcon.isEmpty()) {
        QWidgetUtils::setLabelImages(_form->editIcon, Resources::instance().getImageFileAsUrl(_editIcon, QString()),
                                     QString(), QString());
        _form->editIcon->setFixedSize(20, 20);
    }
    if (!_buttonIconNormal.isEmpty() && !_buttonIconHover.isEmpty())
        QWidgetUtils::setPushButtonImages(_form->editButton, _buttonIconNormal, _buttonIconHover, QString(), QString(),
                                          QString());
    _form->statusIcon->hide();
}
