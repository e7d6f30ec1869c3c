#include "Gui/Common/AnimatedProgressWidget/AnimatedProgressWidget.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>
#include <QSpacerItem>
#include <QVBoxLayout>

AnimatedProgressWidget::AnimatedProgressWidget(QWidget* parent) : QWidget(parent, Qt::WindowFlags()) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("AnimatedProgressWidget"));
    setWindowModality(Qt::WindowModal);
    resize(300, 200);
    setMinimumSize(300, 200);
    setMaximumSize(300, 200);
    auto* outer = new QHBoxLayout(this);
    outer->setObjectName(QStringLiteral("horizontalLayout"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("AnimatedProgressFrame"));
    frame->setMinimumSize(300, 200);
    frame->setMaximumSize(300, 200);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto* inner = new QWidget(frame);
    inner->setObjectName(QStringLiteral("widget"));
    inner->setGeometry(0, 0, 300, 200);
    inner->setMinimumSize(300, 200);
    inner->setMaximumSize(300, 200);
    auto* row = new QHBoxLayout(inner);
    row->setObjectName(QStringLiteral("horizontalLayout_3"));
    row->setSpacing(0);
    row->setContentsMargins(0, 0, 0, 0);
    row->addItem(new QSpacerItem(32, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* container = new QWidget(inner);
    container->setObjectName(QStringLiteral("titleAndAnimatingViewContainer"));
    auto* column = new QVBoxLayout(container);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->addItem(new QSpacerItem(20, 24, QSizePolicy::Minimum, QSizePolicy::Expanding));
    _title = new QLabel(container);
    _title->setObjectName(QStringLiteral("progressTitleLabel"));
    _title->setAlignment(Qt::AlignCenter);
    column->addWidget(_title);
    auto* animating = new QWidget(container);
    animating->setObjectName(QStringLiteral("animatingViewContainer"));
    auto* viewRow = new QHBoxLayout(animating);
    viewRow->setObjectName(QStringLiteral("horizontalLayout_2"));
    viewRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    _view = new QLabel(animating);
    _view->setObjectName(QStringLiteral("progressAnimatingView"));
    _view->setMinimumSize(50, 30);
    _view->setMaximumSize(50, 30);
    _view->setScaledContents(true);
    viewRow->addWidget(_view);
    viewRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    column->addWidget(animating);
    column->addItem(new QSpacerItem(20, 24, QSizePolicy::Minimum, QSizePolicy::Expanding));
    row->addWidget(container);
    row->addItem(new QSpacerItem(49, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    outer->addWidget(frame);
    setWindowTitle(QCoreApplication::translate("AnimatedProgressWidget", "Progress"));
    QMetaObject::connectSlotsByName(this);

    setWindowFlag(Qt::FramelessWindowHint, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    _animation = new QMovie(QString::fromLatin1(animationFile), QByteArray(), this);
    _animation->start();
    _view->setAttribute(Qt::WA_NoSystemBackground, true);
    _view->setMovie(_animation);
}

AnimatedProgressWidget::~AnimatedProgressWidget() = default;

void AnimatedProgressWidget::setTitle(const QString& title) {
    _title->setText(title);
}
