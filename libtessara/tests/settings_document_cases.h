#pragma once

// Settings documents shared by the storage tests and the seed corpus of the settings document fuzz
// target: plaintexts around the block boundaries, a document shaped like the settings file, and the
// refusals' plaintexts (not XML, nesting beyond the parser's bound).

#include <string>
#include <vector>

namespace storage_test {

struct DocumentCase {
    std::string name;
    std::string xml;
};

// An XML text of exactly n bytes (n >= 7): <a>xxx</a>.
inline std::string documentOfLength(std::size_t n) {
    return "<a>" + std::string(n - 7, 'x') + "</a>";
}

inline std::string deeplyNested(int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<n>";
    for (int i = 0; i < depth; ++i)
        xml += "</n>";
    return xml;
}

inline std::vector<DocumentCase> settingsDocumentCases() {
    return {
        {"block", documentOfLength(16)},
        {"two_blocks", documentOfLength(32)},
        {"two_blocks_and_one", documentOfLength(33)},
        {"long", documentOfLength(1000)},
        {"settings",
         "<settings><accounts><account id=\"a1\" active=\"1\"><username>al&amp;ice</username></account>"
         "</accounts><key name=\"x\">\xc3\xa9t\xc3\xa9</key></settings>"},
        {"not_xml", "just some words, not a document."},
        {"deep", deeplyNested(300)},
    };
}

} // namespace storage_test
