// The window of the messaging activation page: it tells its owner when the page reports activation
// done, reloads the page when the network changes, and reports a terminated page renderer before it
// closes itself.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Web/MessageActivation/MessageActivationWebView.h"
#include "Rurezizer/Delegates/NetworkDelegate.h"

#include <QWidget>

class MessageActivationWidget : public QWidget, public NetworkDelegate {
    Q_OBJECT
public:
    // The page in the program's general web profile; `prompt` answers the page's other requests.
    MessageActivationWidget(const QString& url, QWidget* parent,
                            MessageActivationWebView::Prompt prompt = MessageActivationWebView::userPrompt());
    ~MessageActivationWidget() override;

    MessageActivationWebView* webView() const noexcept { return _webView; }

    // The title and text of the renderer-termination notice.
    static QString terminationTitle(QWebEnginePage::RenderProcessTerminationStatus status);
    static QString terminationText(int exitCode);

    // NetworkDelegate
    void onNetworkChangeDetected(Rurezizer::Network::Type type) override;

Q_SIGNALS:
    void messageActivationStateChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode);

    QWidget* _container = nullptr;
    QString _url;
    MessageActivationWebView* _webView = nullptr;
};
