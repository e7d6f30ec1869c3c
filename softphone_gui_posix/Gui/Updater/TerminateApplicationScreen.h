// The window shown while the program quits, restarts, logs out or resets: a plain window naming what
// is happening, over the window that was in front. It only informs; the process ends under it.
//
// Thread: the GUI thread.
#pragma once

#include "Services/Lifecycle/TerminationIntent.h"

#include <QWidget>

class QLabel;

namespace Rurezizer::Updater {

class TerminateApplicationScreen final : public QWidget {
    Q_OBJECT
public:
    TerminateApplicationScreen(const Termination::Intent& intent, QWidget* parent);

    static const char* intentName(const Termination::Intent& intent) noexcept {
        return Termination::intentName(intent);
    }
    const Termination::Intent& intent() const noexcept { return _intent; }
    QString text() const;

private:
    Termination::Intent _intent;
    QLabel* _label;
};

} // namespace Rurezizer::Updater
