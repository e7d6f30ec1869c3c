// The widgets of the logged-user panel by their object names, and its title line: a label that
// shows its text elided to its width and keeps the whole text, which is also its tooltip.
//
// Thread: the main thread.
#pragma once

#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"

#include <QLabel>

class QFrame;
class QVBoxLayout;

class LoggedUserInfoTitleLabel : public QLabel {
public:
    explicit LoggedUserInfoTitleLabel(QWidget* parent) : QLabel(parent) {}

    void setFullText(const QString& text);
    const QString& fullText() const noexcept { return _fullText; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showElided();

    QString _fullText;
};

struct LoggedUserInfoWidget::Form {
    QVBoxLayout* verticalLayout_13 = nullptr;
    QWidget* widget_17 = nullptr;
    QFrame* frame = nullptr;
    QLabel* loggedInUserAvatar = nullptr;
    QLabel* loggedInUserStatus = nullptr;
    QWidget* loggedInUserInitialsContainerWidget = nullptr;
    QLabel* loggedInUserInitialsLabel = nullptr;
    LoggedUserInfoTitleLabel* loggedInTitleLabel = nullptr;
    QLabel* loggedInUserBalanceLabel = nullptr;
};
