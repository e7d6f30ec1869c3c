// The strip across the top of the main window that tells of a lasting condition (no network, a
// failed registration, a transfer or forward waiting for its target), with an optional action and a
// dismiss button. It is hidden while it has no request.
//
// Thread: the GUI thread.
#pragma once

#include "krel_callback.h"
#include "krel_optional.h"

#include <QFrame>
#include <QString>

#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;

namespace Rurezizer::TopBanner {

enum class Type : std::int32_t {
    NoNetwork = 0,
    RegistrationError = 1,
    // A theme asked for by the user could not be fetched or applied.
    CannotUpdateTheme = 8,
    // A blind transfer, attended transfer or forward waits for the user to choose where it goes.
    SelectBlindTransferTarget = 9,
    SelectAttendedTransferTarget = 10,
    SelectCallForwardTarget = 11,
};

struct Message {
    QString text;
    // Runs when the message's action is pressed; none: the message has no action.
    krel::callback<void()> action;
    // The action button's text.
    QString actionTitle;
};

struct Request {
    Type type = Type::NoNetwork;
    krel::optional<QString> title;
    krel::optional<Message> message;
};

} // namespace Rurezizer::TopBanner

class TopBanner : public QFrame {
    Q_OBJECT

public:
    using DismissCallback = std::function<void(Rurezizer::TopBanner::Type)>;

    explicit TopBanner(QWidget* parent = nullptr);

    void setDismissCallback(DismissCallback callback) { _onDismiss = std::move(callback); }
    // Shows the request; none hides the banner.
    void showRequest(const krel::optional<Rurezizer::TopBanner::Request>& request);
    const krel::optional<Rurezizer::TopBanner::Request>& request() const noexcept { return _request; }
    // The text shown for the request's kind when it brings none of its own.
    static QString defaultTitle(Rurezizer::TopBanner::Type type);
    // Whether the user may dismiss a request of the kind.
    static bool isDismissible(Rurezizer::TopBanner::Type type);
    QPushButton* actionButton() const { return _action; }
    QPushButton* dismissButton() const { return _dismiss; }

public Q_SLOTS:
    void onActionClicked();
    void onDismissClicked();

private:
    krel::optional<Rurezizer::TopBanner::Request> _request;
    DismissCallback _onDismiss;
    QLabel* _title;
    QLabel* _message;
    QPushButton* _action;
    QPushButton* _dismiss;
};
