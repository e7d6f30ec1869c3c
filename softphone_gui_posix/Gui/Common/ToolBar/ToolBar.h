// The main window's vertical side bar. Its overflow button (Qt's "qt_toolbar_ext_button", shown
// when the tabs have no room) gets the menu picture with a hover picture, a fixed height of 50, a
// tool tip and tab focus, and stays just below the last visible item instead of at the bar's far end.
// A tool bar without an overflow button is left as Qt made it.
//
// CustomToolBarStyle makes the overflow extent 50; ToolButtonIconFilter swaps a tool button's icon
// on Enter and Leave; ExtensionButtonRepositionFilter moves the overflow button back below the last
// visible item whenever Qt shows, moves or resizes it. The filters live with the overflow button.
//
// Thread: the GUI thread.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QProxyStyle>
#include <QToolBar>

class QToolButton;

class ToolBar : public QToolBar {
public:
    static constexpr int extensionExtent = 50;

    explicit ToolBar(QWidget* parent = nullptr);
    // Null when Qt gave the bar no overflow button.
    QToolButton* extensionButton() const;
};

class CustomToolBarStyle : public QProxyStyle {
public:
    // Wraps `style`, which the proxy owns from then on (Qt's rule for proxy styles); null: a style of
    // the application's kind that the proxy makes.
    explicit CustomToolBarStyle(QStyle* style);
    // The tool bars' one proxy, owned by the application object (made again for a new one).
    static CustomToolBarStyle* shared();
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
};

class ToolButtonIconFilter : public QObject {
    Q_OBJECT
public:
    ToolButtonIconFilter(const QString& normalIconPath, const QString& hoverIconPath, QObject* parent);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QIcon _normal;
    QIcon _hover;
};

class ExtensionButtonRepositionFilter : public QObject {
public:
    // Parented to `overflowButton`; `toolBar` is not owned.
    ExtensionButtonRepositionFilter(QWidget* toolBar, QToolButton* overflowButton);

    // Moves the button to the last visible item's bottom plus the bar's spacing.
    static void reposition(QWidget* toolBar, QToolButton* button);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> _toolBar;
    bool _repositioning = false;
};
