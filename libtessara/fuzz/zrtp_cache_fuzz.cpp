// libFuzzer target: the plain XML of the ZRTP cache file, read, written and read again.
//
// Input: the document text. Properties:
//  - a document that reads gives, written out and read again, the same own ZID and the same readable
//    entries (expiry, flags, name, every secret the flags mark), in the same order;
//  - the readable entries written into a new document with the entry writer read back the same, and
//    writing that document again gives the same text;
//  - the file image of the text opens to the same text under its key and to nothing under another;
//  - any bytes as an entry's name (the engine's, not the file's) are written so that the document reads
//    back: the same name when it has no control character XML cannot carry, else one that is then
//    stable.
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Posix/RTP/ZrtpCache.h"
#include "krel_xml_tree.h"

namespace {

namespace Z = Rtp::Bridge::Zrtp;
using Z::CacheEntry;
using Z::Platform::Cache;
using fuzz::view;

struct Readable {
    std::string zid;
    CacheEntry entry;
};

std::vector<Readable> readableEntries(const krel::xml::tree& root) {
    std::vector<Readable> out;
    for (const krel::xml::tree& node : root.nodes) {
        if (view(node.name.view()) != "Entry")
            continue;
        CacheEntry entry;
        if (Cache::readEntry(node, entry))
            out.push_back({std::string(view(node.attributes.value_of(krel::array_const_ref<char>("Zid")).view())), entry});
    }
    return out;
}

bool sameEntry(const CacheEntry& a, const CacheEntry& b) {
    if (a.expires != b.expires || a.flags != b.flags || a.name != b.name)
        return false;
    return (!(a.flags & CacheEntry::Rs1Valid) || a.rs1 == b.rs1) && (!(a.flags & CacheEntry::Rs2Valid) || a.rs2 == b.rs2) &&
           (!(a.flags & CacheEntry::AuxValid) || a.aux == b.aux) && (!(a.flags & CacheEntry::PbxPresent) || a.pbx == b.pbx);
}

bool sameEntries(const std::vector<Readable>& a, const std::vector<Readable>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].zid != b[i].zid || !sameEntry(a[i].entry, b[i].entry))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const krel::array_const_ref<char> text(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));

    Z::Platform::FileKey key{};
    key.fill(0x42);
    const krel::array<unsigned char> image = Cache::seal(text, key);
    krel::string opened;
    FUZZ_CHECK(Cache::open(image.view(), key, opened) && view(opened) == view(text));
    key[15] ^= 1;
    FUZZ_CHECK(!Cache::open(image.view(), key, opened));

    {
        CacheEntry named;
        named.flags = CacheEntry::Rs1Valid;
        named.rs1.fill(7);
        named.name.assign(reinterpret_cast<const char*>(data), size);
        krel::xml::tree one(krel::stable_array<char>(krel::array_const_ref<char>("ZrtpCache")));
        one.attributes.set(krel::stable_array<char>(krel::array_const_ref<char>("Zid")),
                           krel::stable_array<char>(krel::array_const_ref<char>("AAAAAAAAAAAAAAAA")));
        Cache::writeEntry(one.add_node(krel::stable_array<char>(krel::array_const_ref<char>("Entry"))), named, 0);
        krel::xml::tree back;
        FUZZ_CHECK(Cache::readDocument(Cache::documentText(one).view(), back));
        CacheEntry got;
        FUZZ_CHECK(back.nodes.size() == 1 && Cache::readEntry(back.nodes[0], got));
        bool carried = true;
        for (const char c : named.name)
            carried = carried && (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r');
        if (carried) {
            FUZZ_CHECK(sameEntry(got, named));
        } else {
            krel::xml::tree again = back;
            Cache::writeEntry(again.nodes[0], got, 0);
            FUZZ_CHECK(view(Cache::documentText(again)) == view(Cache::documentText(back)));
        }
    }

    krel::xml::tree root;
    if (!Cache::readDocument(text, root))
        return 0;
    const krel::string ownText(root.attributes.value_of(krel::array_const_ref<char>("Zid")).view());
    const std::vector<Readable> first = readableEntries(root);

    krel::xml::tree reread;
    FUZZ_CHECK(Cache::readDocument(Cache::documentText(root).view(), reread));
    FUZZ_CHECK(view(reread.attributes.value_of(krel::array_const_ref<char>("Zid")).view()) == view(ownText));
    FUZZ_CHECK(sameEntries(readableEntries(reread), first));

    krel::xml::tree rebuilt(krel::stable_array<char>(krel::array_const_ref<char>("ZrtpCache")));
    rebuilt.attributes.set(krel::stable_array<char>(krel::array_const_ref<char>("Zid")),
                           krel::stable_array<char>(ownText.view()));
    for (const Readable& r : first) {
        krel::xml::tree& node = rebuilt.add_node(krel::stable_array<char>(krel::array_const_ref<char>("Entry")));
        node.attributes.set(krel::stable_array<char>(krel::array_const_ref<char>("Zid")),
                            krel::stable_array<char>(krel::array_const_ref<char>(r.zid.data(), static_cast<std::int32_t>(r.zid.size()))));
        Cache::writeEntry(node, r.entry, 0);
    }
    const krel::string written = Cache::documentText(rebuilt);
    krel::xml::tree back;
    FUZZ_CHECK(Cache::readDocument(written.view(), back));
    FUZZ_CHECK(sameEntries(readableEntries(back), first));
    FUZZ_CHECK(view(Cache::documentText(back)) == view(written));
    return 0;
}
