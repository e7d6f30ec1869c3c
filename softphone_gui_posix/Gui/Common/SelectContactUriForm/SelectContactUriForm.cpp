/*
 * Builds a dialog around a combo box filled from a list of entries and emits the entry picked. The
 * combo box and _entries share one order, so the current index leads straight back to the entry.
 * Apart from that choice, the dialog tracks an on-top setting: a function supplies its text,
 * applyAlwaysOnTop turns it into a window flag and remembers the result, and onSettingsChanged
 * compares against that.
 */
#include "Gui/Common/SelectContactUriForm/SelectContactUriForm.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Gui/Common/ComboBox/ComboBox.h"
#include "Gui/Translation.h"
#include "Utils/QWidgetUtils.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include "Qt/krel_qt_string.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Initialised when the program loads, so the type is registered by name before a queued connection
// has to carry an entry.
const int contactEntryType = qRegisterMetaType<ContactEntry>("ContactEntry");

} // namespace

// The returned function looks the service up on each call, so it reads the current value and keeps
// no service alive in between. Without the service it gives an empty text, which counts as off.
SelectContactUriForm::AlwaysOnTopText SelectContactUriForm::desktopAlwaysOnTop() {
    return [] {
        using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;
        const auto keys = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
        return keys ? krel::qt::to_qstring(keys->keys().applicationWindowAlwaysOnTop.getStringValue().view()) : QString();
    };
}

SelectContactUriForm::SelectContactUriForm(QList<ContactEntry> entries, QWidget* parent, AlwaysOnTopText alwaysOnTop)
    : QDialog(parent, Qt::WindowFlags()), _entries(std::move(entries)), _alwaysOnTop(std::move(alwaysOnTop)) {
    (void)contactEntryType;
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("SelectContactUriForm"));
    setWindowModality(Qt::WindowModal);
    resize(400, 120);
    // Equal minimum and maximum sizes keep the user from resizing the dialog.
    setMinimumSize(400, 120);
    setMaximumSize(400, 120);
    auto* column = new QVBoxLayout(this);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(5);
    column->setContentsMargins(10, 10, 10, 10);
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("titleText"));
    _title->setMinimumSize(0, 20);
    // 16777215 is Qt's largest widget size, so the width is left unlimited and only the height is
    // fixed.
    _title->setMaximumSize(16777215, 20);
    _title->setWordWrap(false);
    column->addWidget(_title, 0, Qt::AlignHCenter);
    _select = new ComboBox(this);
    _select->setObjectName(QStringLiteral("selectBox"));
    _select->setMinimumSize(0, 35);
    _select->setMaximumSize(16777215, 35);
    _select->setIconSize(QSize(35, 35));
    _select->setFrame(true);
    column->addWidget(_select);
    auto* buttons = new QWidget(this);
    buttons->setObjectName(QStringLiteral("horizontalWidget"));
    buttons->setMinimumSize(0, 30);
    buttons->setMaximumSize(16777215, 30);
    auto* row = new QHBoxLayout(buttons);
    row->setObjectName(QStringLiteral("horizontalLayout"));
    row->setContentsMargins(0, 0, 0, 0);
    // These names matter: connectSlotsByName pairs them with on_okButton_clicked and
    // on_cancelButton_clicked, and the findChild calls below use their results unchecked.
    for (const char* name : {"okButton", "cancelButton"}) {
        auto* button = new QPushButton(buttons);
        button->setObjectName(QString::fromLatin1(name));
        button->setMinimumSize(0, 30);
        button->setMaximumSize(16777215, 30);
        row->addWidget(button);
    }
    column->addWidget(buttons);
    setWindowTitle(QCoreApplication::translate("SelectContactUriForm", "Select Form"));
    _title->setText(QCoreApplication::translate("SelectContactUriForm", "TextLabel"));
    // Finds children by object name, so it has to run after the buttons exist and are named.
    QMetaObject::connectSlotsByName(this);

    setWindowTitle(Rurezizer::translated("select_contact_entry"));
    _title->setText(Rurezizer::translated("please_select_contact_entry"));
    findChild<QPushButton*>(QStringLiteral("cancelButton"))->setText(Rurezizer::translated("cancel"));
    findChild<QPushButton*>(QStringLiteral("okButton"))->setText(Rurezizer::translated("select"));
    // Inserted at the end one by one, so that combo index n is _entries index n, which
    // on_okButton_clicked relies on.
    for (const ContactEntry& entry : _entries)
        _select->insertItem(_select->count(), QIcon(), entry.value);
    _select->setCurrentIndex(0);
    // Comes last because it also shows the dialog, which by now is filled and translated.
    applyAlwaysOnTop();
}

SelectContactUriForm::~SelectContactUriForm() = default;

void SelectContactUriForm::applyAlwaysOnTop() {
    const QString text = _alwaysOnTop ? _alwaysOnTop() : QString();
    // "1", "on" and "ON" count as on; "0", "true" and an empty text count as off.
    _onTop = text == QLatin1String("1") || text.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0;
    _applied = true;
    QWidgetUtils::setStayOnTop(this, _onTop, true);
}

// Reads the flag the window really has, not the remembered _onTop.
bool SelectContactUriForm::isAlwaysOnTop() const {
    return windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

void SelectContactUriForm::onSettingsChanged() {
    // Only a change of the preference re-applies it (which also shows the dialog again).
    const QString text = _alwaysOnTop ? _alwaysOnTop() : QString();
    // The meaning is compared, not the text: a change from "on" to "1" does nothing.
    const bool onTop = text == QLatin1String("1") || text.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0;
    if (!_applied || onTop != _onTop)
        applyAlwaysOnTop();
}

// The signal goes out before close, so directly connected receivers run while the dialog is still
// open. Closing a visible QDialog rejects it, so the dialog's result code does not tell select
// from cancel; the signal does.
void SelectContactUriForm::on_okButton_clicked() {
    const int index = _select->currentIndex();
    // With no entries there is nothing to report: the dialog only closes.
    if (index >= 0 && index < _entries.size())
        Q_EMIT onContactEntrySelected(_entries.at(index));
    close();
}

void SelectContactUriForm::on_cancelButton_clicked() {
    close();
}
