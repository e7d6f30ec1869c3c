// The languages offered under their own names (ICU's data through QLocale, with the fixed names for
// the tags the platform names too generally), and the start-up's switch tests.
#include "Utils/CommandLineArguments.h"
#include "Utils/QLocaleUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// QMap iterates in ascending key order, so the vector comes out sorted by tag whatever order the
// tags were passed in. Expected lists must therefore be written in tag order. Both halves are
// UTF-8 bytes, which is what the escaped literals below are compared with.
std::vector<std::pair<std::string, std::string>> entries(const QMap<QString, QString>& map) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out.emplace_back(it.key().toStdString(), it.value().toStdString());
    return out;
}

TEST(QLocaleUtils, LanguagesUnderTheirOwnNames) {
    using List = std::vector<std::pair<std::string, std::string>>;
    // Some names are split into two literals because a hex escape takes in every hex digit after
    // it: "\xa7" followed directly by "ais" would be read as \xa7a. A letter such as the "o" after
    // \xb1 needs no split.
    const struct {
        const char* name;
        QStringList tags;
        List expected;
    } cases[] = {
        {"the pseudo-tag left out, sorted by tag",
         {"_default", "fr-BE", "de-DE"},
         {{"de-DE", "Deutsch"}, {"fr-BE", "Fran\xc3\xa7" "ais (Belgique)"}}},
        {"the fixed Chinese names tell the regions apart",
         {"zh-Hans-TW", "zh-Hans-CN"},
         {{"zh-Hans-CN", "\xe4\xb8\xad\xe5\x9b\xbd\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"},
          {"zh-Hans-TW", "\xe5\x8f\xb0\xe6\xb9\xbe\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"}}},
        {"a name taken by an earlier tag drops the later one",
         {"de", "de-DE", "es-ES"},
         {{"de", "Deutsch"}, {"es-ES", "Espa\xc3\xb1ol de Espa\xc3\xb1" "a"}}},
        {"Norwegian whatever the platform says", {"no"}, {{"no", "Norsk"}}},
        {"the first letter capitalised", {"ru"}, {{"ru", "\xd0\xa0\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9"}}},
        {"only the pseudo-tag", {"_default"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entries(QLocaleUtils::getAvailableLanguages(c.tags)), c.expected);
    }
    // Called without tags and with no SDK started by this test, the map has to come back empty.
    EXPECT_TRUE(QLocaleUtils::getAvailableLanguages().isEmpty()) << "no translations service";
}

// A switch matches as a whole word after "/" or "-", in any letter case. The submit switch counts
// only at index 1, while force-quit counts at any index, even 0. The single argument needs exactly
// two entries, the second not a switch; an empty or null one qualifies.
TEST(CommandLineArguments, SwitchesAsWritten) {
    using Args = std::vector<const char*>;
    const struct {
        Args args;
        bool submit, forceQuit, singleUrl;
    } cases[] = {
        {{"prog", "/submitproblemreport"}, true, false, false},
        {{"prog", "-SUBMITPROBLEMREPORT"}, true, false, false},
        {{"prog", "/console", "/SubmitProblemReport"}, false, false, false},
        {{"prog", "-ForceQuit"}, false, true, false},
        {{"prog", "/x", "/FORCEQUIT"}, false, true, false},
        {{"prog", "ForceQuit"}, false, false, true},
        {{"prog", "/ForceQuitNow"}, false, false, false},
        {{"prog", "/Force"}, false, false, false},
        {{"prog", "sip:alice@example.com"}, false, false, true},
        {{"prog", "sip:a@x", "sip:b@x"}, false, false, false},
        {{"prog", "/console"}, false, false, false},
        {{"prog", ""}, false, false, true},
        {{"prog", nullptr}, false, false, true},
        {{"prog"}, false, false, false},
        {{"/forcequit"}, false, true, false},
    };
    for (const auto& c : cases) {
        std::string trace;
        // A null entry is replaced before the std::string is built, as constructing one from a
        // null pointer is undefined.
        for (const char* a : c.args)
            trace += std::string(a != nullptr ? a : "(null)") + " ";
        SCOPED_TRACE(trace);
        // The count is the vector's size, so a null entry is counted too: {"prog", nullptr} passes
        // 2.
        const CommandLineArguments arguments(static_cast<std::int32_t>(c.args.size()), c.args.data());
        EXPECT_EQ(arguments.isSubmitProblemReport(), c.submit);
        EXPECT_EQ(arguments.hasForceQuit(), c.forceQuit);
        EXPECT_EQ(arguments.isSingleNonSwitchArgument(), c.singleUrl);
    }
    // A null array must be tolerated even when the count claims three entries.
    EXPECT_FALSE(CommandLineArguments(3, nullptr).hasForceQuit());
    const char* args[] = {"prog", "/console"};
    // Index 2 equals the count, one past the last argument, so the answer is false.
    EXPECT_FALSE(CommandLineArguments(2, args).hasSwitchAt(2, "console"));
    EXPECT_TRUE(CommandLineArguments(2, args).hasSwitchAt(1, "CONSOLE"));
}

} // namespace
