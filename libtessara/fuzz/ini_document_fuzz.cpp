// libFuzzer target: the desktop's INI settings documents (Desktop/Storage/IniDocument.h).
//
// Input: the document's bytes, then optionally a NUL and a text. Properties:
//  - value(name) gives the text of the last entry of that name that entries() lists;
//  - the entries' texts are UTF-8, and a fresh document given them (names that need no trimming)
//    reads each back unchanged and is plain ASCII;
//  - setting the text under a name of [General] and under a name of a group reads it back (as a fresh
//    document does, which keeps valid UTF-8 as it is) and leaves every other entry as it read before.
#include "fuzz_support.h"

#include <map>
#include <string>
#include <string_view>

#include "krel_utf.h"

#include "Desktop/Storage/IniDocument.h"

namespace {

using Rurezizer::Storage::IniDocument;

bool validUtf8(std::string_view text) {
    while (!text.empty()) {
        char32_t cp = 0;
        const std::int32_t used = krel::utf::decode_utf8(cp, fuzz::chars(text));
        if (used == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        text.remove_prefix(static_cast<std::size_t>(used));
    }
    return true;
}

bool needsNoTrimming(std::string_view name) {
    return !name.empty() && name.front() != '/' && name.back() != '/' &&
           name.find("//") == std::string_view::npos;
}

using Texts = std::map<std::string, std::string>;

Texts lastTexts(const IniDocument& document) {
    Texts texts;
    for (const IniDocument::Entry& entry : document.entries())
        texts[std::string(fuzz::view(entry.name))] = std::string(fuzz::view(entry.text));
    return texts;
}

std::string read(const IniDocument& document, std::string_view name) {
    const krel::optional<krel::string> value = document.value(fuzz::chars(name));
    FUZZ_CHECK(value.has_value());
    return std::string(fuzz::view(*value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view bytes = input.substr(0, nul);
    const std::string_view text = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    const IniDocument document{fuzz::chars(bytes)};
    FUZZ_CHECK(fuzz::view(document.bytes()) == bytes);
    const Texts texts = lastTexts(document);

    int checked = 0;
    for (const auto& [name, value] : texts) {
        FUZZ_CHECK(validUtf8(name));
        FUZZ_CHECK(validUtf8(value));
        // Each look-up reads the whole document again; a few names show the agreement.
        if (++checked > 32 || !needsNoTrimming(name))
            continue;
        FUZZ_CHECK(read(document, name) == value);
        IniDocument fresh;
        fresh.setValue(fuzz::chars(name), fuzz::chars(value));
        for (const char c : fuzz::view(fresh.bytes()))
            FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
        FUZZ_CHECK(read(IniDocument(fresh.bytes().view()), name) == value);
    }

    for (const std::string_view probe :
         {std::string_view("probe"), std::string_view("fuzz group/probe key")}) {
        IniDocument fresh;
        fresh.setValue(fuzz::chars(probe), fuzz::chars(text));
        const std::string expected = read(IniDocument(fresh.bytes().view()), probe);
        if (validUtf8(text))
            FUZZ_CHECK(expected == text);

        IniDocument edited{fuzz::chars(bytes)};
        edited.setValue(fuzz::chars(probe), fuzz::chars(text));
        const IniDocument reread(edited.bytes().view());
        FUZZ_CHECK(read(reread, probe) == expected);
        Texts before = texts;
        Texts after = lastTexts(reread);
        before.erase(std::string(probe));
        after.erase(std::string(probe));
        FUZZ_CHECK(before == after);
    }
    return 0;
}
