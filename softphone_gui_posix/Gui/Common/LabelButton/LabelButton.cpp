#include "Gui/Common/LabelButton/LabelButton.h"

#include "Themes/Resources.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QResizeEvent>
#include <QStyleOptionButton>
#include <QWidgetAction>

LabelButton::LabelButton(QWidget* parent) : QPushButton(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(this, &LabelButton::styleSheetChanged, this, &LabelButton::showNormalIcon);
}

void LabelButton::setIconName(const QString& name) {
    if (_icon == name)
        return;
    _icon = name;
    Q_EMIT styleSheetChanged();
}

void LabelButton::setIconHoverName(const QString& name) {
    if (_iconHover == name)
        return;
    _iconHover = name;
    Q_EMIT styleSheetChanged();
}

void LabelButton::showImage(const QString& name) {
    const QIcon icon(Resources::instance().getImageFile(name));
    if (!icon.isNull())
        setIcon(icon);
}

void LabelButton::showNormalIcon() {
    if (!_icon.isEmpty())
        showImage(_icon);
}

void LabelButton::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!_iconHover.isEmpty())
        showImage(_iconHover);
    else if (!_icon.isEmpty())
        showImage(_icon);
}

void LabelButton::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    showNormalIcon();
}

void LabelButton::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        elide();
}

void LabelButton::setLabelText(const QString& text) {
    if (text == _fullText)
        return;
    _fullText = text;
    elide();
}

void LabelButton::elide() {
    if (_fullText.isEmpty()) {
        _shownText = _fullText;
        setText(_shownText);
        return;
    }
    QStyleOptionButton option;
    option.initFrom(this);
    int available = width() - style()->pixelMetric(QStyle::PM_LayoutRightMargin, &option, this) -
                    style()->pixelMetric(QStyle::PM_LayoutLeftMargin, &option, this);
    if (!icon().isNull())
        available -= iconSize().width() + 4;
    _shownText = fontMetrics().elidedText(_fullText, _elideMode, available);
    setText(_shownText);
    setToolTip(_shownText == _fullText ? QString() : _fullText);
}

MenuEntryWithBadge::MenuEntryWithBadge(const QString& title, const QString& badge, QWidget* parent)
    : QPushButton(parent), _title(new QLabel(this)), _badge(new QLabel(this)) {
    setObjectName(QStringLiteral("MenuEntryWithBadge"));
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 4, 12, 4);
    layout->setSpacing(12);
    _title->setObjectName(QStringLiteral("MenuEntryWithBadgeTitle"));
    _title->setAttribute(Qt::WA_TransparentForMouseEvents);
    _title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(_title);
    _badge->setObjectName(QStringLiteral("MenuEntryWithBadgeBadge"));
    _badge->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    _badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(_badge);
    _title->setText(title);
    setMinimumSize(layout->sizeHint());
    _badge->setText(badge);
    _badge->setVisible(!badge.isEmpty());
    setMinimumSize(layout->sizeHint());
}

MenuEntryWithBadge::~MenuEntryWithBadge() = default;

MenuEntryWithBadge* MenuEntryWithBadge::addToMenu(QMenu* menu, const QString& title, const QString& badge) {
    auto* entry = new MenuEntryWithBadge(title, badge, menu);
    entry->setFont(menu->font());
    entry->setMinimumSize(entry->layout()->sizeHint());
    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(entry);
    menu->addAction(action);
    return entry;
}
