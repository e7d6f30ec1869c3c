/*
 * Shows a call action as a picture over a caption, tracks its visual state and turns presses into
 * a signal and a callback. Pictures come from image paths or asynchronous requests and land in
 * _pixmaps, indexed by VisualState; updateAppearance puts the one for the current state on screen
 * with the matching caption colour. Pointer events switch between Normal and Hovered and leave
 * Selected alone, which setSelected controls. Completions hold a bare this, so the destructor must
 * release the request handles.
 */
#include "Gui/Common/CallActionToolButton.h"

#include "Gui/Accessibility/AccessibleWidgetBase.h"
#include "Gui/Common/ElidedLabel/ElidedLabel.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Services/Assets/AssetRequestManager.h"
#include "Services/Translations/Impl/TranslationRequestManagerImpl.h"
#include "Themes/Resources.h"
#include "Utils/QWidgetUtils.h"
#include "shared/SdkServiceHolder.h"
#include "gui.softphone/shared/Styles/ButtonStyle.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <string>

namespace {

// Qt's default maximum for a widget's size; as a maximum width it leaves the width unbounded while
// the heights stay capped.
constexpr int widestWidget = 16777215;

QString translate(const Rurezizer::Translations::TranslationRequest& request) {
    using namespace Rurezizer::Translations;
    // Without a registered manager the static resolver answers, so titles and tool tips can still
    // be resolved.
    if (const auto manager = Rurezizer::SdkServiceHolder::get<TranslationRequestManager>().lock())
        return manager->resolveTranslation(request);
    return TranslationRequestManagerImpl::resolve(request);
}

QAccessibleInterface* makeAccessible(const QString& className, QObject* object) {
    if (className != QLatin1String("CallActionToolButton") || !object || !object->isWidgetType())
        return nullptr;
    // The selected state given to assistive clients is the separate accessible flag. A button
    // drawn as Selected is not reported as such until setAccessibleSelected is called.
    return new Rurezizer::Accessibility::CustomButtonAccessible<CallActionToolButton>(
        static_cast<QWidget*>(object),
        [](CallActionToolButton* button) { Q_EMIT button->callActionToolButtonClicked(); },
        [](const CallActionToolButton* button) { return button->isAccessibleSelected(); }, QAccessible::Button);
}

// Qt forgets the factories when an application object goes (and drops those installed before the
// first one), so the factory is installed as each application object is made.
void installAccessibleFactory() {
    QAccessible::installFactory(&makeAccessible);
}
Q_COREAPP_STARTUP_FUNCTION(installAccessibleFactory)

} // namespace

QAccessibleInterface* callActionToolButtonAccessibleFactory(const QString& className, QObject* object) {
    return makeAccessible(className, object);
}

CallActionToolButton::CallActionToolButton(QWidget* parent) : ActivatableWidget(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CallActionToolButton"));
    resize(67, 100);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    setMinimumSize(0, 0);
    setMaximumSize(widestWidget, 100);

    auto* horizontalLayout = new QHBoxLayout(this);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    _customToolButton = new QWidget(this);
    _customToolButton->setObjectName(QStringLiteral("customToolButton"));
    _customToolButton->setMinimumSize(0, 0);
    _customToolButton->setMaximumSize(widestWidget, 100);
    horizontalLayout->addWidget(_customToolButton);

    auto* verticalLayout = new QVBoxLayout(_customToolButton);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(5);
    verticalLayout->setContentsMargins(0, 5, 0, 5);
    _iconContainer = new QWidget(_customToolButton);
    _iconContainer->setObjectName(QStringLiteral("buttonIconContainer"));
    _iconContainer->setMinimumSize(0, 40);
    _iconContainer->setMaximumSize(widestWidget, 40);
    auto* iconLayout = new QHBoxLayout(_iconContainer);
    iconLayout->setObjectName(QStringLiteral("horizontalLayout_4"));
    iconLayout->setSpacing(0);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    _icon = new QLabel(_iconContainer);
    _icon->setObjectName(QStringLiteral("buttonIcon"));
    _icon->setMinimumSize(28, 28);
    _icon->setMaximumSize(28, 28);
    // Lets adjustToScreenHeight resize the label alone: the stored picture is stretched to the new
    // size without being loaded again.
    _icon->setScaledContents(true);
    iconLayout->addWidget(_icon);
    verticalLayout->addWidget(_iconContainer);

    _label = new ElidedLabel(_customToolButton);
    _label->setObjectName(QStringLiteral("buttonText"));
    _label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // Keeps markup characters in a caption literal instead of having them interpreted as rich
    // text.
    _label->setTextFormat(Qt::PlainText);
    _label->setAlignment(Qt::AlignCenter);
    _label->setContentsMargins(0, 0, 0, 0);
    verticalLayout->addWidget(_label);
    // Takes up the spare height, which keeps the picture and caption at the top. The layout owns
    // the item.
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    QMetaObject::connectSlotsByName(this);

    // Qt calls receivers in the order they were connected. Made in the constructor, this
    // connection runs the callback ahead of direct receivers connected later from outside, and
    // within the emit itself.
    connect(this, &CallActionToolButton::callActionToolButtonClicked, this,
            [this] {
                // The receivers of the signal, or the callback itself, may replace the callback (a
                // configured button does on a change of its definition): run a copy.
                if (_clickCallback) {
                    const krel::callback<void()> callback = _clickCallback;
                    callback();
                }
            },
            Qt::DirectConnection);
    setFocusPolicy(Qt::TabFocus);
    // setText does not update this name afterwards; setToolTipText is what replaces it.
    setAccessibleName(_label->fullText());
}

CallActionToolButton::~CallActionToolButton() {
    for (krel::handle2& pending : _pendingRequests)
        pending = nullptr;
}

void CallActionToolButton::setText(const QString& text) {
    _label->setText(text);
}

QString CallActionToolButton::text() const {
    return _label->fullText();
}

void CallActionToolButton::setToolTipText(const QString& text) {
    _customToolButton->setToolTip(text);
    setAccessibleName(text);
}

QString CallActionToolButton::toolTipText() const {
    return _customToolButton->toolTip();
}

void CallActionToolButton::hideText() {
    _label->hide();
}

void CallActionToolButton::showText() {
    _label->show();
}

bool CallActionToolButton::isTextShown() const {
    // Asks whether the caption was hidden explicitly. isVisible would also be false whenever the
    // button itself is not on screen.
    return !_label->isHidden();
}

void CallActionToolButton::setState(int state) {
    // An unchanged state stops here, which spares setting the caption's style sheet again.
    if (_state == state)
        return;
    _state = state;
    updateAppearance();
}

void CallActionToolButton::setSelected(bool selected) {
    // The call screens' style rules select on the dynamic property as well.
    if (QWidgetUtils::isSelected(this) != selected)
        QWidgetUtils::setSelected(this, selected);
    // Deselecting goes to Normal even with the pointer over the button; the next enter or move
    // event brings Hovered back.
    setState(selected ? Selected : Normal);
}

const QPixmap& CallActionToolButton::pixmapOf(VisualState state) const {
    return _pixmaps[state];
}

void CallActionToolButton::loadImage(VisualState state, const QString& path) {
    QPixmap pixmap;
    if (!path.isEmpty())
        pixmap.load(Resources::instance().getImageFile(path));
    // Stored even when null: an empty path or a failed load clears the picture of that state
    // instead of leaving the old one.
    _pixmaps[state] = pixmap;
    // A picture for another state is only kept; it appears when setState switches to that state.
    if (_state == state)
        updateAppearance();
}

void CallActionToolButton::setNormalImagePath(const QString& path) {
    loadImage(Normal, path);
}

void CallActionToolButton::setHoverImagePath(const QString& path) {
    loadImage(Hovered, path);
}

void CallActionToolButton::setSelectedImagePath(const QString& path) {
    loadImage(Selected, path);
}

// Unlike the single setters, where an empty path clears the picture, an empty argument here is
// skipped.
void CallActionToolButton::setImages(const QString& normal, const QString& hover, const QString& selected) {
    if (!normal.isEmpty())
        setNormalImagePath(normal);
    if (!hover.isEmpty())
        setHoverImagePath(hover);
    if (!selected.isEmpty())
        setSelectedImagePath(selected);
}

void CallActionToolButton::updateAppearance() {
    const bool highlighted = _state == Hovered || _state == Selected;
    // Hovered gives index 1 and Selected index 2, both with the highlight colour. Any other value
    // falls back to Normal, index 0, which keeps the index inside the three pictures.
    const int index = highlighted ? _state : Normal;
    const QString key = highlighted ? QStringLiteral("desktopth_color_text_conferencing_headings_highlight")
                                    : QStringLiteral("desktopth_color_text_conferencing_headings");
    const QString colour = Resources::instance().getColor(key, QStringLiteral("#00000000"));
    // There is no fallback between states: a state without a picture shows an empty icon.
    _icon->setPixmap(_pixmaps[index]);
    _label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    QWidgetUtils::applyToolTipStyle(this);
}

void CallActionToolButton::onApplicationThemeUpdated() {
    updateAppearance();
}

void CallActionToolButton::adjustToScreenHeight(int screenHeight) {
    _icon->setFixedSize(_iconSizes.forScreenHeight(screenHeight));
    // Only the row's height is fixed, so its width still follows the button. It is scaled along
    // with the icon so that the caption moves up when the icon shrinks.
    _iconContainer->setFixedHeight(_iconRowSizes.forScreenHeight(screenHeight).height());
}

void CallActionToolButton::applyStyle(const Rurezizer::Styles::ButtonStyle& style) {
    const QString title = translate(style.labels.normal);
    _label->setText(title);
    QString tip = translate(style.tooltip);
    // The tip also becomes the accessible name, so falling back to the title keeps a button
    // without a tool tip from being nameless.
    if (tip.isEmpty())
        tip = title;
    setToolTipText(tip);
    if (!style.icons) {
        setNormalImagePath(QString());
        setHoverImagePath(QString());
        setSelectedImagePath(QString());
        updateAppearance();
        return;
    }
    const krel::shared_ptr<Rurezizer::Assets::AssetRequestManager> assets =
        Rurezizer::SdkServiceHolder::get<Rurezizer::Assets::AssetRequestManager>().lock();
    // The order must follow VisualState, since the loop index is cast to it: 0 is Normal, 1 is
    // Hovered, and 2 pairs the style's active icon with Selected.
    const Rurezizer::Assets::AssetRequest* requests[3] = {&style.icons->normal, &style.icons->hover,
                                                          &style.icons->active};
    for (int i = 0; i < 3; ++i) {
        const auto state = static_cast<VisualState>(i);
        // Each completion reaches only a live button: the handle it came with is released (and the
        // request cancelled) by the next applyStyle and by the destructor.
        auto done = [this, state](Rurezizer::MediaProcessing::MediaProcessingResult result,
                                  krel::optional<QPixmap> pixmap) {
            if (result == Rurezizer::MediaProcessing::MediaProcessingResult::Success() && pixmap && !pixmap->isNull()) {
                _pixmaps[state] = *pixmap;
                // A picture for a state not on screen waits in _pixmaps without a redraw.
                if (_state == state)
                    updateAppearance();
                return;
            }
            // Selected has no default of its own and shares the hovered one: states 1 and 2 both
            // load customDefaultHoveredImage.
            loadImage(state, QString::fromLatin1(state == Normal ? customDefaultImage : customDefaultHoveredImage));
        };
        if (assets) {
            // Assigning the new handle releases the previous request for the same picture. The
            // completion does not touch the handle, so it may also run before this assignment.
            _pendingRequests[i] = assets->requestAssetPixmap(*requests[i], std::move(done));
        } else {
            // Without the service every picture is the default.
            _pendingRequests[i] = nullptr;
            // Runs the completion at once with a failure, so that a lacking service and a failed
            // request share one fallback path.
            done(Rurezizer::MediaProcessing::MediaProcessingResult::Unsupported(), {});
        }
    }
}

void CallActionToolButton::setClickCallback(const krel::callback<void()>& callback) {
    _clickCallback = callback;
}

// An empty function is stored as an empty callback, not wrapped. Wrapped, it would make
// hasClickCallback true and throw std::bad_function_call on a click.
void CallActionToolButton::setClickAction(std::function<void()> action) {
    if (action)
        _clickCallback = krel::callback<void()>([action = std::move(action)] { action(); });
    else
        _clickCallback = krel::callback<void()>();
}

void CallActionToolButton::reset() {
    _label->setText(QString());
    setToolTipText(QString());
    setNormalImagePath(QString::fromLatin1(customDefaultImage));
    setHoverImagePath(QString::fromLatin1(customDefaultHoveredImage));
    setSelectedImagePath(QString::fromLatin1(customDefaultHoveredImage));
    // This may happen while the callback itself is running; the click handler copes because it
    // calls a copy.
    _clickCallback = krel::callback<void()>();
    hide();
}

// A constant instead of the layout's own hint, so a long caption does not widen the button but is
// elided.
QSize CallActionToolButton::sizeHint() const {
    return {70, 100};
}

// Layouts treat the explicit minimum of 0 from the constructor as unset, so this hint is what
// reserves the 70 pixels.
QSize CallActionToolButton::minimumSizeHint() const {
    return {70, 100};
}

void CallActionToolButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Accepting and returning ends the event here, so a left release does not reach the parent
        // as well.
        event->accept();
        Q_EMIT callActionToolButtonClicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void CallActionToolButton::mouseMoveEvent(QMouseEvent* event) {
    // Brings the hover back when the state became Normal under a resting pointer, where no new
    // enter event comes. The bounds check matters because moves with a button held are delivered
    // from outside the widget too.
    if (rect().contains(event->position().toPoint()) && _state == Normal)
        setState(Hovered);
    QWidget::mouseMoveEvent(event);
}

void CallActionToolButton::enterEvent(QEnterEvent* event) {
    if (_state == Normal)
        setState(Hovered);
    QWidget::enterEvent(event);
}

void CallActionToolButton::leaveEvent(QEvent* event) {
    // Only a hover is undone, so a selected button stays selected when the pointer leaves.
    if (_state == Hovered)
        setState(Normal);
    QWidget::leaveEvent(event);
}
