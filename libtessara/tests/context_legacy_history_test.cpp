// The context's start-up step for the history of earlier versions, over files the sqlite3 shell
// writes: the old call and message files are imported once and removed only when drained, the files
// of attachments no event refers to are deleted only inside our folders, and recordings stored by a
// bare name are moved to the current path form once per settings file.

#include "context_start_test_support.h"

#include "shared/Context/Migrations.h"
#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "shared/FileTransfer/FileTransferRepository.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using context_test::Sdk;
using krel_test::shell_quote;
using Rurezizer::Context;

// The old layouts, as the earlier versions made them.
const char* const legacyCalls =
    "CREATE TABLE CallRecords (recordId INTEGER PRIMARY KEY, callee TEXT, title TEXT, callDate REAL, "
    "direction INTEGER, duration TEXT, result INTEGER, contactId TEXT);"
    "CREATE TABLE CallRecordAttributes (recordId INTEGER, key TEXT, value TEXT);"
    "INSERT INTO CallRecords VALUES (1, 'sip:ann@example.com', 'Ann', 1000.5, 1, '00:01', 0, '');"
    "INSERT INTO CallRecords VALUES (2, 'sip:bob@example.com', 'Bob', 2000.5, 2, '00:02', 0, '');"
    "INSERT INTO CallRecordAttributes VALUES (1, 'recording', 'rec one');";
const char* const legacyMessages =
    "CREATE TABLE SMSHistory2 (messageId INTEGER PRIMARY KEY, sentDate REAL, direction INTEGER, status "
    "INTEGER, "
    "body TEXT, recipients TEXT, accountId TEXT, unread INTEGER);"
    "CREATE TABLE SMSRecipients2 (messageId INTEGER, recipient TEXT, recipientName TEXT, recipientId "
    "INTEGER, "
    "status INTEGER, externalMessageId TEXT, sentDate REAL, deliveredDate REAL, readDate REAL);"
    "INSERT INTO SMSHistory2 VALUES (1, 100, 1, 0, 'hello', 'sip:ann@example.com', 'acc-1', 0);"
    "INSERT INTO SMSRecipients2 VALUES (1, 'sip:ann@example.com', 'Ann', 42, 4, 'ext-1', 100, 101, 102);";

std::string sql(const std::string& db, const std::string& statements) {
    int status = 0;
    std::string out = storage_test::run(
        "/usr/bin/sqlite3 -batch " + shell_quote(db) + " " + shell_quote(statements) + " 2>&1", status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

std::string bytesOf(const std::string& path) {
    return std::filesystem::exists(path) ? krel_test::read_file(path) : std::string("<gone>");
}

::PreferenceKeys::Settings& settings() {
    return *Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>()
                .lock()
                ->settings();
}

TEST(ContextLegacyHistory, OldFilesAreImportedOnceAndGoOnlyWhenDrained) {
    const struct {
        const char* name;
        const char* storageType;
        bool damagedMessages;
        const char* events; // eventType|count of eventHistory.db after the start
        bool callsFileKept;
        bool messagesFileKept;
    } cases[] = {
        {"sql: both imported, both files gone", "sql", false, "1|2\n2|1\n", false, false},
        // Not a database: nothing can be read from it, so it stays for a later version to try.
        {"sql: an unreadable message file is kept", "sql", true, "1|2\n", false, true},
        {"empty: no old file is opened or deleted", "empty", false, "<gone>", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            const std::string data = Sdk::dataPath();
            std::filesystem::create_directories(data);
            sql(data + "/callhistory.db", legacyCalls);
            if (c.damagedMessages)
                storage_test::writeFile(data + "/smshistory.db", "not a database, not even close to one");
            else
                sql(data + "/smshistory.db", legacyMessages);
        });
        const auto expect = [&](const std::string& when) {
            SCOPED_TRACE(when);
            sdk_test::inFreshProcess([&] {
                Sdk sdk(home.text());
                const std::string folder = Sdk::dataPath();
                const std::string calls = bytesOf(folder + "/callhistory.db");
                const std::string messages = bytesOf(folder + "/smshistory.db");
                sdk.start(context_test::withDefaults({{"historyStorageType", c.storageType}}));
                // A kept file is kept as it was.
                EXPECT_EQ(bytesOf(folder + "/callhistory.db"), c.callsFileKept ? calls : "<gone>");
                EXPECT_EQ(bytesOf(folder + "/smshistory.db"), c.messagesFileKept ? messages : "<gone>");
                Context::destroyCurrent();
                const std::string db = folder + "/eventHistory.db";
                if (!std::filesystem::exists(db)) {
                    EXPECT_EQ(std::string(c.events), "<gone>");
                    return;
                }
                EXPECT_EQ(
                    sql(db, "SELECT eventType, COUNT(*) FROM Events GROUP BY eventType ORDER BY eventType;"),
                    c.events);
                // The imported recording is in the current form, the bare reference gone with its row.
                if (c.storageType == std::string("sql")) {
                    EXPECT_EQ(
                        sql(db, "SELECT type, value FROM EventAttributes WHERE key='recording';"
                                "SELECT type, value, refCount FROM Attachments;"),
                        "3072|%recording(external)%/rec one.wav\n3072|%recording(external)%/rec one.wav|1\n");
                }
            });
        };
        expect("first start");
        // A second start finds nothing left to import: nothing is imported twice.
        expect("restart");
    }
}

TEST(ContextLegacyHistory, AStartKilledMidImportIsFinishedByTheNextWithNothingLost) {
    constexpr int calls = 5000;
    storage_test::TempFolder home;
    const std::string pathFile = home / "data-path";
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        const std::string data = Sdk::dataPath();
        std::filesystem::create_directories(data);
        std::string rows =
            "CREATE TABLE CallRecords (recordId INTEGER PRIMARY KEY, callee TEXT, title TEXT, "
            "callDate REAL, direction INTEGER, duration TEXT, result INTEGER, contactId TEXT);"
            "CREATE TABLE CallRecordAttributes (recordId INTEGER, key TEXT, value TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
            std::to_string(calls) +
            ") INSERT INTO CallRecords SELECT i, 'sip:' || i || '@example.com', 'Caller ' || i, "
            "1000+i, 1+(i%2), '00:01', 0, '' FROM n;";
        sql(data + "/callhistory.db", rows);
        storage_test::writeFile(pathFile, data);
    });
    const std::string data = krel_test::read_file(pathFile);
    const std::string db = data + "/eventHistory.db";

    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Sdk sdk(home.text());
        sdk.start(context_test::withDefaults({{"historyStorageType", "sql"}}));
        ::_exit(0);
    }
    // Killed as soon as the first events are in the store, with most rows still in the old file. The
    // child ends by itself at the latest when the import is done, which ends the polling.
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        sqlite3* reader = nullptr;
        std::int64_t count = 0;
        if (std::filesystem::exists(db) &&
            sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM Events", -1, &statement, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                count = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(reader);
        if (count > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
    }
    // A fast machine may finish the import first; what follows holds either way.
    SCOPED_TRACE(WIFSIGNALED(status) ? "killed mid-import" : "the import finished first");

    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        sdk.start(context_test::withDefaults({{"historyStorageType", "sql"}}));
        EXPECT_FALSE(std::filesystem::exists(data + "/callhistory.db"));
    });
    EXPECT_EQ(sql(db, "PRAGMA integrity_check;"), "ok\n");
    // Every call is there. The store's part of a batch is committed just before the old file's, so
    // a kill between the two commits (the poll above aims at that moment) repeats at most that one
    // batch; a kill anywhere else repeats nothing.
    const std::string counts = sql(db, "SELECT COUNT(DISTINCT sender || '|' || timestamp), COUNT(*) - " +
                                           std::to_string(calls) + " BETWEEN 0 AND 100 FROM Events;");
    EXPECT_EQ(counts, std::to_string(calls) + "|1\n");
}

TEST(ContextLegacyHistory, OrphanedAttachmentFilesGoOnlyInsideOurFolders) {
    storage_test::TempFolder home;
    storage_test::TempFolder outside;
    storage_test::writeFile(outside / "victim", "keep me");
    storage_test::writeFile(outside / "linked", "keep me");
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(context_test::withDefaults({{"historyStorageType", "sql"}}));
        const std::string data = Sdk::dataPath();
        const std::string db = data + "/eventHistory.db";
        std::filesystem::create_directories(data + "/att");
        std::filesystem::create_directories(data + "/callRecordings");
        for (const char* name :
             {"/callRecordings/abc.wav", "/callRecordings/full.wav", "/callRecordings/shared.wav",
              "/att/b.bin", "/att/plain.bin", "/att/kept.bin"})
            storage_test::writeFile(data + name, "attachment");
        std::filesystem::create_symlink(outside / "linked", data + "/att/link");
        std::string rows =
            // A bare recording name, and one already in the path form (it has a "/").
            "INSERT INTO Attachments(value,type,refCount) VALUES('%recording(abc)%',3072,0);"
            "INSERT INTO Attachments(value,type,refCount) VALUES('%recording(external)%/full.wav',3072,0);"
            "INSERT INTO Attachments(value,type,refCount) VALUES('%data%/att/b.bin',3072,0);"
            // No expandable path: its row goes, its file stays.
            "INSERT INTO Attachments(value,type,refCount) VALUES('" +
            data +
            "/att/plain.bin',1024,0);"
            // Leading outside: a climb out of the data folder and a link in our folder.
            "INSERT INTO Attachments(value,type,refCount) VALUES('%data%/../../../../../../../.." +
            outside.text() +
            "/victim',3072,0);"
            "INSERT INTO Attachments(value,type,refCount) VALUES('%data%/att/link',3072,0);"
            // Still referred to.
            "INSERT INTO Attachments(value,type,refCount) VALUES('%data%/att/kept.bin',3072,1);"
            // The bare reference of a call whose recording was already rewritten: the file is the call's.
            "INSERT INTO Streams VALUES('single:a',NULL,0,0,0,1);"
            "INSERT INTO Events VALUES(1,'single:a',1,1,1,'acc','sip:a@x',0,0);"
            "INSERT INTO EventAttributes VALUES(1,'recording',3072,'%recording(external)%/shared.wav');"
            "INSERT INTO Attachments(value,type,refCount) VALUES('%recording(shared)%',3072,0);";
        // More than one pass of 50.
        for (int i = 0; i < 70; ++i) {
            const std::string name = "/att/f" + std::to_string(i);
            storage_test::writeFile(data + name, "attachment");
            rows += "INSERT INTO Attachments(value,type,refCount) VALUES('%data%" + name + "',3072,0);";
        }
        sql(db, rows);

        context.migrateLegacyHistory();

        for (const char* name :
             {"/callRecordings/abc.wav", "/callRecordings/full.wav", "/att/b.bin", "/att/f0", "/att/f69"})
            EXPECT_FALSE(std::filesystem::exists(data + name)) << name;
        EXPECT_TRUE(std::filesystem::exists(data + "/att/plain.bin"));
        EXPECT_TRUE(std::filesystem::exists(data + "/att/kept.bin"));
        EXPECT_TRUE(std::filesystem::exists(data + "/callRecordings/shared.wav"));
        EXPECT_TRUE(std::filesystem::is_symlink(data + "/att/link"));
        EXPECT_EQ(sql(db, "SELECT value, refCount FROM Attachments ORDER BY value;"),
                  "%data%/att/kept.bin|1\n%recording(external)%/shared.wav|1\n");
    });
    EXPECT_EQ(krel_test::read_file(outside / "victim"), "keep me");
    EXPECT_EQ(krel_test::read_file(outside / "linked"), "keep me");
}

TEST(ContextLegacyHistory, BareRecordingNamesAreRewrittenOncePerSettingsFile) {
    storage_test::TempFolder home;
    std::string rows = "INSERT INTO Streams VALUES('single:a',NULL,0,0,0,1);";
    const auto call = [&](int id, const std::string& type, const std::string& recording) {
        rows += "INSERT INTO Events VALUES(" + std::to_string(id) + ",'single:a'," + std::to_string(id) +
                ",1,1,'acc','sip:a@x',0,0);"
                "INSERT INTO EventAttributes VALUES(" +
                std::to_string(id) + ",'recording'," + type + ",'" + recording + "');";
    };
    call(1, "3072", "%recording(abc)%");
    call(2, "3072", "%recording(external)%/full.wav"); // already in the path form
    call(3, "0", "folder/plain");                      // any "/" leaves it alone
    call(4, "0", "bare");                              // no "(": the whole value is the name
    call(5, "3072", "%recording(open");                // no ")": the rest is the name
    // Past one page of the query.
    for (int id = 6; id < 130; ++id)
        call(id, "3072", "%recording(r" + std::to_string(id) + ")%");
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        std::filesystem::create_directories(Sdk::dataPath());
        const std::string db = Sdk::dataPath() + "/eventHistory.db";
        { Rurezizer::EventHistory::SqlStorage created(storage_test::kstring(db), true); }
        sql(db, rows);
        Context& context = sdk.start(context_test::withDefaults({{"historyStorageType", "sql"}}));
        const std::string read =
            "SELECT eventId, type, value FROM EventAttributes WHERE key='recording' AND eventId IN "
            "(1,2,3,4,5,6,129) ORDER BY eventId;";
        EXPECT_EQ(sql(db, read), "1|3072|%recording(external)%/abc.wav\n"
                                 "2|3072|%recording(external)%/full.wav\n"
                                 "3|0|folder/plain\n"
                                 "4|3072|%recording(external)%/bare.wav\n"
                                 "5|3072|%recording(external)%/open.wav\n"
                                 "6|3072|%recording(external)%/r6.wav\n"
                                 "129|3072|%recording(external)%/r129.wav\n");
        EXPECT_EQ(
            sql(db, "SELECT COUNT(*) FROM EventAttributes WHERE key='recording' AND value NOT LIKE '%/%';"),
            "0\n");
        // The references the rewrite left behind went with the final sweep; the recordings' files
        // were not touched, since the new references name them.
        EXPECT_EQ(sql(db, "SELECT COUNT(*) FROM Attachments WHERE refCount=0;"), "0\n");
        const krel::xml::tree& migrations = Rurezizer::Migrations::migrationNode(settings());
        const std::int32_t history = migrations.find_node_index("history");
        ASSERT_GE(history, 0);
        EXPECT_TRUE(Rurezizer::Migrations::isMigrationApplied(migrations.nodes[history], "m20181003"));

        // Recorded: a bare name written now stays as it is, this start and the next.
        sql(db, "UPDATE EventAttributes SET value='%recording(late)%' WHERE eventId=1 AND key='recording';");
        context.migrateLegacyHistory();
        EXPECT_EQ(sql(db, "SELECT value FROM EventAttributes WHERE eventId=1 AND key='recording';"),
                  "%recording(late)%\n");
        ASSERT_TRUE(settings().save());
    });
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        sdk.start(context_test::withDefaults({{"historyStorageType", "sql"}}));
        EXPECT_EQ(sql(Sdk::dataPath() + "/eventHistory.db",
                      "SELECT value FROM EventAttributes WHERE eventId=1 AND key='recording';"),
                  "%recording(late)%\n");
    });
}

TEST(ContextLegacyHistory, ARewriteTheStoreRefusesLeavesTheMigrationForTheNextStart) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        std::filesystem::create_directories(Sdk::dataPath());
        const std::string db = Sdk::dataPath() + "/eventHistory.db";
        { Rurezizer::EventHistory::SqlStorage created(storage_test::kstring(db), true); }
        const std::string refuse = "SELECT RAISE(ABORT, 'refused'); END;";
        sql(db, "INSERT INTO Streams VALUES('single:a',NULL,0,0,0,1);"
                "INSERT INTO Events VALUES(1,'single:a',1,1,1,'acc','sip:a@x',0,0);"
                "INSERT INTO EventAttributes VALUES(1,'recording',3072,'%recording(abc)%');"
                "CREATE TRIGGER r1 BEFORE UPDATE ON EventAttributes BEGIN " +
                    refuse + "CREATE TRIGGER r2 BEFORE DELETE ON EventAttributes BEGIN " + refuse +
                    "CREATE TRIGGER r3 BEFORE INSERT ON EventAttributes BEGIN " + refuse);
        Context& context = sdk.start(context_test::withDefaults({{"historyStorageType", "sql"}}));
        const auto recorded = [] {
            const krel::xml::tree& migrations = Rurezizer::Migrations::migrationNode(settings());
            const std::int32_t history = migrations.find_node_index("history");
            return history >= 0 &&
                   Rurezizer::Migrations::isMigrationApplied(migrations.nodes[history], "m20181003");
        };
        const std::string read = "SELECT value FROM EventAttributes WHERE eventId=1;";
        EXPECT_EQ(sql(db, read), "%recording(abc)%\n");
        EXPECT_FALSE(recorded());

        sql(db, "DROP TRIGGER r1; DROP TRIGGER r2; DROP TRIGGER r3;");
        context.migrateLegacyHistory();
        EXPECT_EQ(sql(db, read), "%recording(external)%/abc.wav\n");
        EXPECT_TRUE(recorded());
    });
}

TEST(ContextLegacyHistory, TheContextOwnsAFileTransferRepositoryFromItsConstruction) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(context_test::xml("<config/>"));
        ASSERT_NE(context.fileTransferRepository(), nullptr);
        EXPECT_EQ(context.fileTransferRepository()->transferCount(), 0);
        // Without a registration agent to ask, no incoming transfer is made.
        EXPECT_EQ(context.fileTransferRepository()->handleIncomingTransfer(krel::string_ref("acc")), nullptr);
    });
}

} // namespace
