/*
 * Builds style sheet text from themed image paths and sets it on widgets, and switches the dynamic
 * properties that such sheets select on. The image setters for labels, buttons and other widgets
 * differ in their selector and meet in `setStateImages`, which writes one rule per state through
 * `imageRule`. The property setters meet in `setBoolProperty`, which polishes the widget after the
 * change. Opacity and shadow both use the widget's single graphics effect, so the later call
 * replaces the earlier one.
 */
#include "Utils/QWidgetUtils.h"

#include "Qt/krel_qt_string.h"
#include "Themes/Resources.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QPainterPath>
#include <QRegion>
#include <QStyle>
#include <QWidget>

namespace {

// With head "%1:hover {" and selector "QLabel" the result is "QLabel:hover {image: ...;}". The
// address is appended after `arg` has run, so a percent sign in it is not taken for a place
// marker.
QString imageRule(const char* head, const QString& selector, const QString& path, const char* property = "image") {
    return QString::fromLatin1(head).arg(selector) + QLatin1String(property) + QLatin1String(": ") +
           Resources::instance().getImageFileAsUrl(path, QString()) + QLatin1String(";}");
}

// Qt does not match style sheet rules again when a dynamic property changes; polishing makes it do
// so.
void repolish(QWidget* widget) {
    widget->style()->polish(widget);
}

} // namespace

void QWidgetUtils::setStateImages(QWidget* widget, const QString& normal, const QString& hover, const QString& selected,
                                  const QString& hoverSelected, const QString& disabled, const QString& selector) {
    if (widget == nullptr)
        return;
    // Order matters: of rules with equal weight the later one wins, so selected beats hover and
    // disabled beats both. The rule for hover and selected together has two conditions and
    // outweighs those with one.
    const std::pair<const char*, const QString*> states[] = {
        {"%1 {", &normal},
        {"%1:hover {", &hover},
        {"%1[selected='true'] {", &selected},
        {"%1:hover[selected='true'] {", &hoverSelected},
        {"%1:disabled {", &disabled},
    };
    QString sheet;
    for (const auto& [head, path] : states)
        if (!path->isEmpty())
            sheet += imageRule(head, selector, *path);
    // When all the paths are empty the sheet is empty too, which clears the rules set before.
    widget->setStyleSheet(sheet);
}

void QWidgetUtils::setLabelImages(QWidget* widget, const QString& normal, const QString& hover, const QString& selected) {
    // Without a rule for hover and selected together, a selected label keeps its selected image
    // under the pointer.
    setStateImages(widget, normal, hover, selected, QString(), QString(), QStringLiteral("QLabel"));
}

void QWidgetUtils::setPushButtonImages(QWidget* widget, const QString& normal, const QString& hover,
                                       const QString& selected, const QString& hoverSelected, const QString& disabled) {
    setStateImages(widget, normal, hover, selected, hoverSelected, disabled, QStringLiteral("QPushButton"));
}

void QWidgetUtils::setWidgetImages(QWidget* widget, const QString& normal, const QString& hover, const QString& selected,
                                   const QString& hoverSelected, const QString& disabled) {
    // Tested here as well because the class name is read from the widget before `setStateImages`
    // can make its own test.
    if (widget == nullptr)
        return;
    // The name comes from the meta-object, so a subclass without Q_OBJECT is matched by the name
    // of its nearest base that has it.
    setStateImages(widget, normal, hover, selected, hoverSelected, disabled,
                   QString::fromLatin1(widget->metaObject()->className()));
}

void QWidgetUtils::setPushButtonIcons(QWidget* widget, const QString& normal, const QString& hover,
                                      const QString& pressed, const QString& disabled) {
    const QString selector = QStringLiteral("QPushButton");
    QString sheet = imageRule("%1 {", selector, normal, "icon");
    // A button being pressed is normally hovered too; both rules weigh the same, so pressed has to
    // follow hover for its icon to show.
    const std::pair<const char*, const QString*> states[] = {
        {"%1:hover {", &hover}, {"%1:pressed {", &pressed}, {"%1:disabled {", &disabled}};
    for (const auto& [head, path] : states)
        if (!path->isEmpty())
            sheet += imageRule(head, selector, *path, "icon");
    widget->setStyleSheet(sheet);
}

void QWidgetUtils::applyToolTipStyle(QWidget* widget) {
    const QString sheet = widget->styleSheet();
    // Calling this again changes nothing, so the colours stay those of the first call until the
    // sheet is replaced. The image and icon setters replace the whole sheet, so call this after
    // them.
    if (sheet.contains(QLatin1String("QToolTip")))
        return;
    Resources& theme = Resources::instance();
    widget->setStyleSheet(sheet + QLatin1String("QToolTip {color: ") +
                          theme.getColor(QStringLiteral("desktopth_color_base_primary"), QStringLiteral("#00000000")) +
                          QLatin1String(";background-color: ") +
                          theme.getColor(QStringLiteral("desktopth_color_bg_main"), QStringLiteral("#00000000")) +
                          QLatin1String(";border: 0px;}"));
}

bool QWidgetUtils::isSelected(const QObject* object) {
    // An unset property reads as false.
    return object->property("selected").toBool();
}

void QWidgetUtils::setSelected(QWidget* widget, bool selected) {
    setBoolProperty(widget, QStringLiteral("selected"), selected);
}

void QWidgetUtils::setCustomSelected(QWidget* widget, bool selected) {
    setBoolProperty(widget, QStringLiteral("custom_selected"), selected);
}

void QWidgetUtils::setBoolProperty(QWidget* widget, const QString& name, bool value) {
    // The value must be stored before the polish, which matches the rules against the properties
    // as they are then.
    widget->setProperty(name.toUtf8().constData(), value);
    repolish(widget);
}

void QWidgetUtils::setMuteButtonState(QWidget* widget, bool muted) {
    setSelected(widget, muted);
    // The text names what a click will do, not the present state: a muted call gets the
    // "unmute_call" text.
    const QString text = krel::qt::to_qstring(krel::qt::translate(QString::fromLatin1(muted ? "unmute_call" : "mute_call")));
    widget->setToolTip(text);
    widget->setAccessibleName(text);
}

void QWidgetUtils::setDisabledWithOpacity(QWidget* widget, bool disabled) {
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(disabled ? 0.24 : 1.0);
    // The widget takes ownership and deletes the effect it had, including a drop shadow.
    widget->setGraphicsEffect(effect);
    widget->setEnabled(!disabled);
}

void QWidgetUtils::setDropShadow(QWidget* widget, const QColor& color, float blurRadius, float xOffset, float yOffset) {
    // Needs no parent, since `setGraphicsEffect` below hands it to the widget.
    auto* effect = new QGraphicsDropShadowEffect();
    effect->setXOffset(static_cast<double>(xOffset));
    effect->setYOffset(static_cast<double>(yOffset));
    effect->setBlurRadius(static_cast<double>(blurRadius));
    effect->setColor(color);
    widget->setGraphicsEffect(effect);
}

void QWidgetUtils::setRoundedMask(QWidget* widget, int radius) {
    QPainterPath path;
    // Taken from the size at the time of the call; after a resize the mask has to be set again.
    path.addRoundedRect(QRectF(widget->rect()), radius, radius, Qt::AbsoluteSize);
    widget->setMask(QRegion(path.toFillPolygon(QTransform()).toPolygon(), Qt::OddEvenFill));
}
