// Every key the GUI services ask the translations for has an English text in the GUI library's
// fragment files as the program ships them: the call texts over every state, status, result, reason
// and form the tables tell apart, the GUI events' prompt and notification keys and the deletion
// prompts' keys (plural ones with both forms).

#include "gui.softphone/shared/Call/CallStateTexts.h"

#include "definitions_test_support.h"
#include "krel_json2.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace Rurezizer::CallStateTexts;

// Copies by explicit length into an owning string, so the keys can live in a std::set after the
// view's source is gone.
std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// Reads a whole file in binary mode, so its bytes reach the parser unchanged. A file that cannot
// be opened yields empty text instead of an error here; the trouble shows only once the caller
// parses the result or checks it for entries.
std::string bundled(const std::string& name) {
    std::ifstream in(std::string(GUI_LOGIC_BUNDLE_FOLDER) + "/translations/" + name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Gets most keys by calling the real text functions over a grid of inputs, so a key newly returned
// for a covered input is checked without editing this test. The set folds the many inputs that
// share a key. New states, reasons or results outside the ranges need the loops widened.
std::set<std::string> askedKeys() {
    std::set<std::string> keys;
    const char* statuses[] = {"", "404", "480", "486", "603"};
    // 19 state numbers times 5 statuses make 95 calls to each of the two functions. The states are
    // cast from plain numbers, so the loop needs no list of their names.
    for (std::int32_t state = -1; state <= 17; ++state)
        for (const char* status : statuses) {
            const auto s = static_cast<::Call::State::Type>(state);
            keys.insert(str(callStateTranslationKey(s, krel::array_const_ref<char>(status))));
            keys.insert(str(callFailureTranslationKey(s, krel::array_const_ref<char>(status))));
        }
    // Starts with one empty optional so that results without a reject reason are covered too; with
    // reasons 0 to 7 that makes nine entries.
    krel::array<krel::optional<::Call::RejectReason::Type>> reasons{krel::optional<::Call::RejectReason::Type>()};
    for (std::int32_t r = 0; r <= 7; ++r)
        reasons.push_back(::Call::RejectReason::Type(r));
    // Zero, the powers of two up to 2048, and 3, the one value here that combines two bits (1 and
    // 2). With 5 codes, 9 reasons and 2 forms this gives 14 * 5 * 9 * 2 = 1260 summaries.
    for (std::int32_t result : {0, 1, 2, 3, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048})
        for (const char* code : statuses)
            for (const auto& reason : reasons)
                for (std::int32_t form : {0, callResultShortForm}) {
                    CallResultSummary summary;
                    summary.result = result;
                    summary.errorCode = krel::string(krel::array_const_ref<char>(code));
                    summary.rejectReason = reason;
                    // str copies the characters within this statement, so the set does not depend
                    // on how long the returned key lives.
                    keys.insert(str(callResultTranslationKey(summary, form).view()));
                }
    // These keys do not come from the functions called above, so they are listed by hand. One that
    // a service starts using must be added here, or its text goes unchecked.
    for (const char* key :
         {"remote_control_call_held_title", "remote_control_call_held_message", "remote_control_call_unheld_title",
          "remote_control_call_unheld_message", "remote_control_call_answered_title",
          "remote_control_call_answered_message", "translations_contains_undefined_key_1",
          "translation_data_seems_to_be_in_the_wrong_format", "translations_mode", "certificate_invalid_title",
          "certificate_invalid", "trust", "certificate_invalid_abort", "delete_for_everyone", "delete_for_me", "ok",
          "cancel", "do_you_want_to_delete_threads_complete_history"})
        keys.insert(key);
    return keys;
}

TEST(GuiStrings, EveryKeyTheServicesAskForHasAnEnglishText) {
    const krel::json2::dictionary gui = definitions_test::dict(bundled("gui-strings.json"));
    // Ends the test with one clear failure if nothing was loaded, before the lookups begin.
    ASSERT_FALSE(gui.empty());
    for (const std::string& key : askedKeys()) {
        SCOPED_TRACE(key);
        const krel::json2::object* entry = gui.find(krel::array_const_ref<char>(key.data(), static_cast<std::int32_t>(key.size())));
        // Fatal because entry is dereferenced next. It leaves the whole test, so one run reports
        // only the first missing key in set order, with the trace naming it.
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(entry->is_string());
        EXPECT_FALSE(entry->get<krel::stable_array<char>>().empty());
    }
    // Plural texts are dictionaries rather than strings, which is why they are kept out of
    // askedKeys: the string check above would reject them.
    for (const char* plural : {"do_you_really_want_to_delete_the_selected_message",
                               "do_you_really_want_to_delete_the_selected_thread"}) {
        SCOPED_TRACE(plural);
        const krel::json2::object* entry = gui.find(krel::array_const_ref<char>(plural));
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(entry->is_dict());
        EXPECT_NE(entry->get<krel::json2::dictionary>().find(krel::array_const_ref<char>("one")), nullptr);
        EXPECT_NE(entry->get<krel::json2::dictionary>().find(krel::array_const_ref<char>("other")), nullptr);
    }
    // Only asks that the settings file loads with at least one entry; its keys are not compared
    // with anything.
    EXPECT_FALSE(definitions_test::dict(bundled("settings-strings.json")).empty());
}

} // namespace
