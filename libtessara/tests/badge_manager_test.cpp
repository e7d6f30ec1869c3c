// The badge store: counting each item once, channel-wide sets, the XML and push forms of a change,
// notifications posted rather than run in place, and badges.bson as Python's BSON library reads and
// writes it.

#include "shared/Badges/Impl/BadgeManagerImpl.h"

#include "lifecycle_test_support.h"
#include "orm_test_support.h"
#include "storage_test_support.h"

#include "fuzz_seed_support.h"
#include "krel_bson.h"
#include "krel_message_pump.h"
#include "krel_xml_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::BadgeKey;
using Rurezizer::BadgeManagerImpl;
using Rurezizer::BadgeRequest;
using Rurezizer::BadgeValue;
using krel_test::read_file;
using krel_test::shell_quote;
using storage_test::kstring;
using storage_test::str;
using storage_test::TempFolder;

// Exercises the badge store through its public calls and compares the whole map as text after each
// group of changes. The fixture points a manager at a badges.bson in a temporary folder and counts
// callbacks. Changes only post notifications, so a test runs the pump through deliver() before it
// judges the count, and each deliver() starts the next count at zero. The file tests cross-check
// with Python's bson module in both directions, one side writing what the other reads. The last
// test builds the manager as a registered service and drives its load and save through application
// lifecycle events.
krel::array<krel::string> ids(std::initializer_list<const char*> list) {
    krel::array<krel::string> out;
    for (const char* s : list)
        out.push_back(krel::string(krel::string_ref(s)));
    return out;
}

BadgeKey key(const char* channel, const char* subchannel) {
    return BadgeKey{krel::string(krel::string_ref(channel)), krel::string(krel::string_ref(subchannel))};
}

// The map as "channel/subchannel=count[ids]" lines.
std::string dump(const BadgeManagerImpl& m) {
    // The text follows the order of entries(), and tests compare it whole, so a changed sort order
    // fails them as surely as a wrong count. Ids keep the order in which they were recorded, and
    // an empty subchannel shows as nothing between the slash and the equals sign.
    std::string out;
    for (const auto& e : m.entries()) {
        out += str(e.key.channel) + "/" + str(e.key.subchannel) + "=" + std::to_string(e.value.count) + "[";
        for (std::int32_t i = 0; i < e.value.ids.size(); ++i)
            out += (i ? "," : "") + str(e.value.ids[i]);
        out += "]\n";
    }
    return out;
}

// A manager whose data folder is a temporary one, with a counter of delivered notifications.
class BadgeManagerTest : public ::testing::Test {
protected:
    // Overriding badgesFilePath() is the only difference from the real manager, so loading and
    // saving run the production code on a path the test chooses. Tests also create further
    // managers of this type on the same file or on one that cannot be written.
    class Manager : public BadgeManagerImpl {
    public:
        explicit Manager(krel::filesystem2::path path) : _path(std::move(path)) {}
        krel::filesystem2::path badgesFilePath() override { return _path; }

    private:
        krel::filesystem2::path _path;
    };

    // The path is built from folder, which therefore has to be declared, and so constructed,
    // before manager. The callback is added in the body, when notified already has its initial 0.
    BadgeManagerTest() : manager(krel::filesystem2::path(kstring(folder / "badges.bson"))) {
        subscription = manager.addBadgeCountChangeCallback([this] { ++notified; });
    }

    // Notifications delivered since the last call.
    int deliver() {
        // Posted callbacks run here, on the test's own thread. The exchange then returns the count
        // and resets it, so a second call with no change in between gives 0.
        pump.run_until_idle();
        return std::exchange(notified, 0);
    }

    // Declaration order matters: folder precedes manager, which takes its path from it, and
    // subscription comes last so that it is released first, while the manager and the counter its
    // callback touches still exist.
    TempFolder folder;
    krel::message_pump pump;
    Manager manager;
    int notified = 0;
    krel::handle2 subscription;
};

TEST_F(BadgeManagerTest, IncrementCountsEachItemOnce) {
    // Empty braces for the amount mean no amount is given, and the counter then goes up by one.
    EXPECT_TRUE(manager.incrementBadge(key("calls", "acc"), krel::string("x"), {}));
    EXPECT_EQ(notified, 0) << "callbacks run from the loop, never inside the change";
    EXPECT_EQ(deliver(), 1);
    // The id "x" is already recorded for this key, so the call answers false and posts nothing.
    // Callers can take the result as whether anything changed.
    EXPECT_FALSE(manager.incrementBadge(key("calls", "acc"), krel::string("x"), {}));
    EXPECT_EQ(deliver(), 0);
    // An empty id counts every time; an amount of 0 records the id and leaves the count.
    EXPECT_TRUE(manager.incrementBadge(key("calls", "acc"), krel::string(), {}));
    EXPECT_TRUE(manager.incrementBadge(key("calls", "acc"), krel::string(), {}));
    // Even with the count left alone this answers true, because recording a new id is itself a
    // change. It accounts for the third notification expected below.
    EXPECT_TRUE(manager.incrementBadge(key("calls", "acc"), krel::string("y"), 0u));
    EXPECT_EQ(deliver(), 3);
    // Traced: "x" gives 1, the two empty ids give 2 and 3, and "y" with amount 0 stays at 3. Empty
    // ids are never recorded, so only x and y are listed.
    EXPECT_EQ(dump(manager), "calls/acc=3[x,y]\n");
    // 32-bit wrap-around.
    EXPECT_TRUE(manager.incrementBadge(key("calls", "acc"), krel::string(), 0xFFFFFFFFu));
    // 3 + 4294967295 is 4294967298, which is 2 once reduced to 32 bits. Adding the largest amount
    // thus acts as subtracting one.
    EXPECT_EQ(manager.getChannelBadgeCount("calls"), 2u);
    EXPECT_TRUE(manager.modified());
}

TEST_F(BadgeManagerTest, SetReplacesOneCounterOrAWholeChannel) {
    // A named subchannel: an equal value changes nothing unless forced; a new key stays at 0.
    EXPECT_FALSE(manager.setBadge(key("voicemail", "acc"), BadgeValue{0, {}}, false));
    EXPECT_EQ(deliver(), 0);
    ASSERT_TRUE(manager.findChannelBadgeCount("voicemail").has_value());
    EXPECT_EQ(*manager.findChannelBadgeCount("voicemail"), 0u);
    EXPECT_EQ(manager.getSubchannels("voicemail"), ids({"acc"}));
    // The same value again, but forced: it answers true and notifies although the count does not
    // move.
    EXPECT_TRUE(manager.setBadge(key("voicemail", "acc"), BadgeValue{0, {}}, true));
    EXPECT_EQ(deliver(), 1);

    // The empty subchannel stands for the channel: a set to 0 removes it, a set to n leaves one counter.
    EXPECT_FALSE(manager.setBadge(key("calls", ""), BadgeValue{0, {}}, false)) << "no entries, nothing to do";
    ASSERT_TRUE(manager.setBadge(key("calls", "a"), BadgeValue{2, {}}, false));
    ASSERT_TRUE(manager.setBadge(key("calls", "b"), BadgeValue{3, {}}, false));
    EXPECT_FALSE(manager.setBadge(key("calls", ""), BadgeValue{5, {}}, false)) << "the channel already sums to 5";
    // 4 differs from the sum of 5, so a and b are both dropped and a single counter under the
    // empty subchannel takes the new count and ids. The voicemail entry is untouched.
    EXPECT_TRUE(manager.setBadge(key("calls", ""), BadgeValue{4, ids({"i"})}, false));
    EXPECT_EQ(dump(manager), "calls/=4[i]\nvoicemail/acc=0[]\n");
    EXPECT_TRUE(manager.setBadge(key("calls", ""), BadgeValue{0, {}}, false));
    EXPECT_EQ(dump(manager), "voicemail/acc=0[]\n");
    // Four of the calls since the last delivery answered true: the sets of a and b, the channel
    // set to 4 and the removal. The two that answered false posted nothing.
    EXPECT_EQ(deliver(), 4);
}

TEST_F(BadgeManagerTest, SumsListsAndClearing) {
    ASSERT_TRUE(manager.setBadge(key("messages", "z"), BadgeValue{1, {}}, false));
    // A channel-wide set to 0 removes messages/z, which leaves no trace of the channel in the map
    // or in the channel list checked below.
    ASSERT_TRUE(manager.setBadge(key("messages", ""), BadgeValue{0, {}}, true));
    ASSERT_TRUE(manager.setBadge(key("calls", "b"), BadgeValue{3, {}}, false));
    ASSERT_TRUE(manager.setBadge(key("calls", "\xC3\xA9"), BadgeValue{4, {}}, false));
    ASSERT_TRUE(manager.setBadge(key("calls", "a"), BadgeValue{5, {}}, false));
    // Bytes compare unsigned: the accented name sorts after every ASCII one.
    EXPECT_EQ(dump(manager), "calls/a=5[]\ncalls/b=3[]\ncalls/\xC3\xA9=4[]\n");
    EXPECT_EQ(manager.getChannels(), ids({"calls"}));
    // 3 + 4 + 5 over the three subchannels of calls; the removed messages counter no longer takes
    // part.
    EXPECT_EQ(manager.getTotalBadgeCount(), 12u);
    // Asking for the empty subchannel gives the sum of the channel, here 12, even though no entry
    // is stored under that name.
    EXPECT_EQ(manager.getSubchannelBadgeCount("calls", ""), manager.getChannelBadgeCount("calls"));
    EXPECT_EQ(manager.getSubchannelBadgeCount("calls", "b"), 3u);
    EXPECT_FALSE(manager.findSubchannelBadgeCount("calls", "c").has_value());
    EXPECT_FALSE(manager.findChannelBadgeCount("nothing").has_value());
    // The get form turns a missing channel into 0, while the find form on the line before keeps
    // missing apart from a stored 0.
    EXPECT_EQ(manager.getChannelBadgeCount("nothing"), 0u);
    deliver();

    // The mark is reset by hand so that the checks after it show only what the clearing calls do
    // to it.
    manager.setModified(false);
    // Clearing a channel without entries is no change: no notification is posted and the mark
    // stays off, unlike clearAllBadges() further down.
    manager.clearChannel("absent");
    EXPECT_EQ(deliver(), 0);
    EXPECT_FALSE(manager.modified());
    manager.clearChannel("calls");
    EXPECT_EQ(deliver(), 1);
    EXPECT_TRUE(manager.entries().empty());
    manager.setModified(false);
    manager.clearAllBadges();
    EXPECT_EQ(deliver(), 1) << "clearing an empty store still notifies";
    EXPECT_TRUE(manager.modified());
    // With no entries at all the total is absent rather than 0.
    EXPECT_FALSE(manager.findTotalBadgeCount().has_value());
}

TEST_F(BadgeManagerTest, CallbacksSeeEveryChangeUntilReleased) {
    int second = 0;
    krel::handle2 other = manager.addBadgeCountChangeCallback([&] { ++second; });
    ASSERT_TRUE(manager.incrementBadge(key("a", ""), krel::string(), {}));
    ASSERT_TRUE(manager.incrementBadge(key("a", ""), krel::string(), {}));
    ASSERT_TRUE(manager.incrementBadge(key("a", ""), krel::string(), {}));
    // Three changes made before the loop runs are not merged into one notification. Both
    // subscribers count 3, as each message reaches every callback registered.
    EXPECT_EQ(deliver(), 3) << "each change posts its own message";
    EXPECT_EQ(second, 3);
    // Releasing a handle ends that callback alone; the fixture's own subscription goes on
    // counting, so the next change moves notified and leaves second at 3.
    other.reset();
    ASSERT_TRUE(manager.incrementBadge(key("a", ""), krel::string(), {}));
    EXPECT_EQ(deliver(), 1);
    EXPECT_EQ(second, 3);
}

TEST_F(BadgeManagerTest, XmlBadgeElements) {
    // The answer tells whether the payload held a badge element, not whether the map changed: the
    // repeated id "seen" answers true with the count still 1. A set without ids drops the old
    // ones. Text that is not wholly a number, or is beyond 4294967295, reads as 0. Children of ids
    // count whatever their element names are. A subchannel that is present but empty is not
    // replaced by the default, so the last case is a channel-wide set of 0 for a channel with no
    // entries.
    const struct {
        const char* xml;
        bool answer;
        const char* after; // the map afterwards, on top of "calls/acc=1[seen]"
    } cases[] = {
        {"<p/>", false, "calls/acc=1[seen]\n"},
        {"<p><badge><channel>calls</channel><increment>1</increment><id>new</id></badge></p>", true,
         "calls/acc=2[seen,new]\n"},
        {"<p><badge><channel>calls</channel><increment>1</increment><id>seen</id></badge></p>", true,
         "calls/acc=1[seen]\n"},
        {"<p><badge><channel>calls</channel><subchannel>other</subchannel><increment>1</increment></badge></p>", true,
         "calls/acc=1[seen]\ncalls/other=1[]\n"},
        // "increment" other than exactly "1" is a set.
        {"<p><badge><channel>calls</channel><increment>2</increment><count>7</count></badge></p>", true,
         "calls/acc=7[]\n"},
        {"<p><badge><channel>calls</channel><count>9</count><ids><a>i1</a><b>i2</b></ids></badge></p>", true,
         "calls/acc=9[i1,i2]\n"},
        {"<p><badge><channel>calls</channel><count>12x</count></badge></p>", true, "calls/acc=0[]\n"},
        {"<p><badge><channel>calls</channel><count>4294967296</count></badge></p>", true, "calls/acc=0[]\n"},
        {"<p><badge><channel>calls</channel><count>4294967295</count></badge></p>", true, "calls/acc=4294967295[]\n"},
        // No children: a set of 0 for the empty channel under the default subchannel, which leaves a
        // counter of 0 there.
        {"<p><badge/></p>", true, "/acc=0[]\ncalls/acc=1[seen]\n"},
        {"<p><badge><subchannel></subchannel></badge></p>", true, "calls/acc=1[seen]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        // Every case starts again from the one seeded entry, so the cases do not depend on their
        // order.
        manager.clearAllBadges();
        ASSERT_TRUE(manager.incrementBadge(key("calls", "acc"), krel::string("seen"), {}));
        krel::xml::tree payload;
        ASSERT_TRUE(payload.parse(krel::string_ref(c.xml)));
        // "acc" is the default subchannel, used when the badge element does not name one.
        EXPECT_EQ(manager.processBadgeNotification(payload, krel::stable_array<char>(krel::string_ref("acc"))),
                  c.answer);
        EXPECT_EQ(dump(manager), c.after);
    }
}

TEST_F(BadgeManagerTest, PushRequests) {
    BadgeRequest increment;
    increment.channel = krel::string("messages");
    // The amount applies to each id not seen before: m1 brings the count to 2, m2 to 4, and the
    // repeated m1 adds nothing. No subchannel is set yet, so the entry goes under the empty one.
    increment.action = BadgeRequest::Increment{2};
    increment.ids = ids({"m1", "m2", "m1"});
    EXPECT_TRUE(manager.processBadgeRequest(increment));
    increment.ids.reset();
    increment.subChannel = krel::string("acc");
    EXPECT_TRUE(manager.processBadgeRequest(increment));
    // An absent id list and an empty one are different requests. The two calls on messages/acc
    // together leave 2, so the amount of 2 was added once, not twice.
    increment.ids = ids({});
    EXPECT_TRUE(manager.processBadgeRequest(increment));
    EXPECT_EQ(dump(manager), "messages/=4[m1,m2]\nmessages/acc=2[]\n");

    BadgeRequest count;
    count.channel = krel::string("messages");
    // With no subchannel the count is a set for the whole channel, so 0 removes messages/acc as
    // well as the entry under the empty name.
    count.action = BadgeRequest::Count{0};
    EXPECT_TRUE(manager.processBadgeRequest(count));
    EXPECT_EQ(dump(manager), "");
    // A request with neither channel nor action filled in is still answered with true and leaves
    // the map empty.
    BadgeRequest nothing;
    EXPECT_TRUE(manager.processBadgeRequest(nothing));
    EXPECT_EQ(dump(manager), "");
}

std::string hexOf(const krel::array<unsigned char>& bytes) {
    // The size is passed explicitly because the bytes contain zeros, at which a plain C string
    // would end.
    return krel_test::hex_of(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(BadgeFile, DocumentsHaveTheirPublishedBytes) {
    krel::array<BadgeManagerImpl::Entry> badges;
    krel::json::object document;
    krel::array<unsigned char> bytes;
    // A store without badges still serialises to a document of its own, compared byte for byte, so
    // a change of key names, order or number width shows up here.
    BadgeManagerImpl::serialize(badges, document);
    ASSERT_TRUE(krel::bson::serialize(bytes, document));
    EXPECT_EQ(hexOf(bytes), "14000000036368616e6e656c7300050000000000");

    badges.push_back(BadgeManagerImpl::Entry{key("calls", "a"), BadgeValue{2, ids({"x"})}});
    bytes.clear();
    // The document already holds the result of the empty case. Anything left over from that first
    // fill would make the comparison fail.
    BadgeManagerImpl::serialize(badges, document);
    ASSERT_TRUE(krel::bson::serialize(bytes, document));
    EXPECT_EQ(hexOf(bytes), "5800000003636861"
                            "6e6e656c7300490000000363616c6c73003d000000037375626368616e6e656c7300"
                            "2b00000003610023000000"
                            "10636f756e7400020000000469647300"
                            "0e000000023000020000007800000000000000");
}

std::string python(const std::string& script) {
    int status = 0;
    // Error output is joined to the normal output, so a Python traceback appears in the failure
    // message. A non-zero exit is recorded without stopping the test, and the text is returned
    // either way. The bson module has to be installed for this interpreter.
    std::string out = storage_test::run("/usr/bin/python3 -c " + shell_quote(script) + " 2>&1", status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

TEST_F(BadgeManagerTest, PythonReadsTheFileWeSave) {
    EXPECT_FALSE(manager.saveBadges()) << "nothing changed yet";
    ASSERT_TRUE(manager.incrementBadge(key("calls", "acc"), krel::string("c1"), {}));
    // 0x80000001 is 2147483649, just above the largest signed 32-bit value, 2147483647. The file
    // therefore has to hold it as a 64-bit integer, which the Int64 type name printed by the
    // script confirms.
    ASSERT_TRUE(manager.setBadge(key("voicemail", "acc"), BadgeValue{0x80000001u, {}}, false));
    ASSERT_TRUE(manager.setBadge(key("messages", ""), BadgeValue{3, ids({"m'1", "\xE2\x9C\x93"})}, false));
    ASSERT_TRUE(manager.saveBadges());
    EXPECT_FALSE(manager.modified());
    // No temporary file may stay behind after a successful save.
    EXPECT_FALSE(krel_test::file_exists(folder / "badges.bson.temp"));
    const std::string file = folder / "badges.bson";
    EXPECT_EQ(python("import bson,json\n"
                     "from bson.int64 import Int64\n"
                     "d=bson.decode(open(" + shell_quote(file) + ",'rb').read())\n"
                     "c=d['channels']['voicemail']['subchannels']['acc']['count']\n"
                     "print(type(c).__name__, json.dumps(d, sort_keys=True, ensure_ascii=True))\n"),
              "Int64 {\"channels\": {\"calls\": {\"subchannels\": {\"acc\": {\"count\": 1, \"ids\": [\"c1\"]}}}, "
              "\"messages\": {\"subchannels\": {\"\": {\"count\": 3, \"ids\": [\"m'1\", \"\\u2713\"]}}}, "
              "\"voicemail\": {\"subchannels\": {\"acc\": {\"count\": 2147483649, \"ids\": []}}}}}\n");
    EXPECT_FALSE(manager.saveBadges()) << "saved already";

    // Loading what was saved gives the same map and no changed mark.
    Manager reloaded{krel::filesystem2::path(kstring(file))};
    ASSERT_TRUE(reloaded.loadBadges());
    EXPECT_EQ(dump(reloaded), dump(manager));
    // Loading does not count as a change, so there is nothing to save.
    EXPECT_FALSE(reloaded.saveBadges());
    record_fuzz_seed("badges_bson_fuzz", read_file(file));
}

TEST_F(BadgeManagerTest, PythonWrittenFilesLoad) {
    // A 64-bit count keeps its low 32 bits: 0x1FFFFFFF5 becomes 0xFFFFFFF5, which is 4294967285. A
    // subchannel that is not an object, as 'u':7, still gives an entry with 0, and each id that is
    // not text gives an empty one. Channels or subchannels of the wrong type give no entries, and
    // the load succeeds all the same.
    const struct {
        const char* name;
        const char* document; // a Python expression
        bool loads;
        const char* map;
    } cases[] = {
        {"counts of every width",
         "{'channels':{'c':{'subchannels':{'big':{'count':Int64(0x1FFFFFFF5),'ids':['a']},"
         "'small':{'count':7,'ids':[]},'':{'count':Int64(4294967295)}}}}}",
         true, "c/=4294967295[]\nc/big=4294967285[a]\nc/small=7[]\n"},
        {"wrong types read as 0 and empty texts",
         "{'channels':{'c':{'subchannels':{'s':{'count':2.5,'ids':['x',5,None]},'t':{'count':'3','ids':'x'},"
         "'u':7}},'d':{'subchannels':[1]},'e':3},'other':1}",
         true, "c/s=0[x,,]\nc/t=0[]\nc/u=0[]\n"},
        {"channels as an array", "{'channels':[{'subchannels':{}}]}", true, ""},
        {"an empty subchannel object", "{'channels':{'c':{'subchannels':{}}}}", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder / "badges.bson";
        python("import bson\nfrom bson.int64 import Int64\nopen(" + shell_quote(file) + ",'wb').write(bson.encode(" +
               c.document + "))\n");
        record_fuzz_seed("badges_bson_fuzz", read_file(file));
        // The stale entry must be gone from the expected maps, which proves that loading replaces
        // the map instead of merging into it. Its notification is delivered first, so the single
        // one counted below belongs to the load.
        ASSERT_TRUE(manager.setBadge(key("stale", "x"), BadgeValue{1, {}}, false));
        deliver();
        EXPECT_EQ(manager.loadBadges(), c.loads);
        EXPECT_EQ(dump(manager), c.map);
        EXPECT_FALSE(manager.modified());
        EXPECT_EQ(deliver(), 1);
    }
}

TEST_F(BadgeManagerTest, UnreadableMalformedAndUnwritableFiles) {
    ASSERT_TRUE(manager.setBadge(key("calls", "a"), BadgeValue{1, {}}, false));
    deliver();
    // Missing: nothing changes.
    EXPECT_FALSE(manager.loadBadges());
    EXPECT_EQ(dump(manager), "calls/a=1[]\n");
    // The failed load leaves the mark set by the earlier change, so that change can still be
    // saved.
    EXPECT_TRUE(manager.modified());
    EXPECT_EQ(deliver(), 0);
    // Malformed: an empty map, told to the callbacks.
    storage_test::writeFile(folder / "badges.bson", std::string("\x30\x00\x00\x00\x03garbage", 12));
    // True here means the file could be read, not that its content was good. A missing file
    // answers false and keeps the map; a malformed one empties it.
    EXPECT_TRUE(manager.loadBadges());
    EXPECT_EQ(dump(manager), "");
    EXPECT_FALSE(manager.modified());
    EXPECT_EQ(deliver(), 1);

    // A save that cannot write keeps the changed mark and the old file.
    ASSERT_TRUE(manager.setBadge(key("calls", "a"), BadgeValue{1, {}}, false));
    // The folder "missing" is never created, so the file cannot be written there.
    Manager unwritable{krel::filesystem2::path(kstring(folder / "missing/badges.bson"))};
    ASSERT_TRUE(unwritable.setBadge(key("calls", "a"), BadgeValue{1, {}}, false));
    EXPECT_FALSE(unwritable.saveBadges());
    EXPECT_TRUE(unwritable.modified());
    EXPECT_TRUE(manager.saveBadges());
}

class BadgeManagerService : public lifecycle_test::LifecycleFixture {};

TEST_F(BadgeManagerService, LoadsWhenStartedAndSavesWhenTheApplicationLeavesTheForeground) {
    TempFolder folder;
    const std::string file = folder / "badges.bson";
    // The file has to exist before the services are built, because the manager loads it as it
    // starts.
    python("import bson\nopen(" + shell_quote(file) +
           ",'wb').write(bson.encode({'channels':{'calls':{'subchannels':{'acc':{'count':2,'ids':['p']}}}}}))\n");
    build([&](krel::service_collection& bundle) {
        // The path service is replaced by one answering the temporary folder, so the manager finds
        // its file through its own badgesFilePath(), not through the override used by the other
        // tests.
        bundle.register_service(krel::service_definition::make<orm_test::FolderPathService, Rurezizer::Filesystem::PathService>(
            [&] { return krel::shared_ptr<krel::service_base>(krel::make_shared<orm_test::FolderPathService>(folder.text())); }));
        BadgeManagerImpl::registerService(bundle);
    });
    // The service is resolved by its interface and cast to the implementation, since dump() and
    // modified() need that type.
    const auto manager = krel::dynamic_pointer_cast<BadgeManagerImpl>(locator->resolve<Rurezizer::BadgeManager>().lock());
    ASSERT_TRUE(manager);
    EXPECT_EQ(dump(*manager), "calls/acc=2[p]\n");
    // These bytes were written by Python, so any save by the manager while nothing has changed
    // could show as a difference.
    const std::string loaded = read_file(file);

    // Leaving the foreground with nothing changed writes nothing.
    lifecycle->applicationWillResignActive();
    pump.run_until_idle();
    EXPECT_EQ(read_file(file), loaded);
    ASSERT_TRUE(manager->incrementBadge(key("calls", "acc"), krel::string("q"), {}));
    lifecycle->applicationDidEnterBackground();
    pump.run_until_idle();
    EXPECT_FALSE(manager->modified());
    // The new id q brings the count from 2 to 3, and p, loaded from the file, is kept before it.
    EXPECT_EQ(python("import bson\nprint(bson.decode(open(" + shell_quote(file) +
                     ",'rb').read())['channels']['calls']['subchannels']['acc'])\n"),
              "{'count': 3, 'ids': ['p', 'q']}\n");
}

} // namespace
