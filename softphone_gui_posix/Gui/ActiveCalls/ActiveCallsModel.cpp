/*
 * Turns the calls delivered by a Source into a flat list of header and call rows. reloadCalls
 * builds the complete wanted list from nothing: it picks one call per group, drops it into a
 * section's bucket and strings the buckets together in the configured order. applyRows then edits
 * the existing rows into that list with the matching Qt notifications. sdkSource supplies the
 * functions that read the SDK, looking its objects up at each call instead of keeping them.
 */
#include "Gui/ActiveCalls/ActiveCallsModel.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <algorithm>
#include <array>

namespace {

constexpr const char* defaultSectionOrder = "active,onHold,incoming,transfer";

// Null when there is no SDK instance or it has no calls area. Callers use the pointer within one
// call and do not store it.
Rurezizer::Instance::Calls* callsArea() {
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->calls.get() : nullptr;
}

// The same row of the list: the same section's header, or the same group's call row.
bool sameRow(const ActiveCallModelItem& a, const ActiveCallModelItem& b) {
    // Compares identity, not content: titles and start times may differ between rows that count as
    // the same, and applyRows updates those afterwards.
    if (a.isHeader != b.isHeader)
        return false;
    return a.isHeader ? a.section == b.section : a.callGroupId.view() == b.callGroupId.view();
}

} // namespace

ActiveCallsModel::Source ActiveCallsModel::sdkSource() {
    Source source;
    source.groupIds = [] {
        std::vector<krel::string> out;
        Rurezizer::Instance::Calls* const calls = callsArea();
        if (calls != nullptr && calls->conferences() != nullptr)
            for (const krel::string& id : calls->conferences()->getGroups())
                out.push_back(id);
        // Source promises ascending ids, so the order of getGroups is not relied on.
        std::sort(out.begin(), out.end(), [](const krel::string& a, const krel::string& b) { return a.view() < b.view(); });
        return out;
    };
    source.calls = [](const krel::string& groupId) {
        std::vector<CallEventPointer> out;
        Rurezizer::Instance::Calls* const calls = callsArea();
        if (calls != nullptr && calls->conferences() != nullptr)
            for (const CallEventPointer& call : calls->conferences()->getGroupCalls(groupId))
                out.push_back(call);
        // The SDK lists a group's calls by their events' addresses, which differ from run to run:
        // the group's first call is the one that started first (the address only breaks ties), so
        // a row stands for the same call every time.
        std::stable_sort(out.begin(), out.end(), [](const CallEventPointer& a, const CallEventPointer& b) {
            return a->timestamp < b->timestamp;
        });
        return out;
    };
    source.state = [](const CallEventPointer& call) { return CallUtils::callState(call); };
    source.isRedirectParticipant = [](const CallEventPointer& call) {
        if (Rurezizer::instance() == nullptr)
            return false;
        // The holder gives a weak reference; lock keeps the manager alive for the length of the
        // query, or yields null when it is gone, which counts as not taking part.
        const auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        return manager && manager->isRedirectParticipant(call);
    };
    source.holdStates = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* const calls = callsArea();
        return calls != nullptr && call ? calls->getHoldStates(call) : Call::HoldState{};
    };
    source.sectionOrder = [] {
        using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;
        // The built-in order stands in when there is no SDK instance or no key service to ask.
        if (Rurezizer::instance() == nullptr)
            return QString::fromLatin1(defaultSectionOrder);
        const auto keys = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
        return keys ? krel::qt::to_qstring(keys->keys().activeCallsSectionOrder.getCurrentValue().view())
                    : QString::fromLatin1(defaultSectionOrder);
    };
    return source;
}

ActiveCallsModel::ActiveCallsModel(QObject* parent) : ActiveCallsModel(sdkSource(), parent) {}

ActiveCallsModel::ActiveCallsModel(Source source, QObject* parent) : QAbstractListModel(parent), _source(std::move(source)) {
    qRegisterMetaType<ActiveCallModelItem>("ActiveCallModelItem");
}

// Qt expects a flat list to report no children for a valid parent, hence the 0.
int ActiveCallsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_items.size());
}

// The whole item travels in one QVariant under entryRole. Other roles, the display role included,
// get an invalid variant.
QVariant ActiveCallsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != entryRole || index.row() < 0 || index.row() >= _items.size())
        return {};
    return QVariant::fromValue(_items.at(index.row()));
}

QHash<int, QByteArray> ActiveCallsModel::roleNames() const {
    return {{entryRole, QByteArrayLiteral("entry")}};
}

QString ActiveCallsModel::sectionTitle(Section section) {
    switch (section) {
    case Section::Active: return Rurezizer::translated("ACTIVE");
    case Section::Incoming: return Rurezizer::translated("INCOMING");
    case Section::OnHold: return Rurezizer::translated("ON HOLD");
    case Section::Transfer: return Rurezizer::translated("TRANSFER");
    }
    return {};
}

// Produces two results: the ids of all groups with a live call, for the count, and the rows to
// show, which can be fewer when the order leaves a section out.
void ActiveCallsModel::reloadCalls() {
    QList<ActiveCallModelItem> items;
    _callGroupIds.clear();
    // Indexed by the numeric value of Section, so the size must grow with the enumeration.
    std::array<QList<ActiveCallModelItem>, 4> sections;
    for (const krel::string& groupId : _source.groupIds()) {
        for (const CallEventPointer& call : _source.calls(groupId)) {
            if (!call)
                continue;
            const Call::State::Type state = _source.state(call);
            // An ended call is passed over and the group's next one is tried: for a group holding
            // an ended call and then a ringing one, the ringing call stands for it. A group with
            // only ended calls gets no row.
            if (Call::isTerminalState(state))
                continue;
            // A sorted insert that skips ids already present, so a group id delivered twice is
            // counted once.
            const auto at = std::lower_bound(_callGroupIds.begin(), _callGroupIds.end(), groupId,
                                             [](const krel::string& a, const krel::string& b) { return a.view() < b.view(); });
            if (at == _callGroupIds.end() || at->view() != groupId.view())
                _callGroupIds.insert(at, groupId);
            ActiveCallModelItem item;
            item.callGroupId = groupId;
            item.startTime = call->timestamp;
            Section section = Section::Active;
            // The order of the tests decides between sections: a ringing call is Incoming even if
            // it takes part in a redirect, and an established, held call that takes part in one is
            // Transfer, not OnHold. Hold is queried only for established calls; a call still being
            // set up falls through to Active.
            if (state == Call::State::IncomingRinging) {
                section = Section::Incoming;
            } else if (_source.isRedirectParticipant(call)) {
                section = Section::Transfer;
            } else if (state == Call::State::Established) {
                const Call::HoldState hold = _source.holdStates(call);
                if (hold.local == Call::HoldState::held || hold.remote == Call::HoldState::held)
                    section = Section::OnHold;
            }
            sections[static_cast<std::size_t>(section)].append(item);
            // The group's first live call stands for it.
            break;
        }
    }
    static const std::array<std::pair<const char*, Section>, 4> names{{{"active", Section::Active},
                                                                        {"incoming", Section::Incoming},
                                                                        {"onHold", Section::OnHold},
                                                                        {"transfer", Section::Transfer}}};
    // With the order "active, onHold" and only two held calls, started at 50 and 20, the active
    // bucket is empty and adds nothing; the trimmed second name adds the on-hold header, then the
    // call from 20, then the one from 50.
    for (const QString& piece : _source.sectionOrder().split(QLatin1Char(','))) {
        const QString name = piece.trimmed();
        for (const auto& [known, section] : names) {
            if (name != QLatin1String(known))
                continue;
            QList<ActiveCallModelItem>& rows = sections[static_cast<std::size_t>(section)];
            if (rows.isEmpty())
                break;
            std::sort(rows.begin(), rows.end());
            // The header keeps an empty group id and start time 0; its section is what identifies
            // it across reloads.
            ActiveCallModelItem header;
            header.isHeader = true;
            header.title = sectionTitle(section);
            header.section = static_cast<int>(section);
            items.append(header);
            items.append(rows);
            // A section named twice is shown once.
            rows.clear();
            break;
        }
    }
    applyRows(items);
}

// Expects each row at most once in `rows`. Example: from [Active, g1, g2] to [Active, g2, OnHold,
// g1], nothing is removed, g2 moves from row 2 to row 1, the OnHold header is inserted at row 2,
// and g1 is then found in place at row 3, its widget untouched.
void ActiveCallsModel::applyRows(const QList<ActiveCallModelItem>& rows) {
    // Runs from the end so that a removal does not shift rows still to be looked at.
    for (int row = static_cast<int>(_items.size()) - 1; row >= 0; --row) {
        const ActiveCallModelItem& item = _items.at(row);
        if (std::any_of(rows.begin(), rows.end(), [&](const ActiveCallModelItem& wanted) { return sameRow(wanted, item); }))
            continue;
        beginRemoveRows(QModelIndex(), row, row);
        _items.removeAt(row);
        endRemoveRows();
    }
    // Every row left is wanted: each step either finds the wanted row at or below its place, or
    // inserts it.
    for (int row = 0; row < rows.size(); ++row) {
        const ActiveCallModelItem& wanted = rows.at(row);
        int at = -1;
        // Rows above `row` are already final, so the search starts there.
        for (int old = row; old < _items.size(); ++old) {
            if (sameRow(_items.at(old), wanted)) {
                at = old;
                break;
            }
        }
        if (at == -1) {
            beginInsertRows(QModelIndex(), row, row);
            _items.insert(row, wanted);
            endInsertRows();
            continue;
        }
        if (at != row) {
            // The found row lies below its target, so the target number can be passed as it is; Qt
            // counts the destination before the move, and a downward move would need one more.
            beginMoveRows(QModelIndex(), at, at, QModelIndex(), row);
            _items.move(at, row);
            endMoveRows();
        }
        ActiveCallModelItem& item = _items[row];
        // Kind and identity already agree, so only these two can differ. The view is told only
        // when one really does.
        if (item.title != wanted.title || item.startTime != wanted.startTime) {
            item = wanted;
            const QModelIndex changed = index(row, 0);
            Q_EMIT dataChanged(changed, changed, {entryRole});
        }
    }
}

// Headers have an empty group id. Without the isHeader test, an empty id, which the screen passes
// while no group is current, would match the first header.
int ActiveCallsModel::rowOfCallGroup(const krel::string& callGroupId) const {
    for (int row = 0; row < _items.size(); ++row)
        if (!_items.at(row).isHeader && _items.at(row).callGroupId.view() == callGroupId.view())
            return row;
    return -1;
}

int ActiveCallsModel::headerCount() const {
    return static_cast<int>(std::count_if(_items.begin(), _items.end(), [](const ActiveCallModelItem& item) { return item.isHeader; }));
}
