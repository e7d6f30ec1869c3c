// The context's housekeeping tick over the SDK's own services: unreferenced attachments are worked
// off 50 a tick and only files inside the SDK's folders, reached without links, are deleted; expired
// messages are deleted however many messages are due later, on their time and not before. Events are
// read by the SQL store from a file the sqlite3 shell wrote; what the tick deletes is recorded.

#include "context_start_test_support.h"

#include "context_test_access.h"
#include "shared/EventHistory/Attribute.h"
#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Lifecycle/Impl/ApplicationLifecycleImpl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using context_test::Sdk;
using Rurezizer::Context;
using Rurezizer::EventHistory::EventList;
using Rurezizer::EventHistory::SqlStorage;
using Rurezizer::EventHistory::Storage;


// A lifecycle that starts in the state the test names.
class StartedLifecycle final : public Application::LifecycleImpl {
public:
    static inline State startState = State::Active();

protected:
    State startObservingPlatform() override { return startState; }
};

// Unreferenced attachment rows in memory, event reads served by a SQL store (when given), and every
// deletion recorded.
class Store final : public Storage {
public:
    explicit Store(SqlStorage* reads = nullptr) : Storage(true), _reads(reads) {}

    std::vector<TypedValue> attachments;
    int attachmentQueries = 0;
    int eventQueries = 0;
    krel::optional<std::int32_t> lastLimit;
    std::set<std::uint32_t> deletedEvents;

    bool getUnreferencedAttachments(krel::array<TypedValue>& out, std::int32_t limit) override {
        ++attachmentQueries;
        out.clear();
        for (std::size_t i = 0; i < attachments.size() && out.size() < limit; ++i)
            out.push_back(attachments[i]);
        return true;
    }
    bool deleteUnreferencedAttachment(std::uint32_t type, krel::array_const_ref<char> value) override {
        for (auto i = attachments.begin(); i != attachments.end(); ++i)
            if (static_cast<std::uint32_t>(i->type) == type && i->value.view() == value) {
                attachments.erase(i);
                return true;
            }
        return true;
    }
    bool getEvents(EventList& out, const Query& query, const QueryPage& page) override {
        ++eventQueries;
        lastLimit = page.limit;
        return _reads && _reads->getEvents(out, query, page);
    }
    bool deleteEvents(const krel::array_set<std::uint32_t>& ids) override {
        deletedEvents.insert(ids.begin(), ids.end());
        return true;
    }

    std::int32_t countEventsInRange(const Query&, const QueryPage&) override { return 0; }
    bool saveEvent(Rurezizer::EventHistory::Event&) override { return true; }
    bool beginTransaction() override { return true; }
    bool commitTransaction() override { return true; }
    bool rollbackTransaction() override { return true; }
    std::int32_t countEvents(const Query&) override { return 0; }
    std::int32_t getUnreadCount(const StreamQuery&) override { return 0; }
    bool renameEventStream(krel::array_const_ref<char>, krel::array_const_ref<char>) override { return false; }
    krel::string rematchEventStream(krel::array_const_ref<char> key) override { return krel::string(key); }
    bool getEventStreams(Rurezizer::EventHistory::EventStreamList&, const StreamQuery&, const QueryPage&) override {
        return true;
    }
    bool saveEventStream(Rurezizer::EventHistory::EventStream&) override { return true; }
    bool moveEventToStream(Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::Event>&&,
                           krel::array_const_ref<char>) override {
        return false;
    }
    std::int32_t countEventStreams(const StreamQuery&) override { return 0; }
    bool deleteEventStream(krel::array_const_ref<char>) override { return false; }
    bool deleteMatchingEventStreams(const StreamQuery&) override { return false; }
    bool deleteAllEvents() override { return false; }
    bool deleteMatchingEvents(const Query&) override { return false; }
    bool deleteUnreferencedAttachments() override { return false; }
    Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::Event>
    getDraft(const krel::optional<krel::string>&) override {
        return {};
    }
    bool getDrafts(EventList&) override { return true; }
    bool saveDraft(Rurezizer::EventHistory::Event&) override { return false; }
    bool deleteDraft(const krel::optional<krel::string>&) override { return false; }
    bool getDistinctValues(krel::array_set<krel::string>&, const Query&, krel::array_const_ref<char>) override {
        return true;
    }

private:
    SqlStorage* _reads;
};

Store& installStore(Context& context, SqlStorage* reads = nullptr) {
    auto* store = new Store(reads);
    context.setEventHistoryStorage(Context::Owned<Storage>(store, [](Storage* s) { delete s; }));
    return *store;
}

Storage::TypedValue row(std::int32_t type, const std::string& value) {
    Storage::TypedValue v;
    v.type = type;
    v.value = storage_test::kstring(value);
    return v;
}

constexpr std::int32_t fileReference = Rurezizer::EventHistory::AttributeFileReference;
constexpr std::int32_t expandable = Rurezizer::EventHistory::AttributeExpandablePath | fileReference;

TEST(ContextHousekeeping, AttachmentFilesGoFiftyATickAndNothingOutsideOurFoldersIsTouched) {
    storage_test::TempFolder home;
    storage_test::TempFolder outside;
    for (const char* name : {"victim1", "victim2", "victim3", "victim4", "victim5"})
        storage_test::writeFile(outside / name, "keep me");
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(context_test::xml("<config/>"));
        const std::string data = Sdk::dataPath();
        std::filesystem::create_directories(data + "/att");
        Store& store = installStore(context);
        std::vector<std::string> ours;
        // Rows that lead outside: a climb out of the data folder, a foreign absolute path, a link in
        // our folder to a foreign file, our folder's link to a foreign folder, and an expandable path
        // that climbs out.
        const std::vector<Storage::TypedValue> hostile = {
            row(fileReference, "../../victim1"),
            row(fileReference, outside / "victim1"),
            row(fileReference, data + "/att/../../../" + outside.path().filename().string() + "/victim2"),
            row(fileReference, data + "/att/link"),
            row(fileReference, data + "/linked/victim4"),
            row(expandable, "%data%/../../../../../../.." + outside.text() + "/victim5"),
        };
        std::filesystem::create_symlink(outside / "victim3", data + "/att/link");
        std::filesystem::create_directory_symlink(outside.path(), data + "/linked");
        store.attachments = hostile;
        for (int i = 0; store.attachments.size() < 120; ++i) {
            const std::string name = "/att/file" + std::to_string(i);
            storage_test::writeFile(data + name, "attachment");
            ours.push_back(data + name);
            // Every third one is stored with placeholders, as the SDK writes its own files.
            store.attachments.push_back(i % 3 == 0 ? row(expandable, "%data%" + name) : row(fileReference, data + name));
        }

        const std::vector<std::size_t> leftAfter = {70, 20, 0, 0};
        for (std::size_t tick = 0; tick < leftAfter.size(); ++tick) {
            SCOPED_TRACE(tick);
            context.performHousekeeping();
            EXPECT_EQ(store.attachments.size(), leftAfter[tick]);
        }
        // The fourth tick found nothing and stopped the queries until the application is active again.
        EXPECT_EQ(store.attachmentQueries, 4);
        EXPECT_FALSE(Rurezizer::ContextTestAccess::housekeeping(context).pending());
        context.performHousekeeping();
        EXPECT_EQ(store.attachmentQueries, 4);
        context.applicationDidBecomeActive();
        context.performHousekeeping();
        EXPECT_EQ(store.attachmentQueries, 5);

        for (const std::string& file : ours)
            EXPECT_FALSE(std::filesystem::exists(file)) << file;
        EXPECT_TRUE(std::filesystem::is_symlink(data + "/att/link"));
        EXPECT_TRUE(std::filesystem::is_symlink(data + "/linked"));
    });
    for (const char* name : {"victim1", "victim2", "victim3", "victim4", "victim5"})
        EXPECT_EQ(krel_test::read_file(outside / name), "keep me") << name;
}

// 2001-01-01 00:00 UTC plus 800000000 s: a whole number, so that a stored text can equal it exactly.
constexpr double nowSince2001 = 800000000;
constexpr std::int64_t nowUnixUs = (978307200LL + 800000000LL) * 1000000LL;

std::string messageRows() {
    // One transaction: the shell would otherwise sync the file once per row.
    std::string sql = "BEGIN;INSERT INTO Streams VALUES('single:a',NULL,0,0,0,1);";
    int id = 1;
    const auto add = [&](int type, double timestamp, const std::vector<std::pair<std::string, std::string>>& attributes) {
        sql += "INSERT INTO Events VALUES(" + std::to_string(id) + ",'single:a'," + std::to_string(timestamp) + "," +
               std::to_string(type) + ",1,'acc','sip:a@x',0,0);";
        for (const auto& [key, value] : attributes)
            sql += "INSERT INTO EventAttributes VALUES(" + std::to_string(id) + ",'" + key + "',0,'" + value + "');";
        return id++;
    };
    const std::string past = "799999900";
    // Many messages due later, older than every due one: a page of any 50 (or 200 in the background)
    // messages with a deletion time would hold none of those that are due.
    for (int i = 0; i < 260; ++i)
        add(2, 10 + i, {{"timeToDelete", "800001000"}});
    add(2, 1000, {{"timeToDelete", past}});                              // 261: due
    add(2, 1001, {{"timeToDelete", "800000000"}});                       // 262: due exactly now: kept
    add(2, 1002, {{"timeToDelete", "soon"}});                            // 263: no number: kept
    add(2, 1003, {{"timeToDelete", past}, {"messageProtected", "1"}});   // 264: due, protected
    add(1, 1004, {{"timeToDelete", past}});                              // 265: a call
    add(2, 1005, {});                                                    // 266: no deletion time
    add(2, 1006, {{"timeToDelete", "799999999.9999"}});                  // 267: just due
    return sql + "COMMIT;";
}

TEST(ContextHousekeeping, OnlyDueMessagesAreDeletedAndTheSwitchesDecideWhich) {
    const struct {
        const char* name;
        bool autoDelete;
        bool protection;
        bool background;
        std::set<std::uint32_t> deleted;
        std::int32_t limit;
    } cases[] = {
        {"off: no query at all", false, false, false, {}, -1},
        {"on, unprotected, active", true, false, false, {261, 264, 267}, 50},
        {"on, protected, background", true, true, true, {261, 267}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage_test::TempFolder home;
        storage_test::TempFolder rows;
        const std::string db = rows / "eventHistory.db";
        { SqlStorage created(storage_test::kstring(db), true); }
        int status = 0;
        storage_test::writeFile(rows / "rows.sql", messageRows());
        EXPECT_EQ(storage_test::run("/usr/bin/sqlite3 -batch -bail " + krel_test::shell_quote(db) + " < " +
                                        krel_test::shell_quote(rows / "rows.sql") + " 2>&1",
                                    status),
                  "");
        sdk_test::inFreshProcess([&] {
            StartedLifecycle::startState = c.background ? Application::Lifecycle::State::Background()
                                                        : Application::Lifecycle::State::Active();
            Sdk sdk(home.text(), context_test::KeyStore::fixed, {}, [](krel::service_collection& b) {
                b.register_service(krel::service_definition::make<StartedLifecycle, Application::Lifecycle>(
                    [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<StartedLifecycle>()); }));
            });
            sdk.clock.set_realtime_us(nowUnixUs);
            ASSERT_EQ(krel::time::now_seconds_since_2001().value, nowSince2001);
            Context& context = sdk.start(context_test::xml("<config/>"));
            Sdk::keys().messageAutoDeleteEnabled.setStringValue(c.autoDelete ? "1" : "0");
            Sdk::keys().messageProtectionEnabled.setStringValue(c.protection ? "on" : "off");
            SqlStorage reads(storage_test::kstring(db), true);
            Store& store = installStore(context, &reads);
            context.performHousekeeping();
            EXPECT_EQ(store.deletedEvents, c.deleted);
            EXPECT_EQ(store.eventQueries, c.limit < 0 ? 0 : 1);
            if (c.limit >= 0) {
                ASSERT_TRUE(store.lastLimit.has_value());
                EXPECT_EQ(*store.lastLimit, c.limit);
            }
            // The message due exactly now is due a moment later.
            if (c.autoDelete) {
                sdk.clock.advance_ms(1);
                context.performHousekeeping();
                EXPECT_TRUE(store.deletedEvents.count(262));
                EXPECT_FALSE(store.deletedEvents.count(263));
            }
            context.setEventHistoryStorage(Context::none<Storage>());
        });
    }
}

TEST(ContextHousekeeping, EveryTickIsAnnouncedAndTheNextOneComesFiveSecondsLater) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        int ticks = 0;
        auto handle = sdk.callbacks->addContextNotificationCallback(
            Rurezizer::ContextCallbacksService::Callback([&] { ++ticks; }));
        sdk.start(context_test::xml("<config/>"));
        for (int second = 1; second <= 3; ++second) {
            sdk.clock.advance_ms(5100);
            sdk.pump.run_until_idle();
            EXPECT_EQ(ticks, second);
        }
        // A store that fails every step does not stop the ticking.
        Context& context = Context::current();
        Store& store = installStore(context);
        store.attachments.push_back(row(expandable, "%nosuchplaceholder%"));
        // The empty store of the first ticks stopped the attachment queries; activation asks again.
        context.applicationDidBecomeActive();
        sdk.clock.advance_ms(5100);
        sdk.pump.run_until_idle();
        EXPECT_EQ(ticks, 4);
        EXPECT_TRUE(store.attachments.empty());
    });
}

// A tick that nothing waits for is not posted (an idle process does not wake for it); whatever
// gives it work again arms it on the same five-second grid, as if it had run all along.
TEST(ContextHousekeeping, TheTickPausesWithNothingToDoAndResumesInStepWhenSomethingWaits) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(context_test::xml("<config/>"));
        const auto advance = [&](int ms) {
            sdk.clock.advance_ms(ms);
            sdk.pump.run_until_idle();
        };
        EXPECT_TRUE(Rurezizer::ContextTestAccess::housekeeping(context).armed())
            << "the start's attachment clean-up";
        for (int tick = 0; tick < 3; ++tick)
            advance(5000);
        EXPECT_FALSE(Rurezizer::ContextTestAccess::housekeeping(context).pending());
        EXPECT_FALSE(Rurezizer::ContextTestAccess::housekeeping(context).armed())
            << "nothing waits for the tick";

        advance(2500);
        int ticks = 0;
        auto handle = sdk.callbacks->addContextNotificationCallback(
            Rurezizer::ContextCallbacksService::Callback([&] { ++ticks; }));
        EXPECT_TRUE(Rurezizer::ContextTestAccess::housekeeping(context).armed());
        advance(2499);
        EXPECT_EQ(ticks, 0) << "on the grid, not five seconds after the callback came";
        advance(1);
        EXPECT_EQ(ticks, 1);
        advance(5000);
        EXPECT_EQ(ticks, 2);
        handle.reset();
        advance(5000);
        EXPECT_FALSE(Rurezizer::ContextTestAccess::housekeeping(context).armed());

        // Activation asks for the attachment clean-up again.
        Store& store = installStore(context);
        context.applicationDidBecomeActive();
        EXPECT_TRUE(Rurezizer::ContextTestAccess::housekeeping(context).armed());
        advance(5000);
        EXPECT_EQ(store.attachmentQueries, 1);
        EXPECT_FALSE(Rurezizer::ContextTestAccess::housekeeping(context).armed());
        context.setEventHistoryStorage(Context::none<Storage>());
    });
}

TEST(ContextHousekeeping, TheSqlStoreLosesItsDueMessagesAndUnreferencedFilesOnly) {
    storage_test::TempFolder home;
    storage_test::TempFolder outside;
    storage_test::writeFile(outside / "victim", "keep me");
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        sdk.clock.set_realtime_us(nowUnixUs);
        Context& context = sdk.start(context_test::withDefaults({{"historyStorageType", "sql"}}));
        ASSERT_NE(dynamic_cast<SqlStorage*>(Context::currentEventHistoryStorage()), nullptr);
        const std::string data = Sdk::dataPath();
        std::filesystem::create_directories(data + "/att");
        for (const char* name : {"a.bin", "b.bin", "kept.bin"})
            storage_test::writeFile(data + "/att/" + name, "attachment");
        const std::string rows =
            "INSERT INTO Streams VALUES('single:a',NULL,0,0,0,1);"
            "INSERT INTO Events VALUES(1,'single:a',10,2,1,'acc','sip:a@x',0,0);"
            "INSERT INTO EventAttributes VALUES(1,'timeToDelete',0,'799999000');"
            "INSERT INTO Events VALUES(2,'single:a',11,2,1,'acc','sip:a@x',0,0);"
            "INSERT INTO EventAttributes VALUES(2,'timeToDelete',0,'800001000');"
            "INSERT INTO Attachments(value,type,refCount) VALUES('" + data + "/att/a.bin',1024,0);"
            "INSERT INTO Attachments(value,type,refCount) VALUES('%data%/att/b.bin',3072,0);"
            "INSERT INTO Attachments(value,type,refCount) VALUES('" + outside / "victim" + "',1024,0);"
            "INSERT INTO Attachments(value,type,refCount) VALUES('" + data + "/att/kept.bin',1024,1);";
        const std::string db = data + "/eventHistory.db";
        int status = 0;
        EXPECT_EQ(storage_test::run("/usr/bin/sqlite3 -batch " + krel_test::shell_quote(db) + " " +
                                        krel_test::shell_quote(rows) + " 2>&1",
                                    status),
                  "");
        Sdk::keys().messageAutoDeleteEnabled.setStringValue("1");
        context.applicationDidBecomeActive();
        context.performHousekeeping();
        sdk.pump.run_until_idle();
        EXPECT_FALSE(std::filesystem::exists(data + "/att/a.bin"));
        EXPECT_FALSE(std::filesystem::exists(data + "/att/b.bin"));
        EXPECT_TRUE(std::filesystem::exists(data + "/att/kept.bin"));
        EXPECT_EQ(storage_test::run("/usr/bin/sqlite3 -batch " + krel_test::shell_quote(db) +
                                        " 'SELECT type, refCount FROM Attachments; SELECT eventId FROM Events;' 2>&1",
                                    status),
                  "1024|1\n2\n");
    });
    EXPECT_EQ(krel_test::read_file(outside / "victim"), "keep me");
}

} // namespace
