// The screen the dial pad tab shows in its details pane for three seconds after a transfer: on the
// left the party that was transferred, an arrow, on the right the party it went to, both taken from
// the redirection manager's flow. When the time is up, or at once when the flow lacks a party, it
// emits callTransferredScreenOnClose and the tab puts the call screen back; the screen never hides
// itself.
//
// For the host: refresh may close the screen before it returns (a party missing). A host that
// swaps the screen in after calling refresh checks isClosed first, or it would show an empty pane
// that nothing takes down again.
//
// Thread: the GUI thread.
#pragma once

#include "shared/EventHistory/Event.h"

#include <QWidget>

#include <functional>
#include <utility>

class CallTransferParticipant;
class QLabel;
class QTimer;

class CallTransferredScreen : public QWidget {
    Q_OBJECT

public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
    struct Environment {
        // The calls of the redirection manager's flow: the one transferred and the one it went to;
        // null for a side the flow does not have.
        std::function<std::pair<CallEventPointer, CallEventPointer>()> transferParties;
    };
    static Environment sdkEnvironment();

    static constexpr int closeDelayMs = 3000;
    // Below this width the participants share the room: each gets 40 % of it.
    static constexpr int fullWidth = 600;

    explicit CallTransferredScreen(QWidget* parent = nullptr);
    explicit CallTransferredScreen(Environment environment, QWidget* parent = nullptr);
    ~CallTransferredScreen() override;

    // Fills both parties and starts the three seconds again, or closes at once without both.
    virtual void refresh();

    // Closed: the signal went and no refresh came since (also before the first refresh).
    bool isClosed() const noexcept { return _closed; }
    // The participant width for a screen that wide.
    static int participantWidth(int screenWidth);

    CallTransferParticipant* transferredParticipant() const { return _transferred; }
    CallTransferParticipant* targetParticipant() const { return _target; }
    QTimer* closeTimer() const { return _closeTimer; }

Q_SIGNALS:
    void callTransferredScreenOnClose();

public Q_SLOTS:
    // The close timer's end.
    void onCloseTimeout();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void finish();

    Environment _environment;
    CallTransferParticipant* _transferred;
    CallTransferParticipant* _target;
    QLabel* _arrow;
    QTimer* _closeTimer;
    bool _closed = true;
};
