// The history menus' delete entries per list kind, and the flows: refused once while a fetch runs,
// the calls of a conversation only after "yes" and without its messages, and the pending requests
// the screen keeps.
#include "qt_app_test_support.h"

#include "Utils/MessagesUtils_Deletion.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <string>
#include <vector>

namespace {

using MessagesUtils::MessagingMenuAction;
using Query = Rurezizer::EventHistory::Storage::Query;

// Checks the delete entries of the history menus and what each delete action does, without a real
// history or real question boxes. RecordingDeletion stands in as the backend for the length of a
// scope, writes each request as a line of text and keeps the completions it is given. The table
// tests compare those lines, or the menu's entries turned into text, with the expected ones.
// Completions run when the test calls them, which separates starting a deletion from finishing it.
std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

class RecordingDeletion final : public MessagesUtils::DeletionBackend {
public:
    // Set by a test to act as if a history fetch were running.
    bool syncing = false;
    // What confirm returns: true is the user's "yes", false is "no".
    bool answer = true;
    std::vector<std::string> log;
    // Held back rather than called, so that a test can see that nothing is reported until the
    // deletion itself ends.
    std::vector<MessagesUtils::Completion> completions;

    bool syncInProgress() override { return syncing; }
    void showSyncInProgress(QWidget*) override { log.push_back("sync box"); }
    bool confirm(QWidget*, const QString& text) override {
        // The question is logged before the answer is given, so a refused deletion still leaves
        // its "ask" line.
        log.push_back("ask " + text.toStdString());
        return answer;
    }
    krel::handle2 deleteEvents(QWidget*, const Query& q, MessagesUtils::Completion c) override {
        log.push_back("events " + describe(q));
        completions.push_back(std::move(c));
        // An empty handle: there is no running work behind this backend that could be cancelled.
        return krel::handle2();
    }
    krel::handle2 deleteStream(QWidget*, const krel::string& key, MessagesUtils::Completion c) override {
        log.push_back("stream " + str(key.view()));
        completions.push_back(std::move(c));
        return krel::handle2();
    }
    krel::handle2 deleteAllStreams(QWidget*, MessagesUtils::Completion c) override {
        log.push_back("all streams");
        completions.push_back(std::move(c));
        return krel::handle2();
    }
    // Takes no completion, unlike the other deletions, so flows that end here add nothing to
    // completions.
    void deleteEventsNow(const Query& q) override { log.push_back("now " + describe(q)); }

    // Writes a field that is not set as "*", which keeps "no filter" apart from a filter on false.
    // The shown messages of s1 become "s1 type=2 hidden=0", and its calls, hidden or not, become
    // "s1 type=1 hidden=*".
    static std::string describe(const Query& q) {
        return (q.streamKey ? str(q.streamKey->view()) : "*") + " type=" +
               (q.eventType ? std::to_string(*q.eventType) : "*") + " hidden=" +
               (q.hidden ? (*q.hidden ? "1" : "0") : "*");
    }
};

using HistoryDeletion = QtAppTest;

// Turns a menu into one line per entry: the text, the action's name and the conversation key, with
// "--" for a separator.
std::vector<std::string> entries(const QMenu& menu) {
    std::vector<std::string> out;
    for (const QAction* a : menu.actions()) {
        // Separators are taken out first because they carry none of the data read below.
        if (a->isSeparator()) {
            out.push_back("--");
            continue;
        }
        // An entry's data is a list of three: the action as a number, the conversation key, and a
        // third value whose presence is checked but not its content. value() gives an empty
        // variant beyond the end, so a short list fails the check without a crash.
        const QVariantList data = a->data().toList();
        EXPECT_EQ(data.size(), 3);
        out.push_back(a->text().toStdString() + " " +
                      str(MessagingMenuAction(data.value(0).toInt()).to_string()) + " " +
                      data.value(1).toString().toStdString());
    }
    return out;
}

TEST_F(HistoryDeletion, MenuEntriesPerListKind) {
    using V = std::vector<std::string>;
    // Kind 0 offers messages and calls, kind 1 calls alone, kind 2 messages alone. Switching
    // messaging off removes the message entry, and deleting the whole conversation is offered for
    // kind 0 only. The complete history can be deleted from each of them.
    const struct {
        std::uint32_t kind;
        bool messaging;
        V expected;
    } cases[] = {
        {0, true,
         {"delete_all_messages DeleteMessages s1", "delete_all_calls DeleteCalls s1", "--",
          "delete_thread DeleteThread s1", "--", "delete_complete_history DeleteCompleteHistory s1"}},
        {0, false,
         {"delete_all_calls DeleteCalls s1", "--", "delete_thread DeleteThread s1", "--",
          "delete_complete_history DeleteCompleteHistory s1"}},
        {1, true, {"delete_all_calls DeleteCalls s1", "--", "delete_complete_history DeleteCompleteHistory s1"}},
        {2, true, {"delete_all_messages DeleteMessages s1", "--", "delete_complete_history DeleteCompleteHistory s1"}},
        {2, false, {"--", "delete_complete_history DeleteCompleteHistory s1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + (c.messaging ? " with messaging" : " without"));
        QMenu menu;
        MessagesUtils::addHistoryDeleteActions(&menu, "s1", "Alice", c.kind, c.messaging);
        // Qt drops a leading separator from what it shows, not from the list.
        EXPECT_EQ(entries(menu), c.expected);
    }
}

TEST_F(HistoryDeletion, FlowsByAction) {
    using V = std::vector<std::string>;
    // Each row gives the fetch state, the user's answer, the exact backend log and the number of
    // requests left pending. Deleting calls asks first and happens at once, so it leaves nothing
    // pending; the other deletions wait for a completion and leave one.
    const struct {
        const char* name;
        MessagingMenuAction action;
        bool syncing;
        bool answer;
        V log;
        std::int32_t pending;
    } cases[] = {
        {"messages: only the shown messages of that conversation", MessagingMenuAction::DeleteMessages(), false, true,
         {"events s1 type=2 hidden=0"}, 1},
        {"messages while a fetch runs: the box once", MessagingMenuAction::DeleteMessages(), true, true, {"sync box"}, 0},
        {"calls answered yes: the calls alone, at once", MessagingMenuAction::DeleteCalls(), false, true,
         {"ask do_you_really_want_to_delete_all_calls_1?", "now s1 type=1 hidden=*"}, 0},
        {"calls answered no: nothing", MessagingMenuAction::DeleteCalls(), false, false,
         {"ask do_you_really_want_to_delete_all_calls_1?"}, 0},
        {"calls are not held back by a fetch", MessagingMenuAction::DeleteCalls(), true, true,
         {"ask do_you_really_want_to_delete_all_calls_1?", "now s1 type=1 hidden=*"}, 0},
        {"the conversation", MessagingMenuAction::DeleteThread(), false, true, {"stream s1"}, 1},
        {"the conversation while a fetch runs", MessagingMenuAction::DeleteThread(), true, true, {"sync box"}, 0},
        {"the complete history", MessagingMenuAction::DeleteCompleteHistory(), false, true, {"all streams"}, 1},
        {"the complete history while a fetch runs", MessagingMenuAction::DeleteCompleteHistory(), true, true,
         {"sync box"}, 0},
        {"an action of another kind", MessagingMenuAction::MarkAsRead(), false, true, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDeletion backend;
        backend.syncing = c.syncing;
        backend.answer = c.answer;
        // Declared after the backend, so the scope ends before the backend it points to is
        // destroyed.
        MessagesUtils::ScopedDeletionBackend scoped(backend);
        MessagesUtils::PendingDeletionList pending;
        int completed = 0;
        MessagesUtils::performHistoryDeleteAction(nullptr, c.action, krel::string("s1"), "Alice",
                                                  [&completed](bool) { ++completed; },
                                                  MessagesUtils::DeletionRequestId::make(), pending);
        // The whole log is compared, so an extra box, question or deletion fails the row as surely
        // as a missing one.
        EXPECT_EQ(backend.log, c.log);
        EXPECT_EQ(pending.size(), c.pending);
        EXPECT_EQ(completed, 0) << "only the deletion reports";
        // Now the deletions finish. Rows that were refused, or that deleted at once, hold no
        // completion, and both sides of the last check are then 0.
        for (auto& completion : backend.completions)
            completion(true);
        EXPECT_EQ(completed, static_cast<int>(backend.completions.size()));
    }
}

// Two requests for the same conversation are told apart by their ids, so finishing one must not
// drop the other.
TEST_F(HistoryDeletion, PendingEntriesGoByTheirOwnId) {
    RecordingDeletion backend;
    MessagesUtils::ScopedDeletionBackend scoped(backend);
    MessagesUtils::PendingDeletionList pending;
    const auto first = MessagesUtils::DeletionRequestId::make();
    const auto second = MessagesUtils::DeletionRequestId::make();
    EXPECT_FALSE(first == second);
    for (const auto& id : {first, second})
        MessagesUtils::performHistoryDeleteAction(nullptr, MessagingMenuAction::DeleteThread(), krel::string("s1"),
                                                  "Alice", [](bool) {}, id, pending);
    EXPECT_EQ(pending.size(), 2);
    // The sizes go 2, 1, 1, 0: removing an id that has already gone changes nothing, and the
    // second request stays until its own id is removed.
    pending.remove(first);
    EXPECT_EQ(pending.size(), 1);
    pending.remove(first);
    EXPECT_EQ(pending.size(), 1);
    pending.remove(second);
    EXPECT_EQ(pending.size(), 0);
}

} // namespace
