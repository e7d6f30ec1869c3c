// The common base of the main window's tab pages: a left panel (a compose-chat header with its
// search field, a top area, the page's list and a bottom area) beside a right panel (a back bar over
// the page's details widget). The details widget shows while a row of the list is selected (or
// always, when the page asks); otherwise an EmptyDetailsView with the page's text takes its place.
//
// Narrow windows: under narrowWidth pixels the page shows one panel at a time. Narrowing with a row
// selected keeps the details (the left panel goes, LeftPanel) and remembers the row; without one it
// keeps the list (RightPanel). The back bar shows while a panel is collapsed and brings the list
// back. Widening again shows both panels and selects the remembered row anew. panelCollapsed
// reports every change of the collapsed panel.
//
// The page may host an ActiveCallsScreen: as its list (the dial pad) or in the top area (the other
// pages). The area that holds it hides while no call is listed and is sized for the rows it holds.
//
// The page is a SettingsDelegate while it lives: its compose-chat header follows the messaging
// activation state whenever the settings change. What it asks of the SDK goes through Environment.
//
// A page without a list (it never installed one) is fine: a resize treats it as having nothing
// selected, and the back button goes back to the list panel without touching a selection.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Delegates/SettingsDelegate.h"
#include "krel_string.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"
#include "shared/Messaging/MessagingActivationService.h"

#include <QItemSelection>
#include <QList>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class ActionLabel;
class ActiveCallsScreen;
class EmptyDetailsView;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
class TabListView;

class TabView : public QWidget, public SettingsDelegate {
    Q_OBJECT

public:
    enum class Panel : std::int32_t { LeftPanel = 0, RightPanel = 1, NoPanel = 2 };
    Q_ENUM(Panel)
    enum class PageKind : std::int32_t { DialPad = 0, Contacts = 1, Recents = 2, GroupChat = 3, CallLog = 4 };

    static constexpr int narrowWidth = 750;
    static constexpr int wideLeftPanelWidth = 320;
    static constexpr int activeCallRowHeight = 64;
    static constexpr int activeCallHeaderHeight = 40;

    struct Environment {
        // The messaging activation state the compose-chat header follows.
        std::function<Rurezizer::Messaging::ActivationState()> activationState;
        // Makes the page's active-calls screen, with no parent.
        std::function<ActiveCallsScreen*()> makeActiveCallsScreen;
    };
    static Environment sdkEnvironment();

    explicit TabView(QWidget* parent = nullptr, Environment environment = sdkEnvironment());
    ~TabView() override;

    // -- for the main window
    bool isCollapsed() const { return _collapsedPanel != Panel::NoPanel; }
    Panel collapsedPanel() const { return _collapsedPanel; }
    void setAlwaysShowDetails(bool on) { _alwaysShowDetails = on; }
    bool alwaysShowDetails() const { return _alwaysShowDetails; }
    void notifyCallStateChanged(Call::State::Type state, const Rurezizer::EventHistory::CallEvent::Pointer& call);
    void refreshActiveCalls();
    void clearActiveCallSelection();
    void reapplyActiveCallCounts();
    // The widgets that take the keyboard focus in each panel, in focus order; the details panel's
    // with the back button placed by insertBackButton.
    QList<QWidget*> listPanelAccessibilityWidgets() const;
    QList<QWidget*> detailsPanelAccessibilityWidgets() const;

    // -- the parts
    QWidget* leftPanel() const { return _leftPanel; }
    QWidget* rightPanel() const { return _rightPanel; }
    QWidget* topContainer() const { return _topContainer; }
    QWidget* listContainer() const { return _listContainer; }
    QWidget* bottomContainer() const { return _bottomContainer; }
    QWidget* detailsContainer() const { return _detailsContainer; }
    QWidget* searchBarAndComposeContainer() const { return _searchBarAndComposeContainer; }
    QWidget* backButtonContainer() const { return _backButtonContainer; }
    QPushButton* backButton() const { return _backButton; }
    QLabel* backLabel() const { return _backLabel; }
    QPushButton* composeChatButton() const { return _composeChatButton; }
    ActionLabel* startChatLabel() const { return _startChatLabel; }
    QLineEdit* searchField() const { return _searchField; }
    QSpacerItem* leftPanelSpacer() const { return _leftPanelSpacer; }
    QWidget* detailsWidget() const { return _detailsWidget; }
    EmptyDetailsView* emptyDetailsView() const { return _emptyDetailsView.get(); }
    TabListView* pageList() const { return _pageList; }
    ActiveCallsScreen* activeCallsScreen() const { return _activeCallsScreen.get(); }
    PageKind pageKind() const { return _pageKind; }
    bool composeChatAvailable() const { return _composeChatAvailable; }
    bool isNarrowLayout() const { return _narrowLayout; }
    QPersistentModelIndex savedIndex() const { return _savedIndex; }
    int activeCallsCount() const { return _activeCallsCount; }
    int activeCallsHeaderCount() const { return _activeCallsHeaderCount; }
    // What the listed calls want: one row height per call, one header height per section.
    int activeCallsHeight() const;
    static bool isNarrowWidth(int width) { return width < narrowWidth; }

    // SettingsDelegate
    void onSettingsChanged() override;

Q_SIGNALS:
    void panelCollapsed(TabView::Panel panel);
    void startGroupChat();

public Q_SLOTS:
    void showDetails();
    virtual void hideDetails();
    virtual void activeCallsListViewOnActiveCallCountChanged(int activeCallsCount, int activeCallsHeaderCount);
    virtual void onSelectionInListChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void on_composeChatButton_clicked();
    virtual void on_backButton_clicked();

protected:
    // Where the back button goes among the details panel's focus widgets; appended by default.
    virtual QList<QWidget*> insertBackButton(QList<QWidget*> widgets) const;
    virtual void onListModelReset();

    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

    // -- for the pages
    void setPageKind(PageKind kind) { _pageKind = kind; }
    // The details widget and the placeholder text shown in its place; the widget becomes a child of
    // the details area. A page installs its details widget before its list.
    void setDetailsWidget(QWidget* details, const QString& emptyText);
    // Puts another widget in the details area; the one there before stays where it is, as it is.
    void replaceDetailsWidget(QWidget* details);
    // Installs the page's list (owned by the page from then on) in the list area.
    void setListView(TabListView* list);
    void createActiveCallsScreen(bool asListView);
    void addToTopContainer(QWidget* widget);
    void addToBottomContainer(QWidget* widget);
    void setTopContainerHeight(int height);
    void setListContainerHeight(int height);
    void setBackText(const QString& text);
    void setComposeChatAvailable(bool available);
    void setCollapsedPanel(Panel panel);
    void updateDetailsVisibility();
    void adjustActiveCallsHeight();
    void updateComposeChatVisibility();

private:
    void buildForm();
    void connectSelectionModel();
    void connectModelReset();
    bool listHasSelection() const;
    QWidget* activeCallsContainer() const;
    static void collectFocusWidgets(const QWidget* root, QList<QWidget*>& out);

    Environment _environment;
    bool _composeChatAvailable = false;
    PageKind _pageKind = PageKind::DialPad;
    std::unique_ptr<ActiveCallsScreen> _activeCallsScreen;
    QPointer<QWidget> _detailsWidget;
    std::unique_ptr<EmptyDetailsView> _emptyDetailsView;
    bool _narrowLayout = false;
    bool _alwaysShowDetails = false;
    Panel _collapsedPanel = Panel::NoPanel;
    QPersistentModelIndex _savedIndex;
    TabListView* _pageList = nullptr;
    int _activeCallsCount = 0;
    int _activeCallsHeaderCount = 0;
    QMetaObject::Connection _modelResetConnection;
    QMetaObject::Connection _selectionConnection;

    QWidget* _leftPanel = nullptr;
    QWidget* _searchBarAndComposeContainer = nullptr;
    QPushButton* _composeChatButton = nullptr;
    ActionLabel* _startChatLabel = nullptr;
    QWidget* _searchContainer = nullptr;
    QLineEdit* _searchField = nullptr;
    QWidget* _topContainer = nullptr;
    QWidget* _listContainer = nullptr;
    QWidget* _bottomContainer = nullptr;
    QSpacerItem* _leftPanelSpacer = nullptr;
    QWidget* _rightPanel = nullptr;
    QWidget* _backButtonContainer = nullptr;
    QPushButton* _backButton = nullptr;
    QLabel* _backLabel = nullptr;
    QWidget* _detailsContainer = nullptr;
};
