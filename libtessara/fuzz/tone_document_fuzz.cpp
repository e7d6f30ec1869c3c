// libFuzzer target: the tone document (tones.xml from provisioning). Properties:
//  - the records read from a document, written back as a document and read again, are the same
//    records (handles, purposes, names, locations);
//  - a "bundle:" location names a file strictly inside the read-only folder, with no "." or ".."
//    segment, and only "bundle:" locations name one;
//  - applying the document keeps one record per distinct handle, the last one of each.
// Seeds: the tables of tone_manager_test.cpp.
#include "shared/ToneManager/ToneManager.h"

#include "fuzz_support.h"

#include "krel_xml_writer.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

krel::string_ref textRef(std::string_view text) {
    return krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()));
}

krel::stable_array<char> sa(std::string_view text) {
    return krel::stable_array<char>(textRef(text));
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

krel::xml::tree write(const std::vector<Tone::ToneEntry>& entries) {
    krel::xml::tree root(krel::stable_array<char>(textRef("tones")));
    for (const Tone::ToneEntry& entry : entries) {
        krel::xml::tree& tone = root.add_node(krel::stable_array<char>(textRef("tone")));
        tone.attributes.set(sa("handle"), sa(entry.handle));
        tone.attributes.set(sa("usage"), sa(join(entry.record.usages)));
        tone.attributes.set(sa("default"), sa(join(entry.defaults)));
        tone.attributes.set(sa("location"), sa(entry.record.location));
        tone.add_node(krel::stable_array<char>(textRef("name")), krel::stable_array<char>(textRef(entry.record.name)));
    }
    return root;
}

std::vector<Tone::ToneEntry> readText(const krel::string& text, bool& parsed) {
    krel::xml::tree again;
    parsed = again.parse(text.view());
    return parsed ? Tone::readToneDocument(again, "de", "de") : std::vector<Tone::ToneEntry>{};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    krel::xml::tree root;
    if (!root.parse(krel::string_ref(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size))))
        return 0;
    const std::vector<Tone::ToneEntry> entries = Tone::readToneDocument(root, "de", "de");

    // Round trip. The first pass settles what the writer cannot say differently (white space at the
    // ends of a name); from then on the records must come back exactly.
    bool parsed = false;
    const std::vector<Tone::ToneEntry> first = readText(krel::xml::to_string(write(entries)), parsed);
    FUZZ_CHECK(parsed);
    FUZZ_CHECK(first.size() == entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        FUZZ_CHECK(first[i].handle == entries[i].handle);
        FUZZ_CHECK(first[i].record.usages == entries[i].record.usages);
        FUZZ_CHECK(first[i].defaults == entries[i].defaults);
        FUZZ_CHECK(first[i].record.location == entries[i].record.location);
    }
    const std::vector<Tone::ToneEntry> second = readText(krel::xml::to_string(write(first)), parsed);
    FUZZ_CHECK(parsed);
    FUZZ_CHECK(second == first);

    // Locations stay inside the read-only folder.
    const krel::filesystem2::path bundle(textRef("/opt/app/share"));
    for (const Tone::ToneEntry& entry : entries) {
        const auto file = Tone::bundleLocation(entry.record.location, bundle);
        if (entry.record.location.rfind("bundle:", 0) != 0) {
            FUZZ_CHECK(!file);
            continue;
        }
        if (!file)
            continue;
        FUZZ_CHECK(file->starts_with_segments(bundle));
        FUZZ_CHECK(file->segment_count() > bundle.segment_count());
        for (const krel::string& segment : file->segments()) {
            FUZZ_CHECK(!segment.empty());
            FUZZ_CHECK(segment.view() != textRef(".") && segment.view() != textRef(".."));
        }
    }

    // Applying it: one record per handle, the last one of each (names in the process's language, as the
    // manager reads them).
    std::map<std::string, Tone::ToneRecord> last;
    for (const Tone::ToneEntry& entry : Tone::readToneDocument(root))
        last[entry.handle] = entry.record;
    Tone::Manager manager(krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>(), bundle, bundle);
    manager.applyToneDocument(root);
    FUZZ_CHECK(manager.records().size() == last.size());
    for (const auto& [handle, record] : last) {
        const auto found = manager.records().find(handle);
        FUZZ_CHECK(found != manager.records().end());
        FUZZ_CHECK(*found->second == record);
    }
    return 0;
}
