#include "Gui/Common/TopBanner.h"

#include "Gui/Translation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

using Rurezizer::TopBanner::Request;
using Rurezizer::TopBanner::Type;

TopBanner::TopBanner(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("topBanner"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("topBannerTitle"));
    _message = new QLabel(this);
    _message->setObjectName(QStringLiteral("topBannerMessage"));
    _action = new QPushButton(this);
    _action->setObjectName(QStringLiteral("topBannerAction"));
    _dismiss = new QPushButton(QStringLiteral("\u00d7"), this);
    _dismiss->setObjectName(QStringLiteral("topBannerDismiss"));
    _dismiss->setFlat(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 12, 4);
    row->addWidget(_title);
    row->addWidget(_message, 1);
    row->addWidget(_action);
    row->addWidget(_dismiss);
    connect(_action, &QPushButton::clicked, this, &TopBanner::onActionClicked);
    connect(_dismiss, &QPushButton::clicked, this, &TopBanner::onDismissClicked);
    hide();
}

void TopBanner::showRequest(const krel::optional<Request>& request) {
    _request = request;
    if (!request) {
        hide();
        return;
    }
    _title->setText(request->title ? *request->title : defaultTitle(request->type));
    _message->setText(request->message ? request->message->text : QString());
    _message->setVisible(request->message.has_value() && !request->message->text.isEmpty());
    _action->setText(request->message ? request->message->actionTitle : QString());
    _action->setVisible(request->message && request->message->action);
    _dismiss->setVisible(isDismissible(request->type));
    show();
}

QString TopBanner::defaultTitle(Type type) {
    switch (type) {
    case Type::NoNetwork:
        return Rurezizer::translated("no_network_connection");
    case Type::RegistrationError:
        return Rurezizer::translated("registration_failed");
    case Type::CannotUpdateTheme:
        return Rurezizer::translated("cannot_update_the_theme_at_the_moment");
    case Type::SelectBlindTransferTarget:
        return Rurezizer::translated("please_select_call_target_blind_transfer");
    case Type::SelectAttendedTransferTarget:
        return Rurezizer::translated("please_select_call_target_attended_transfer");
    case Type::SelectCallForwardTarget:
        return Rurezizer::translated("please_select_call_forward_target");
    }
    return {};
}

bool TopBanner::isDismissible(Type type) {
    // A prompt for a transfer's or forward's target goes when its flow ends or is cancelled through
    // its own button; dismissing it would leave the call waiting with nothing on the screen to say so.
    switch (type) {
    case Type::SelectBlindTransferTarget:
    case Type::SelectAttendedTransferTarget:
    case Type::SelectCallForwardTarget:
        return false;
    default:
        return true;
    }
}

void TopBanner::onActionClicked() {
    if (_request && _request->message && _request->message->action) {
        const krel::callback<void()> action = _request->message->action;
        action();
    }
}

void TopBanner::onDismissClicked() {
    if (!_request)
        return;
    const Type type = _request->type;
    showRequest(krel::optional<Request>());
    if (_onDismiss)
        _onDismiss(type);
}
