// The browser of the messaging activation window: it injects the bridge script (Qt's web-channel
// client and the program's MessageActivation.js) into every page and frame, publishes the mediator
// over a web channel and re-emits the page's completion report.
//
// The page is a provider's, so it gets no more than it needs: screen capture stays off, and camera,
// microphone, screen and location requests are refused whatever origin asks. Other requests of the
// page's own origin go to the prompt; any other origin's are refused.
//
// Thread: the GUI thread.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>

class MessageActivationMediator;
class QWebChannel;
class QWebEngineProfile;

class MessageActivationWebView : public QWebEngineView {
    Q_OBJECT
public:
    // Asked for a feature request of the page's own origin that is not refused outright: true allows.
    using Prompt = std::function<bool(const QUrl& origin, QWebEnginePage::Feature feature)>;
    // A question to the user.
    static Prompt userPrompt();

    MessageActivationWebView(const QString& url, QWidget* parent, QWebEngineProfile* profile,
                             Prompt prompt = userPrompt());
    ~MessageActivationWebView() override;

    // What a request gets: refused for capture and location and for other origins, else the prompt's.
    static bool allows(const QUrl& pageUrl, const QUrl& origin, QWebEnginePage::Feature feature, const Prompt& prompt);

    MessageActivationMediator* mediator() const noexcept { return _mediator; }

Q_SIGNALS:
    void messageActivationStateChanged();

public Q_SLOTS:
    void onMessageActivationStateChanged();

private:
    QString _url;
    MessageActivationMediator* _mediator = nullptr;
    QWebChannel* _channel = nullptr;
    Prompt _prompt;
};
