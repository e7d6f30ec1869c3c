// The strip across the top of the main window that shows one system notice at a time (no network,
// a failed registration, a call to pull, a missing emergency address, an update, a failed
// reprovisioning or theme update, a transfer or forward waiting for its target): the request the
// top-banner service reports as current. It keeps no queue and no timer.
//
// The first notice slides the card in from above while it fades in (200 ms); a different notice
// replaces the shown one in place; withdrawing the notice slides the card up and out, and the banner
// is hidden and cleared when that ends. A request of the shown type and text is ignored whole (its
// action too). The action button runs the request's action and then reports the type to the dismiss
// handler; the dismiss button (shown for the types the user may close) reports it alone.
//
// The banner follows a service through a subscription it holds itself, so nothing is told to a
// banner that is gone.
//
// Thread: the GUI thread.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class ElidedLabel;
class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QPushButton;

namespace Rurezizer {
class TopBannerService;
}

namespace Rurezizer::TopBanner {

// The order is the priority: the lowest type stored is the one shown.
enum class Type : std::int32_t {
    NoNetworkConnection = 0,
    RegistrationFailed = 1,
    CallPull = 2,
    NoEmergencyAddress = 3,
    UpdateReadyToInstall = 4,
    UpdateDownloadFailed = 5,
    UpdateReadyToDownload = 6,
    ReprovisioningFailed = 7,
    // A theme asked for by the user could not be fetched or applied.
    CannotUpdateTheme = 8,
    // A blind transfer, attended transfer or forward waits for the user to choose where it goes.
    SelectBlindTransferTarget = 9,
    SelectAttendedTransferTarget = 10,
    SelectCallForwardTarget = 11,
    // Earlier names of the first two.
    NoNetwork = NoNetworkConnection,
    RegistrationError = RegistrationFailed,
};

enum class Severity { Error, Warning, Info };

struct Action {
    QString title;
    krel::callback<void()> handler;
};

struct Request {
    Type type = Type::NoNetworkConnection;
    // None: the type's default message.
    krel::optional<QString> text;
    // Present: an action button with the title.
    krel::optional<Action> action;
};

} // namespace Rurezizer::TopBanner

class TopBanner : public QWidget {
    Q_OBJECT

public:
    static constexpr int animationMs = 200;

    using DismissCallback = std::function<void(Rurezizer::TopBanner::Type)>;

    explicit TopBanner(QWidget* parent = nullptr);
    ~TopBanner() override;

    void setDismissHandler(krel::callback<void(Rurezizer::TopBanner::Type)> handler);
    void setDismissCallback(DismissCallback callback);
    // Shows or replaces the notice; none withdraws it.
    void setRequest(krel::optional<Rurezizer::TopBanner::Request> request);
    void showRequest(const krel::optional<Rurezizer::TopBanner::Request>& request) { setRequest(request); }
    // Shows the service's current request and every later one while the banner lives.
    void follow(Rurezizer::TopBannerService& service);
    const krel::optional<Rurezizer::TopBanner::Request>& request() const noexcept { return _request; }

    // The translated default message of the type; empty outside the table.
    static QString defaultText(Rurezizer::TopBanner::Type type);
    static QString defaultTitle(Rurezizer::TopBanner::Type type) { return defaultText(type); }
    static Rurezizer::TopBanner::Severity severityOf(Rurezizer::TopBanner::Type type);
    // Whether the user may dismiss a request of the type.
    static bool isDismissible(Rurezizer::TopBanner::Type type);

    QWidget* card() const { return _card; }
    ElidedLabel* messageLabel() const { return _message; }
    QWidget* actionsWidget() const { return _actions; }
    QPushButton* actionButton() const { return _action; }
    QPushButton* dismissButton() const { return _dismiss; }
    QGraphicsOpacityEffect* opacityEffect() const { return _opacity; }
    QPropertyAnimation* positionAnimation() const { return _positionAnimation; }
    QPropertyAnimation* opacityAnimation() const { return _opacityAnimation; }

public Q_SLOTS:
    void onActionClicked();
    void onDismissClicked();
    void onAnimationFinished();

private:
    void animateCard(QPoint from, QPoint to, qreal fromOpacity, qreal toOpacity);
    void hideBanner(bool animated);
    void resetBanner();

    QWidget* _card;
    ElidedLabel* _message;
    QWidget* _actions;
    QPushButton* _action;
    QPushButton* _dismiss;
    QGraphicsOpacityEffect* _opacity;
    QPropertyAnimation* _positionAnimation;
    QPropertyAnimation* _opacityAnimation;
    krel::optional<Rurezizer::TopBanner::Request> _request;
    krel::callback<void(Rurezizer::TopBanner::Type)> _onDismiss;
    // Last: released first, so the service stops telling before anything else goes.
    krel::handle2 _subscription;
};
