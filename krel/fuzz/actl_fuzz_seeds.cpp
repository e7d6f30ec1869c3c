// Writes the template tables of the actl tests into a directory as the fuzz target's seed corpus, one
// file per case in the target's input form (template, NUL, root JSON).
#include "actl_filters_collections_cases.h"
#include "actl_filters_encodings_cases.h"
#include "actl_filters_numbers_cases.h"
#include "actl_filters_sort_cases.h"
#include "actl_filters_strings_cases.h"
#include "actl_filters_types_cases.h"
#include "actl_test_cases.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int written = 0;

template <std::size_t N>
bool write_cases(const std::string& directory, const actl_test::render_case (&cases)[N]) {
    for (const actl_test::render_case& c : cases) {
        const std::string path = directory + "/seed_" + std::to_string(written++);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            return false;
        std::fwrite(c.text, 1, std::strlen(c.text), file);
        std::fputc(0, file);
        std::fwrite(c.root, 1, std::strlen(c.root), file);
        if (std::fclose(file) != 0)
            return false;
    }
    return true;
}

// The built-in filter tables.
bool write_filter_cases(const std::string& directory, const std::vector<actl_test::filter_case>& cases) {
    for (const actl_test::filter_case& c : cases) {
        const std::string path = directory + "/seed_" + std::to_string(written++);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            return false;
        std::fwrite(c.templ.data(), 1, c.templ.size(), file);
        std::fputc(0, file);
        std::fwrite(c.root.data(), 1, c.root.size(), file);
        if (std::fclose(file) != 0)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    const bool ok =
        write_cases(directory, actl_test::lexing_cases) && write_cases(directory, actl_test::parsing_cases) &&
        write_cases(directory, actl_test::precedence_cases) &&
        write_cases(directory, actl_test::operator_cases) &&
        write_cases(directory, actl_test::access_cases) &&
        write_cases(directory, actl_test::conditional_cases) &&
        write_cases(directory, actl_test::loop_cases) && write_cases(directory, actl_test::filter_call_cases) &&
        write_filter_cases(directory, actl_test::types::all()) &&
        write_filter_cases(directory, actl_test::strings::all()) &&
        write_filter_cases(directory, actl_test::encodings::all()) &&
        write_filter_cases(directory, actl_test::numbers::all()) &&
        write_filter_cases(directory, actl_test::collections::all()) &&
        write_filter_cases(directory, actl_test::sort::all());
    if (!ok) {
        std::perror(directory.c_str());
        return 1;
    }
    std::printf("%d seeds in %s\n", written, directory.c_str());
    return 0;
}
