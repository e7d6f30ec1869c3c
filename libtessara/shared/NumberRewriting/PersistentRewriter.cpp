#include "shared/NumberRewriting/PersistentRewriter.h"

#include "krel_file_contents.h"

#include <utility>

namespace NumberRewriting {

namespace {

enum class Read { unreadable, malformed, parsed };

Read readDocument(const krel::filesystem2::path& file, krel::xml::tree& out) {
    krel::string text;
    if (!krel::file_contents::load(file.to_string().view(), text))
        return Read::unreadable;
    krel::xml::tree parsed;
    if (!parsed.parse(text.view()))
        return Read::malformed;
    out = std::move(parsed);
    return Read::parsed;
}

} // namespace

PersistentRewriter::PersistentRewriter(krel::filesystem2::path dataFile, krel::filesystem2::path defaultsFile)
    : _dataFile(std::move(dataFile)), _defaultsFile(std::move(defaultsFile)) {}

void PersistentRewriter::load() {
    if (readDocument(_dataFile, _document) == Read::malformed)
        (void)readDocument(_defaultsFile, _document);
    _loaded = true;
    loadFromXml(_document);
}

} // namespace NumberRewriting
