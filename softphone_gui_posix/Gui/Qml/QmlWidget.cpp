/*
 * Shows one QML document on the shared engine, with a label over it for errors. loadSource
 * resolves the address, builds the label, connects the status signal and only then sets the
 * source. From then on a status change runs showErrors, which rebuilds the label's text from the
 * current error list. Hover events take a separate path through event, which hands the scene's
 * window a copy.
 */
#include "Gui/Qml/QmlWidget.h"

#include "Gui/Qml/QmlEngine.h"

#include <QCoreApplication>
#include <QHoverEvent>
#include <QLabel>
#include <QQmlError>
#include <QQuickWindow>
#include <QResizeEvent>

namespace {

// Keeps the label as large as the widget it covers.
class LabelSizer final : public QObject {
public:
    // The watched widget becomes the parent, so the sizer is deleted with it and needs no other
    // owner.
    LabelSizer(QWidget* watched, QLabel* label) : QObject(watched), _label(label) { watched->installEventFilter(this); }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            _label->setFixedSize(static_cast<QResizeEvent*>(event)->size());
        return false;
    }

private:
    QLabel* _label;
};

} // namespace

QmlWidget::QmlWidget(QWidget* parent) : QQuickWidget(QmlEngine::instance(), parent) {
    setResizeMode(QQuickWidget::SizeRootObjectToView);
    setAttribute(Qt::WA_Hover);
    setAttribute(Qt::WA_MouseTracking);
    setFocusPolicy(Qt::StrongFocus);
}

QmlWidget::~QmlWidget() = default;

void QmlWidget::loadSource(const QString& source) {
    // Resolved before loading, so that source() and the error text name the intercepted address:
    // ":/Gui/Qml/A.qml" is held as "qrc:/Gui/Qml/A.qml".
    _source = engine()->interceptUrl(QUrl(source, QUrl::TolerantMode), QQmlAbstractUrlInterceptor::QmlFile);
    _errorLabel = new QLabel(this);
    _errorLabel->setStyleSheet(QStringLiteral("color: red; font-size: 12px; font-family: courier; padding: 20px;"));
    _errorLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _errorLabel->setWordWrap(true);
    _errorLabel->setFixedSize(size());
    _errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _errorLabel->hide();
    new LabelSizer(this, _errorLabel);
    // Connected only after the label exists, because showErrors uses it without a null check.
    connect(this, &QQuickWidget::statusChanged, this, &QmlWidget::showErrors, Qt::DirectConnection);
    setSource(_source);
    // A document that fails at once reports its status before the connection could hear it.
    showErrors();
}

void QmlWidget::showErrors() {
    QString text;
    for (const QQmlError& error : errors())
        text += QStringLiteral("[%1]").arg(_source.toDisplayString()) + QLatin1Char('\n') + error.toString() +
                QLatin1Char('\n');
    _errorLabel->setText(text);
    _errorLabel->setVisible(!text.isEmpty());
}

bool QmlWidget::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove: {
        const auto* hover = static_cast<QHoverEvent*>(event);
        // A copy is sent because the original still goes to QQuickWidget::event below; what the
        // scene accepts or ignores marks only the copy.
        QHoverEvent copy(hover->type(), hover->position(), hover->globalPosition(), hover->oldPosF(),
                         hover->modifiers(), hover->pointingDevice());
        if (QQuickWindow* window = quickWindow())
            QCoreApplication::sendEvent(window, &copy);
        break;
    }
    default:
        break;
    }
    return QQuickWidget::event(event);
}
