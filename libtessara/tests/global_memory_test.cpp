// The global memory: one set of variables over two kinds (login extras hide Scopes values), streams
// that deliver from the message loop, coalesced and without repeats, and the log entry that lists
// the memory without the values that must stay out of logs.

#include "shared/Memory/Impl/GlobalMemoryServiceImpl.h"

#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rurezizer::Memory::GlobalMemoryService;
using Rurezizer::Memory::GlobalMemoryServiceImpl;
using Rurezizer::Memory::Kind;
using Rurezizer::Memory::Values;
using strings = std::vector<std::string>;

std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

krel::stable_array<char> bytes(const std::string& s) {
    return krel::stable_array<char>(
        krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size())));
}

krel::array_const_ref<char> key(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string shown(const krel::optional<krel::stable_array<char>>& value) {
    return value ? "=" + str(value->view()) : "<none>";
}

std::string shown(const Values& values) {
    std::string out;
    for (const auto& [k, v] : values)
        out += str(k.view()) + "=" + str(v.view()) + ";";
    return out;
}

// The details of the "Global memory" entries.
class DumpRecorder final : public krel::incident::consumer {
public:
    DumpRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (str(e->message.view()) == "Global memory")
            dumps.push_back(str(e->details.view()));
    }
    strings dumps;
};

// The service as the registry makes it: built, and started only when the test says so.
struct GlobalMemoryTest : ::testing::Test {
    GlobalMemoryTest() {
        krel::service_collection bundle;
        GlobalMemoryServiceImpl::registerService(bundle);
        locator = krel::service_locator::create(std::move(bundle), {});
        memory = locator->resolve<GlobalMemoryService>().lock();
    }

    void start() { locator->acquire_dependencies(); }
    // Runs what the loop has, log deliveries included.
    void settle() { pump.run_until_idle(); }

    krel::message_pump pump;
    DumpRecorder log;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<GlobalMemoryService> memory;
};

TEST_F(GlobalMemoryTest, ReadersSeeOneSetOfVariablesInWhichLoginExtrasComeFirst) {
    start();
    memory->setValue(Kind::Scopes(), key("ab"), bytes("scopes ab"));
    memory->setValue(Kind::GlobalLoginExtras(), key("B"), bytes("extra B"));
    memory->setValue(Kind::Scopes(), key("a"), bytes("scopes a"));
    memory->setValue(Kind::Scopes(), key("B"), bytes("scopes B"));
    memory->setValue(Kind::GlobalLoginExtras(), key(""), bytes(""));

    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"B", "=extra B"},    // both kinds hold it: the login extra hides the Scopes value
        {"a", "=scopes a"},   // only Scopes holds it, while the login extras hold other keys
        {"ab", "=scopes ab"}, // a prefix is not the key
        {"", "="},            // empty keys and values are kept as they are
        {"A", "<none>"},      // keys are case-sensitive bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(shown(memory->getValue(key(c.key))), c.value);
    }
    // Every key once, by its bytes: upper case before lower case, a prefix before its extensions.
    EXPECT_EQ(shown(memory->getAllValues()), "=;B=extra B;a=scopes a;ab=scopes ab;");

    EXPECT_TRUE(memory->removeValue(Kind::GlobalLoginExtras(), key("B")));
    EXPECT_FALSE(memory->removeValue(Kind::GlobalLoginExtras(), key("B")));
    EXPECT_FALSE(memory->removeValue(Kind::GlobalLoginExtras(), key("a")));
    EXPECT_EQ(shown(memory->getValue(key("B"))), "=scopes B");
    memory->removeAllValues(Kind::Scopes());
    EXPECT_EQ(shown(memory->getAllValues()), "=;");
}

TEST_F(GlobalMemoryTest, AWatchedKeyDeliversItsLastValueFromTheLoopAndNoRepeats) {
    start();
    memory->setValue(Kind::Scopes(), key("k"), bytes("A"));
    const auto belt = memory->getValueOnBelt(key("k"));
    // Changed between the call and the subscription: the subscription still starts with the value of
    // the call's time.
    memory->setValue(Kind::Scopes(), key("k"), bytes("changed"));
    settle();
    strings seen;
    krel::handle2 watching =
        belt.subscribe([&](const krel::optional<krel::stable_array<char>>& v) { seen.push_back(shown(v)); });
    EXPECT_EQ(seen, strings{"=A"});

    // One step per row: what is done in one turn of the loop, and what the watcher has seen after it.
    struct Step {
        const char* what;
        std::function<void()> change;
        strings seenAfter;
    };
    const Step steps[] = {
        {"a change, delivered from the loop",
         [&] { memory->setValue(Kind::Scopes(), key("k"), bytes("B")); },
         {"=A", "=B"}},
        {"B, C and back to B in one turn: nothing new",
         [&] {
             memory->setValue(Kind::Scopes(), key("k"), bytes("C"));
             memory->setValue(Kind::Scopes(), key("k"), bytes("B"));
         },
         {"=A", "=B"}},
        {"another key", [&] { memory->setValue(Kind::Scopes(), key("other"), bytes("x")); }, {"=A", "=B"}},
        {"a login extra hides the Scopes value",
         [&] { memory->setValue(Kind::GlobalLoginExtras(), key("k"), bytes("extra")); },
         {"=A", "=B", "=extra"}},
        {"a Scopes change under the login extra: nothing new",
         [&] { memory->setValue(Kind::Scopes(), key("k"), bytes("D")); },
         {"=A", "=B", "=extra"}},
        {"the login extra goes: the Scopes value shows again",
         [&] { EXPECT_TRUE(memory->removeValue(Kind::GlobalLoginExtras(), key("k"))); },
         {"=A", "=B", "=extra", "=D"}},
        {"the kind goes with its keys",
         [&] { memory->removeAllValues(Kind::Scopes()); },
         {"=A", "=B", "=extra", "=D", "<none>"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const strings before = seen;
        step.change();
        // Never from inside the write.
        EXPECT_EQ(seen, before);
        settle();
        EXPECT_EQ(seen, step.seenAfter);
    }

    watching.reset();
    memory->setValue(Kind::Scopes(), key("k"), bytes("E"));
    settle();
    EXPECT_EQ(seen.size(), 5u);
}

TEST_F(GlobalMemoryTest, AllValuesArriveOncePerBurstOfChanges) {
    start();
    memory->setValue(Kind::Scopes(), key("x"), bytes("1"));
    strings seen;
    krel::handle2 watching =
        memory->getAllValuesOnBelt().subscribe([&](const Values& v) { seen.push_back(shown(v)); });
    EXPECT_EQ(seen, strings{"x=1;"});
    memory->setValue(Kind::Scopes(), key("y"), bytes("2"));
    memory->setValue(Kind::GlobalLoginExtras(), key("x"), bytes("3"));
    memory->setValue(Kind::Scopes(), key("z"), bytes("4"));
    EXPECT_EQ(seen.size(), 1u);
    settle();
    EXPECT_EQ(seen, (strings{"x=1;", "x=3;y=2;z=4;"}));
    // A change that the merged view does not show is not delivered.
    memory->setValue(Kind::Scopes(), key("x"), bytes("hidden"));
    settle();
    EXPECT_EQ(seen.size(), 2u);
}

// The memory outlives its service for the streams that read it; they receive nothing more.
TEST_F(GlobalMemoryTest, StreamsKeepReadingTheMemoryAfterTheServiceHasGone) {
    start();
    memory->setValue(Kind::Scopes(), key("k"), bytes("v"));
    const auto belt = memory->getValueOnBelt(key("k"));
    memory->setValue(Kind::Scopes(), key("k"), bytes("w"));
    memory.reset();
    locator.reset();
    strings seen;
    krel::handle2 watching =
        belt.subscribe([&](const krel::optional<krel::stable_array<char>>& v) { seen.push_back(shown(v)); });
    settle();
    EXPECT_EQ(seen, strings{"=v"});
}

TEST_F(GlobalMemoryTest, ChangesAreDumpedOncePerTurnWithoutTheValuesThatMustStayOutOfLogs) {
    memory->setValue(Kind::Scopes(), key("early"), bytes("1"));
    settle();
    EXPECT_TRUE(log.dumps.empty()) << "dumped before the start";

    start();
    memory->setValue(Kind::Scopes(), key("b"), bytes("2"));
    memory->setValue(Kind::Scopes(), key("a"), bytes("3"));
    settle();
    // Both changes, in one entry; no line break after a key's text.
    EXPECT_EQ(log.dumps, strings{"Kind: Scopes\n  Key: a = 3  Key: b = 2  Key: early = 1"});

    // Nothing that changes nothing is dumped.
    log.dumps.clear();
    memory->setValue(Kind::Scopes(), key("a"), bytes("3"));
    EXPECT_FALSE(memory->removeValue(Kind::Scopes(), key("absent")));
    memory->removeAllValues(Kind::GlobalLoginExtras());
    settle();
    EXPECT_TRUE(log.dumps.empty());

    // The cloud account's login data never shows, and a value under a key named like a secret is
    // masked; the same key's Scopes value is listed under Scopes.
    memory->setValue(Kind::GlobalLoginExtras(), key("userName"), bytes("alice@example.org"));
    memory->setValue(Kind::GlobalLoginExtras(), key("a"), bytes("extra a"));
    memory->setValue(Kind::Scopes(), key("sipPassword"), bytes("hunter2"));
    memory->setValue(Kind::Scopes(), key("webAccessPIN"), bytes("1234"));
    memory->setValue(Kind::Scopes(), key("refreshToken"), bytes("tok-value-9"));
    settle();
    ASSERT_EQ(log.dumps.size(), 1u);
    EXPECT_EQ(log.dumps[0],
              "Kind: GlobalLoginExtras\n  Key: a =   Key: userName = "
              "Kind: Scopes\n  Key: a = 3  Key: b = 2  Key: early = 1  Key: refreshToken = *****"
              "  Key: sipPassword = *****  Key: webAccessPIN = *****");
    for (const char* secret : {"alice@example.org", "extra a", "hunter2", "1234", "tok-value-9"})
        EXPECT_EQ(log.dumps[0].find(secret), std::string::npos) << secret;

    // A kind emptied key by key still shows; one removed as a whole does not.
    log.dumps.clear();
    EXPECT_TRUE(memory->removeValue(Kind::GlobalLoginExtras(), key("a")));
    EXPECT_TRUE(memory->removeValue(Kind::GlobalLoginExtras(), key("userName")));
    memory->removeAllValues(Kind::Scopes());
    settle();
    EXPECT_EQ(log.dumps, strings{"Kind: GlobalLoginExtras\n"});

    // A kind without keys has nothing to remove: no dump.
    log.dumps.clear();
    memory->removeAllValues(Kind::GlobalLoginExtras());
    settle();
    EXPECT_TRUE(log.dumps.empty());

    // A dump still waiting when the service goes never runs.
    memory->setValue(Kind::Scopes(), key("late"), bytes("x"));
    memory.reset();
    locator.reset();
    settle();
    EXPECT_TRUE(log.dumps.empty());
}

} // namespace
