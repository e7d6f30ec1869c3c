// libFuzzer target: the settings file's account pass over a document from outside (a settings file that
// decrypts, a restored backup).
//
// Input: the plaintext XML of a settings document. It is installed as a restored document is, saved and
// loaded again by a second settings object. Properties:
//  - installing never fails, whatever the document;
//  - the account list and the "account" elements of the document agree, in order, and every kept account
//    has an id or an unfinished setup, and is not an imported account whose setup is finished;
//  - an active account named by the document is enabled, or there is no enabled account at all;
//  - the pass is idempotent: the saved file loads to the same accounts and the same active id, and the
//    second pass drops nothing;
//  - every registered key has an element after the pass.
#include "fuzz_support.h"

#include "krel_filesystem_path.h"
#include "krel_xml_tree.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/Settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const unsigned char secret[] = "settings accounts fuzz";

struct Keys final : ::PreferenceKeys::KeyCollection {
    explicit Keys(::PreferenceKeys::KeyRing& ring) : port(ring, "port", 5060), name(ring, "displayName", krel::string("x")) {}
    ::PreferenceKeys::Key<int> port;
    ::PreferenceKeys::Key<krel::string> name;
};

const std::string& folder() {
    static const std::string path = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/settings-accounts-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern;
    }();
    return path;
}

bool isSet(const krel::xml::tree& node, const char* attribute) {
    return node.attributes.value_of(attribute) == krel::string_ref("1");
}

std::string ids(const ::PreferenceKeys::Settings& settings) {
    std::string out;
    for (int i = 0; i < settings.accountCount(); ++i) {
        const auto id = settings.accountIdAt(i);
        out.append(id.data(), static_cast<std::size_t>(id.size()));
        out.push_back('\0');
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000)
        return 0;
    krel::xml::tree document;
    if (!document.parse(krel::string_ref(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size))))
        return 0;
    static auto keychain = krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
        krel::array_const_ref<unsigned char>(secret, sizeof secret - 1));
    const krel::filesystem2::path where(krel::string_ref(folder().data(), static_cast<std::int32_t>(folder().size())));

    ::PreferenceKeys::Settings settings(krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain), {}, where);
    Keys keys(settings);
    FUZZ_CHECK(settings.replaceDocument(document, false));
    FUZZ_CHECK(settings.isLoaded());

    const krel::xml::tree* list = nullptr;
    const std::int32_t listIndex = settings.document().find_node_index("accounts");
    if (listIndex >= 0)
        list = &settings.document().nodes[listIndex];
    int n = 0;
    if (list) {
        for (const krel::xml::tree& element : list->nodes) {
            if (element.name != krel::string_ref("account"))
                continue;
            FUZZ_CHECK(n < settings.accountCount());
            FUZZ_CHECK(element.attributes.value_of("id") == settings.accountIdAt(n));
            FUZZ_CHECK(isSet(element, "mustFinishSetup") ||
                                  (!element.attributes.value_of("id").empty() && !isSet(element, "import")));
            ++n;
        }
    }
    FUZZ_CHECK(n == settings.accountCount());
    const int active = settings.accountIndex(settings.activeAccountId());
    if (active >= 0 && !settings.activeAccountId().empty() && !settings.isAccountEnabledAt(active))
        FUZZ_CHECK(settings.enabledAccountIndexes().empty());
    FUZZ_CHECK(settings.document().find_node("preferences", "port") != nullptr);
    FUZZ_CHECK(settings.document().find_node("preferences", "displayName") != nullptr);

    FUZZ_CHECK(settings.save());
    ::PreferenceKeys::Settings again(krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain), {}, where);
    FUZZ_CHECK(again.load());
    FUZZ_CHECK(!again.isCreated());
    FUZZ_CHECK(ids(again) == ids(settings));
    FUZZ_CHECK(again.activeAccountId() == settings.activeAccountId());
    return 0;
}
