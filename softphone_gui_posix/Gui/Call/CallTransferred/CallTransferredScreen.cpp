/*
 * Shows the two parties of a transfer side by side and reports when the display is over. Each
 * refresh asks the environment for both calls, then either fills the two participants and starts
 * the timer or ends at once. Both endings, the timeout and the missing party, meet in finish,
 * which sets the closed flag and emits the signal. On resize the screen sets only the
 * participants' widths, and they adapt their own contents.
 */
#include "Gui/Call/CallTransferred/CallTransferredScreen.h"

#include "Gui/Call/CallTransferred/CallTransferParticipant.h"
#include "krel_incident.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/EventHistory/RemoteUser.h"
#include "shared/SdkServiceHolder.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

CallTransferredScreen::Environment CallTransferredScreen::sdkEnvironment() {
    Environment environment;
    environment.transferParties = [] {
        // The manager is looked up and locked on each request, so the environment does not keep it
        // alive. Without a manager both sides are null, which refresh handles like a flow that
        // lacks its parties.
        auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        if (!manager)
            return std::pair<CallEventPointer, CallEventPointer>();
        return std::pair<CallEventPointer, CallEventPointer>(manager->getSource(), manager->getTarget());
    };
    return environment;
}

CallTransferredScreen::CallTransferredScreen(QWidget* parent) : CallTransferredScreen(sdkEnvironment(), parent) {}

CallTransferredScreen::CallTransferredScreen(Environment environment, QWidget* parent)
    : QWidget(parent), _environment(std::move(environment)) {
    setObjectName(QStringLiteral("CallTransferredScreen"));
    resize(609, 596);
    setWindowTitle(QString());
    auto* outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("verticalLayout_2"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* participants = new QWidget(this);
    participants->setObjectName(QStringLiteral("callParticipantsContainerWidget"));
    auto* row = new QHBoxLayout(participants);
    row->setObjectName(QStringLiteral("horizontalLayout_3"));
    row->setSpacing(0);
    // Only the left and right margins are dropped; the vertical ones stay as the layout reports
    // them.
    const QMargins margins = row->contentsMargins();
    row->setContentsMargins(0, margins.top(), 0, margins.bottom());
    // This expanding spacer and its twin at the row's end share the spare width, which keeps the
    // parties and the arrow centred.
    row->addItem(new QSpacerItem(0, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    _transferred = new CallTransferParticipant(participants);
    _transferred->setObjectName(QStringLiteral("callToBeTransferredWidget"));
    row->addWidget(_transferred);
    auto* status = new QWidget(participants);
    status->setObjectName(QStringLiteral("callTransferStatusWidget"));
    status->setMinimumSize(54, 350);
    status->setMaximumSize(100, 350);
    auto* statusColumn = new QVBoxLayout(status);
    statusColumn->setObjectName(QStringLiteral("verticalLayout_8"));
    _arrow = new QLabel(status);
    _arrow->setObjectName(QStringLiteral("transferArrow"));
    _arrow->setMinimumSize(30, 89);
    _arrow->setMaximumSize(72, 89);
    _arrow->setAlignment(Qt::AlignCenter);
    // No picture ships with the program yet: the arrow is a glyph.
    _arrow->setText(QStringLiteral("\u2192"));
    statusColumn->addWidget(_arrow);
    statusColumn->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    row->addWidget(status);
    _target = new CallTransferParticipant(participants);
    _target->setObjectName(QStringLiteral("callTransferredToWidget"));
    row->addWidget(_target);
    row->addItem(new QSpacerItem(0, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    outer->addWidget(participants);

    _closeTimer = new QTimer(this);
    // The timer repeats by default, so onCloseTimeout must stop it. It is not started here: a new
    // screen counts as closed until refresh.
    _closeTimer->setInterval(closeDelayMs);
    connect(_closeTimer, &QTimer::timeout, this, &CallTransferredScreen::onCloseTimeout);
}

CallTransferredScreen::~CallTransferredScreen() {
    // The timer is a child and is deleted only after this body, by the QObject base, so the
    // pointer is still valid here.
    _closeTimer->stop();
}

void CallTransferredScreen::refresh() {
    const auto [source, target] = _environment.transferParties ? _environment.transferParties()
                                                               : std::pair<CallEventPointer, CallEventPointer>();
    // Cleared before the parties are checked, so that finish has the last word: with a party
    // missing, isClosed is true again when the signal goes out.
    _closed = false;
    if (!source || !target) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("One of the two parties is not properly set. Do not show the TransferScreen. ");
            s.add_field("source : ", krel::string(source ? "valid" : "null"));
            s.add_field("target : ", krel::string(target ? "valid" : "null"));
        }
        // An earlier refresh may have left the timer running; without the stop its timeout would
        // emit the close signal a second time.
        _closeTimer->stop();
        finish();
        return;
    }
    _transferred->setRemoteUser(Rurezizer::EventHistory::getRemoteUser(*source));
    _target->setRemoteUser(Rurezizer::EventHistory::getRemoteUser(*target));
    // Starting a running timer restarts it, so the full 3000 ms count from the latest refresh.
    _closeTimer->start();
}

void CallTransferredScreen::onCloseTimeout() {
    // Stopped first: a host that refreshes the screen from the signal starts the time again.
    _closeTimer->stop();
    finish();
}

void CallTransferredScreen::finish() {
    // Set before the signal, so that a slot sees isClosed as true, and a slot that calls refresh
    // does not get its cleared flag overwritten afterwards.
    _closed = true;
    Q_EMIT callTransferredScreenOnClose();
}

// The two branches meet at the limit, as 600 * 0.4 is 240 as well. A width of 599 gives 239, since
// the fraction is cut off, and 500 gives 200 each, which leaves 100 for the arrow's column.
int CallTransferredScreen::participantWidth(int screenWidth) {
    return screenWidth >= fullWidth ? CallTransferParticipant::baseWidth : static_cast<int>(screenWidth * 0.4);
}

void CallTransferredScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The event's width is the screen's new one. Fixing the participants' width makes them resize,
    // and their own resizeEvent then adjusts picture and texts.
    const int width = participantWidth(event->size().width());
    _transferred->setFixedWidth(width);
    _target->setFixedWidth(width);
}
