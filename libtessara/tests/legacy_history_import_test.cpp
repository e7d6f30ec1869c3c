// The import of the history files of earlier versions, over files the sqlite3 shell builds in their
// old layout: how call and message rows become events, batches, the file removed once drained, and
// the failures that keep rows and files (a store that fails a write or has no call stream, a locked
// or damaged file) so that nothing is lost and the next start finishes the job.
#include "shared/EventHistory/LegacyHistoryImport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "event_history_sqlite_support.h"
#include "event_history_test_support.h"
#include "legacy_import_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "shared/EventHistory/EventHistoryEmptyStorage.h"
#include "storage_test_support.h"

namespace {

using namespace Rurezizer::EventHistory;
using event_test::str;
using legacy_import_test::CapturingStorage;
using krel_test::read_file;
using krel_test::shell_quote;
using storage_test::TempFolder;

// Seconds from the Unix epoch to the start of 2001 in UTC. The rows' callDate and sentDate and the
// events' timestamps share one scale, so a row dated 250 is expected as an event at 250. The
// offset is needed only to set the clock, which counts from 1970.
constexpr std::int64_t epoch2001 = 978307200;
// The present on the 2001 scale. It lies far above the dates used in the rows (1150 at most), so a
// seen time taken from the clock cannot be mistaken for one taken from a row.
constexpr double now2001 = 700000000;

// The old layouts, as the earlier versions made them.
const char* const legacyCallSchema =
    "CREATE TABLE CallRecords (recordId INTEGER PRIMARY KEY, callee TEXT, title TEXT, callDate REAL, "
    "direction INTEGER, duration TEXT, result INTEGER, contactId TEXT);"
    "CREATE TABLE CallRecordAttributes (recordId INTEGER, key TEXT, value TEXT);";
// A message and its recipients are joined by messageId. The recipients column of SMSHistory2 is
// separate text: 'group-1' there leads to the stream ":group-1", while the people come from the
// SMSRecipients2 rows. A message can therefore have text in that column and still have no
// recipient.
const char* const legacyMessageSchema =
    "CREATE TABLE SMSHistory2 (messageId INTEGER PRIMARY KEY, sentDate REAL, direction INTEGER, status INTEGER, "
    "body TEXT, recipients TEXT, accountId TEXT, unread INTEGER);"
    "CREATE TABLE SMSRecipients2 (messageId INTEGER, recipient TEXT, recipientName TEXT, recipientId INTEGER, "
    "status INTEGER, externalMessageId TEXT, sentDate REAL, deliveredDate REAL, readDate REAL);";

// Runs SQL in a process of its own, so the tests build and inspect the files without the
// importer's code. The result is the shell's raw output with its line end, which is why a count is
// compared with "0\n".
std::string cli(const std::string& db, const std::string& sql) {
    int status = 0;
    // Both arguments are quoted because the SQL is full of quotes and spaces. Error output is
    // merged into the result so that a failed statement shows its reason in the check below.
    std::string out = storage_test::run("/usr/bin/sqlite3 -batch " + shell_quote(db) + " " + shell_quote(sql) + " 2>&1",
                                        status);
    // EXPECT rather than ASSERT: a fatal gtest check returns without a value, which a function
    // returning a string cannot do.
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Reads the value of an attribute that should be there. The tests that expect none ask
// attributes.contains instead, so that an absent attribute is not confused with an empty one.
std::string attr(const Event& event, const char* key) {
    return str(event.attribute(key).value.view());
}

// Gives each test an empty folder, a fixed time and a store that captures what is written. The
// order of the members matters: scoped refers to storage and must be destroyed before it, and the
// two database paths are built from folder, which must exist first. The file names have to be the
// ones the import looks for, as runStep passes only the folder.
class LegacyImportTest : public ::testing::Test {
protected:
    krel::time::fake_clock clock;
    krel::message_pump pump;
    TempFolder folder;
    CapturingStorage storage;
    ScopedStorage scoped{storage};
    std::string calls = folder / "callhistory.db";
    std::string messages = folder / "smshistory.db";

    // The clock takes microseconds: (978307200 + 700000000) * 1000000. The sum is made in 64 bits
    // because the product is far beyond 32.
    void SetUp() override { clock.set_realtime_us((epoch2001 + static_cast<std::int64_t>(now2001)) * 1000000); }
    // A leak check on events. The captured events and streams are released first, then the pump
    // runs what is still queued, since either could hold an event; whatever is alive after that
    // was kept by mistake. Pointers and streams local to a test body are already gone here.
    void TearDown() override {
        storage.saved.clear();
        storage.keptStreams.clear();
        pump.run_until_idle();
        EXPECT_EQ(Event::liveCount(), 0);
    }

    // One start of the program as far as the import goes. Calling it twice in a test stands for a
    // restart with the same files and store. With "sql" rows are imported; with "memory" the files
    // must be left alone. No recordings folders are passed.
    void runStep(const char* type = "sql") {
        importLegacyHistory(storage, krel::filesystem2::path(krel::string_ref(folder.text())), krel::string_ref(type));
    }
    // Saved events of one kind, in the order written.
    std::vector<Event*> savedOf(std::uint32_t type) const {
        // The pointers are borrowed from storage.saved and are invalid once it is cleared, so the
        // tests fetch a new list after each further step.
        std::vector<Event*> out;
        for (const auto& event : storage.saved)
            if (event->eventType == type)
                out.push_back(event.get());
        return out;
    }
    // The key expected for a conversation with one party. It is built with the same address
    // matching as the streams use, since the key holds the generic address and not the transport
    // address; matchAddress has to run before genericUri is read.
    static std::string singleKey(const char* transport) {
        StreamParty party{krel::string_ref(transport)};
        StreamParty::matchAddress(party, {});
        return std::string(EventStream::singlePrefix) + str(party.genericUri.view());
    }
};

// Each case is a row whose number n also appears in its address, title, duration and date, so a
// value that lands in the wrong event or field shows at once. Dates rise with the row number: row
// 1 is at 1001.5 and row 5 at 1005.5.
TEST_F(LegacyImportTest, CallRowsBecomeCallsInTheSharedStream) {
    struct Case {
        const char* direction;
        const char* result;
        bool incoming;
        const char* callResult;
    };
    // Only a direction of exactly 1 is incoming; empty text, 'x' and even '1a' count as outgoing,
    // so a leading digit is not enough. Results are bit values of which the lowest is kept: 6 is 4
    // + 2 and gives 2, 12 is 8 + 4 and gives 4. 2048 passes unchanged, while 4096 gives 0.
    const Case cases[] = {
        {"1", "0", true, "0"},   {"2", "6", false, "2"},     {"''", "2048", false, "2048"},
        {"'x'", "4096", false, "0"}, {"'1a'", "12", false, "4"},
    };
    std::string sql = legacyCallSchema;
    std::vector<std::vector<std::string>> seedRows;
    int id = 1;
    for (const Case& c : cases) {
        // The cases hold SQL literals, quoted where the column is to hold text in spite of its
        // INTEGER type. The seed rows take the bare text, so the quotes are removed: '1a' with
        // quotes becomes 1a.
        std::string direction = c.direction;
        direction.erase(std::remove(direction.begin(), direction.end(), '\''), direction.end());
        seedRows.push_back({"sip:" + std::to_string(id) + "@example.com", "Name " + std::to_string(id),
                            std::to_string(1000 + id) + ".5", direction, "00:0" + std::to_string(id), c.result,
                            id == 1 ? "" : "c" + std::to_string(id)});
        sql += "INSERT INTO CallRecords VALUES (" + std::to_string(id) + ", 'sip:" + std::to_string(id) +
               "@example.com', 'Name " + std::to_string(id) + "', " + std::to_string(1000 + id) + ".5, " + c.direction +
               ", '00:0" + std::to_string(id) + "', " + c.result + ", " + (id == 1 ? "''" : "'c" + std::to_string(id) + "'") +
               ");";
        ++id;
    }
    sql += "INSERT INTO CallRecordAttributes VALUES (1, 'accountId', 'acc-7'), (1, 'recording', 'rec one'),"
           " (2, 'custom', 'x''y'), (3, 'recording', '../escape');";
    cli(calls, sql);
    // A seed row that starts with "@" belongs to a parent row, named by its position from zero and
    // not by its recordId: recordId 1 is "0" here and recordId 3 is "2".
    seedRows.push_back({"@", "0", "accountId", "acc-7"});
    seedRows.push_back({"@", "0", "recording", "rec one"});
    seedRows.push_back({"@", "1", "custom", "x'y"});
    seedRows.push_back({"@", "2", "recording", "../escape"});
    record_fuzz_seed("legacy_rows_fuzz", legacy_import_test::legacyRowsInput(legacy_import_test::callRows, seedRows));

    runStep();
    const std::vector<Event*> imported = savedOf(EventType::Call);
    ASSERT_EQ(imported.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Newest first: the last row comes first.
        const Event& event = *imported[std::size(cases) - 1 - i];
        const std::string n = std::to_string(i + 1);
        SCOPED_TRACE(n);
        EXPECT_EQ(event.direction, c.incoming ? DirectionIncoming : DirectionOutgoing);
        // The other side is the sender of an incoming call only; for an outgoing one the sender
        // stays empty and the address is found in remoteUsers alone.
        EXPECT_EQ(str(event.sender.view()), c.incoming ? "sip:" + n + "@example.com" : "");
        EXPECT_EQ(attr(event, CallEvent::callResultKey), c.callResult);
        EXPECT_EQ(attr(event, CallEvent::callDurationKey), "00:0" + n);
        EXPECT_DOUBLE_EQ(event.timestamp, 1000.5 + static_cast<double>(i + 1));
        EXPECT_EQ(str(event.streamKey.view()), EventStream::legacyCallsKey);
        ASSERT_EQ(event.remoteUsers.size(), 1);
        const RemoteUser& user = event.remoteUsers[0];
        EXPECT_EQ(str(user.transportUri.view()), "sip:" + n + "@example.com");
        EXPECT_EQ(str(user.displayName.view()), "Name " + n);
        EXPECT_DOUBLE_EQ(user.timeRead, event.timestamp);
        EXPECT_EQ(str(user.contactId.view()), i == 0 ? "" : "c" + n);
        // The contact source is set on every call, including the first, whose contactId is empty.
        // Messages differ: there a recipientId of 0 leaves it unset.
        ASSERT_TRUE(user.contactSource.has_value());
        EXPECT_EQ(*user.contactSource, Rurezizer::Contacts::ContactSourceType::ab());
    }
    // Row 1 has the lowest date and so comes last. Its accountId attribute moves into the event's
    // own field and must not remain among the attributes as well.
    const Event& first = *imported.back();
    EXPECT_EQ(str(first.accountId.view()), "acc-7");
    EXPECT_FALSE(first.attributes.contains(krel::string_ref("accountId")));
    // The bare name is wrapped in the recording placeholder, and the type marks it as a path to
    // expand. No recordings folders were given, and the name is kept although the test makes no
    // such file.
    EXPECT_EQ(attr(first, CallEvent::recordingKey), "%recording(rec one)%");
    EXPECT_EQ(first.attribute(CallEvent::recordingKey).type, AttributeFileReference | AttributeExpandablePath);
    EXPECT_EQ(attr(*imported[imported.size() - 2], "custom"), "x'y");
    // A legacy value that would name a file outside the recordings is not kept.
    EXPECT_FALSE(imported[imported.size() - 3]->attributes.contains(krel::string_ref(CallEvent::recordingKey)));

    // Every imported call counts as seen, and the drained file is gone.
    ASSERT_EQ(storage.streams.count(EventStream::legacyCallsKey), 1u);
    // The seen time is the clock's present, not the date of the newest call, which is 1005.5.
    EXPECT_DOUBLE_EQ(storage.streams[EventStream::legacyCallsKey].lastSeen, now2001);
    EXPECT_FALSE(std::filesystem::exists(calls));

    // A later start finds nothing to do.
    storage.saved.clear();
    runStep();
    EXPECT_TRUE(storage.saved.empty());
    EXPECT_FALSE(std::filesystem::exists(calls));
}

TEST_F(LegacyImportTest, LargeCallLogsGoInBatchesOfAHundred) {
    std::string sql = std::string(legacyCallSchema) +
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
                      "INSERT INTO CallRecords SELECT i, 'sip:' || i || '@example.com', '', i, 2, '1', 1, '' FROM n;";
    cli(calls, sql);
    {
        // Drives the importer directly to see the size of each batch. The block ends its life
        // before the shell opens the same file below.
        LegacyCallImporter importer(storage);
        ASSERT_TRUE(importer.open(krel::string_ref(calls)));
        EXPECT_EQ(importer.count(), 250);
        std::vector<std::int32_t> batches;
        // The loop ends at the first batch of 0. The guard stops it after ten calls, so an
        // importer that never reports the end fails the comparison below instead of hanging the
        // test.
        for (int guard = 0; guard < 10; ++guard) {
            batches.push_back(importer.importBatch(100));
            if (batches.back() == 0)
                break;
        }
        EXPECT_EQ(batches, (std::vector<std::int32_t>{100, 100, 50, 0}));
        EXPECT_FALSE(importer.keptRows());
    }
    EXPECT_EQ(storage.saved.size(), 250u);
    // Newest first across the batches.
    EXPECT_DOUBLE_EQ(storage.saved.front()->timestamp, 250);
    EXPECT_DOUBLE_EQ(storage.saved.back()->timestamp, 1);
    // Rows are deleted as they are imported, but the table is still there: batches alone do not
    // remove the file, which is left to importLegacyHistory.
    EXPECT_EQ(cli(calls, "SELECT COUNT(*) FROM CallRecords;"), "0\n");
}

TEST_F(LegacyImportTest, MessageRowsBecomeMessagesInTheirConversations) {
    std::string sql = std::string(legacyMessageSchema) +
        "INSERT INTO SMSHistory2 VALUES (1, 100, 1, 0, 'hello', 'sip:ann@example.com', 'acc-1', 0);"
        "INSERT INTO SMSHistory2 VALUES (2, 200, 2, 0, 'to all', 'group-1', 'acc-1', 1);"
        "INSERT INTO SMSHistory2 VALUES (3, 300, 2, 0, 'lost', 'nobody', 'acc-1', 1);"
        "INSERT INTO SMSHistory2 VALUES (4, 50, 2, 0, 'sent', 'sip:ann@example.com', 'acc-1', 0);"
        "INSERT INTO SMSRecipients2 VALUES (1, 'sip:ann@example.com', 'Ann', 42, 4, 'ext-1', 100, 101, 102);"
        "INSERT INTO SMSRecipients2 VALUES (2, 'sip:bob@example.com', 'Bob', 0, 2, '', 200, 0, 0),"
        " (2, 'sip:cy@example.com', 'Cy', 'abc', 7, '', 200, 0, 0), (2, 'sip:di@example.com', '', 3, 3, '', 200, 0, 0);"
        "INSERT INTO SMSRecipients2 VALUES (4, 'sip:ann@example.com', 'Ann', 42, 3, 'ext-4', 50, 0, 0);";
    cli(messages, sql);
    record_fuzz_seed("legacy_rows_fuzz",
                     legacy_import_test::legacyRowsInput(
                         legacy_import_test::messageRows,
                         {{"100", "1", "0", "hello", "sip:ann@example.com", "acc-1", "0"},
                          {"200", "2", "0", "to all", "group-1", "acc-1", "1"},
                          {"300", "2", "0", "lost", "nobody", "acc-1", "1"},
                          {"50", "2", "0", "sent", "sip:ann@example.com", "acc-1", "0"},
                          {"@", "0", "sip:ann@example.com", "Ann", "42", "4", "ext-1", "100", "101", "102"},
                          {"@", "1", "sip:bob@example.com", "Bob", "0", "2", "", "200", "0", "0"},
                          {"@", "1", "sip:cy@example.com", "Cy", "abc", "7", "", "200", "0", "0"},
                          {"@", "1", "sip:di@example.com", "", "3", "3", "", "200", "0", "0"},
                          {"@", "3", "sip:ann@example.com", "Ann", "42", "3", "ext-4", "50", "0", "0"}}));
    // The group's stream existed with other parties: they are replaced.
    StreamPointer group = EventStream::loadOrCreate("group-1", true);
    // The test holds this stream during the import and afterwards reads the parties and the seen
    // time from the same object.
    group->addParty(StreamParty(krel::string_ref("sip:old@example.com")));

    runStep();
    const std::vector<Event*> imported = savedOf(EventType::Message);
    // Three of the four: message 3 has no row in SMSRecipients2.
    ASSERT_EQ(imported.size(), 3u);
    // The order follows sentDate and not messageId: message 2 at 200, message 1 at 100, message 4
    // at 50, although 4 is the highest id.
    const Event& toAll = *imported[0];
    const Event& hello = *imported[1];
    const Event& sent = *imported[2];

    EXPECT_EQ(attr(hello, MessageEvent::bodyKey), "hello");
    EXPECT_EQ(hello.direction, DirectionIncoming);
    EXPECT_EQ(str(hello.sender.view()), "sip:ann@example.com");
    EXPECT_EQ(str(hello.accountId.view()), "acc-1");
    EXPECT_EQ(str(hello.streamKey.view()), singleKey("sip:ann@example.com"));
    ASSERT_EQ(hello.remoteUsers.size(), 1);
    const RemoteUser& ann = hello.remoteUsers[0];
    EXPECT_EQ(ann.status, DeliveryDelivered);
    EXPECT_EQ(str(ann.externalId.view()), "ext-1");
    EXPECT_EQ(str(ann.contactId.view()), "42");
    EXPECT_DOUBLE_EQ(ann.timeDelivered, 101);
    EXPECT_DOUBLE_EQ(ann.timeRead, 102);

    EXPECT_EQ(str(toAll.streamKey.view()), ":group-1");
    ASSERT_EQ(toAll.remoteUsers.size(), 3);
    // Legacy recipient states are translated one by one: 2 is failed, 3 is sent, 4 is delivered
    // (Ann above), and the unknown 7 becomes none instead of stopping the import.
    EXPECT_EQ(toAll.remoteUsers[0].status, DeliveryFailed);
    EXPECT_EQ(toAll.remoteUsers[1].status, DeliveryNone);
    EXPECT_EQ(toAll.remoteUsers[2].status, DeliverySent);
    EXPECT_FALSE(toAll.remoteUsers[0].contactSource.has_value()); // recipientId 0
    EXPECT_FALSE(toAll.remoteUsers[1].contactSource.has_value()); // recipientId "abc"
    EXPECT_EQ(str(toAll.remoteUsers[2].contactId.view()), "3");
    EXPECT_EQ(str(toAll.sender.view()), "");
    // The result of the whole message is drawn from its recipients. One failure among failed, none
    // and sent makes it failed; below, a single recipient in state sent is enough for reached all.
    EXPECT_EQ(toAll.intAttribute(MessageEvent::messageResultKey), MessageEvent::resultFailed);
    std::vector<std::string> parties;
    for (const StreamParty& party : group->parties)
        parties.push_back(str(party.currentTransportUri.view()));
    EXPECT_EQ(parties, (std::vector<std::string>{"sip:bob@example.com", "sip:cy@example.com", "sip:di@example.com"}));
    EXPECT_EQ(sent.intAttribute(MessageEvent::messageResultKey), MessageEvent::resultReachedAll);

    // A read message moves the conversation's seen time forward, an older read one does not take it
    // back, and an unread one leaves it alone.
    ASSERT_EQ(storage.streams.count(singleKey("sip:ann@example.com")), 1u);
    // The message at 100 is handled first and the one at 50 must not lower the value. It is the
    // message's sentDate that counts, not the recipient's readDate of 102.
    EXPECT_DOUBLE_EQ(storage.streams[singleKey("sip:ann@example.com")].lastSeen, 100);
    EXPECT_DOUBLE_EQ(group->lastSeenTimestamp, 0);

    // The message without recipients cannot be imported and stays in its row, but holds nothing that
    // could ever become an event: the file goes.
    EXPECT_FALSE(std::filesystem::exists(messages));
}

TEST_F(LegacyImportTest, MessagesWithoutRecipientsDoNotEndTheImportEarly) {
    // A whole first batch of messages nobody can be found for, then one that can be imported.
    std::string sql = std::string(legacyMessageSchema) +
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
                      "INSERT INTO SMSHistory2 SELECT i + 1, 1000 + i, 2, 0, 'x', '', 'a', 1 FROM n;"
                      "INSERT INTO SMSHistory2 VALUES (1, 5, 2, 0, 'oldest', 'sip:ann@example.com', 'a', 1);"
                      "INSERT INTO SMSRecipients2 VALUES (1, 'sip:ann@example.com', 'Ann', 0, 3, '', 5, 0, 0);";
    // The 150 messages are dated 1001 to 1150 and the importable one 5, so newest first it comes
    // after all of them. A batch that saves nothing must not be taken for the end of the table.
    cli(messages, sql);
    std::vector<std::vector<std::string>> seedRows;
    for (int i = 1; i <= 150; ++i)
        seedRows.push_back({std::to_string(1000 + i), "2", "0", "x", "", "a", "1"});
    seedRows.push_back({"5", "2", "0", "oldest", "sip:ann@example.com", "a", "1"});
    // Position 150 is the row just added, after the 150 at positions 0 to 149.
    seedRows.push_back({"@", "150", "sip:ann@example.com", "Ann", "0", "3", "", "5", "0", "0"});
    record_fuzz_seed("legacy_rows_fuzz", legacy_import_test::legacyRowsInput(legacy_import_test::messageRows, seedRows));
    runStep();
    const std::vector<Event*> imported = savedOf(EventType::Message);
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(attr(*imported[0], MessageEvent::bodyKey), "oldest");
    EXPECT_FALSE(std::filesystem::exists(messages));
}

TEST_F(LegacyImportTest, AFailedWriteKeepsItsRowAndTheFileUntilTheNextStart) {
    std::string sql = std::string(legacyCallSchema) +
                      "INSERT INTO CallRecords VALUES (1, 'sip:a@example.com', '', 10, 2, '1', 1, ''),"
                      " (2, 'sip:b@example.com', '', 20, 2, '1', 1, ''), (3, 'sip:c@example.com', '', 30, 2, '1', 1, '');";
    cli(calls, sql);
    cli(messages, std::string(legacyMessageSchema) +
                      "INSERT INTO SMSHistory2 VALUES (1, 100, 1, 0, 'hi', 'sip:a@example.com', 'a', 1);"
                      "INSERT INTO SMSRecipients2 VALUES (1, 'sip:a@example.com', 'A', 0, 3, '', 100, 0, 0);");
    const std::string messagesBefore = read_file(messages);
    // Refuses every message and the call to b, the middle one by date. The type is tested first,
    // so the address is looked at only for calls, which have one remote user each.
    storage.failSave = [](const Event& event) {
        return event.eventType == EventType::Message || str(event.remoteUsers[0].transportUri.view()) == "sip:b@example.com";
    };
    runStep();
    // The batch writes what it can; the failure ends the pass with the failed row in place.
    EXPECT_EQ(storage.saved.size(), 2u);
    // Calls c and a were saved and their rows deleted; a is older than b, so the failure did not
    // stop the rest of the batch. Row 2 is the one still to be done.
    EXPECT_EQ(cli(calls, "SELECT recordId FROM CallRecords;"), "2\n");
    // Compared inside EXPECT_TRUE so that a failure prints the short text and not two binary
    // files.
    EXPECT_TRUE(read_file(messages) == messagesBefore) << "the message file changed";

    // The next start, with a store that writes again, imports the rest exactly once.
    storage.failSave = nullptr;
    runStep();
    std::vector<std::string> callees;
    for (const Event* event : savedOf(EventType::Call))
        callees.push_back(str(event->remoteUsers[0].transportUri.view()));
    // The saved list was not cleared between the two starts, so it covers both: c and a from the
    // first, b from the second. A call imported twice would appear here twice.
    EXPECT_EQ(callees, (std::vector<std::string>{"sip:c@example.com", "sip:a@example.com", "sip:b@example.com"}));
    EXPECT_EQ(savedOf(EventType::Message).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(calls));
    EXPECT_FALSE(std::filesystem::exists(messages));
}

using event_history_test::LockingShell;

TEST_F(LegacyImportTest, FilesThatCannotBeReadOrHaveNowhereToGoStay) {
    const std::string rows = std::string(legacyCallSchema) +
                             "INSERT INTO CallRecords VALUES (1, 'sip:a@example.com', '', 10, 2, '1', 1, '');";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool removed;
    };
    // Declared outside the cases because it has to stay held after prepare returns, through the
    // import, until the loop releases it.
    std::unique_ptr<LockingShell> lock;
    const Case cases[] = {
        {"a second sqlite3 holds an exclusive lock",
         [&] {
             cli(calls, rows);
             lock = std::make_unique<LockingShell>(calls);
             ASSERT_TRUE(lock->locked());
         },
         false},
        // The rows can be read but not deleted: none may be written, or every start would write
        // them again.
        {"a second sqlite3 is writing to it",
         [&] {
             cli(calls, rows);
             // BEGIN IMMEDIATE takes SQLite's write lock without shutting out readers, unlike the
             // exclusive lock of the case above.
             lock = std::make_unique<LockingShell>(calls, "BEGIN IMMEDIATE;");
             ASSERT_TRUE(lock->locked());
         },
         false},
        {"garbage bytes", [&] { storage_test::writeFile(calls, std::string(4096, 'g')); }, false},
        {"no call stream in the store",
         [&] {
             cli(calls, rows);
             storage.noStreams = true;
         },
         false},
        {"the store keeps history in memory only", [&] { cli(calls, rows); }, false},
        {"no CallRecords table: nothing to import", [&] { cli(calls, "CREATE TABLE Other (x);"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path and one store, so the file, the noStreams switch and the saved
        // events of the previous case are reset before the next is prepared.
        std::filesystem::remove(calls);
        storage.noStreams = false;
        storage.saved.clear();
        c.prepare();
        const std::string before = read_file(calls);
        // The store type is chosen by the case's name: the one containing "memory" runs with that
        // type and the others with "sql". Renaming a case can change what it tests.
        runStep(std::string(c.name).find("memory") != std::string::npos ? "memory" : "sql");
        lock.reset();
        EXPECT_TRUE(storage.saved.empty());
        // A file goes only when it is a readable database with nothing to import. In the other
        // cases its rows may still be wanted, so it must stay, byte for byte.
        EXPECT_EQ(std::filesystem::exists(calls), !c.removed);
        if (!c.removed) {
            EXPECT_TRUE(read_file(calls) == before) << "the file changed";
        }
    }
    // A missing file is not created.
    std::filesystem::remove(calls);
    // SQLite creates a missing database when it opens one in its default mode, so an import that
    // simply opened the path would leave an empty file behind.
    runStep();
    EXPECT_FALSE(std::filesystem::exists(calls));
}

TEST_F(LegacyImportTest, RecordingsMoveFromTheLegacyFolder) {
    const std::string legacyFolder = folder / "old";
    const std::string newFolder = folder / "new";
    std::filesystem::create_directories(legacyFolder);
    storage_test::writeFile(legacyFolder + "/call1.wav", "RIFF");
    // Both calls name a recording without its extension, but only call1 has a file, call1.wav.
    // Call 2 has the later date and is therefore imported[0] below.
    cli(calls, std::string(legacyCallSchema) +
                   "INSERT INTO CallRecords VALUES (1, 'sip:a@example.com', '', 10, 2, '1', 1, ''),"
                   " (2, 'sip:b@example.com', '', 20, 2, '1', 1, '');"
                   "INSERT INTO CallRecordAttributes VALUES (1, 'recording', 'call1'), (2, 'recording', 'missing');");
    // The last two arguments are the destination and the legacy folder, in that order. Neither new
    // nor new/rec exists yet, so the import has to create both levels.
    importLegacyHistory(storage, krel::filesystem2::path(krel::string_ref(folder.text())), "sql",
                        krel::filesystem2::path(krel::string_ref(newFolder + "/rec")),
                        krel::filesystem2::path(krel::string_ref(legacyFolder)));
    const std::vector<Event*> imported = savedOf(EventType::Call);
    ASSERT_EQ(imported.size(), 2u);
    EXPECT_EQ(attr(*imported[1], CallEvent::recordingKey), "%recording(call1)%");
    EXPECT_EQ(read_file(newFolder + "/rec/call1.wav"), "RIFF");
    // The file is moved and not copied: it is found under the new folder and is gone from the old
    // one.
    EXPECT_FALSE(std::filesystem::exists(legacyFolder + "/call1.wav"));
    // A recording whose file is gone is not referred to.
    EXPECT_FALSE(imported[0]->attributes.contains(krel::string_ref(CallEvent::recordingKey)));
}

} // namespace
