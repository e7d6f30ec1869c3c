// The native object the messaging activation page calls (published to the page as
// "messageActivationMediator"): the page's "done" message becomes a signal.
//
// Thread: the GUI thread (the web channel delivers the page's calls there).
#pragma once

#include <QObject>
#include <QString>

class MessageActivationMediator : public QObject {
    Q_OBJECT
public:
    explicit MessageActivationMediator(QObject* parent = nullptr);

Q_SIGNALS:
    void messageActivationStateChanged();

public Q_SLOTS:
    // "true" in any letter case is completion (the JSON text of the boolean the page posts); anything
    // else, the JSON text of the string "true" among it, is ignored.
    void onMessageActivationStateChanged(QString msg);
};
