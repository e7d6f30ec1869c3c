// The main window's separate call windows: one per group asked for, kept in a list while open. A
// split-off call's window is kept too, so that a later request for its group finds it.
#include "Gui/MainApplicationScreen.h"

#include "Utils/QWidgetUtils.h"
#include "Gui/Call/CallProgress/CallProgressDialog.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"

#include <QMetaMethod>
#include <QMetaObject>

#include <utility>

void MainApplicationScreen::callProgressSwitchToDialogLayout(QWidget*, krel::string callGroupId) {
    // Only a group that still has a live call gets a window here; the request for a single call
    // below checks no more than that its group is not empty.
    if (!CallUtils::groupHasLiveCall(callGroupId))
        return;
    showCallProgressDialog(callGroupId);
}

void MainApplicationScreen::callProgressShowCallProgressDialogForCall(
    Rurezizer::EventHistory::CallEvent::Pointer callEvent) {
    const krel::string group = CallUtils::groupOfCall(callEvent);
    if (group.empty())
        return;
    showCallProgressDialog(group);
}

// Returns the window already open for the group, or else makes one. The null test comes before the
// comparison because a window deleted on close empties its QPointer while the entry may still be
// in the list.
CallProgressDialog* MainApplicationScreen::showCallProgressDialog(const krel::string& callGroupId) {
    // A second window on one group would only show the same buttons twice.
    for (const QPointer<CallProgressDialog>& open : callDialogs)
        if (open && open->callGroupId().view() == callGroupId.view()) {
            QWidgetUtils::bringToFront(open);
            return open;
        }
    auto* dialog = new CallProgressDialog(this, nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    callDialogs.append(dialog);
    dialog->configureForCallGroup(callGroupId);
    dialog->show();
    return dialog;
}

// Entries whose window is already gone are swept out along with the given one.
void MainApplicationScreen::forgetCallProgressDialog(CallProgressDialog* dialog) {
    callDialogs.removeIf(
        [dialog](const QPointer<CallProgressDialog>& open) { return !open || open == dialog; });
}

void MainApplicationScreen::deleteCallProgressDialogs() {
    // The member is emptied before the first delete, so that a forgetCallProgressDialog call made
    // while a window goes down changes callDialogs and not the list being walked.
    const QList<QPointer<CallProgressDialog>> open = std::exchange(callDialogs, {});
    for (const QPointer<CallProgressDialog>& dialog : open)
        delete dialog.data();
}

void MainApplicationScreen::connectCallWindowRequests(QObject* source) {
    if (source == nullptr)
        return;
    static constexpr const char* requests[] = {
        "callProgressSwitchToDialogLayout(QWidget*,krel::string)",
        "callProgressShowCallProgressDialogForCall(Rurezizer::EventHistory::CallEvent::Pointer)",
    };
    // Signal and slot are looked up by the same text, so a renamed or retyped one is skipped at
    // run time without a compile error. The unique connection keeps a second call with the same
    // source from running a slot twice per signal.
    for (const char* request : requests) {
        const QByteArray signature = QMetaObject::normalizedSignature(request);
        const int signal = source->metaObject()->indexOfSignal(signature.constData());
        const int slot = metaObject()->indexOfSlot(signature.constData());
        if (signal >= 0 && slot >= 0)
            connect(source, source->metaObject()->method(signal), this, metaObject()->method(slot),
                    Qt::UniqueConnection);
    }
}
