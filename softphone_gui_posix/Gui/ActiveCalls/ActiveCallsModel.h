// The rows of the active-calls list: one per call group that still has a live call, in four sections
// (active, incoming, on hold, transfer), each non-empty section opened by a header row, the sections
// in the order of the desktop preference "activeCallsSectionOrder" (names separated by commas,
// compared exactly; a name it does not know is skipped, a section it leaves out is not shown).
//
// A group is represented by its first live call in the order the SDK lists them: ringing in puts it
// under incoming, taking part in a redirect flow under transfer, an established call held on either
// side under on hold, anything else under active. Within a section the rows are oldest first.
//
// The model does not follow the SDK: reloadCalls reads the calls again when its owner asks and
// brings its rows there by removing, moving and inserting rows (never a reset), so that a view's
// row widgets and its selection stay with the row they belong to: a call row is its group, a header
// its section. What it reads of the SDK goes through Source, so that tests give their own calls.
//
// Thread: the GUI thread.
#pragma once

#include "krel_string.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include <functional>
#include <vector>

struct ActiveCallModelItem {
    bool isHeader = false;
    // Header rows only.
    QString title;
    // Header rows only: ActiveCallsModel::Section.
    int section = 0;
    // Call rows only.
    krel::string callGroupId;
    // The representative call's time stamp (seconds since 2001-01-01 UTC); 0 for a header.
    double startTime = 0;

    bool operator<(const ActiveCallModelItem& other) const { return startTime < other.startTime; }
};
Q_DECLARE_METATYPE(ActiveCallModelItem)

class ActiveCallsModel : public QAbstractListModel {
    Q_OBJECT

public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

    enum class Section { Active = 0, Incoming = 1, OnHold = 2, Transfer = 3 };
    static constexpr int entryRole = Qt::UserRole;

    struct Source {
        // Ascending.
        std::function<std::vector<krel::string>()> groupIds;
        // In the order they started.
        std::function<std::vector<CallEventPointer>(const krel::string& groupId)> calls;
        std::function<Call::State::Type(const CallEventPointer&)> state;
        std::function<bool(const CallEventPointer&)> isRedirectParticipant;
        std::function<Call::HoldState(const CallEventPointer&)> holdStates;
        // The text of "activeCallsSectionOrder".
        std::function<QString()> sectionOrder;
    };
    static Source sdkSource();

    explicit ActiveCallsModel(QObject* parent = nullptr);
    ActiveCallsModel(Source source, QObject* parent);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void reloadCalls();
    // No bounds check: rows of valid indexes only.
    const ActiveCallModelItem& itemAt(int row) const { return _items.at(row); }
    // The first call row of the group; -1 when it has none (also when its section is hidden).
    int rowOfCallGroup(const krel::string& callGroupId) const;
    // Groups with a live call, shown or not.
    int activeCallsCount() const { return static_cast<int>(_callGroupIds.size()); }
    int headerCount() const;

    static QString sectionTitle(Section section);

private:
    // Brings _items to `rows` row by row; a row that is in both keeps its place in the view.
    void applyRows(const QList<ActiveCallModelItem>& rows);

    Source _source;
    std::vector<krel::string> _callGroupIds;
    QList<ActiveCallModelItem> _items;
};
