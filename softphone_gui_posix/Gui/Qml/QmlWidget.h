// QmlWidget: a QML document shown in a widget screen, on the one engine (QmlEngine.h), so it shares
// the engine's root context, interceptor, image provider, helper functions and singletons. Users set
// their context properties on the (shared) root context, then call loadSource with the document's
// resource path (":/Gui/Qml/...").
//
// Loading and creation errors appear in red over the view, one block per error: "[<source>]", a line
// feed, the error's text and a line feed; the text is selectable, and the block goes when a later
// status has no errors. Hover events go on to the QML scene.
//
// Needs the engine: construct it only after QmlEngine::createInstance.
//
// Thread: the GUI thread.
#pragma once

#include <QQuickWidget>
#include <QUrl>

class QLabel;

class QmlWidget final : public QQuickWidget {
public:
    explicit QmlWidget(QWidget* parent = nullptr);
    ~QmlWidget() override;

    void loadSource(const QString& source);

    // The loaded document after interception; empty before loadSource.
    const QUrl& source() const { return _source; }
    // The error label; null before loadSource.
    QLabel* errorLabel() const { return _errorLabel; }

protected:
    bool event(QEvent* event) override;

private:
    void showErrors();

    QUrl _source;
    QLabel* _errorLabel = nullptr;
};
