// The repository's change records: their text forms, their log entries and their delivery to the
// per-kind subscribers, including subscribers that misbehave or change things while they run.
#include "shared/Call/Impl/CallRepositoryChangeSubscribers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "log_test_support.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace {

using Call::ObjectId;
using Call::RepositoryChange;
using Call::RepositoryChangeSubscribers;
using log_test::str;
namespace Change = Call::Change;

ObjectId idOf(std::uint32_t n) {
    ObjectId id;
    id.id.time_low = n;
    id.id.time_hi_and_version = 0x4000;
    return id;
}

std::string text(const ObjectId& id) {
    krel::string out;
    krel::format(out, "%{}", id);
    return str(out);
}

krel::array<krel::string> ids(std::initializer_list<const char*> list) {
    krel::array<krel::string> out;
    for (const char* s : list)
        out.push_back(krel::string(s));
    return out;
}

std::string joined(const krel::array<krel::string>& list) {
    std::string out;
    for (const auto& s : list)
        out += (out.empty() ? "" : "|") + str(s);
    return out;
}

template <class... R> krel::array<RepositoryChange> records(R&&... r) {
    krel::array<RepositoryChange> out;
    (out.push_back(RepositoryChange(std::forward<R>(r))), ...);
    return out;
}

// Each subscriber writes "name:kind(args)" into one shared trace.
struct Trace {
    std::vector<std::string> lines;
    std::vector<krel::handle2> handles;

    void all(RepositoryChangeSubscribers& s, const std::string& name) {
        handles.push_back(s.subscribeToCallAdded([this, name](const ObjectId& id) {
            lines.push_back(name + ":CallAdded(" + text(id) + ")");
        }));
        handles.push_back(s.subscribeToCallRemoved([this, name](const ObjectId& id) {
            lines.push_back(name + ":CallRemoved(" + text(id) + ")");
        }));
        handles.push_back(s.subscribeToGroupCreated([this, name](const krel::string& g) {
            lines.push_back(name + ":GroupCreated(" + str(g) + ")");
        }));
        handles.push_back(s.subscribeToGroupGotNewCall([this, name](const krel::string& g, const ObjectId& id) {
            lines.push_back(name + ":GroupGotNewCall(" + str(g) + "," + text(id) + ")");
        }));
        handles.push_back(s.subscribeToGroupLostCall([this, name](const krel::string& g, const ObjectId& id) {
            lines.push_back(name + ":GroupLostCall(" + str(g) + "," + text(id) + ")");
        }));
        handles.push_back(s.subscribeToGroupRemoved([this, name](const krel::string& g) {
            lines.push_back(name + ":GroupRemoved(" + str(g) + ")");
        }));
        handles.push_back(
            s.subscribeToGroupSplit([this, name](const krel::string& g, const krel::array<krel::string>& r) {
                lines.push_back(name + ":GroupSplit(" + str(g) + "," + joined(r) + ")");
            }));
        handles.push_back(
            s.subscribeToGroupMerged([this, name](const krel::array<krel::string>& o, const krel::string& g) {
                lines.push_back(name + ":GroupMerged(" + joined(o) + "," + str(g) + ")");
            }));
    }
};

// The Calls category's entries as "Level message field=value; field=value".
class CallsLog final : public krel::incident::consumer {
public:
    CallsLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &Rurezizer::callsLogScope ? krel::incident::filter_result::deliver
                                                           : krel::incident::filter_result::none;
          })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string line = str(krel::incident::level_name(e->level)) + " " + str(e->message.view());
        const char* sep = " ";
        for (const auto* field : e->data) {
            line += sep + str(field->key.view()) + "=" + str(field->value.view());
            sep = "; ";
        }
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

TEST(CallChangeTextForms, IdentifiersEventsAndLists) {
    ObjectId id;
    ASSERT_TRUE(krel::uuid::parse("0123ABCD-89ab-4def-8123-456789ABCDEF", id.id));
    EXPECT_EQ(text(id), "ObjectId<Call>{ .id = 0123abcd-89ab-4def-8123-456789abcdef }");

    auto format = [](const auto& value) {
        krel::string out;
        krel::format(out, "%{}", value);
        return str(out);
    };
    EXPECT_EQ(format(Call::EventFieldText{nullptr}), "Event<Null>{ .id = @0x0000000000000000 }");
    EXPECT_EQ(format(Call::EventMessageText{nullptr}), "@0x0000000000000000");

    Rurezizer::EventHistory::CallEvent::Pointer event(new Rurezizer::EventHistory::CallEvent());
    krel::string address;
    krel::format_pointer(address, event.get(), {});
    EXPECT_EQ(format(Call::EventFieldText{event.get()}), "Event<Call>{ .id = " + str(address) + " }");
    EXPECT_EQ(format(Call::EventMessageText{event.get()}), str(address) + ": {eventType: Call; mEventId: 0}");

    struct {
        std::initializer_list<const char*> in;
        const char* expect;
    } lists[] = {{{}, ""}, {{"abcd@s1"}, "abcd@s1"}, {{"abcd@s1", "wxyz@s2"}, "abcd@s1, wxyz@s2"}};
    for (const auto& c : lists) {
        SCOPED_TRACE(c.expect);
        const auto list = ids(c.in);
        EXPECT_EQ(format(Call::GroupIdListText{list}), c.expect);
    }
    EXPECT_EQ(format(krel::optional<krel::string>()), "optional{nullptr}");
    EXPECT_EQ(format(krel::optional<krel::string>(krel::string("g@1"))), "g@1");
}

TEST(CallChangeTextForms, FieldBuildersWriteTheirForms) {
    krel::message_pump pump;
    CallsLog log;
    Rurezizer::EventHistory::CallEvent::Pointer event(new Rurezizer::EventHistory::CallEvent());
    krel::string address;
    krel::format_pointer(address, event.get(), {});
    if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
        s.message("fields");
        Call::addCallGroupErrorField(
            Call::addOptionalTextField(
                Call::addGroupIdListField(Call::addEventField(Call::addObjectIdField(s, "objectId", idOf(1)), "callId",
                                                              event.get()),
                                          "ids", ids({"a@1", "b@2"})),
                "opt", {}),
            "error", "Failed to add call %{} to group %{}", event.get(), "g@1");
    }
    pump.run_until_idle();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Info fields objectId=" + text(idOf(1)) + "; callId=Event<Call>{ .id = " + str(address) +
                                " }; ids=a@1, b@2; opt=optional{nullptr}; error=Failed to add call " + str(address) +
                                ": {eventType: Call; mEventId: 0} to group g@1");
}

TEST(CallChangeRecords, EachKindReachesItsSubscribersInRecordOrder) {
    RepositoryChangeSubscribers s;
    Trace trace;
    trace.all(s, "a");
    trace.all(s, "b");
    const std::string one = text(idOf(1));
    s.notifyChanges(records(Change::CallAdded{idOf(1)}, Change::GroupCreated{"g@1"},
                            Change::GroupGotNewCall{"g@1", idOf(1)}, Change::GroupLostCall{"g@1", idOf(1)},
                            Change::GroupRemoved{"g@1"}, Change::CallRemoved{idOf(1)},
                            Change::GroupSplit{"g@1", ids({"g@1", "h@1"})},
                            Change::GroupMerged{ids({"g@1", "h@1"}), "h@1"}));
    const std::vector<std::string> expect = {
        "a:CallAdded(" + one + ")",           "b:CallAdded(" + one + ")",
        "a:GroupCreated(g@1)",                "b:GroupCreated(g@1)",
        "a:GroupGotNewCall(g@1," + one + ")", "b:GroupGotNewCall(g@1," + one + ")",
        "a:GroupLostCall(g@1," + one + ")",   "b:GroupLostCall(g@1," + one + ")",
        "a:GroupRemoved(g@1)",                "b:GroupRemoved(g@1)",
        "a:CallRemoved(" + one + ")",         "b:CallRemoved(" + one + ")",
        "a:GroupSplit(g@1,g@1|h@1)",          "b:GroupSplit(g@1,g@1|h@1)",
        "a:GroupMerged(g@1|h@1,h@1)",         "b:GroupMerged(g@1|h@1,h@1)",
    };
    EXPECT_EQ(trace.lines, expect);
}

TEST(CallChangeRecords, OneDebugEntryPerRecordWithoutSubscribers) {
    krel::message_pump pump;
    CallsLog log;
    RepositoryChangeSubscribers s;
    krel::array<RepositoryChange> list = records(
        Change::CallAdded{idOf(1)}, Change::GroupGotNewCall{"g@1", idOf(1)}, Change::GroupRemoved{"g@1"},
        Change::GroupSplit{"g@1", ids({"g@1", "h@1"})}, Change::GroupMerged{ids({"g@1"}), "h@1"});
    list.push_back(RepositoryChange()); // a record that holds nothing is skipped
    s.notifyChanges(std::move(list));
    pump.run_until_idle();
    const std::string one = text(idOf(1));
    const std::vector<std::string> expect = {
        "Debug Call change Change type=CallAdded; objectId=" + one,
        "Debug Call change Change type=GroupGotNewCall; groupId=g@1; objectId=" + one,
        "Debug Call change Change type=GroupRemoved; groupId=g@1",
        "Debug Call change Change type=GroupSplit; original groupId=g@1; resulting groupIds=g@1, h@1",
        "Debug Call change Change type=GroupMerged; original groupIds=g@1; resulting groupId=h@1",
    };
    EXPECT_EQ(log.lines, expect);
}

TEST(CallChangeRecords, EmptyCallbacksAreRefused) {
    RepositoryChangeSubscribers s;
    EXPECT_THROW((void)s.subscribeToCallAdded({}), krel::general_exception);
    EXPECT_THROW((void)s.subscribeToGroupMerged({}), krel::general_exception);
    EXPECT_EQ(s.entryCount(0), 0);
    EXPECT_EQ(s.entryCount(7), 0);
    // The same callable twice is two subscriptions, called in subscription order.
    std::vector<int> calls;
    auto cb = [&](const ObjectId& id) { calls.push_back(static_cast<int>(id.id.time_low)); };
    krel::handle2 first = s.subscribeToCallAdded(cb);
    krel::handle2 second = s.subscribeToCallAdded(cb);
    s.notifyChanges(records(Change::CallAdded{idOf(4)}));
    EXPECT_EQ(calls, (std::vector<int>{4, 4}));
}

TEST(CallChangeRecords, AThrowingSubscriberNeitherStopsTheOthersNorTheLaterRecords) {
    krel::message_pump pump;
    CallsLog log;
    RepositoryChangeSubscribers s;
    std::vector<std::string> seen;
    krel::handle2 before = s.subscribeToGroupCreated([&](const krel::string& g) { seen.push_back("before " + str(g)); });
    krel::handle2 thrower = s.subscribeToGroupCreated([&](const krel::string& g) {
        if (str(g) == "g@1")
            krel::throw_general_exception("subscriber broke", KREL_LOCATION);
        throw 7; // not even an exception type
    });
    krel::handle2 after = s.subscribeToGroupCreated([&](const krel::string& g) { seen.push_back("after " + str(g)); });
    krel::handle2 removed = s.subscribeToGroupRemoved([&](const krel::string& g) { seen.push_back("removed " + str(g)); });
    EXPECT_NO_THROW(s.notifyChanges(
        records(Change::GroupCreated{"g@1"}, Change::GroupCreated{"g@2"}, Change::GroupRemoved{"g@1"})));
    EXPECT_EQ(seen, (std::vector<std::string>{"before g@1", "after g@1", "before g@2", "after g@2", "removed g@1"}));
    pump.run_until_idle();
    std::vector<std::string> errors;
    for (const auto& line : log.lines)
        if (line.rfind("Error", 0) == 0)
            errors.push_back(line);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("Call change subscriber failed Change type=GroupCreated; exception="), std::string::npos);
    EXPECT_NE(errors[0].find("subscriber broke"), std::string::npos);
    EXPECT_NE(errors[1].find("exception=unknown exception"), std::string::npos);
}

TEST(CallChangeRecords, ReleasedSubscriptionsAreNotCalledAndLeaveAtTheNextDelivery) {
    RepositoryChangeSubscribers s;
    std::vector<std::string> seen;
    krel::handle2 gone = s.subscribeToCallAdded([&](const ObjectId&) { seen.push_back("gone"); });
    krel::handle2 self;
    self = s.subscribeToCallAdded([&](const ObjectId&) {
        seen.push_back("self");
        self.reset(); // ends its own subscription; this call still finishes
        seen.push_back("self finished");
    });
    krel::handle2 kept = s.subscribeToCallAdded([&](const ObjectId&) { seen.push_back("kept"); });
    gone.reset();
    EXPECT_EQ(s.entryCount(0), 3);
    s.notifyChanges(records(Change::CallAdded{idOf(1)}, Change::CallAdded{idOf(2)}));
    EXPECT_EQ(seen, (std::vector<std::string>{"self", "self finished", "kept", "kept"}));
    EXPECT_EQ(s.entryCount(0), 1);
    // A handle released between deliveries leaves the other kinds' lists alone until their turn.
    krel::handle2 removed = s.subscribeToCallRemoved([](const ObjectId&) {});
    removed.reset();
    s.notifyChanges(records(Change::CallAdded{idOf(3)}));
    EXPECT_EQ(s.entryCount(1), 1);
    s.notifyChanges(records(Change::CallRemoved{idOf(3)}));
    EXPECT_EQ(s.entryCount(1), 0);
}

TEST(CallChangeRecords, SubscribingFromInsideADelivery) {
    RepositoryChangeSubscribers s;
    std::vector<std::string> seen;
    std::vector<krel::handle2> later;
    krel::handle2 first = s.subscribeToGroupCreated([&](const krel::string& g) {
        seen.push_back("first " + str(g));
        if (!later.empty())
            return;
        // Same kind: from the next record on. Another kind: its later records in this delivery.
        later.push_back(s.subscribeToGroupCreated([&](const krel::string& g2) { seen.push_back("new " + str(g2)); }));
        later.push_back(
            s.subscribeToGroupRemoved([&](const krel::string& g2) { seen.push_back("new removed " + str(g2)); }));
        // Enough appends to move the list's storage while it is being walked.
        for (int i = 0; i < 40; ++i)
            later.push_back(s.subscribeToGroupCreated([](const krel::string&) {}));
    });
    krel::handle2 second = s.subscribeToGroupCreated([&](const krel::string& g) { seen.push_back("second " + str(g)); });
    s.notifyChanges(records(Change::GroupCreated{"g@1"}, Change::GroupCreated{"g@2"}, Change::GroupRemoved{"g@1"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"first g@1", "second g@1", "first g@2", "second g@2", "new g@2",
                                              "new removed g@1"}));
    EXPECT_EQ(s.entryCount(2), 43);
}

TEST(CallChangeRecords, ChangesEmittedInsideADeliveryAreQueuedUntilItEnds) {
    RepositoryChangeSubscribers s;
    std::vector<std::string> seen;
    int depth = 0;
    int deepest = 0;
    auto enter = [&](const std::string& what) {
        ++depth;
        deepest = std::max(deepest, depth);
        seen.push_back(what);
    };
    krel::handle2 added = s.subscribeToCallAdded([&](const ObjectId& id) {
        enter("added " + std::to_string(id.id.time_low));
        if (id.id.time_low == 1) // a subscriber that itself changes the repository
            s.notifyChanges(records(Change::CallAdded{idOf(2)}, Change::GroupCreated{"nested"}));
        --depth;
    });
    krel::handle2 created = s.subscribeToGroupCreated([&](const krel::string& g) {
        enter("created " + str(g));
        --depth;
    });
    krel::handle2 other = s.subscribeToCallAdded([&](const ObjectId& id) {
        enter("other " + std::to_string(id.id.time_low));
        --depth;
    });
    s.notifyChanges(records(Change::CallAdded{idOf(1)}, Change::GroupCreated{"outer"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"added 1", "other 1", "created outer", "added 2", "other 2",
                                              "created nested"}));
    EXPECT_EQ(deepest, 1);
    // The queue is empty again: a later delivery carries its own records only.
    seen.clear();
    s.notifyChanges(records(Change::GroupCreated{"again"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"created again"}));
}

} // namespace
