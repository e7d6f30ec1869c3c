// libFuzzer target: "dialActions.xml" from outside (a stored file, a provisioning document) read,
// merged, written and read again.
//
// Input: the stored file's bytes, then optionally a NUL byte and the XML text of a provisioning
// "dialActions" element whose children are merged as provisioning delivers them. Properties:
//  - after the load and after every merge the items and the document's "items" children correspond;
//  - a merge of an element not named "dialAction", or a removal of an identifier not stored, changes
//    nothing; every merge that stores an element leaves it findable by its identifier;
//  - the identifier derived for an element without one ignores who delivered it;
//  - a file that does not parse is never written over; otherwise the written file reads back as the
//    same actions, and writing those again gives the same bytes.
#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/DialAction/DialActionStorage.h"

namespace {

using fuzz::view;
using Rurezizer::DialAction::Storage;
namespace Sources = Rurezizer::DialAction::Sources;

const std::string& base() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dial_actions_fuzz.XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    return folder;
}

krel::filesystem2::path pathOf(const std::string& name) {
    const std::string text = base() + "/" + name;
    return krel::filesystem2::path(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

void writeFile(const std::string& name, std::string_view bytes) {
    std::ofstream out(base() + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        std::abort();
}

std::string readFile(const std::string& name) {
    std::ifstream in(base() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool inStep(Storage& storage) {
    const krel::xml::tree& items = storage.itemsNode();
    if (items.nodes.size() != storage.count())
        return false;
    for (std::int32_t i = 0; i < storage.count(); ++i)
        if (view(Rurezizer::Mergeable::nodeId(items.nodes[i]).view()) !=
            view(Rurezizer::Mergeable::nodeId(storage.itemAt(i).root()).view()))
            return false;
    return true;
}

bool sameActions(const Storage& a, const Storage& b) {
    if (a.count() != b.count())
        return false;
    for (std::int32_t i = 0; i < a.count(); ++i)
        if (!(a.itemAt(i).root() == b.itemAt(i).root()))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view stored = input.substr(0, split);
    const std::string_view provisioned = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    // A save posts its change notice to the default loop; the storages are gone (and the notices
    // cancelled) before it would run.
    static krel::message_pump pump;
    writeFile("dialActions.xml", stored);
    Storage storage(pathOf("dialActions.xml"));
    const bool usable = storage.load();
    FUZZ_CHECK(inStep(storage));

    krel::xml::tree document;
    if (!provisioned.empty() && document.parse(fuzz::chars(provisioned))) {
        for (const krel::xml::tree& element : document.nodes) {
            const bool isAction = view(element.name.view()) == "dialAction";
            const std::string id(view(Rurezizer::Mergeable::nodeId(element).view()));
            const bool removal = view(element.attributes.value_of("action").view()) == "remove";
            const bool wasStored = !id.empty() && storage.indexOf(fuzz::chars(id)) >= 0;
            const std::int32_t before = storage.count();

            krel::auto_ptr<Rurezizer::Mergeable::MergedTree> tree = Storage::mergedTreeFor(element, Sources::provisioning());
            FUZZ_CHECK(Storage::derivedId(tree->root()) == Storage::derivedId(element).view());
            FUZZ_CHECK(Storage::derivedId(Storage::mergedTreeFor(element, Sources::extProv())->root()) ==
                       Storage::derivedId(element).view());
            const bool changed = storage.merge(*tree);
            FUZZ_CHECK(inStep(storage));
            if (!isAction || (removal && !wasStored)) {
                FUZZ_CHECK(!changed);
                FUZZ_CHECK(storage.count() == before);
            }
            if (changed && !removal)
                FUZZ_CHECK(storage.find(Rurezizer::Mergeable::nodeId(tree->root()).view()) != nullptr);
        }
    }

    if (!usable) {
        FUZZ_CHECK(!storage.save());
        FUZZ_CHECK(readFile("dialActions.xml") == stored);
        return 0;
    }
    FUZZ_CHECK(storage.save());

    Storage reread(pathOf("dialActions.xml"));
    FUZZ_CHECK(reread.load());
    FUZZ_CHECK(inStep(reread));
    FUZZ_CHECK(sameActions(storage, reread));

    const std::string written = readFile("dialActions.xml");
    FUZZ_CHECK(reread.save());
    FUZZ_CHECK(readFile("dialActions.xml") == written);
    return 0;
}
