/*
 * Builds the tab's widgets in code and switches their look between three states. Two caches feed
 * that look: style strings made by buildThemeColours() and icon URLs resolved by rebuild(), which
 * runs whenever a property setter emits styleSheetChanged(). applyState() only reads the caches,
 * so they have to be filled before it runs. event() turns show, enter, leave and release events
 * into states and clicks, and setSelected() moves the tab in and out of the selected state. An
 * accessibility factory for the class is registered at application start.
 */
#include "Gui/Common/TabButton/TabButton.h"

#include "Gui/Accessibility/AccessibleWidgetBase.h"
#include "Gui/Common/ActionAvatarLabel/ActionAvatarLabel.h"
#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "Themes/Resources.h"
#include "Utils/QWidgetUtils.h"
#include "krel_incident.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Qt asks the installed factories by class name, and a null answer lets it go on looking. The name
// and widget checks come first because the static casts below rely on them. Ownership of the new
// interface passes to Qt's accessibility cache.
QAccessibleInterface* makeAccessible(const QString& className, QObject* object) {
    if (className != QLatin1String("TabButton") || !object || !object->isWidgetType())
        return nullptr;
    return new Rurezizer::Accessibility::CustomButtonAccessible<TabButton>(
        static_cast<QWidget*>(object), [](TabButton* button) { Q_EMIT button->buttonClicked(); },
        [](const TabButton* button) { return button->isSelected(); }, QAccessible::PageTab);
}

// Qt forgets the factories when an application object goes, so the factory is installed as each
// one is made.
void installAccessibleFactory() {
    QAccessible::installFactory(&makeAccessible);
}
Q_COREAPP_STARTUP_FUNCTION(installAccessibleFactory)

bool store(QString& member, const QString& value) {
    // The result tells a setter whether the value really changed, so writing the same key again
    // emits no signal and causes no rebuild.
    if (member == value)
        return false;
    member = value;
    return true;
}

QString colour(const char* key) {
    return Resources::instance().getColor(QLatin1String(key), QStringLiteral("#00000000"));
}

QString imageUrl(const QString& key) {
    return Resources::instance().getImageFileAsUrl(key, QString());
}

} // namespace

// Gives code outside this source the same function that is installed at start-up, which is
// otherwise hidden in the unnamed namespace.
QAccessibleInterface* tabButtonAccessibleFactory(const QString& className, QObject* object) {
    return makeAccessible(className, object);
}

TabButton::TabButton(Tab::Type type, krel::string tabId, const QString& caption, const QString& tabData,
                     QWidget* parent)
    : ActivatableWidget(parent), _ui(std::make_unique<Form>()), _type(type), _tabData(tabData),
      _tabId(std::move(tabId)) {
    // Must come first: the lines below use the form's widgets, and buildForm() sets a general
    // object name that the next line replaces with the tab's own.
    buildForm();
    setObjectName(krel::qt::to_qstring(_tabId) + QStringLiteral("Tab"));
    _ui->title->setText(caption);
    connect(this, &TabButton::styleSheetChanged, this, &TabButton::rebuild);
    // The stored count starts at -1, so this 0 counts as a change and hides the badge; with a
    // start value of 0 the call would return early and leave an empty badge showing.
    setNotificationCount(0);
    connect(_ui->notificationsCountLabel, &ActionAvatarLabel::onUserClicked, this, [this] { Q_EMIT buttonClicked(); });
    buildThemeColours();
    // Overrides the 46-pixel heights set by buildForm(). With the 14-pixel top margin, 62 leaves
    // 48 pixels for the icon; of the total 97, the 5-pixel spacing leaves 30 for the caption.
    if (_type == Tab::Type::keypad()) {
        _ui->buttonAndNotificationCountContainer->setFixedHeight(62);
        _ui->buttonContainer->setFixedHeight(62);
        setFixedHeight(97);
    }
    // The tab is one stop in the Tab key order and takes no focus from a click. The proxies hand
    // focus meant for a child to the tab, so the keyboard acts on the tab as a whole.
    setFocusPolicy(Qt::TabFocus);
    _ui->button->setFocusProxy(this);
    _ui->notificationsCountLabel->setFocusProxy(this);
    _ui->title->setFocusProxy(this);
    setAccessibleName(krel::qt::to_qstring(krel::qt::translate("access_tab_button", {caption})));
}

TabButton::~TabButton() = default;

void TabButton::buildForm() {
    setObjectName(QStringLiteral("TabButton"));
    resize(96, 81);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    // The minimum width is the 80-pixel content plus the two 8-pixel side margins set below: 80 +
    // 8 + 8 = 96.
    setMinimumSize(96, 81);
    setMaximumSize(112, QWIDGETSIZE_MAX);

    auto* horizontal = new QHBoxLayout(this);
    horizontal->setObjectName(QStringLiteral("horizontalLayout"));
    horizontal->setSpacing(0);
    horizontal->setContentsMargins(8, 0, 8, 0);

    _ui->buttonAndTitleContainer = new QWidget(this);
    _ui->buttonAndTitleContainer->setObjectName(QStringLiteral("buttonAndTitleContainer"));
    _ui->buttonAndTitleContainer->setMinimumSize(0, 40);
    auto* vertical = new QVBoxLayout(_ui->buttonAndTitleContainer);
    vertical->setObjectName(QStringLiteral("verticalLayout_2"));
    vertical->setSpacing(5);
    vertical->setContentsMargins(0, 0, 0, 0);

    _ui->buttonAndNotificationCountContainer = new QFrame(_ui->buttonAndTitleContainer);
    _ui->buttonAndNotificationCountContainer->setObjectName(QStringLiteral("buttonAndNotificationCountContainer"));
    _ui->buttonAndNotificationCountContainer->setFixedSize(80, 46);
    _ui->buttonAndNotificationCountContainer->setFrameShape(QFrame::NoFrame);
    _ui->buttonAndNotificationCountContainer->setFrameShadow(QFrame::Plain);
    _ui->buttonAndNotificationCountContainer->setLineWidth(0);

    _ui->buttonContainer = new QWidget(_ui->buttonAndNotificationCountContainer);
    _ui->buttonContainer->setObjectName(QStringLiteral("buttonContainer"));
    _ui->buttonContainer->setGeometry(0, 0, 80, 46);
    _ui->buttonContainer->setFixedSize(80, 46);
    auto* buttonLayout = new QVBoxLayout(_ui->buttonContainer);
    buttonLayout->setObjectName(QStringLiteral("verticalLayout_3"));
    buttonLayout->setSpacing(8);
    // The 14-pixel margin and the 32-pixel icon fill the container's 46 pixels exactly.
    buttonLayout->setContentsMargins(0, 14, 0, 0);
    _ui->button = new QPushButton(_ui->buttonContainer);
    _ui->button->setObjectName(QStringLiteral("button"));
    _ui->button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    _ui->button->setFixedSize(32, 32);
    _ui->button->setFlat(false);
    buttonLayout->addWidget(_ui->button, 0, Qt::AlignHCenter);

    // The badge is in no layout, so it can lie over the icon. The 32-pixel icon centred in 80
    // pixels spans x 24 to 56 and the badge starts at 45, overlapping it by 11 pixels; raise()
    // keeps the badge on top.
    _ui->notificationsCountLabel = new ActionAvatarLabel(_ui->buttonAndNotificationCountContainer);
    _ui->notificationsCountLabel->setObjectName(QStringLiteral("notificationsCountLabel"));
    _ui->notificationsCountLabel->setGeometry(45, 5, 24, 24);
    _ui->notificationsCountLabel->setFixedSize(24, 24);
    QFont badgeFont = _ui->notificationsCountLabel->font();
    badgeFont.setPointSize(8);
    _ui->notificationsCountLabel->setFont(badgeFont);
    _ui->notificationsCountLabel->setAutoFillBackground(false);
    _ui->notificationsCountLabel->setAlignment(Qt::AlignCenter);
    _ui->notificationsCountLabel->raise();
    vertical->addWidget(_ui->buttonAndNotificationCountContainer);

    // The caption is the last form widget to be created. event() relies on this: a title that is
    // not null means the whole form exists.
    _ui->title = new QLabel(_ui->buttonAndTitleContainer);
    _ui->title->setObjectName(QStringLiteral("title"));
    _ui->title->setFixedWidth(80);
    _ui->title->setTextFormat(Qt::PlainText);
    _ui->title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    _ui->title->setWordWrap(true);
    vertical->addWidget(_ui->title);

    horizontal->addWidget(_ui->buttonAndTitleContainer);
    // Connects the inner button's clicked() to on_button_clicked() by object name, so it has to
    // run after the children are named. Renaming the "button" widget or the slot breaks the
    // connection without a compile error.
    QMetaObject::connectSlotsByName(this);
}

// Only composes the style strings from the current theme; nothing on screen changes until
// applyState() sets them.
void TabButton::buildThemeColours() {
    const bool keypad = _type == Tab::Type::keypad();
    const QString highlight = colour(keypad ? "desktopth_color_side_panel_tab_dialpad_highlight"
                                            : "desktopth_color_side_panel_tab_other_highlight");
    const QString normal = colour(keypad ? "desktopth_color_side_panel_tab_dialpad_default"
                                         : "desktopth_color_side_panel_tab_other_default");
    const QString hovered = colour(keypad ? "desktopth_color_side_panel_tab_dialpad_hovered"
                                          : "desktopth_color_side_panel_tab_other_hovered");
    const QString selected = colour(keypad ? "desktopth_color_side_panel_tab_dialpad_selected"
                                           : "desktopth_color_side_panel_tab_other_selected");
    const QString badge = colour("desktopth_color_badge_count_bg");
    _containerNormalStyle = QStringLiteral("QWidget {border-radius: 8px; background-color: transparent;}");
    _containerSelectedStyle = QStringLiteral("QWidget {border-radius: 8px; background-color:") + highlight +
                              QStringLiteral(";}");
    _titleNormalStyle = QStringLiteral("QLabel {color:") + normal + QStringLiteral(";}");
    _titleHoverStyle = QStringLiteral("QLabel {color:") + hovered + QStringLiteral(";}");
    _titleSelectedStyle = QStringLiteral("QLabel {color:") + selected + QStringLiteral(";}");
    // The radius is half of the 24-pixel side, which makes the badge a circle.
    _badgeStyle = QStringLiteral("QLabel {background-color:") + badge +
                  QStringLiteral("; border-radius: 12px; min-height: 24px; min-width: 24px;}");
}

void TabButton::setImageWidth(int width) {
    if (width == _imageWidth)
        return;
    _imageWidth = width;
    Q_EMIT styleSheetChanged();
}

void TabButton::setImageHeight(int height) {
    if (height == _imageHeight)
        return;
    _imageHeight = height;
    Q_EMIT styleSheetChanged();
}

void TabButton::setDefaultImageKey(const QString& key) {
    if (store(_defaultImageKey, key))
        Q_EMIT styleSheetChanged();
}

void TabButton::setHoverImageKey(const QString& key) {
    if (store(_hoverImageKey, key))
        Q_EMIT styleSheetChanged();
}

void TabButton::setSelectedImageKey(const QString& key) {
    if (store(_selectedImageKey, key))
        Q_EMIT styleSheetChanged();
}

// Called at the end of every applyState() and from rebuild() once the URLs are resolved, so each
// hover in and out also writes an entry.
void TabButton::logIconPaths() const {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("TabButton icon paths:");
        s.add_field("TabButton ID", _tabId);
        s.add_field("Normal state:", krel::qt::to_string(_defaultImageUrl));
        s.add_field("Hover  state:", krel::qt::to_string(_hoverImageUrl));
        s.add_field("Select state:", krel::qt::to_string(_selectedImageUrl));
    }
}

void TabButton::rebuild() {
    // The size is applied before the key check, so it takes effect even while keys are missing.
    _ui->button->setFixedSize(_imageWidth, _imageHeight);
    // The keys are written one at a time and each write lands here, so the URLs are first resolved
    // when the third key arrives. The fresh URLs reach the button at the next applyState().
    if (_defaultImageKey.isEmpty() || _hoverImageKey.isEmpty() || _selectedImageKey.isEmpty())
        return;
    _defaultImageUrl = imageUrl(_defaultImageKey);
    _hoverImageUrl = imageUrl(_hoverImageKey);
    _selectedImageUrl = imageUrl(_selectedImageKey);
    logIconPaths();
    buildThemeColours();
}

void TabButton::applyState(State state) {
    switch (state) {
    case State::Normal:
        setStyleSheet(_containerNormalStyle);
        _ui->title->setStyleSheet(_titleNormalStyle);
        QWidgetUtils::setPushButtonImages(_ui->button, _defaultImageUrl, {}, {}, {}, {});
        break;
    // The container's style is left alone: hover is entered only while the tab is not selected,
    // when the normal style is already in place.
    case State::Hover:
        _ui->title->setStyleSheet(_titleHoverStyle);
        QWidgetUtils::setPushButtonImages(_ui->button, _hoverImageUrl, {}, {}, {}, {});
        break;
    case State::Selected:
        setStyleSheet(_containerSelectedStyle);
        _ui->title->setStyleSheet(_titleSelectedStyle);
        QWidgetUtils::setPushButtonImages(_ui->button, _selectedImageUrl, {}, {}, {}, {});
        break;
    }
    // The container's QWidget rule also matches its descendants, so the badge needs a sheet of its
    // own to keep its colour and shape.
    _ui->notificationsCountLabel->setStyleSheet(_badgeStyle);
    logIconPaths();
}

bool TabButton::event(QEvent* event) {
    // Events can arrive while buildForm() is still running; until the form is complete they go
    // straight to the base class.
    if (_ui->title == nullptr)
        return ActivatableWidget::event(event);
    const bool selected = isSelected();
    switch (event->type()) {
    case QEvent::Show:
        applyState(selected ? State::Selected : State::Normal);
        return true;
    // A selected tab keeps its look under the pointer: enter, leave and release then fall through
    // to the base class. Otherwise they are consumed here and the base class does not see them.
    case QEvent::Leave:
        if (selected)
            break;
        applyState(State::Normal);
        return true;
    case QEvent::Enter:
        if (selected)
            break;
        applyState(State::Hover);
        return true;
    case QEvent::MouseButtonRelease:
        if (selected)
            break;
        // A release of any other button is consumed too, but emits nothing.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            Q_EMIT buttonClicked();
        return true;
    default:
        break;
    }
    return ActivatableWidget::event(event);
}

void TabButton::onApplicationThemeUpdated() {
    // Called directly as well because rebuild() stops before the colours while an image key is
    // empty. applyState() comes last so that it uses the new strings and URLs.
    buildThemeColours();
    Q_EMIT styleSheetChanged();
    applyState(isSelected() ? State::Selected : State::Normal);
}

bool TabButton::isSelected() const {
    // Events arrive while the form is being built.
    return _ui->button != nullptr && QWidgetUtils::isSelected(_ui->button);
}

void TabButton::setSelected(bool selected) {
    // Setting the present state again costs no restyling and no log entry. The change emits no
    // buttonClicked(), so a handler of that signal can call this without looping.
    if (selected == isSelected())
        return;
    QWidgetUtils::setSelected(_ui->button, selected);
    applyState(selected ? State::Selected : State::Normal);
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("TabButton selected state changed");
        s.add_field("TabButton ID", _tabId);
        s.add_field("Selected", selected ? 1 : 0);
    }
}

void TabButton::setNotificationCount(int count) {
    if (count == _notificationCount)
        return;
    // Stored as given, not clamped: after 250, notificationCount() returns 250 while the badge
    // reads "99+".
    _notificationCount = count;
    _ui->notificationsCountLabel->setText(count <= 0    ? QString()
                                          : count < 100 ? QString::number(count)
                                                        : QStringLiteral("99+"));
    _ui->notificationsCountLabel->setVisible(count > 0);
}

QString TabButton::badgeText() const {
    // isHidden() looks only at the badge's own flag, so the text is right even before the window
    // is shown, when isVisible() would still be false.
    return _ui->notificationsCountLabel->isHidden() ? QString() : _ui->notificationsCountLabel->text();
}

void TabButton::on_button_clicked() {
    Q_EMIT buttonClicked();
}
