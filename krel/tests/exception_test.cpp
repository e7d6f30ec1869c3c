#include "krel_exception.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string text_of(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::string message_of(const krel::exception& e) {
    krel::string out;
    e.message(out);
    return text_of(out);
}

std::string report_of(const krel::exception& e) {
    return text_of(e.to_string());
}

// The report without its "\n.. from" lines, whose number depends on the build.
std::string report_without_frames(const krel::exception& e) {
    const std::string report = report_of(e);
    return report.substr(0, report.find("\n.. from "));
}

constexpr krel::location at(const char* file, std::int32_t line) {
    return krel::location{file, line, 0};
}

// Sets the return-address slots directly, as a capturing platform would.
class traced_exception : public krel::general_exception {
public:
    traced_exception(std::initializer_list<std::uintptr_t> addresses) : general_exception("traced") {
        int i = 0;
        for (std::uintptr_t a : addresses)
            mutable_backtrace().slots[i++] = a;
        for (; i < krel::backtrace::slot_count; ++i)
            mutable_backtrace().slots[i] = 0;
    }
};

TEST(Location, TextForm) {
    struct {
        const char* file;
        std::int32_t line;
        const char* expected;
    } cases[] = {
        {"C:/x/y/reader", 42, "reader:42"},
        {"C:\\x\\y\\reader.cpp", 7, "reader.cpp:7"},
        {"/src/a\\b/c.h", 1, "c.h:1"},
        {"plain.cpp", 12, "plain.cpp:12"},
        {"dir/", 3, ":3"},
        {"", 0, ":0"},
        {nullptr, 0, ":0"},
        {"f", -5, "f:-5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        krel::string out("<");
        krel::format_location(out, at(c.file, c.line), "ignored modifier");
        EXPECT_EQ(text_of(out), std::string("<") + c.expected);
    }
    const krel::location here = KREL_LOCATION;
    EXPECT_EQ(here.file_name(), "exception_test.cpp");
    EXPECT_EQ(krel::location::current().file_name(), "exception_test.cpp");
}

TEST(Exception, EmptyMessageWithoutLocation) {
    krel::general_exception e("");
    EXPECT_EQ(report_without_frames(e), " [:0]");
}

TEST(Exception, MessagesOfTheFamily) {
    struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {message_of(krel::general_exception("plain")), "plain"},
        {message_of(krel::runtime_exception("run")), "run"},
        {message_of(krel::io_exception("io")), "io"},
        {message_of(krel::not_implemented_exception()), "Not implemented yet"},
        {message_of(krel::not_implemented_exception("later")), "later"},
        {message_of(krel::syntax_error_exception("x")), "Syntax error: x"},
        {message_of(krel::out_of_memory_exception()), "Out of memory"},
        {message_of(krel::optional_is_null_exception()), "Optional value is null"},
        {message_of(krel::json::parse_exception("bad json")), "bad json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.message, c.expected);
    }
}

TEST(Exception, ReportWithNotes) {
    krel::general_exception e("M");
    e.set_location(at("src/dir/F.cpp", 1826));
    e.add_context(at("src/dir/F.cpp", 1072), "N");
    EXPECT_EQ(report_without_frames(e), "M [F.cpp:1826]\n.. while N [F.cpp:1072]");
    krel::string with_location("> ");
    e.message_with_location(with_location);
    EXPECT_EQ(text_of(with_location), "> M [F.cpp:1826]");
    krel::string appended("report: ");
    e.append_report(appended);
    EXPECT_EQ(text_of(appended), "report: " + report_of(e));
}

TEST(Exception, CopiesShareTheChainOnceItExists) {
    krel::general_exception e("m");
    e.add_context(at("a", 1), "first");
    krel::general_exception copy(e);
    copy.add_context(at("a", 2), "second");
    copy.add_context(at("a", 3), "third");
    const std::string expected = "m [:0]\n.. while first [a:1]\n.. while second [a:2]\n.. while third [a:3]";
    EXPECT_EQ(report_without_frames(e), expected);
    EXPECT_EQ(report_without_frames(copy), expected);

    // A copy made before the first note has a chain of its own from then on.
    krel::general_exception f("n");
    krel::general_exception early(f);
    f.add_context(at("b", 1), "only on f");
    early.add_context(at("b", 2), "only on the copy");
    EXPECT_EQ(report_without_frames(f), "n [:0]\n.. while only on f [b:1]");
    EXPECT_EQ(report_without_frames(early), "n [:0]\n.. while only on the copy [b:2]");

    // Copy assignment shares too, and releases what the target held.
    krel::general_exception assigned("other");
    assigned.add_context(at("c", 1), "dropped");
    assigned = copy;
    EXPECT_EQ(report_without_frames(assigned), expected);
}

TEST(Exception, AnnotateAndRethrowKeepsTheObject) {
    try {
        try {
            try {
                krel::raise(krel::io_exception("disk gone"), at("io.cpp", 10));
            } catch (krel::exception& e) {
                e.add_context(at("reader.cpp", 20), "reading settings");
                throw;
            }
        } catch (krel::exception& e) {
            e.add_context(at("app.cpp", 30), "starting");
            throw;
        }
    } catch (const krel::io_exception& e) {
        EXPECT_EQ(report_without_frames(e),
                  "disk gone [io.cpp:10]\n.. while reading settings [reader.cpp:20]\n"
                  ".. while starting [app.cpp:30]");
        return;
    }
    FAIL() << "the io_exception was sliced or lost";
}

TEST(Exception, HierarchyCatches) {
    auto caught_as_runtime = [](auto thrower) {
        try {
            thrower();
        } catch (const krel::runtime_exception&) {
            return true;
        } catch (const krel::exception&) {
            return false;
        }
        return false;
    };
    EXPECT_TRUE(caught_as_runtime([] { krel::raise(krel::io_exception("x"), KREL_LOCATION); }));
    EXPECT_TRUE(caught_as_runtime([] { krel::raise(krel::json::format_exception("x"), KREL_LOCATION); }));
    EXPECT_FALSE(caught_as_runtime([] { krel::raise(krel::not_implemented_exception(), KREL_LOCATION); }));
    EXPECT_FALSE(caught_as_runtime([] { krel::throw_optional_is_null(KREL_LOCATION); }));
    EXPECT_THROW(krel::throw_out_of_memory(KREL_LOCATION), krel::out_of_memory_exception);
    EXPECT_THROW(krel::throw_optional_is_null(KREL_LOCATION), krel::optional_is_null_exception);
    EXPECT_THROW(krel::raise(krel::json::parse_exception("x"), KREL_LOCATION), krel::json::json_exception);
    EXPECT_THROW(krel::raise(krel::not_implemented_exception(), KREL_LOCATION), krel::general_exception);
}

TEST(Exception, ThrowFunctions) {
    EXPECT_NO_THROW(krel::throw_general_exception_if(false, "never", KREL_LOCATION));
    const int value = 5;
    try {
        KREL_THROW_IF(value > 3);
        FAIL();
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(text_of(e.message_text()), "value > 3");
        EXPECT_EQ(e.where().file_name(), "exception_test.cpp");
    }
    try {
        krel::throw_capacity_too_large(at("krel/src/krel_array", 2536));
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(report_without_frames(e), "Requested capacity too large [krel_array:2536]");
    }
    try {
        krel::string message("moved message");
        krel::throw_general_exception(std::move(message), at("x", 1));
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(report_without_frames(e), "moved message [x:1]");
    }
}

TEST(Exception, NoCapturedFramesMeansNoFromLines) {
    traced_exception e({});
    EXPECT_EQ(report_of(e), "traced [:0]");
}

TEST(Exception, FrameLinesFoldRecursion) {
    constexpr std::uintptr_t a = 0x123456789ABC, b = 0x7F00DEADBEEF, c = 0x10;
    struct {
        std::initializer_list<std::uintptr_t> slots;
        std::string expected;
    } cases[] = {
        {{a, a, a, b}, "\n.. from #00  pc 0000123456789ABC (3 recursions)\n.. from #03  pc 00007F00DEADBEEF"},
        {{a, b, b}, "\n.. from #00  pc 0000123456789ABC\n.. from #01  pc 00007F00DEADBEEF (2 recursions)"},
        {{a, b, a},
         "\n.. from #00  pc 0000123456789ABC\n.. from #01  pc 00007F00DEADBEEF"
         "\n.. from #02  pc 0000123456789ABC"},
        {{a, 0, b}, "\n.. from #00  pc 0000123456789ABC"}, // an empty slot ends the list
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.expected);
        traced_exception e(k.slots);
        EXPECT_EQ(report_of(e), "traced [:0]" + k.expected);
    }
    // All 25 slots filled: 25 lines, indices up to 24.
    traced_exception full({c + 0,  c + 1,  c + 2,  c + 3,  c + 4,  c + 5,  c + 6,  c + 7,  c + 8,
                           c + 9,  c + 10, c + 11, c + 12, c + 13, c + 14, c + 15, c + 16, c + 17,
                           c + 18, c + 19, c + 20, c + 21, c + 22, c + 23, c + 24});
    const std::string report = report_of(full);
    EXPECT_NE(report.find("\n.. from #07  pc 0000000000000017"), std::string::npos);
    EXPECT_NE(report.find("\n.. from #24  pc 0000000000000028"), std::string::npos);
    EXPECT_EQ(full.captured_backtrace().to_frames().size(), 25);
    EXPECT_EQ(full.captured_backtrace().to_frames().capacity(), 25);
}

TEST(Exception, FrameText) {
    struct {
        std::int32_t slot;
        std::uintptr_t address;
        const char* expected;
    } cases[] = {
        {3, 0x123456789ABC, "#03  pc 0000123456789ABC"},
        {7, 0, "#07  pc 0000000000000000"},
        {12, ~std::uintptr_t{0}, "#12  pc FFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        krel::string out;
        krel::backtrace::frame{c.address, std::nullopt}.append_to(out, c.slot);
        EXPECT_EQ(text_of(out), c.expected);
    }
}

// A message hook that fails: the report says so instead of throwing.
class failing_exception : public krel::exception {
public:
    void message(krel::string&) const override { throw std::runtime_error("no text"); }
};

TEST(Exception, FailingMessageIsReportedInTheText) {
    failing_exception e;
    e.add_context(at("a", 1), "note");
    EXPECT_EQ(report_of(e), "<exception while getting description>");
}

} // namespace

namespace {

__attribute__((noinline)) void raise_nested(int depth) {
    if (depth < 0)
        return;
    if (depth == 0)
        krel::raise(krel::runtime_exception("deep"), KREL_LOCATION);
    raise_nested(depth - 1);
    asm volatile(""); // keeps the recursion from becoming a loop
}

TEST(Backtrace, CapturedWhenTheExceptionIsBuilt) {
    try {
        raise_nested(3);
        FAIL();
    } catch (const krel::exception& e) {
        const auto frames = e.captured_backtrace().to_frames();
        // How many frames the unwinder sees depends on the build; some there must be.
        ASSERT_GT(frames.size(), 0);
        EXPECT_LE(frames.size(), krel::backtrace::slot_count);
        for (const auto& f : frames)
            EXPECT_NE(f.address, 0u);
        const std::string report = report_of(e);
        EXPECT_EQ(report.rfind("deep [exception_test.cpp:", 0), 0u) << report;
        EXPECT_NE(report.find("\n.. from #00  pc "), std::string::npos) << report;
        // Copies carry the same slots.
        krel::runtime_exception copy(dynamic_cast<const krel::runtime_exception&>(e));
        EXPECT_EQ(report_of(copy), report);
    }
}

} // namespace
