// One tab of the main window's side panel: a button that names a kind of page, shows whether that
// page is in front (the style sheet reads the dynamic property "selected") and carries a count badge.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/TabButton/Tabs.h"
#include "krel_string.h"

#include <QPushButton>

class QAccessibleInterface;
class QLabel;

class TabButton : public QPushButton {
    Q_OBJECT

public:
    TabButton(Tab::Type type, krel::string identifier, const QString& title, const QString& address,
              QWidget* parent = nullptr);

    Tab::Type type() const noexcept { return _type; }
    const krel::string& identifier() const noexcept { return _identifier; }
    const QString& address() const noexcept { return _address; }

    bool isSelected() const noexcept { return _selected; }
    void setSelected(bool selected);

    // Above 0 the badge shows the count ("99+" from 100 on); 0 or less hides it.
    void setBadgeCount(int count);
    int badgeCount() const noexcept { return _badgeCount; }
    // The badge's text as shown; empty while it is hidden.
    QString badgeText() const;

Q_SIGNALS:
    void buttonClicked();

private:
    Tab::Type _type;
    krel::string _identifier;
    QString _address;
    bool _selected = false;
    int _badgeCount = -1;
    QLabel* _badge;
};

// The accessible interface of TabButton (a page tab whose press switches to it, selected while its
// page is in front), installed as each application object is made; null for any other class name
// and for objects that are no widgets.
QAccessibleInterface* tabButtonAccessibleFactory(const QString& className, QObject* object);
