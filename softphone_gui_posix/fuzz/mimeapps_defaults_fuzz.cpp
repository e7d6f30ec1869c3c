// libFuzzer target: the default-applications list of mimeapps.list over hostile text. Properties:
//  - every entry is non-empty, without ';', without blanks at its ends and without a line break;
//  - the entries written back as one "[Default Applications]" line read back the same.
// Seeds: the table of softphone_gui_posix/tests/system_settings_test.cpp.
#include "Posix/MimeAppsDefaults_Posix.h"

#include "fuzz_support.h"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string type = "x-scheme-handler/sip";
    const std::vector<std::string> entries = Rurezizer::posix::defaultApplicationsIn(text, type);
    std::string written = "[Default Applications]\n" + type + "=";
    for (const std::string& entry : entries) {
        FUZZ_CHECK(!entry.empty());
        FUZZ_CHECK(entry.find_first_of(";\n") == std::string::npos);
        FUZZ_CHECK(entry.front() != ' ' && entry.front() != '\t' && entry.back() != ' ' && entry.back() != '\t' &&
                   entry.back() != '\r');
        written += entry + ";";
    }
    FUZZ_CHECK(Rurezizer::posix::defaultApplicationsIn(written + "\n", type) == entries);
    return 0;
}
