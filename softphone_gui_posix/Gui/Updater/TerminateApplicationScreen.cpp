#include "Gui/Updater/TerminateApplicationScreen.h"

#include "Gui/Common/AnimatedProgressWidget/AnimatedProgressWidget.h"
#include "Gui/Translation.h"

#include <QLabel>
#include <QVBoxLayout>

namespace Rurezizer::Updater {

// A window of its own (not a child drawn into the parent), kept above its parent.
TerminateApplicationScreen::TerminateApplicationScreen(const Termination::Intent& intent, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), _intent(intent),
      _label(new QLabel(this)) {
    setObjectName(QStringLiteral("TerminateApplicationScreen"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    _label->setText(Rurezizer::translated(intentName(_intent)));
    _label->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->addWidget(_label);
    // The process ends under the window: the busy indicator shows it is still at work meanwhile.
    auto* progress = new AnimatedProgressWidget(this);
    progress->setObjectName(QStringLiteral("progressIndicator"));
    layout->addWidget(progress, 0, Qt::AlignHCenter);
    setWindowTitle(_label->text());
}

QString TerminateApplicationScreen::text() const {
    return _label->text();
}

} // namespace Rurezizer::Updater
