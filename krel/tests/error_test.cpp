#include "krel_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "krel_system_error.h"
#include "krel_exception.h"

namespace {

std::string text_of(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::string value_text(const krel::error_value& v) {
    krel::string out;
    v.append_to(out);
    return text_of(out);
}

constexpr krel::location at(const char* file, std::int32_t line) {
    return krel::location{file, line, 0};
}

TEST(ErrorValue, GenericDomainTexts) {
    struct {
        std::int32_t code;
        const char* expected;
    } cases[] = {
        {0, "GENERIC(0): No Error"},
        {1, "GENERIC(1): Out of Memory"},
        {2, "GENERIC(2): Precondition Violation"},
        {3, "GENERIC(3): Subcomponent Failure"},
        {4, "GENERIC(4): Syntax Error"},
        {5, "GENERIC(5): Protocol Error"},
        {6, "GENERIC(6): !!!"},
        {99, "GENERIC(99): !!!"},
        {-1, "GENERIC(-1): !!!"},
        {-2147483647 - 1, "GENERIC(-2147483648): !!!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(value_text(krel::generic_error::make(c.code)), c.expected);
        krel::string hooked("=");
        krel::format_error_value(hooked, krel::generic_error::make(c.code), "any modifier");
        EXPECT_EQ(text_of(hooked), std::string("=") + c.expected);
    }
}

TEST(ErrorValue, EqualityNeedsCodeAndDomain) {
    const krel::error_domain& generic = krel::generic_error::get_domain();
    EXPECT_EQ(&generic, &krel::generic_error::get_domain());
    EXPECT_EQ(krel::error_value(3, generic), krel::generic_error::make(3));
    EXPECT_NE(krel::error_value(3, generic), krel::error_value(4, generic));
    EXPECT_NE(krel::error_value(3, generic), krel::system_error::make(3));
    EXPECT_EQ(krel::error_value(), krel::generic_error::make(krel::generic_error::no_error));
}

TEST(ErrorValue, SystemErrorsCarryTheSystemText) {
    // The texts come from the C library; compare against strerror for the same code.
    for (int code : {EACCES, ENOENT, EADDRINUSE, ECONNREFUSED}) {
        SCOPED_TRACE(code);
        char expected_prefix[32];
        std::snprintf(expected_prefix, sizeof(expected_prefix), "ERRNO(%d): 0x%08X; ", code, code);
        const std::string text = value_text(krel::system_error::make(code));
        EXPECT_EQ(text, std::string(expected_prefix) + std::strerror(code));
    }
    errno = ENOENT;
    EXPECT_EQ(krel::system_error::last(), krel::system_error::make(ENOENT));
    // A code the system does not know still gives a text (never an empty one) and a negative code
    // shows its two's-complement bits.
    const std::string unknown = value_text(krel::system_error::make(-5));
    EXPECT_EQ(unknown.rfind("ERRNO(-5): 0xFFFFFFFB; ", 0), 0u) << unknown;
    EXPECT_GT(unknown.size(), std::strlen("ERRNO(-5): 0xFFFFFFFB; "));
}

TEST(ErrorStack, EntryText) {
    krel::error_stack stack;
    stack.push(krel::generic_error::make(5), at("C:/x/y/reader", 42), "bad header");
    stack.push(krel::generic_error::make(3), at("dir/http.cpp", 7));
    stack.push(krel::generic_error::make(3), at("name_without_dir", 8), "_comm.write()");
    stack.push(krel::generic_error::make(1), at("ends/in/separator/", 9));
    struct {
        std::int32_t index;
        const char* expected;
    } cases[] = {
        {0, "GENERIC(5): Protocol Error\nIn reader:42\nNote: bad header"},
        {1, "GENERIC(3): Subcomponent Failure\nIn http.cpp:7"},
        {2, "GENERIC(3): Subcomponent Failure\nIn name_without_dir:8\nNote: _comm.write()"},
        {3, "GENERIC(1): Out of Memory\nIn :9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        krel::string out;
        stack[c.index].append_to(out);
        EXPECT_EQ(text_of(out), c.expected);
    }
}

TEST(ErrorStack, OrdersAndSeparators) {
    krel::error_stack empty;
    krel::string text;
    empty.to_string(text);
    empty.to_string_reversed(text);
    EXPECT_TRUE(text.empty());

    krel::error_stack stack;
    stack.push(krel::generic_error::make(4), at("a.cpp", 1), "first");
    stack.push(
        krel::error_stack::entry{krel::generic_error::make(5), at("b.cpp", 2), krel::string("second")});
    stack.insert(0, krel::error_stack::entry{krel::generic_error::make(2), at("c.cpp", 3), krel::string()});
    const std::string c = "GENERIC(2): Precondition Violation\nIn c.cpp:3";
    const std::string a = "GENERIC(4): Syntax Error\nIn a.cpp:1\nNote: first";
    const std::string b = "GENERIC(5): Protocol Error\nIn b.cpp:2\nNote: second";
    krel::string forward, backward;
    stack.to_string(forward);
    stack.to_string_reversed(backward);
    EXPECT_EQ(text_of(forward), c + "\n" + a + "\n" + b);
    EXPECT_EQ(text_of(backward), b + "\n" + a + "\n" + c);

    krel::error_stack copy;
    copy.append(stack.entries());
    copy.append(stack.entries());
    ASSERT_EQ(copy.size(), 6);
    EXPECT_EQ(text_of(copy[4].note), "first");
    EXPECT_NE(copy[4].note.data(), stack[1].note.data()); // notes are copied, not shared
    EXPECT_TRUE(copy.contains(krel::generic_error::make(5)));
    EXPECT_FALSE(copy.contains(krel::generic_error::make(1)));
    EXPECT_THROW(copy.insert(7, krel::error_stack::entry{}), krel::general_exception);
}

TEST(ErrorStack, FromAnException) {
    krel::general_exception plain("lonely");
    plain.set_location(at("src/x.cpp", 10));
    krel::error_stack one;
    plain.to_error_stack(one);
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].error, krel::generic_error::make(krel::generic_error::subcomponent_failure));
    EXPECT_EQ(text_of(one[0].error.domain().name()), "GENERIC");
    EXPECT_EQ(text_of(one[0].note), "lonely");
    EXPECT_EQ(one[0].where.line, 10);

    krel::syntax_error_exception e("unexpected '}'");
    e.set_location(at("parser.cpp", 100));
    e.add_context(at("loader.cpp", 200), "loading template");
    e.add_context(at("service.cpp", 300), "rendering");
    krel::error_stack stack;
    stack.push(krel::generic_error::make(5), at("before.cpp", 1));
    e.to_error_stack(stack);
    ASSERT_EQ(stack.size(), 4);
    EXPECT_EQ(text_of(stack[1].note), "rendering");
    EXPECT_EQ(text_of(stack[2].note), "loading template");
    EXPECT_EQ(text_of(stack[3].note), "Syntax error: unexpected '}'");
    EXPECT_EQ(stack[3].where.line, 100);
}

TEST(ErrorDescription, TextForm) {
    struct {
        krel::error value;
        const char* expected;
    } cases[] = {
        {{krel::string("AgentWithPelso"), 7, 1, krel::string(), krel::string()}, "AgentWithPelso:1"},
        {{krel::string("AgentWithPelso"), 7, 1, krel::string("PELSO message"), krel::string("text")},
         "AgentWithPelso:1\nPELSO message\ntext"},
        {{krel::string("o"), 0, -3, krel::string(), krel::string("only details")}, "o:-3\nonly details"},
        {{krel::string(), 0, 0, krel::string("s"), krel::string()}, ":0\ns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(text_of(c.value.to_string()), c.expected);
    }
}

} // namespace

namespace {

// The formatter finds an error value's hook by argument-dependent lookup under this name.
TEST(ErrorValue, FormatterHookIsFoundByLookup) {
    krel::string out;
    format_value(out, krel::generic_error::make(3), krel::array_const_ref<char>("x"));
    EXPECT_EQ(std::string(out.c_str()), "GENERIC(3): Subcomponent Failure");
}

} // namespace
