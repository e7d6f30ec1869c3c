/*
 * Compares the page's text and signals at once, keeping no state, so repeated matching messages
 * emit repeatedly.
 */
#include "Gui/Web/MessageActivation/MessageActivationMediator.h"

MessageActivationMediator::MessageActivationMediator(QObject* parent) : QObject(parent) {}

void MessageActivationMediator::onMessageActivationStateChanged(QString msg) {
    if (msg.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        Q_EMIT messageActivationStateChanged();
}
