/*
 * Runs the logging manager on a fake clock and an in-process message pump, and checks what reaches
 * its memory, its sinks and its serializer. Entries are not handed to the manager: the tests write
 * incident log statements, and the results become visible after a flush or once the pump has run,
 * so delivery comes before comparison. The sinks given to the constructor and the serializer stay
 * silent until pass-through is set, while memory, and a sink added later with addSink, receive
 * without it. Most tests share one fixture; the failing log file builds its own manager because it
 * needs other sinks.
 */
#include "shared/Logs/Impl/krel_logging_manager.h"

#include "shared/Logs/Sinks/Posix/krel_file_log_sink_Posix.h"
#include "log_test_support.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "krel_incident.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace incident = krel::incident;
using Rurezizer::Logs::entry_ptr;
using Rurezizer::Logs::GlobalLoggingManager;
using Rurezizer::Logs::LogSink;
using Rurezizer::Logs::LogSinkPtr;
using names = std::vector<std::string>;

using log_test::str;

// Keeps the entry pointers themselves in order of arrival, so that a test can compare identity
// with the entries in memory as well as text.
class collecting_sink final : public LogSink {
public:
    void write(entry_ptr e) override {
        got.push_back(std::move(e));
        // Called after the entry is stored and while the manager is still delivering; the flush
        // test uses it to let time pass in the middle of a delivery.
        if (on_write)
            on_write();
    }
    std::vector<entry_ptr> got;
    std::function<void()> on_write;
};

// The manager takes ownership of its serializer, so the text goes to a string the test holds and
// can search afterwards.
class string_serializer final : public krel::serializer {
public:
    explicit string_serializer(std::string& out) : _out(out) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        _out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }

private:
    std::string& _out;
};

void log_at(incident::level at, const std::string& text,
            const incident::scope& in = incident::general_message) {
    // The statement converts to false when nothing would keep an entry of this level and scope;
    // the text is then not handed over at all.
    if (auto s = incident::log_at_level(at, KREL_LOCATION, {}, in))
        s.message(std::string_view(text));
}

void log_info(const std::string& text) {
    log_at(incident::level::info, text);
}

// Two overloads with the same body, because the manager returns its memory as a krel::array while
// collecting_sink keeps a std::vector.
names messages(const krel::array<entry_ptr>& entries) {
    names out;
    for (const auto& e : entries)
        out.push_back(str(e->message));
    return out;
}

names messages(const std::vector<entry_ptr>& entries) {
    names out;
    for (const auto& e : entries)
        out.push_back(str(e->message));
    return out;
}

// A value that counts how often it is written out.
struct counted_value {
    // A pointer to the test's counter, since the value itself is const by the time it is
    // formatted.
    int* formatted;
};
// The appended text is what the test later reads back from the kept entry's "Field".
void format_value(krel::string& out, const counted_value& value, krel::array_const_ref<char>) {
    ++*value.formatted;
    out.append("counted");
}

// The manager is declared last and so destroyed first, while the clock, the pump and the sink
// still exist.
class manager_test : public ::testing::Test {
protected:
    manager_test() {
        krel::array<LogSinkPtr> platform;
        platform.push_back(LogSinkPtr(file));
        manager = std::make_unique<GlobalLoggingManager>(std::move(platform));
    }
    // The sensitive-fields service is one instance for the process: a value left in it would mask
    // text in the tests that follow.
    ~manager_test() override { Security::SensitiveFieldsServiceImpl::instance().clear(); }

    void deliver() { manager->flush(); }

    krel::time::fake_clock clock;
    krel::message_pump pump;
    krel::shared_ptr<collecting_sink> file = krel::make_shared<collecting_sink>();
    std::unique_ptr<GlobalLoggingManager> manager;
};

TEST_F(manager_test, request_only_entries_never_reach_the_sinks) {
    static constexpr incident::scope traffic{"SIP"};
    std::string serialized;
    manager->setSerializer(krel::auto_ptr<krel::serializer>(new string_serializer(serialized)));
    // With the outputs open, an entry missing from them was dropped for its level and not because
    // pass-through was off.
    manager->setPassThrough(true);
    log_at(incident::level::request_only, "request only");
    log_at(incident::level::request_only, "request only, scoped", traffic);
    log_at(incident::level::debug, "debug", traffic);
    log_at(incident::level::bug, "bug");
    deliver();
    EXPECT_EQ(messages(manager->getMemoryEntries()), (names{"debug", "bug"}));
    EXPECT_EQ(messages(file->got), (names{"debug", "bug"}));
    EXPECT_EQ(serialized.find("request only"), std::string::npos);
    EXPECT_NE(serialized.find("debug"), std::string::npos);
}

// What no sink keeps costs no formatting: the statement is empty and every field, message and
// details call on it writes nothing out; a kept one writes each value once.
TEST_F(manager_test, an_entry_no_sink_keeps_builds_no_fields) {
    static constexpr incident::scope traffic{"SIP"};
    int formatted = 0;
    const counted_value value{&formatted};
    auto fill = [&](incident::hidden::log&& s) {
        // Read first, and the calls below run whatever it says: behind an if, as in log_at, an
        // empty statement that still formatted its values would go unnoticed.
        const bool made = static_cast<bool>(s);
        s.message("m %{}", value).details("d %{}", value).add_field("Field", value);
        s.add_formatted_field("Formatted", "f %{}", value);
        return made;
    };
    EXPECT_FALSE(fill(incident::log_request_only(KREL_LOCATION, {}, traffic)));
    EXPECT_FALSE(fill(incident::log_request_only(KREL_LOCATION)));
    EXPECT_EQ(formatted, 0);

    EXPECT_TRUE(fill(incident::log_debug(KREL_LOCATION, {}, traffic)));
    // One each for message, details, Field and Formatted. Delivery to several places must not
    // format again.
    EXPECT_EQ(formatted, 4);
    deliver();
    const auto memory = manager->getMemoryEntries();
    ASSERT_EQ(memory.size(), 1);
    EXPECT_EQ(str(*memory[0]->find("Field")), "counted");
}

TEST_F(manager_test, outputs_get_the_last_five_thousand_when_pass_through_starts) {
    std::string serialized;
    manager->setSerializer(krel::auto_ptr<krel::serializer>(new string_serializer(serialized)));
    for (int i = 0; i < 6000; ++i) {
        log_info(std::to_string(i));
        // True at 499, 999 and so on up to 5999, so no more than 500 entries wait at a time.
        if (i % 500 == 499) // below the overload limit of the incident log
            pump.run_until_idle();
    }
    deliver();
    const auto memory = manager->getMemoryEntries();
    // Memory holds all 6000: the limit of 5000 checked below concerns what the outputs are given,
    // not what memory keeps.
    ASSERT_EQ(memory.size(), 6000);
    EXPECT_EQ(str(memory[0]->message), "0");
    EXPECT_TRUE(file->got.empty());
    EXPECT_TRUE(serialized.empty());

    // The backlog is written inside this call, as nothing is delivered before the checks. Of 0 to
    // 5999 the last 5000 start at 6000 - 5000 = 1000.
    manager->setPassThrough(true);
    ASSERT_EQ(file->got.size(), 5000u);
    EXPECT_EQ(str(file->got.front()->message), "1000");
    EXPECT_EQ(str(file->got.back()->message), "5999");
    // The line breaks on both sides make this a whole line; a bare "999" would also be found in
    // "1999".
    EXPECT_EQ(serialized.find("\n999\n"), std::string::npos);
    EXPECT_LT(serialized.find("\n1000\n"), serialized.find("\n5999\n"));

    log_info("live");
    deliver();
    EXPECT_EQ(str(file->got.back()->message), "live");
    EXPECT_NE(serialized.find("\nlive\n"), std::string::npos);
}

TEST_F(manager_test, memory_capacity_and_clearing) {
    for (int i = 0; i < 300; ++i)
        log_info(std::to_string(i));
    deliver();
    // A lower capacity takes effect at once and drops the oldest: of 0 to 299, the entries 200 to
    // 299 stay.
    manager->setMemoryCapacity(100);
    auto memory = manager->getMemoryEntries();
    ASSERT_EQ(memory.size(), 100);
    EXPECT_EQ(str(memory[0]->message), "200");
    EXPECT_EQ(str(memory[99]->message), "299");

    manager->setMemoryCapacity(0); // the default again
    for (int i = 0; i < 200; ++i)
        log_info("more");
    deliver();
    // The 100 that were kept plus 200 new ones. Raising the capacity does not bring back what was
    // dropped.
    EXPECT_EQ(manager->getMemoryEntries().size(), 300);

    manager->clearMemoryEntries();
    EXPECT_EQ(manager->getMemoryEntries().size(), 0);
}

TEST_F(manager_test, masking_applies_to_memory_and_outputs_until_switched_off) {
    Security::SensitiveFieldsServiceImpl::instance().add("pw-1234");
    manager->setPassThrough(true);
    if (auto s = incident::log_warning(KREL_LOCATION)) {
        s.message("login with pw-1234");
        // The digest response is not registered with the service, yet it is masked too: of the
        // header's value only the scheme name is left.
        s.details("REGISTER sip:a SIP/2.0\r\nAuthorization: Digest response=\"0a1b\"\r\n");
        s.add_field("Password", "pw-1234");
    }
    deliver();
    const auto memory = manager->getMemoryEntries();
    ASSERT_EQ(memory.size(), 1);
    EXPECT_EQ(str(memory[0]->message), "login with *****");
    EXPECT_EQ(str(memory[0]->details), "REGISTER sip:a SIP/2.0\r\nAuthorization: Digest *****\r\n");
    EXPECT_EQ(str(*memory[0]->find("Password")), "*****");
    ASSERT_EQ(file->got.size(), 1u);
    EXPECT_EQ(file->got[0].get(), memory[0].get()); // one masked copy shared by every sink

    manager->setMaskingEnabled(false);
    log_info("pw-1234 in the clear");
    deliver();
    // Index 1, since the masked warning is still at 0. The value is still registered; only the
    // switch lets it through.
    EXPECT_EQ(str(manager->getMemoryEntries()[1]->message), "pw-1234 in the clear");
}

TEST_F(manager_test, flush_delivers_everything_waiting_then_posts_its_message) {
    for (int i = 0; i < 10; ++i)
        log_info(std::to_string(i));
    bool done = false;
    manager->flush(krel::make_message([&] { done = true; }));
    EXPECT_EQ(manager->getMemoryEntries().size(), 10); // delivered inside the flush
    // The message is posted to the pump and not run by flush, so a caller must keep its loop going
    // to see it.
    EXPECT_FALSE(done);
    pump.run_until_idle();
    EXPECT_TRUE(done);

    log_info("without a message");
    manager->flush();
    EXPECT_EQ(manager->getMemoryEntries().size(), 11);
    pump.run_until_idle();

    // A slow sink: the program flushes before it exits, when nothing would deliver a later slice.
    const auto slow = krel::make_shared<collecting_sink>();
    // Six entries at 30 ms each take 180 ms of fake time within a single flush.
    slow->on_write = [&] { clock.advance_ms(30); };
    manager->addSink(LogSinkPtr(slow));
    for (int i = 0; i < 6; ++i)
        log_info("slow " + std::to_string(i));
    done = false;
    manager->flush(krel::make_message([&] { done = true; }));
    // The 11 entries from before plus these 6.
    EXPECT_EQ(manager->getMemoryEntries().size(), 17) << "every entry, past the delivery slice's end";
    EXPECT_EQ(slow->got.size(), 6u);
    pump.run_until_idle();
    EXPECT_TRUE(done);
}

TEST_F(manager_test, entries_are_delivered_by_the_loop_without_a_flush) {
    log_info("through the loop");
    // Logging only queues the entry; nothing is delivered until the loop gets its turn.
    EXPECT_EQ(manager->getMemoryEntries().size(), 0);
    pump.run_until_idle();
    EXPECT_EQ(messages(manager->getMemoryEntries()), (names{"through the loop"}));
}

TEST(manager, a_failing_log_file_is_reported_once_into_memory_and_the_rest_goes_on) {
    krel::time::fake_clock clock;
    krel::message_pump pump;
    // On Linux this device opens normally and fails each write with ENOSPC, number 28, which is
    // the error the report must carry.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    // The path is passed along with the open descriptor and comes back as the report's "Output"
    // field.
    auto file = krel::make_shared<Rurezizer::Logs::Sinks::DesktopFileLogSink>(
        Rurezizer::Logs::Sinks::DesktopFileLogSink::adopt_descriptor, fd, "/dev/full");
    auto other = krel::make_shared<collecting_sink>();
    krel::array<LogSinkPtr> platform;
    platform.push_back(LogSinkPtr(file));
    platform.push_back(LogSinkPtr(other));
    GlobalLoggingManager manager(std::move(platform));
    manager.setPassThrough(true);
    for (int i = 0; i < 5; ++i)
        log_info("entry " + std::to_string(i));
    manager.flush();
    // The report is itself a log entry and needs delivering in turn; the extra rounds would also
    // bring a second report to light if the failure were reported again.
    for (int i = 0; i < 3; ++i)
        pump.run_until_idle();
    manager.flush();

    EXPECT_TRUE(file->stopped());
    int reports = 0;
    for (const auto& e : manager.getMemoryEntries())
        if (str(e->message).find("the file log is stopped") != std::string::npos) {
            ++reports;
            EXPECT_EQ(str(*e->find("Output")), "/dev/full");
            // rfind from position 0 gives 0 only when the text starts with this prefix; the
            // system's wording after it is left open.
            EXPECT_EQ(str(*e->find("System Error")).rfind("ERRNO(28): ", 0), 0u);
        }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(other->got.size(), 6u); // the five entries and the report
}

} // namespace
