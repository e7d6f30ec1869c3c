/*
 * Turns the one current request into a styled card that slides and fades in or out. Requests from
 * a followed service and from direct callers both go through setRequest, which compares the new
 * one with the stored one, fills the card and chooses between entering, changing in place and
 * leaving. _request changes at once while the widgets catch up through two parallel animations, so
 * onAnimationFinished reads it to tell a finished exit from a finished entrance. The click slots
 * do not change _request themselves; they run callbacks, and the card changes when setRequest is
 * called again.
 */
#include "Gui/Common/TopBanner.h"

#include "Gui/Common/ElidedLabel/ElidedLabel.h"
#include "Services/TopBanner/TopBannerService.h"
#include "Gui/Translation.h"
#include "Utils/QWidgetUtils.h"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

using Rurezizer::TopBanner::Request;
using Rurezizer::TopBanner::Severity;
using Rurezizer::TopBanner::Type;

namespace {

struct Row {
    const char* key;
    Severity severity;
    bool dismissible;
};

// By type value, 0 to 11.
constexpr Row rows[] = {
    {"no_network_connection", Severity::Error, false},
    {"registration_failed", Severity::Error, false},
    {"call_pull", Severity::Info, true},
    {"error_no_emergency_address_title", Severity::Warning, true},
    {"update_ready_to_install", Severity::Info, true},
    {"update_download_failed", Severity::Warning, true},
    {"update_ready_to_download", Severity::Info, true},
    {"reprovisioning_failed", Severity::Warning, true},
    {"cannot_update_the_theme_at_the_moment", Severity::Warning, true},
    // A prompt for a transfer's or forward's target goes when its flow ends or is cancelled through
    // its own button; dismissing it would leave the call waiting with nothing on the screen to say so.
    {"please_select_call_target_blind_transfer", Severity::Info, false},
    {"please_select_call_target_attended_transfer", Severity::Info, false},
    {"please_select_call_forward_target", Severity::Info, false},
};

// The value indexes the table directly, so the range is checked first: 11 gives the last row,
// while 12 or -1 gives null. The lookups below turn null into an empty text, Info and not
// dismissible.
const Row* rowOf(Type type) {
    const auto value = static_cast<std::int32_t>(type);
    return value >= 0 && value < static_cast<std::int32_t>(std::size(rows)) ? &rows[value] : nullptr;
}

// An absent text equals only another absent text: a request that spells out the default message
// counts as different from one that leaves it out.
bool sameNotice(const Request& a, const Request& b) {
    return a.type == b.type && a.text.has_value() == b.text.has_value() && (!a.text || *a.text == *b.text);
}

} // namespace

TopBanner::TopBanner(QWidget* parent) : QWidget(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("topBannerWidget"));
    resize(500, 58);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The height is the card's 42 plus the container's margins of 8 above and below: 42 + 8 + 8 =
    // 58. Changing one of these means changing the others.
    setMinimumSize(0, 58);
    setMaximumSize(QWIDGETSIZE_MAX, 58);
    auto* container = new QVBoxLayout(this);
    container->setObjectName(QStringLiteral("topBannerContainerLayout"));
    container->setSpacing(0);
    container->setContentsMargins(8, 8, 8, 8);
    _card = new QWidget(this);
    _card->setObjectName(QStringLiteral("topBannerCardWidget"));
    _card->setAttribute(Qt::WA_StyledBackground);
    _card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _card->setMinimumSize(0, 42);
    _card->setMaximumSize(QWIDGETSIZE_MAX, 42);
    container->addWidget(_card);
    auto* row = new QHBoxLayout(_card);
    row->setObjectName(QStringLiteral("topBannerLayout"));
    row->setSpacing(12);
    row->setContentsMargins(16, 6, 16, 6);
    _message = new ElidedLabel(_card);
    _message->setObjectName(QStringLiteral("topBannerMessageLabel"));
    _message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(_message);
    _actions = new QWidget(_card);
    _actions->setObjectName(QStringLiteral("topBannerActionsWidget"));
    _actions->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    row->addWidget(_actions);
    auto* buttons = new QHBoxLayout(_actions);
    buttons->setObjectName(QStringLiteral("topBannerActionsLayout"));
    buttons->setSpacing(8);
    buttons->setContentsMargins(0, 0, 0, 0);
    _action = new QPushButton(_actions);
    _action->setObjectName(QStringLiteral("topBannerActionButton"));
    buttons->addWidget(_action);
    _dismiss = new QPushButton(_actions);
    _dismiss->setObjectName(QStringLiteral("topBannerDismissButton"));
    buttons->addWidget(_dismiss);

    _opacity = new QGraphicsOpacityEffect(_card);
    _positionAnimation = new QPropertyAnimation(_card, "pos", this);
    _opacityAnimation = new QPropertyAnimation(_opacity, "opacity", this);
    _card->setGraphicsEffect(_opacity);
    _opacity->setOpacity(1.0);
    for (QPropertyAnimation* animation : {_positionAnimation, _opacityAnimation}) {
        animation->setDuration(animationMs);
        animation->setEasingCurve(QEasingCurve::OutCubic);
    }
    // One signal stands for both animations, since they share a duration and are started together.
    // stop() does not emit finished, so an animation cut short by a new one does not reach the
    // handler.
    connect(_positionAnimation, &QAbstractAnimation::finished, this, &TopBanner::onAnimationFinished);
    _message->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _dismiss->setText(Rurezizer::translated("dismiss"));
    _positionAnimation->stop();
    _opacityAnimation->stop();
    resetBanner();
    connect(_action, &QAbstractButton::clicked, this, &TopBanner::onActionClicked);
    connect(_dismiss, &QAbstractButton::clicked, this, &TopBanner::onDismissClicked);
}

TopBanner::~TopBanner() = default;

void TopBanner::setDismissHandler(krel::callback<void(Type)> handler) {
    _onDismiss = std::move(handler);
}

void TopBanner::setDismissCallback(DismissCallback callback) {
    // An empty std::function has to become an empty callback. Wrapped in the lambda it would look
    // set, and a click would throw std::bad_function_call.
    if (callback)
        _onDismiss = krel::callback<void(Type)>([callback = std::move(callback)](Type type) { callback(type); });
    else
        _onDismiss = krel::callback<void(Type)>();
}

void TopBanner::follow(Rurezizer::TopBannerService& service) {
    _subscription = service.subscribe([this](const krel::optional<Request>& current) { setRequest(current); });
    // Subscribing does not report the present state, so it is fetched here; otherwise a notice
    // already standing would stay unseen until the next change.
    setRequest(service.current());
}

QString TopBanner::defaultText(Type type) {
    const Row* row = rowOf(type);
    return row != nullptr ? Rurezizer::translated(row->key) : QString();
}

Severity TopBanner::severityOf(Type type) {
    const Row* row = rowOf(type);
    return row != nullptr ? row->severity : Severity::Info;
}

bool TopBanner::isDismissible(Type type) {
    const Row* row = rowOf(type);
    return row != nullptr && row->dismissible;
}

void TopBanner::setRequest(krel::optional<Request> request) {
    // Read before _request is replaced: it later separates a change in place from an entrance.
    const bool wasShown = _request.has_value();
    if (_request && request && sameNotice(*_request, *request))
        return;
    _request = std::move(request);
    // Withdrawing when nothing is stored comes through here too; hideBanner then resets at once if
    // the card is not visible.
    if (!_request) {
        hideBanner(true);
        return;
    }
    const QString message = _request->text ? *_request->text : defaultText(_request->type);
    const Severity severity = severityOf(_request->type);
    QWidgetUtils::setBoolProperty(_card, QStringLiteral("error"), severity == Severity::Error);
    QWidgetUtils::setBoolProperty(_card, QStringLiteral("warning"), severity == Severity::Warning);
    QWidgetUtils::setBoolProperty(_card, QStringLiteral("info"), severity == Severity::Info);
    // The label shows the text, and its tool tip, as plain text (ElidedLabel).
    _message->setText(message);
    _action->setVisible(_request->action.has_value());
    if (_request->action)
        _action->setText(_request->action->title);
    _dismiss->setVisible(isDismissible(_request->type));
    // isHidden reads each button's own flag. isVisible would be false for both as long as the
    // banner itself is not on screen, and the actions would be hidden on every first notice.
    _actions->setVisible(!_action->isHidden() || !_dismiss->isHidden());
    // An entrance still running is left alone and finishes with the new content.
    if (wasShown)
        return;
    show();
    // Runs the pending layout pass now, so that the target comes from the present geometry. With
    // margins of 8 it is (8, 8).
    layout()->activate();
    const QPoint target = layout()->contentsRect().topLeft();
    // No request was stored, so a running animation is an exit: the card turns round from its
    // present place and opacity without a jump. Otherwise it starts at y -42, just above the
    // banner's top edge.
    if (_positionAnimation->state() == QAbstractAnimation::Running)
        animateCard(_card->pos(), target, _opacity->opacity(), 1.0);
    else
        animateCard(QPoint(target.x(), -_card->height()), target, 0.0, 1.0);
}

// Both animations are stopped before anything is set, so that neither overwrites the starting
// values. The card takes its starting place and opacity at once, before the first animation step.
void TopBanner::animateCard(QPoint from, QPoint to, qreal fromOpacity, qreal toOpacity) {
    _positionAnimation->stop();
    _opacityAnimation->stop();
    _card->move(from);
    _opacity->setOpacity(fromOpacity);
    _positionAnimation->setStartValue(from);
    _positionAnimation->setEndValue(to);
    _opacityAnimation->setStartValue(fromOpacity);
    _opacityAnimation->setEndValue(toOpacity);
    _positionAnimation->start();
    _opacityAnimation->start();
}

void TopBanner::hideBanner(bool animated) {
    // A card that is not on screen has nothing to slide, so it is cleared directly. A visible one
    // leaves from wherever it is, even halfway through its entrance, and is cleared by
    // onAnimationFinished.
    if (animated && _card->isVisible()) {
        layout()->activate();
        const int x = layout()->contentsRect().topLeft().x();
        animateCard(_card->pos(), QPoint(x, -_card->height()), _opacity->opacity(), 0.0);
        return;
    }
    _positionAnimation->stop();
    _opacityAnimation->stop();
    resetBanner();
}

// Brings the banner back to its empty, hidden state without touching _request. The opacity has to
// return to 1 because an exit leaves it at 0.
void TopBanner::resetBanner() {
    for (const char* property : {"error", "warning", "info"})
        QWidgetUtils::setBoolProperty(_card, QString::fromLatin1(property), false);
    // The elided label draws its full text, which QLabel::clear would leave behind.
    _message->setText(QString());
    _message->setToolTip(QString());
    _action->hide();
    _dismiss->hide();
    _actions->hide();
    _opacity->setOpacity(1.0);
    hide();
}

void TopBanner::onAnimationFinished() {
    // An entrance ends here too, but with a request stored, and then the card must stay as it is.
    if (!_request) {
        // Both run the same time, but the opacity's last step may come after this one in the same
        // tick and would fade the reset card out again.
        _opacityAnimation->stop();
        resetBanner();
    }
}

void TopBanner::onActionClicked() {
    if (!_request || !_request->action)
        return;
    // Taken before the handler runs, so the type reported is that of the clicked notice even if
    // the handler makes another one current.
    const Type type = _request->type;
    // A copy: the action may replace or withdraw the request that holds it.
    const krel::callback<void()> handler = _request->action->handler;
    // An empty handler is skipped, but the type is still reported below.
    if (handler)
        handler();
    if (_onDismiss) {
        // A copy, so that a handler which installs another dismiss handler does not destroy the
        // one being run.
        const krel::callback<void(Type)> dismiss = _onDismiss;
        dismiss(type);
    }
}

void TopBanner::onDismissClicked() {
    if (!_request || !_onDismiss)
        return;
    const krel::callback<void(Type)> dismiss = _onDismiss;
    dismiss(_request->type);
}
