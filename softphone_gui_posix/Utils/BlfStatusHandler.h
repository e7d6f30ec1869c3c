// BlfStatusHandler: shows a monitored number's busy lamp in a row: the indicator (whose image the
// style sheets choose by the boolean properties "idle", "ringing", "established", "dnd" and "error")
// and, in the full form, a text bubble with the state's name. The static look-ups ask the SDK for the
// lamp of a number, of a contact's "tel" entries or of a list of entries on the default account;
// without the SDK or an account they answer Unknown.
//
// The handler does not own its widgets; the row that embeds it does, and outlives it.
//
// Thread: the GUI thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_string.h"
#include "shared/Registrator/BusyLampField/BusyLampField.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <utility>

class QLabel;
class QWidget;

class BlfStatusHandler : public QObject {
    Q_OBJECT

public:
    using State = Rurezizer::BusyLampField::State;
    // A contact entry: its type text ("tel" for a number) and its value.
    using Entry = std::pair<QString, QString>;
    // The lamp of one number on the account in use.
    using Lookup = krel::callback<State(krel::string_ref number)>;

    BlfStatusHandler() = default;

    // The last three only in the full form (while indicator-only is off).
    void setWidgets(QWidget* indicator, QWidget* container, QWidget* textFrame, QLabel* label);
    void setIndicatorOnly(bool indicatorOnly) { _indicatorOnly = indicatorOnly; }
    void setBlfState(const State& state);
    State currentState() const { return _current; }

    static State getBlfStateForNumber(krel::string_ref number);
    static State getBlfStateForContact(krel::string_ref contactId);
    // Entries whose type is "tel" in any case, in order; the first state other than Unknown.
    static State getBlfStateForEntries(const QList<Entry>& entries);
    static State getBlfStateForEntries(const QList<Entry>& entries, const Lookup& lookup);
    static QString getBlfStateColor(const State& state);
    // Empty for Unknown.
    static QString getBlfStateText(const State& state);
    static bool isBlfStateKnown(const State& state);
    // A known state's property true and the other four false; other states change nothing.
    static void applyBlfStateProperties(QWidget* widget, const State& state);

public Q_SLOTS:
    void onSelectedChanged(bool selected);
    void onHoverChanged(bool hovered);

private:
    void restyleIndicator();

    QPointer<QWidget> _indicator;
    QPointer<QWidget> _container;
    QPointer<QWidget> _textFrame;
    QPointer<QLabel> _label;
    State _current;
    bool _indicatorOnly = false;
};
