// Which event store the context opens, over the SDK's own settings, key store and data folder: the
// plain file, the encrypted one (taking a plain history along, its journals too), or none; and that a
// key store that cannot give the history key stops the start with every file as it was. The sqlite3
// shell writes the rows and checks the files, so the store is judged by a reader of its own.

#include "context_start_test_support.h"

#include "shared/EventHistory/EventHistoryEmptyStorage.h"
#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "shared/EventHistory/EventHistoryStorage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using context_test::KeyStore;
using context_test::Sdk;
using context_test::withDefaults;
using Rurezizer::Context;
using Rurezizer::EventHistory::SqlStorage;

std::string cli(const std::string& db, const std::string& sql) {
    int status = 0;
    return storage_test::run("/usr/bin/sqlite3 -batch " + krel_test::shell_quote(db) + " " +
                                 krel_test::shell_quote(sql) + " 2>&1",
                             status);
}

const char* const historyRows = "PRAGMA foreign_keys=ON;"
                                "INSERT INTO Streams VALUES('single:a',NULL,30.5,15.25,1,1);"
                                "INSERT INTO Events VALUES(7,'single:a',30.5,2,1,'acc','sip:a@x',1,0);"
                                "INSERT INTO EventAttributes VALUES(7,'text',0,'a private word');";

std::int32_t storedEvents() {
    return Context::currentEventHistoryStorage()->countEvents(Rurezizer::EventHistory::Storage::Query{});
}

// The text attribute of event 7, read back through the current store.
std::string textOfEvent7() {
    Rurezizer::EventHistory::Storage::Query query;
    query.eventIds.insert(7u);
    Rurezizer::EventHistory::EventList list;
    if (!Context::currentEventHistoryStorage()->getEvents(list, query, {}) || list.entries.size() != 1)
        return "<none>";
    return sdk_test::text(list.entries[0].event->attribute("text").value.view());
}

// Starts once with the plain store and gives it one event; returns the data folder.
std::string plainHistory(const std::string& home) {
    std::string data;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home);
        sdk.start(withDefaults({{"historyStorageType", "sql"}}));
        EXPECT_NE(dynamic_cast<SqlStorage*>(Context::currentEventHistoryStorage()), nullptr);
    });
    data = home + "/softphone/Data";
    EXPECT_EQ(cli(data + "/eventHistory.db", historyRows), "");
    return data;
}

TEST(ContextEventHistory, StorageTypeChoosesTheStoreAndLeavesOtherFilesAlone) {
    const struct {
        const char* type;
        bool plainFile;
    } cases[] = {
        {"sql", true},
        // Compared exactly: anything else keeps no history and touches no file.
        {"Sql", false},
        {"SQL", false},
        {"", false},
        {"none", false},
        {"confidentialsql ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        storage_test::TempFolder home;
        const std::string data = home / "softphone/Data";
        std::filesystem::create_directories(data);
        storage_test::writeFile(data + "/eventHistory.sdb", "an encrypted history of another day");
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            EXPECT_EQ(Context::currentEventHistoryStorageOrNull(), nullptr);
            sdk.start(withDefaults({{"historyStorageType", c.type}}));
            ASSERT_EQ(Sdk::dataPath(), data);
            Rurezizer::EventHistory::Storage* storage = Context::currentEventHistoryStorageOrNull();
            ASSERT_NE(storage, nullptr);
            EXPECT_EQ(dynamic_cast<SqlStorage*>(storage) != nullptr, c.plainFile);
            EXPECT_EQ(dynamic_cast<Rurezizer::EventHistory::EmptyStorage*>(storage) != nullptr, !c.plainFile);
            EXPECT_EQ(storage->countEvents({}), 0);
        });
        EXPECT_EQ(krel_test::file_exists(data + "/eventHistory.db"), c.plainFile);
        if (c.plainFile) {
            EXPECT_EQ(cli(data + "/eventHistory.db", "PRAGMA integrity_check;"), "ok\n");
        }
        EXPECT_EQ(krel_test::read_file(data + "/eventHistory.sdb"), "an encrypted history of another day");
    }
}

TEST(ContextEventHistory, ConfidentialStoreTakesThePlainHistoryAlongAndKeepsIt) {
    storage_test::TempFolder home;
    const std::string data = plainHistory(home.text());
    // Journals a crash left next to the plain file hold plain text too.
    storage_test::writeFile(data + "/eventHistory.db-wal", "");
    storage_test::writeFile(data + "/eventHistory.db-shm", "");

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            sdk.start(withDefaults({{"historyStorageType", "confidentialsql"}}));
            ASSERT_NE(dynamic_cast<SqlStorage*>(Context::currentEventHistoryStorage()), nullptr);
            EXPECT_EQ(storedEvents(), 1);
            EXPECT_EQ(textOfEvent7(), "a private word");
        });
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            EXPECT_FALSE(krel_test::file_exists(data + "/eventHistory.db" + suffix)) << suffix;
        const std::string encrypted = krel_test::read_file(data + "/eventHistory.sdb");
        EXPECT_FALSE(encrypted.empty());
        EXPECT_EQ(encrypted.find("a private word"), std::string::npos);
        EXPECT_NE(encrypted.rfind("SQLite format 3", 0), 0u);
    }

    // Back to the plain store: a new, empty file; the encrypted one stays where it is.
    const std::string encrypted = krel_test::read_file(data + "/eventHistory.sdb");
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        sdk.start(withDefaults({{"historyStorageType", "sql"}}));
        EXPECT_EQ(storedEvents(), 0);
    });
    EXPECT_EQ(cli(data + "/eventHistory.db", "SELECT count(*) FROM Events;"), "0\n");
    EXPECT_EQ(krel_test::read_file(data + "/eventHistory.sdb"), encrypted);
}

TEST(ContextEventHistory, KeyStoreThatCannotGiveTheKeyFailsTheStartAndKeepsThePlainHistory) {
    for (const KeyStore keys : {KeyStore::historyLocked, KeyStore::allLocked}) {
        SCOPED_TRACE(static_cast<int>(keys));
        storage_test::TempFolder home;
        const std::string data = plainHistory(home.text());
        storage_test::writeFile(data + "/eventHistory.db-wal", "");
        const std::string before = krel_test::read_file(data + "/eventHistory.db");
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text(), keys);
            EXPECT_THROW(sdk.start(withDefaults({{"historyStorageType", "confidentialsql"}})), krel::exception);
            EXPECT_EQ(Context::currentOrNull(), nullptr);
            EXPECT_EQ(Context::currentEventHistoryStorageOrNull(), nullptr);
        });
        EXPECT_EQ(krel_test::read_file(data + "/eventHistory.db"), before);
        EXPECT_TRUE(krel_test::file_exists(data + "/eventHistory.db-wal"));
        EXPECT_FALSE(krel_test::file_exists(data + "/eventHistory.sdb"));
        EXPECT_EQ(cli(data + "/eventHistory.db", "SELECT value FROM EventAttributes WHERE eventId=7;"),
                  "a private word\n");
    }
}

} // namespace
