// The small fixed-size dialog in which the user picks one of a contact's numbers or addresses: a
// title line, a combo box of the entries' values in list order and "select" and "cancel". Select
// reports the chosen entry once and closes; cancel closes without a word. It shows itself when made
// and follows the preference that keeps the program's windows on top, also while it is open.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/SelectContactUriForm/ContactEntry.h"
#include "Rurezizer/Delegates/SettingsDelegate.h"

#include <QDialog>
#include <QList>

#include <functional>

class ComboBox;
class QLabel;
class QPushButton;

class SelectContactUriForm : public QDialog, public SettingsDelegate {
    Q_OBJECT
public:
    // The preference's text ("1" or "on" in any case is on); the desktop key's unless a test gives its own.
    using AlwaysOnTopText = std::function<QString()>;
    static AlwaysOnTopText desktopAlwaysOnTop();

    SelectContactUriForm(QList<ContactEntry> entries, QWidget* parent, AlwaysOnTopText alwaysOnTop = desktopAlwaysOnTop());
    ~SelectContactUriForm() override;

    void applyAlwaysOnTop();
    bool isAlwaysOnTop() const;

    // SettingsDelegate
    void onSettingsChanged() override;

Q_SIGNALS:
    void onContactEntrySelected(ContactEntry contactEntry);

private Q_SLOTS:
    void on_okButton_clicked();
    void on_cancelButton_clicked();

private:
    QList<ContactEntry> _entries;
    AlwaysOnTopText _alwaysOnTop;
    bool _applied = false;
    bool _onTop = false;
    QLabel* _title = nullptr;
    ComboBox* _select = nullptr;
};
