#include "Gui/Common/CallActionToolButton.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int largeIconSize = 40;
constexpr int mediumIconSize = 36;
constexpr int smallIconSize = 32;

} // namespace

CallActionToolButton::CallActionToolButton(QWidget* parent) : QWidget(parent) {
    _icon = new QPushButton(this);
    _icon->setObjectName(QStringLiteral("customToolButton"));
    _icon->setFlat(true);
    _icon->setFocusPolicy(Qt::TabFocus);
    _icon->setFixedSize(largeIconSize, largeIconSize);
    _icon->setIconSize(QSize(largeIconSize, largeIconSize));
    _label = new QLabel(this);
    _label->setObjectName(QStringLiteral("buttonText"));
    _label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(_icon, 0, Qt::AlignHCenter);
    layout->addWidget(_label, 0, Qt::AlignHCenter);
    connect(_icon, &QPushButton::clicked, this, &CallActionToolButton::activate);
}

CallActionToolButton::~CallActionToolButton() = default;

void CallActionToolButton::setCaption(const QString& caption) {
    _caption = caption;
    elideCaption();
}

void CallActionToolButton::setToolTipText(const QString& text) {
    _icon->setToolTip(text);
    setAccessibleName(text);
}

QString CallActionToolButton::toolTipText() const {
    return _icon->toolTip();
}

void CallActionToolButton::setCaptionVisible(bool visible) {
    _label->setVisible(visible);
}

bool CallActionToolButton::isCaptionVisible() const {
    return !_label->isHidden();
}

void CallActionToolButton::setSelected(bool selected) {
    if (_selected == selected)
        return;
    _selected = selected;
    for (QWidget* part : {static_cast<QWidget*>(this), static_cast<QWidget*>(_icon)}) {
        part->setProperty("selected", selected);
        part->style()->unpolish(part);
        part->style()->polish(part);
    }
}

void CallActionToolButton::setImages(const QString& normal, const QString& hover, const QString& selected) {
    QString sheet;
    const auto rule = [&sheet](const char* selector, const QString& path) {
        if (!path.isEmpty())
            sheet += QStringLiteral("QPushButton#customToolButton%1 { image: url(%2); }\n")
                         .arg(QLatin1String(selector), path);
    };
    rule("", normal);
    rule(":hover", hover);
    rule("[selected='true']", selected);
    // Setting a sheet parses it and loads its images again even when it is the same one (a
    // cleared button is cleared again every time its call screen resets).
    if (sheet != _icon->styleSheet())
        _icon->setStyleSheet(sheet);
}

void CallActionToolButton::clear() {
    setCaption(QString());
    setToolTipText(QString());
    const QString hovered = QString::fromLatin1(customDefaultHoveredImage);
    setImages(QString::fromLatin1(customDefaultImage), hovered, hovered);
    _action = nullptr;
    hide();
}

void CallActionToolButton::adaptToScreenHeight(int screenHeight) {
    const int side = screenHeight >= 1080 ? largeIconSize
                     : screenHeight < 720 ? smallIconSize
                                          : mediumIconSize;
    _icon->setFixedSize(side, side);
    _icon->setIconSize(QSize(side, side));
}

void CallActionToolButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        activate();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void CallActionToolButton::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elideCaption();
}

void CallActionToolButton::activate() {
    Q_EMIT callActionToolButtonClicked();
    // The signal's receivers may have replaced the action (a configured button does on a change of
    // its definition); run the one set now, from a copy, since it may replace itself too.
    if (_action) {
        const std::function<void()> action = _action;
        action();
    }
}

void CallActionToolButton::elideCaption() {
    // The label is never wider than the button may grow.
    const int available = std::min(width(), maximumWidth());
    _label->setText(_label->fontMetrics().elidedText(_caption, Qt::ElideRight, available));
}
