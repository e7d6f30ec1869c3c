// The log header's block text and separator: what every log file of the desktop begins with.
#include "shared/Logs/Impl/LogHeaderServiceImpl.h"

#include "log_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Rurezizer::Logs::LogHeaderService;
using Rurezizer::Logs::LogHeaderServiceImpl;
using log_test::str;

LogHeaderService::Values values(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    LogHeaderService::Values v;
    for (const auto& [key, value] : pairs)
        v.set(krel::string(krel::string_ref(key)), krel::string(krel::string_ref(value)));
    return v;
}

TEST(log_header, block_text_aligns_the_keys_under_the_title) {
    const struct {
        const char* name;
        LogHeaderService::Values values;
        std::string text;
    } cases[] = {
        {"no pairs: the title alone, without its trailing blanks", values({}), "  --  Pre-Init  --"},
        {"keys right-aligned, in byte order",
         values({{"abcdefghij", "long"}, {"a", "short"}, {"Modules", "A > B"}}),
         "  --  Pre-Init  --  \n\n   Modules: A > B\n         a: short\nabcdefghij: long"},
        {"a value of two lines continues at the value column",
         values({{"abcdefghij", "x"}, {"four", "one\ntwo"}}),
         "  --  Pre-Init  --  \n\nabcdefghij: x\n      four: one\n            two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(str(LogHeaderServiceImpl::blockText("Pre-Init", c.values)), c.text);
    }
}

TEST(log_header, separator_is_sixty_dashes_between_blank_lines) {
    LogHeaderServiceImpl service;
    EXPECT_EQ(str(service.getSeparator()), "\n\n" + std::string(60, '-') + "\n\n");
}

} // namespace
