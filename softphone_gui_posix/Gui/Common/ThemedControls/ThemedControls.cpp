/*
 * Turns image paths into widget style sheets through one signal per control. A setter stores the
 * path and emits styleSheetChanged(), which the constructor has connected to rebuild(); theme
 * updates and outside emitters take the same route. The rebuilds of button and label hand their
 * paths to QWidgetUtils, while checkbox and slider write the sheet text here.
 */
#include "Gui/Common/ThemedControls/ThemedControls.h"

#include "Themes/Resources.h"
#include "Utils/QWidgetUtils.h"

#include <QWheelEvent>

namespace {

// Tells the setter whether to signal. Setting a style sheet can make Qt write the qproperty-
// values again, and the equal value must stop here, or a rebuild would set off the next one.
bool store(QString& member, const QString& value) {
    if (member == value)
        return false;
    member = value;
    return true;
}

// The result is put straight after "image: ", so it has to be a complete style sheet value. It is
// asked for at each rebuild and not kept, because the picture can differ after a theme change.
QString url(const QString& path) {
    return Resources::instance().getImageFileAsUrl(path, QString());
}

} // namespace

// ---- ThemedButton

ThemedButton::ThemedButton(QWidget* parent) : GesturedButton(parent) {
    connect(this, &ThemedButton::styleSheetChanged, this, &ThemedButton::rebuild);
}

void ThemedButton::setNormalImagePath(const QString& path) {
    if (store(_normal, path))
        Q_EMIT styleSheetChanged();
}
void ThemedButton::setHoverImagePath(const QString& path) {
    if (store(_hover, path))
        Q_EMIT styleSheetChanged();
}
void ThemedButton::setSelectedImagePath(const QString& path) {
    if (store(_selected, path))
        Q_EMIT styleSheetChanged();
}
void ThemedButton::setSelectedHoverImagePath(const QString& path) {
    if (store(_selectedHover, path))
        Q_EMIT styleSheetChanged();
}
void ThemedButton::setDisabledImagePath(const QString& path) {
    if (store(_disabled, path))
        Q_EMIT styleSheetChanged();
}

void ThemedButton::onApplicationThemeUpdated() {
    Q_EMIT styleSheetChanged();
}

// Optional pictures fall back to required ones. With only normal A and hover B set, the call gets
// A, B, B, B, A. Adding a selected picture C gives A, B, C, B, A: selected-hover falls back to
// hover, not to selected.
void ThemedButton::rebuild() {
    if (_normal.isEmpty() || _hover.isEmpty())
        return;
    // QWidgetUtils resolves each path itself; the fallbacks are paths too.
    QWidgetUtils::setPushButtonImages(this, _normal, _hover, _selected.isEmpty() ? _hover : _selected,
                                      _selectedHover.isEmpty() ? _hover : _selectedHover,
                                      _disabled.isEmpty() ? _normal : _disabled);
    QWidgetUtils::applyToolTipStyle(this);
}

// The signal goes out for whichever mouse button was pressed, and before the base handler, so
// directly connected slots run before the button is down. Such a slot must not delete the button,
// as the base handler still uses it.
void ThemedButton::mousePressEvent(QMouseEvent* event) {
    Q_EMIT mousePressed();
    GesturedButton::mousePressEvent(event);
}

void ThemedButton::mouseReleaseEvent(QMouseEvent* event) {
    Q_EMIT mouseReleased();
    // QAbstractButton raises the button and emits clicked() here; the call goes past
    // GesturedButton.
    QAbstractButton::mouseReleaseEvent(event);
}

// ---- ThemedLabel

ThemedLabel::ThemedLabel(QWidget* parent) : ThemedLabel(true, parent) {}

ThemedLabel::ThemedLabel(bool hoverEnabled, QWidget* parent) : QLabel(parent), _hoverEnabled(hoverEnabled) {
    connect(this, &ThemedLabel::styleSheetChanged, this, &ThemedLabel::rebuild);
}

void ThemedLabel::setNormalImagePath(const QString& path) {
    if (store(_normal, path))
        Q_EMIT styleSheetChanged();
}
void ThemedLabel::setHoverImagePath(const QString& path) {
    if (store(_hover, path))
        Q_EMIT styleSheetChanged();
}
// Both members are assigned before the signal, so a rebuild never pairs a new picture with an old
// one.
void ThemedLabel::setImagePaths(const QString& normal, const QString& hover) {
    _normal = normal;
    _hover = hover;
    Q_EMIT styleSheetChanged();
}

void ThemedLabel::onApplicationThemeUpdated() {
    Q_EMIT styleSheetChanged();
}

void ThemedLabel::rebuild() {
    if (_normal.isEmpty() || _hover.isEmpty())
        return;
    // With hover disabled, normal A and hover B are passed as A, A, B. The hover picture therefore
    // stays required, as it still serves the last state.
    QWidgetUtils::setLabelImages(this, _normal, _hoverEnabled ? _hover : _normal, _hover);
}

// ---- ThemedCheckbox

ThemedCheckbox::ThemedCheckbox(QWidget* parent) : QCheckBox(parent) {
    connect(this, &ThemedCheckbox::styleSheetChanged, this, &ThemedCheckbox::rebuild);
}

void ThemedCheckbox::setOnStateImage(const QString& path) {
    if (store(_on, path))
        Q_EMIT styleSheetChanged();
}
void ThemedCheckbox::setOffStateImage(const QString& path) {
    if (store(_off, path))
        Q_EMIT styleSheetChanged();
}

void ThemedCheckbox::onApplicationThemeUpdated() {
    Q_EMIT styleSheetChanged();
}

void ThemedCheckbox::rebuild() {
    if (_on.isEmpty() || _off.isEmpty())
        return;
    // This replaces the checkbox's whole sheet, so rules set on the checkbox itself by others do
    // not survive a rebuild.
    setStyleSheet(QStringLiteral("QCheckBox {spacing: 5px; }QCheckBox::indicator { width: 70px; height: 30px; }"
                                 "QCheckBox::indicator:unchecked { image: ") +
                  url(_off) + QStringLiteral("; }QCheckBox::indicator:checked { image: ") + url(_on) +
                  QStringLiteral("; }"));
}

// ---- ThemedSlider

ThemedSlider::ThemedSlider(QWidget* parent) : QSlider(parent) {
    connect(this, &ThemedSlider::styleSheetChanged, this, &ThemedSlider::rebuild);
}

void ThemedSlider::setThumbImage(const QString& path) {
    if (store(_thumb, path))
        Q_EMIT styleSheetChanged();
}

void ThemedSlider::onApplicationThemeUpdated() {
    Q_EMIT styleSheetChanged();
}

void ThemedSlider::rebuild() {
    if (_thumb.isEmpty())
        return;
    // Appended, not replaced: the owner's sheet stays in front, and the last handle rule wins.
    setStyleSheet(styleSheet() + QStringLiteral("SettingsItemSliderWidget ThemedSlider::handle:horizontal {image: ") +
                  url(_thumb) +
                  QStringLiteral(";width: 20px;height: 20px;line-height: 30px;margin-top: -10px;margin-bottom: -10px;}"));
}

void ThemedSlider::wheelEvent(QWheelEvent* event) {
    // Returning before the base handler is what keeps the value still.
    if (ignoreWheelEvents)
        return;
    QAbstractSlider::wheelEvent(event);
}
