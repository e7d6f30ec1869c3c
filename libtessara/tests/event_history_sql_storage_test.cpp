// The SQL event store's reads: criteria carrying hostile text find exactly what a Python filter of
// the same rows finds (and never reach the statement text), pages come in order with their
// sub-records, and events already in memory come back as the same objects.
// Rows are written by the sqlite3 shell, so the reads are checked against a file the store did not
// write itself.

#include "shared/EventHistory/EventHistorySqlStorage.h"

#include "fuzz_seed_support.h"
#include "event_history_hostile_rows_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Rurezizer::EventHistory;
using namespace event_history_test;
using storage_test::kstring;
using storage_test::TempFolder;

using Texts = krel::array<krel::string>;

// Built from pointer and length, so a NUL inside the text does not cut it.
std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// A non-zero exit status is recorded as a test failure together with the output, but the run goes
// on and the caller still gets whatever was printed.
std::string shell(const std::string& command) {
    int status = 0;
    std::string out = storage_test::run(command, status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// Runs a script of statements through the sqlite3 shell.
void cliScript(const TempFolder& folder, const std::string& db, const std::string& sql) {
    // The script goes through a file and standard input instead of the command line, so its bytes
    // need no shell quoting; only the two paths do.
    const std::string file = folder / "rows.sql";
    storage_test::writeFile(file, sql);
    // With -bail the shell stops at the first statement that fails, and 2>&1 folds its error
    // message into the output. The script's statements are expected to print nothing, so an empty
    // output means that all of them ran.
    const std::string out = shell("/usr/bin/sqlite3 -batch -bail " + krel_test::shell_quote(db) + " < " +
                                  krel_test::shell_quote(file) + " 2>&1");
    EXPECT_EQ(out, "");
}

// For a single short statement passed as an argument. Error text is merged into the result, so
// comparing the result with the expected rows also catches a failed statement.
std::string cli(const std::string& db, const std::string& sql) {
    return shell("/usr/bin/sqlite3 -batch " + krel_test::shell_quote(db) + " " + krel_test::shell_quote(sql) +
                 " 2>&1");
}

// Keeps the order of the list; tests of paging compare this directly, while tests that only care
// which rows matched pass it through joined.
std::vector<std::uint32_t> idsOf(const EventList& list) {
    std::vector<std::uint32_t> ids;
    for (const auto& entry : list.entries)
        ids.push_back(entry.event->eventId);
    return ids;
}

// Takes its own copy to sort, so the caller's order is untouched. The sort is numeric, before the
// conversion to text: 10, 2 and 1 become "1,2,10".
std::string joined(std::vector<std::uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const std::uint32_t id : ids)
        out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

TEST(EventHistorySqlStorage, HostileCriteriaMatchThePythonFilterOfTheRows) {
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    // The store is opened first and asserted to have opened, because the rows are then written by
    // the shell into the same file.
    SqlStorage storage(kstring(db), false);
    ASSERT_EQ(storage.database().openOutcome(), DatabaseOpenOutcome::opened);

    const std::string sql = hostileRowsScript();
    cliScript(folder, db, sql);

    // One needle per line, in hex, so that a needle holding a line break, a NUL or a quote still
    // takes exactly one line of the file the Python filter reads.
    std::string needleFile;
    for (const std::string& n : needles)
        needleFile += hex(n) + "\n";
    storage_test::writeFile(folder / "needles.txt", needleFile);
    std::istringstream reference(shell(
        "python3 " + std::string(LIBTESSARA_SOURCE_DIR) + "/libtessara/tests/data/event_history_filter.py " +
        krel_test::shell_quote(db) + " " + krel_test::shell_quote(folder / "needles.txt")));
    std::map<std::pair<std::string, int>, std::string> expected;
    // Each line of the filter's answer is a criterion name, a needle index and the matches. A line
    // that ends after the index leaves items empty, which stands for a needle that matches
    // nothing.
    for (std::string line; std::getline(reference, line);) {
        std::istringstream fields(line);
        std::string name, items;
        int index = 0;
        fields >> name >> index;
        std::getline(fields >> std::ws, items);
        expected[{name, index}] = items;
    }
    // Ten answers per needle: the nine criteria below and the distinct values. The check is needed
    // because the lookups use operator[], which would turn a missing answer into an empty one and
    // so into an expectation of no matches.
    ASSERT_EQ(expected.size(), needles.size() * 10);

    using Build = void (*)(Storage::Query&, const krel::string&);
    // The names are the keys of the Python answers and must stay the same on both sides. The
    // lambdas capture nothing, which lets them convert to the plain function pointer type Build.
    const std::vector<std::pair<std::string, Build>> criteria = {
        {"streamKey", [](Storage::Query& q, const krel::string& n) { q.streamKey = n; }},
        {"accountId", [](Storage::Query& q, const krel::string& n) { q.accountId = n; }},
        {"attributeValue", [](Storage::Query& q,
                              const krel::string& n) { q.withAttributes.set(kstring("subject"), Texts{n}); }},
        {"attributeKey", [](Storage::Query& q, const krel::string& n) { q.withAttributes.set(n, Texts{}); }},
        {"withoutAttribute",
         [](Storage::Query& q, const krel::string& n) {
             // This criterion selects by absence, so a needle that no row holds should find the
             // rows rather than nothing.
             q.withoutAttributes.set(kstring("subject"), Texts{n});
         }},
        {"attachmentValue",
         [](Storage::Query& q, const krel::string& n) {
             q.withAttachmentAttributes.set(kstring("name"), Texts{n});
         }},
        {"attachmentPrefix",
         [](Storage::Query& q, const krel::string& n) {
             // Same attribute as the case above, but the needle goes into the prefix map instead
             // of the one for whole values.
             q.withAttachmentAttributePrefixes.set(kstring("name"), Texts{n});
         }},
        {"remoteUserPrefix", [](Storage::Query& q, const krel::string& n) { q.remoteUserPrefix = n; }},
        {"remoteUserText", [](Storage::Query& q, const krel::string& n) { q.remoteUserText = n; }},
    };
    // No limit and no offset are set, so each list can be compared with the complete answer of the
    // filter. The order is of no weight here, since joined sorts the ids.
    Storage::QueryPage page;
    page.order = Storage::QueryPage::Ascending;
    for (std::size_t i = 0; i < needles.size(); ++i) {
        const krel::string needle = kstring(needles[i]);
        // The seed is the stored values, each followed by the byte 0x01, with the needle last.
        // Values and needles of 1000 bytes or more are left out, which keeps the seeds small.
        if (needles[i].size() < 1000) {
            std::string seed;
            for (const std::string& v : storedValues)
                if (v.size() < 1000)
                    seed += v + "\x01";
            record_fuzz_seed("event_query_fuzz", seed + needles[i]);
        }
        for (const auto& [name, build] : criteria) {
            SCOPED_TRACE(name + " with needle " + std::to_string(i));
            // A fresh query for each criterion, so that no condition of the previous one narrows
            // the result.
            Storage::Query query;
            build(query, needle);
            EventList list;
            ASSERT_TRUE(storage.getEvents(list, query, page));
            // The inner parentheses keep the comma within the braces from being taken as a
            // separator of macro arguments.
            EXPECT_EQ(joined(idsOf(list)), (expected[{name, static_cast<int>(i)}]));
            // Counting and listing must agree on the same query, so a criterion that only one of
            // them applied would show here.
            EXPECT_EQ(storage.countEvents(query), static_cast<std::int32_t>(list.entries.size()));
        }
        // Here the needle is not a value to look for but the name whose distinct values are asked
        // for. The values are compared as hex, in the order the set yields them, so unprintable
        // bytes show up in a failure message.
        krel::array_set<krel::string> values;
        ASSERT_TRUE(storage.getDistinctValues(values, {}, needle));
        std::string distinct;
        for (const krel::string& value : values)
            distinct += (distinct.empty() ? "" : ",") + hex(str(value));
        EXPECT_EQ(distinct, (expected[{"distinct", static_cast<int>(i)}])) << "distinct values, needle " << i;
    }
    // Nothing above reached the statement text.
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Events;"), std::to_string(storedValues.size() + 1) + "\n");
    // The row count alone would not notice a damaged table or index, so SQLite checks the whole
    // file as well.
    EXPECT_EQ(cli(db, "PRAGMA integrity_check;"), "ok\n");
}

// A search text is compared whole: "a\0b" finds the one text that holds those three bytes (written by
// another program), never the "a" before its NUL; the criteria that compare for equality do the same.
TEST(EventHistorySqlStorage, ASearchTextWithANulMatchesTheWholeText) {
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    SqlStorage storage(kstring(db), false);
    ASSERT_EQ(storage.database().openOutcome(), DatabaseOpenOutcome::opened);
    // The length is given because a std::string made from the bare literal would end at the NUL
    // and hold just "a".
    const std::string withNul("a\0b", 3);
    // The position gives the id: 1 is "a", 2 is "a", NUL, "b", 3 is "ab" and 4 is the second text
    // with an "x" on either side.
    const std::vector<std::string> names = {"a", withNul, "ab", std::string("xa\0bx", 5)};
    std::string sql = "BEGIN;\nINSERT INTO Streams(streamKey) VALUES('s');\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        // The same text goes into accountId here and into displayName below, so one set of rows
        // serves both the equality and the search criteria.
        sql += "INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction,accountId,sender) VALUES(" + id +
               ",'s'," + id + ",2,1," + lit(names[i]) + ",'s');\n";
        // Both URIs are the same in all rows, so only the display name can tell one remote user
        // from another.
        sql += "INSERT INTO RemoteUsers(eventId,genericUri,transportUri,displayName,status) VALUES(" + id +
               ",'sip:u@h','sip:u@h'," + lit(names[i]) + ",'0');\n";
    }
    cliScript(folder, db, sql + "COMMIT;\n");

    using Build = void (*)(Storage::Query&, const krel::string&);
    // A needle cut at its NUL would shrink to "a" and give other ids: "contains" would find
    // 1,2,3,4 instead of 2,4, and "equals" would find 1 instead of 2. The cases without a NUL show
    // those wider answers for a real "a".
    const struct {
        const char* criterion;
        Build build;
        std::string needle;
        std::string ids;
    } cases[] = {
        {"contains", [](Storage::Query& q, const krel::string& n) { q.remoteUserText = n; }, withNul, "2,4"},
        {"starts with", [](Storage::Query& q, const krel::string& n) { q.remoteUserPrefix = n; }, withNul, "2"},
        {"starts with, in another case", [](Storage::Query& q, const krel::string& n) { q.remoteUserPrefix = n; },
         std::string("A\0B", 3), "2"},
        {"equals", [](Storage::Query& q, const krel::string& n) { q.accountId = n; }, withNul, "2"},
        {"contains, no NUL", [](Storage::Query& q, const krel::string& n) { q.remoteUserText = n; }, "a", "1,2,3,4"},
        {"equals, no NUL", [](Storage::Query& q, const krel::string& n) { q.accountId = n; }, "a", "1"},
        {"a NUL alone", [](Storage::Query& q, const krel::string& n) { q.remoteUserText = n; }, std::string(1, '\0'),
         "2,4"},
    };
    Storage::QueryPage page;
    page.order = Storage::QueryPage::Ascending;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.criterion);
        Storage::Query query;
        c.build(query, kstring(c.needle));
        EventList list;
        ASSERT_TRUE(storage.getEvents(list, query, page));
        EXPECT_EQ(joined(idsOf(list)), c.ids);
        // The count must apply the same whole-text comparison as the list.
        EXPECT_EQ(storage.countEvents(query), static_cast<std::int32_t>(list.entries.size()));
    }
}

TEST(EventHistorySqlStorage, ConditionsCarryOnlyFixedTextAndPlaceholders) {
    Storage::Query empty;
    // A query without criteria still yields a valid expression, so the text can follow WHERE as it
    // is, and there is nothing to bind.
    EXPECT_EQ(SqlStorage::eventCondition(empty).text, "(1=1)");
    EXPECT_TRUE(SqlStorage::eventCondition(empty).values.empty());

    Storage::Query query;
    // Given out of order, the ids are expected as 1,2,3. They are numbers, and so the one kind of
    // criterion value seen here inside the text rather than bound.
    query.eventIds = {3, 1, 2};
    query.streamKey = kstring("k'); DROP TABLE Events;--");
    // All three bounds get the same number, so that the differences between the bound values below
    // come from the slack alone.
    query.timestampFrom = 100;
    query.timestampAfter = 100;
    query.timestampBefore = 100;
    // Two accepted values for one key give two placeholders joined by OR. The key holds a quote
    // and must not show up in the text either.
    query.withAttributes.set(kstring("a'b"), Texts{kstring("x"), kstring("y")});
    query.remoteUserText = kstring("50%_off");
    const SqlCondition condition = SqlStorage::eventCondition(query, EventColumns::table);
    EXPECT_NE(condition.text.find(" AND Events.eventId IN (1,2,3)"), std::string::npos) << condition.text;
    EXPECT_NE(condition.text.find("(a.value=? OR a.value=?)"), std::string::npos) << condition.text;
    // Neither the stream key nor the attribute key may leave a trace in the statement text, even
    // in an escaped form.
    EXPECT_EQ(condition.text.find("DROP"), std::string::npos);
    EXPECT_EQ(condition.text.find("a'b"), std::string::npos);
    // The slack of the time bounds, in the order the clauses come.
    ASSERT_GE(condition.values.size(), 3u);
    // Each bound of 100 is moved by 0.0001, giving 99.9999, 100.0001 and 99.9999. They are the
    // first three bound values, so adding a clause ahead of the time clauses would shift these
    // indexes.
    EXPECT_DOUBLE_EQ(condition.values[0].real, 99.9999);
    EXPECT_DOUBLE_EQ(condition.values[1].real, 100.0001);
    EXPECT_DOUBLE_EQ(condition.values[2].real, 99.9999);
    // The search text "50%_off" is bound with its own % and _ escaped, and only the two outer %
    // act as wildcards, which makes it a "contains" search.
    EXPECT_EQ(condition.values.back().text, "%50\\%\\_off%");

    // The escape character is itself doubled, and a quote stays as it is because the result is
    // bound, not pasted into the text. The text with a NUL ends at the NUL: "ab", NUL, "%" gives
    // "ab". Finding a text across its NUL therefore cannot rest on this function alone.
    const struct {
        std::string in, out;
    } likeCases[] = {{"plain", "plain"},
                     {"100%", "100\\%"},
                     {"a_b", "a\\_b"},
                     {"a\\b", "a\\\\b"},
                     {std::string("ab\0%", 4), "ab"},
                     {"'", "'"}};
    for (const auto& c : likeCases)
        EXPECT_EQ(escapeLike(c.in), c.out) << c.in;

    EXPECT_EQ(eventIdList({}), "");
    // The ids come out in ascending order, and 4000000000, which is beyond the range of a signed
    // 32-bit integer, must not turn negative.
    EXPECT_EQ(eventIdList({7, 3, 4000000000u}), "3,7,4000000000");
}

TEST(EventHistorySqlStorage, StreamConditionSelectsTheStreamsItDescribes) {
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    SqlStorage storage(kstring(db), false);
    ASSERT_EQ(storage.database().openOutcome(), DatabaseOpenOutcome::opened);
    // Stream a is open with its last event at 10 and pin 1, b'q is closed at 20 without a pin, and
    // c is open at 30 with pin 2 and no party. Each query below is chosen so that these
    // differences decide the answer.
    cliScript(
        folder, db,
        "INSERT INTO Streams(streamKey,lastEventTimestamp,isOpen) "
        "VALUES('a',10,1),('b''q',20,0),('c',30,1);\n"
        "INSERT INTO StreamParties(streamKey,genericUri,currentTransportUri) VALUES('a','sip:x@h','sip:x@h'),"
        "('b''q','sip:y''@h','sip:y''@h');\n"
        "INSERT INTO StreamAttributes VALUES('a','pin',0,'1'),('c','pin',0,'2');\n");
    // Runs the condition in a real statement on the store's own connection and returns the
    // matching keys, each followed by ";". Sorting by the key makes the result independent of the
    // order in which SQLite visits the rows.
    auto select = [&](const Storage::StreamQuery& query) {
        const SqlCondition condition = storage.streamCondition(query);
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "SELECT s.streamKey FROM Streams s WHERE " + condition.text + " ORDER BY 1";
        EXPECT_EQ(sqlite3_prepare_v2(storage.database().handle(), sql.c_str(), -1, &statement, nullptr),
                  SQLITE_OK)
            << sql;
        for (std::size_t i = 0; i < condition.values.size(); ++i) {
            const SqlValue& v = condition.values[i];
            // SQLite numbers its parameters from 1, while the vector of values starts at 0.
            const int index = static_cast<int>(i + 1);
            if (v.kind == SqlValue::Text)
                sqlite3_bind_text(statement, index, v.text.c_str(), -1, SQLITE_TRANSIENT);
            else if (v.kind == SqlValue::Integer)
                sqlite3_bind_int64(statement, index, v.integer);
            else
                sqlite3_bind_double(statement, index, v.real);
        }
        std::string keys;
        while (sqlite3_step(statement) == SQLITE_ROW)
            keys += std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + ";";
        // The statement has to be finalized before the store closes its connection.
        sqlite3_finalize(statement);
        return keys;
    };
    Storage::StreamQuery all;
    EXPECT_EQ(storage.streamCondition(all).text, "1");
    EXPECT_EQ(select(all), "a;b'q;c;");

    Storage::StreamQuery q;
    // The quote in b'q works as an ordinary character, since the keys reach the statement as bound
    // values.
    q.streamKeys = {kstring("a"), kstring("b'q")};
    EXPECT_EQ(select(q), "a;b'q;");
    q = {};
    q.excludedStreamKeys = {kstring("b'q")};
    EXPECT_EQ(select(q), "a;c;");
    q = {};
    // Both bounds are exclusive: the streams at exactly 10 and exactly 30 drop out and only the
    // one at 20 is left.
    q.lastEventAfter = 10;
    q.lastEventBefore = 30;
    EXPECT_EQ(select(q), "b'q;");
    q = {};
    q.partyUris = {kstring("sip:y'@h")};
    EXPECT_EQ(select(q), "b'q;");
    // A party that no stream has must select nothing, rather than be passed over as if no party
    // had been asked for.
    q.partyUris = {kstring("sip:nobody@h")};
    EXPECT_EQ(select(q), "");
    q = {};
    // The two maps hold together: a stream needs pin 2 and must not have pin 1, which leaves c.
    q.withAttributes.set(kstring("pin"), Texts{kstring("2")});
    q.withoutAttributes.set(kstring("pin"), Texts{kstring("1")});
    EXPECT_EQ(select(q), "c;");
    q = {};
    // An empty list of values stands for the key with whatever value, so both streams that have a
    // pin are left out.
    q.withoutAttributes.set(kstring("pin"), Texts{});
    EXPECT_EQ(select(q), "b'q;");
    q = {};
    // As the rows show, 2 selects the streams with isOpen 0, and 1 below selects those with isOpen
    // 1.
    q.openState = 2;
    EXPECT_EQ(select(q), "b'q;");
    q.openState = 1;
    EXPECT_EQ(select(q), "a;c;");
}

// A small history: 12 calls in groups of three with equal timestamps, each with one remote user, an
// attribute, a remote-user attribute and an attachment; plus a row of a kind no event class has.
class EventHistorySqlStoragePages : public ::testing::Test {
protected:
    // The store must be open before the rows are written through the shell. The whole script is
    // one transaction, and the tests read it through the store opened here.
    void SetUp() override {
        ASSERT_EQ(storage.database().openOutcome(), DatabaseOpenOutcome::opened);
        std::string sql = "BEGIN;\nINSERT INTO Streams(streamKey) VALUES('s');\n";
        for (int id = 1; id <= 12; ++id) {
            const std::string i = std::to_string(id);
            // Integer division makes the groups: ids 1 to 3 get 1000, 4 to 6 get 1001, 7 to 9 get
            // 1002 and 10 to 12 get 1003. Equal timestamps force the pages to fall back on the id
            // for their order.
            const std::string ts = std::to_string(1000 + (id - 1) / 3);
            sql +=
                "INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction,accountId,sender,hidden) "
                "VALUES(" +
                i + ",'s'," + ts + ",1,1,'acc" + std::to_string(id % 2) + "','snd" + std::to_string(id % 3) +
                "'," + (id == 5 ? "1" : "0") + ");\n";
            // Odd ids get a contact source that can be read and even ids one that cannot, so
            // neighbouring events cover both outcomes.
            sql += "INSERT INTO RemoteUsers VALUES(" + i + ",'sip:p" + i + "@h','sip:p" + i + "@h','Peer " +
                   i + "','mobile','3','ext" + i + "','c" + i + "'," + (id % 2 ? "'AB'" : "'nonsense'") +
                   ",'qd','buddy',1.5,2.5,3.5);\n";
            sql += "INSERT INTO RemoteUserAttributes VALUES(" + i + ",'sip:p" + i + "@h','note',5,'n" + i +
                   "');\n";
            // The call result equals the id. The second key differs from the column sender only by
            // its capital letter, which the test of distinct values relies on.
            sql += "INSERT INTO EventAttributes VALUES(" + i + ",'callResult',0,'" + i + "'),(" + i +
                   ",'Sender',1024,'attr" + std::to_string(id % 2) + "');\n";
            sql += "INSERT INTO EventAttachments(eventAttachmentId,eventId,status) VALUES(" + i + "," + i +
                   ",4);\n";
            sql += "INSERT INTO EventAttachmentAttributes VALUES(" + i + ",'file',2048,'f" + i + "');\n";
        }
        // Event 13 shares the timestamp 1001 with events 4 to 6 and has no account, sender, remote
        // user or attachment. Counts include it, lists do not.
        sql +=
            "INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction) VALUES(13,'s',1001,9,1);\n"
            "COMMIT;\n";
        cliScript(folder, db, sql);
    }

    // Every good id, newest first, as the pages must return them.
    static std::vector<std::uint32_t> newestFirst() { return {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}; }

    // The order of these three members matters: db is built from folder and storage from db.
    // Destruction runs the other way, so the store is gone before the folder.
    TempFolder folder;
    std::string db = folder / "eventHistory.db";
    SqlStorage storage{kstring(db), false};
};

TEST_F(EventHistorySqlStoragePages, PagesComeInOrderWithTheirSubRecords) {
    // Walking back by the last event seen: equal timestamps are ordered by id, nothing twice or lost.
    std::vector<std::uint32_t> walked;
    // Empty for the first page, which therefore starts at the newest event.
    EventPointer<Event> last;
    // An empty page ends the walk. The limit of ten rounds stops a walk that fails to move on, and
    // is more than the twelve events need at four rows a page.
    for (int guard = 0; guard < 10; ++guard) {
        Storage::QueryPage page;
        page.limit = 4;
        page.beforeEvent = last;
        EventList list;
        ASSERT_TRUE(storage.getEvents(list, {}, page));
        if (list.entries.empty())
            break;
        // The total stays 13 on each page: it covers the whole query, not what is left before the
        // last event, and it includes the row of the unknown kind.
        EXPECT_EQ(list.totalCount, 13);
        for (const auto& entry : list.entries)
            walked.push_back(entry.event->eventId);
        last = list.entries.back().event;
    }
    // The walk ends on event 1, whose sub-records are examined further down. Letting go of the
    // handle keeps that object from being reused as a live one.
    last.reset();
    EXPECT_EQ(walked, newestFirst());

    // Forward by offset; an offset without a limit reads the rest; an order that is neither gives
    // SQLite's ascending default.
    std::vector<std::uint32_t> forward;
    // A limit of -1 is this table's sign for leaving page.limit unset.
    for (const auto& [offset, limit] : std::vector<std::pair<int, int>>{{0, 5}, {5, 5}, {10, -1}}) {
        Storage::QueryPage page;
        page.order = Storage::QueryPage::Ascending;
        page.offset = offset;
        if (limit >= 0)
            page.limit = limit;
        EventList list;
        ASSERT_TRUE(storage.getEvents(list, {}, page));
        for (const auto& id : idsOf(list))
            forward.push_back(id);
    }
    EXPECT_EQ(forward, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    Storage::QueryPage unordered;
    unordered.order = 2;
    EventList plain;
    ASSERT_TRUE(storage.getEvents(plain, {}, unordered));
    EXPECT_EQ(idsOf(plain), forward);

    // After an event: the group it shares a timestamp with continues by id.
    Storage::QueryPage after;
    after.order = Storage::QueryPage::Ascending;
    after.afterEvent = plain.entries[4].event; // id 5, timestamp 1001
    // The upper bound is exclusive: event 6 at 1001 and events 7 to 9 at 1002 remain, while 10 to
    // 12 at 1003 do not. Event 13, also at 1001 but with a higher id than 5, makes the count below
    // five.
    after.timestampBefore = 1003;
    EventList rest;
    ASSERT_TRUE(storage.getEvents(rest, {}, after));
    EXPECT_EQ(idsOf(rest), (std::vector<std::uint32_t>{6, 7, 8, 9}));
    // The row of an unknown kind is counted all the same.
    EXPECT_EQ(storage.countEventsInRange({}, after), 5);

    // The sub-records of one event, as the shell stored them.
    const Event& e = *plain.entries[0].event;
    EXPECT_EQ(e.eventType, EventType::Call);
    EXPECT_EQ(e.state, Stored);
    EXPECT_EQ(str(e.streamKey), "s");
    EXPECT_EQ(e.timestamp, 1000);
    EXPECT_EQ(str(e.accountId), "acc1");
    EXPECT_EQ(str(e.sender), "snd1");
    EXPECT_FALSE(e.hidden);
    EXPECT_TRUE(plain.entries[4].event->hidden);
    ASSERT_EQ(e.remoteUsers.size(), 1);
    const RemoteUser& user = e.remoteUsers[0];
    EXPECT_EQ(str(user.displayName), "Peer 1");
    EXPECT_EQ(user.status, 3u);
    EXPECT_EQ(str(user.externalId), "ext1");
    // The last of the three times written for the remote user, 1.5, 2.5 and 3.5.
    EXPECT_EQ(user.timeRead, 3.5);
    EXPECT_EQ(user.state, Stored);
    // "AB" names a source in other letters; "nonsense" none, so its contact id is dropped too.
    ASSERT_TRUE(user.contactSource.has_value());
    EXPECT_EQ(*user.contactSource, Rurezizer::Contacts::ContactSourceType::ab());
    EXPECT_EQ(str(user.contactId), "c1");
    EXPECT_FALSE(plain.entries[1].event->remoteUsers[0].contactSource.has_value());
    EXPECT_EQ(str(plain.entries[1].event->remoteUsers[0].contactId), "");
    // Remote-user attributes always read back as plain texts.
    EXPECT_EQ(findAttribute(user.attributes, kstring("note")), (Attribute{AttributeText, kstring("n1")}));
    // The attribute Sender and the column sender do not mix: one holds "attr1", the other "snd1".
    // The stored type number 1024 comes back as a file reference, and 2048 on the attachment as an
    // expandable path.
    EXPECT_EQ(findAttribute(e.attributes, kstring("Sender")),
              (Attribute{AttributeFileReference, kstring("attr1")}));
    ASSERT_EQ(e.attachments.size(), 1);
    EXPECT_EQ(e.attachments[0].id, 1u);
    EXPECT_EQ(e.attachments[0].status, 4u);
    EXPECT_EQ(findAttribute(e.attachments[0].attributes, kstring("file")),
              (Attribute{AttributeExpandablePath, kstring("f1")}));
}

TEST_F(EventHistorySqlStoragePages, LiveEventsComeBackAsTheSameObjects) {
    EventList first;
    Storage::QueryPage page;
    page.limit = 3;
    ASSERT_TRUE(storage.getEvents(first, {}, page));
    ASSERT_EQ(first.entries.size(), 3);
    // The newest three are 12, 11 and 10, so this is event 11. After first is cleared it is the
    // only one of them still held.
    EventPointer<Event> held = first.entries[1].event;
    // An unsaved change: a reload must neither overwrite it nor add the stored sub-records again.
    held->remoteUsers[0].displayName = kstring("renamed");
    first.clear();

    // The counter only grows, so the cost of one read is the difference between two readings.
    const std::int32_t before = storage.statementsRun();
    EventList second;
    Storage::QueryPage wider;
    wider.limit = 6;
    ASSERT_TRUE(storage.getEvents(second, {}, wider));
    ASSERT_EQ(second.entries.size(), 6);
    // The page of six starts again at 12, which puts event 11 at index 1. It must be the very same
    // object and flagged live, while event 12 before it was dropped and is built anew.
    EXPECT_EQ(second.entries[1].event.get(), held.get());
    EXPECT_TRUE(second.entries[1].live);
    EXPECT_FALSE(second.entries[0].live);
    // One remote user, two attributes and one attachment are what the rows hold; doubled numbers
    // would mean that the stored sub-records had been appended to the live object.
    EXPECT_EQ(held->remoteUsers.size(), 1);
    EXPECT_EQ(held->attributes.size(), 2);
    EXPECT_EQ(held->attachments.size(), 1);
    EXPECT_EQ(str(held->remoteUsers[0].displayName), "renamed");
    // One count, one page, five sub-record tables: whatever the page size.
    EXPECT_EQ(storage.statementsRun() - before, 7);

    // A page of only live events reads no sub-records.
    Storage::Query only;
    only.eventIds = {held->eventId};
    EventList third;
    const std::int32_t again = storage.statementsRun();
    ASSERT_TRUE(storage.getEvents(third, only, {}));
    // Just the count and the page itself, since nothing on the page needs its sub-records loaded.
    EXPECT_EQ(storage.statementsRun() - again, 2);
    EXPECT_EQ(third.entries[0].event.get(), held.get());
}

TEST_F(EventHistorySqlStoragePages, EmptyResultsLeaveTheListAsItWas) {
    EventList out;
    Storage::QueryPage page;
    page.limit = 2;
    ASSERT_TRUE(storage.getEvents(out, {}, page));
    // Remembered as the content that the two empty reads below must leave in place.
    const std::vector<std::uint32_t> held = idsOf(out);

    // Nothing matches: the count statement alone runs.
    Storage::Query none;
    none.accountId = kstring("nobody");
    const std::int32_t before = storage.statementsRun();
    // A query without matches counts as a success, so callers cannot take true as a sign that the
    // list was replaced.
    ASSERT_TRUE(storage.getEvents(out, none, page));
    EXPECT_EQ(storage.statementsRun() - before, 1);
    EXPECT_EQ(idsOf(out), held);

    // Matches, but the page lies beyond them.
    Storage::QueryPage beyond;
    beyond.limit = 5;
    // Well past the 13 rows: the count finds matches, but the page itself comes back empty.
    beyond.offset = 50;
    ASSERT_TRUE(storage.getEvents(out, {}, beyond));
    EXPECT_EQ(idsOf(out), held);
    EXPECT_EQ(out.totalCount, 13);

    // The row of an unknown kind is counted but never becomes an event.
    Storage::Query ids;
    ids.eventIds = {12, 13};
    EventList odd;
    ASSERT_TRUE(storage.getEvents(odd, ids, {}));
    EXPECT_EQ(idsOf(odd), (std::vector<std::uint32_t>{12}));
}

TEST_F(EventHistorySqlStoragePages, DistinctValuesAndCounts) {
    krel::array_set<krel::string> values;
    ASSERT_TRUE(storage.getDistinctValues(values, {}, kstring("sender")));
    EXPECT_EQ(values.size(), 4); // snd0..snd2 and the NULL of the odd row
    // Another spelling is an attribute key.
    ASSERT_TRUE(storage.getDistinctValues(values, {}, kstring("Sender")));
    // Two values and not six: the second call replaces what the first had put into the set. The
    // attribute alternates between attr0 and attr1.
    EXPECT_EQ(values.size(), 2);
    EXPECT_TRUE(values.contains(kstring("attr0")));
    Storage::Query odd;
    // The query narrows the rows whose values are collected, so only acc1 itself is left.
    odd.accountId = kstring("acc1");
    ASSERT_TRUE(storage.getDistinctValues(values, odd, kstring("accountId")));
    EXPECT_EQ(values.size(), 1);

    Storage::Query q;
    q.hidden = true;
    EXPECT_EQ(storage.countEvents(q), 1);
    q = {};
    q.eventType = EventType::Call;
    q.directionMask = DirectionIncoming;
    q.hasAttachments = true;
    // The call result of each event equals its id, and each bit of the mask stands for one exact
    // result. Events 1, 2 and 4 match, while event 3 does not, although 3 is 1|2.
    q.withCallResults(1 | 2 | 4);
    EXPECT_EQ(storage.countEvents(q), 3);
    q = {};
    // False asks for events without attachments, which is different from leaving the criterion
    // unset; only event 13 has none.
    q.hasAttachments = false;
    EXPECT_EQ(storage.countEvents(q), 1);
    q = {};
    q.remoteUserPrefix = kstring("PEER 1");
    EXPECT_EQ(storage.countEvents(q), 4); // Peer 1, 10, 11, 12
}

TEST(EventHistorySqlStorage, AStoreWithoutDatabaseAnswersFailure) {
    TempFolder folder;
    // A folder where the file should be: nothing to open, nothing to repair.
    std::filesystem::create_directory(folder / "eventHistory.db");
    SqlStorage storage(kstring(folder / "eventHistory.db"), false);
    ASSERT_EQ(storage.database().openOutcome(), DatabaseOpenOutcome::failed);
    EventList out;
    EXPECT_FALSE(storage.getEvents(out, {}, {}));
    // The two counts report failure differently: the range count gives -1, while countEvents gives
    // 0, which looks the same as a store without matches.
    EXPECT_EQ(storage.countEventsInRange({}, {}), -1);
    EXPECT_EQ(storage.countEvents({}), 0);
    krel::array_set<krel::string> values;
    // An entry put in beforehand shows that a failed read leaves the caller's set alone.
    values.insert(kstring("kept"));
    EXPECT_FALSE(storage.getDistinctValues(values, {}, kstring("sender")));
    EXPECT_EQ(values.size(), 1);
    // Writes are not served yet.
    EXPECT_FALSE(storage.deleteAllEvents());
}

} // namespace
