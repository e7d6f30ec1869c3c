/*
 * Lays out an icon label and a counter label inside a push button and keeps the icon's images
 * current. Property setters and the theme callback emit styleSheetChanged(), which is connected to
 * rebuildIcon(); an event watcher calls rebuildIcon() directly for mouse and enabled-state events.
 * Setters emit only when the value really changed, so writing the same style sheet values again
 * costs no rebuild.
 */
#include "Gui/Common/CounterButton/CounterButton.h"

#include "Utils/QEventWatcher.h"
#include "Utils/QWidgetUtils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>

namespace {

// Returns whether the value differed and was written; the setters use the result to decide whether
// to emit.
template <class T> bool store(T& member, const T& value) {
    // NaN never equals itself, so writing it always counts as a change.
    if (member == value)
        return false;
    member = value;
    return true;
}

// The events after which the icon may have to show another of its state images.
const QList<QEvent::Type>& rebuildEvents() {
    static const QList<QEvent::Type> events{QEvent::EnabledChange,      QEvent::Enter,
                                            QEvent::Leave,              QEvent::MouseButtonPress,
                                            QEvent::MouseButtonRelease, QEvent::MouseMove};
    return events;
}

} // namespace

CounterButton::CounterButton(QWidget* parent) : QPushButton(parent) {
    _icon = new QLabel(this);
    _icon->setObjectName(QStringLiteral("icon"));
    _icon->setWordWrap(true);
    _counter = new QLabel(this);
    _counter->setObjectName(QStringLiteral("counter"));
    _counter->setWordWrap(true);
    _counter->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    _counter->setText(QStringLiteral("VM"));
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(10, 5, 10, 5);
    layout->addWidget(_icon, 0, Qt::AlignCenter);
    layout->addItem(new QSpacerItem(0, 5, QSizePolicy::Fixed, QSizePolicy::Fixed));
    layout->addWidget(_counter, 0, Qt::AlignCenter);
    // Sender and receiver are the same object, so the slot runs inside the emitting setter.
    // Writing the four icon properties one after another rebuilds up to four times, the earlier
    // ones with the remaining paths still old.
    connect(this, &CounterButton::styleSheetChanged, this, &CounterButton::rebuildIcon);
    QEventWatcher::watch(this)->on(rebuildEvents(), [this](QEvent*) { rebuildIcon(); });
}

void CounterButton::setCounterText(const QString& text) {
    _counter->setText(text);
}

void CounterButton::setCounterVisible(bool visible) {
    _counter->setVisible(visible);
}

void CounterButton::setCounterSize(const QSize& size) {
    const int h = size.height();
    // Integer arithmetic, multiplying before dividing: a height of 20 gives a 13px font and a 10px
    // radius, which makes a square badge round.
    _counter->setStyleSheet(QStringLiteral("font-size: %1px;border-radius: %2px;").arg(2 * h / 3).arg(h / 2));
    _counter->setFixedSize(size);
}

void CounterButton::rebuildIcon() {
    QWidgetUtils::setStateImages(_icon, _iconUrl, _iconUrlHover, _iconUrlPressed, QString(), _iconUrlDisabled,
                                 QString::fromLatin1(_icon->metaObject()->className()));
    // Pins the label at the size it has now, so that the layout does not resize it when the images
    // change.
    _icon->setFixedSize(_icon->size());
}

void CounterButton::onApplicationThemeUpdated() {
    Q_EMIT styleSheetChanged();
}

// Generates the string setters. All share one signal, so a changed counter or shadow colour
// rebuilds the icon too.
#define COUNTER_BUTTON_SETTER(Name, member, Type)                                                                      \
    void CounterButton::Name(Type value) {                                                                             \
        if (store(member, value))                                                                                      \
            Q_EMIT styleSheetChanged();                                                                                \
    }
COUNTER_BUTTON_SETTER(setIconUrl, _iconUrl, const QString&)
COUNTER_BUTTON_SETTER(setIconUrlHover, _iconUrlHover, const QString&)
COUNTER_BUTTON_SETTER(setIconUrlPressed, _iconUrlPressed, const QString&)
COUNTER_BUTTON_SETTER(setIconUrlDisabled, _iconUrlDisabled, const QString&)
COUNTER_BUTTON_SETTER(setCounterBgColor, _counterBgColor, const QString&)
COUNTER_BUTTON_SETTER(setCounterColor, _counterColor, const QString&)
COUNTER_BUTTON_SETTER(setShadowColor, _shadowColor, const QString&)
#undef COUNTER_BUTTON_SETTER

void CounterButton::setShadowOffset(double value) {
    if (!(_shadowOffset == value)) {
        _shadowOffset = value;
        Q_EMIT styleSheetChanged();
    }
}

void CounterButton::setShadowRadius(double value) {
    if (!(_shadowRadius == value)) {
        _shadowRadius = value;
        Q_EMIT styleSheetChanged();
    }
}
