// libFuzzer target: configuration and settings documents from provisioning or an edited file, into
// what the context does with them at its start.
//
// Input: an XML document. Properties:
//  - the default overrides collected from its "prefKeys" element are in strictly ascending byte order
//    and hold, for each name, the "default" of the last "prop" child of that name (checked against a
//    plain map built from the tree); applied to a ring, every override naming a key becomes that key's
//    default, and every secret one is on the sensitive-fields list;
//  - as a settings document ("settings" root), the preference migrations record every migration they
//    can run, and a second run changes nothing at all: the document's text stays byte for byte.
#include "fuzz_support.h"

#include "krel_filesystem_path.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/Context/Migrations.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/PreferenceKeys/Container.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

std::string text(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

class MapContainer final : public PreferenceKeys::Container {
public:
    krel::string readValue(krel::string_ref name, const PreferenceKeys::BasicKey&) override {
        const auto found = stored.find(text(name));
        return found == stored.end() ? krel::string() : krel::string(std::string_view(found->second));
    }
    void writeValue(krel::string_ref name, krel::string_ref value) override { stored[text(name)] = text(value); }
    bool isLoaded() const override { return true; }
    std::map<std::string, std::string> stored;
};

struct FewKeys final : PreferenceKeys::KeyCollection {
    explicit FewKeys(PreferenceKeys::KeyRing& ring)
        : globalPassword(ring, "globalPassword", krel::string()), port(ring, "port", krel::string("5060")),
          sentryDsn(ring, "sentryDsn", krel::string()), token(ring, "pushToken", krel::string()) {}
    PreferenceKeys::Key<krel::string> globalPassword;
    PreferenceKeys::Key<krel::string> port;
    PreferenceKeys::ROKey<krel::string> sentryDsn;
    PreferenceKeys::Key<krel::string> token;
};

void checkOverrides(const krel::xml::tree& document) {
    KeyOverridesBuilder builder;
    builder.addFromConfiguration(document);
    std::map<std::string, std::string> expected;
    const std::int32_t section = document.find_node_index("prefKeys");
    if (section >= 0)
        for (const krel::xml::tree& prop : document.nodes[section].nodes)
            if (text(prop.name.view()) == "prop")
                expected[text(prop.attributes.value_of("name").view())] =
                    text(prop.attributes.value_of("default").view());
    FUZZ_CHECK(static_cast<std::size_t>(builder.entries().size()) == expected.size());
    auto want = expected.begin();
    for (const auto& e : builder.entries()) {
        // std::map orders std::string by char_traits<char>::compare, which is unsigned byte order too.
        FUZZ_CHECK(text(e.name.view()) == want->first);
        FUZZ_CHECK(text(e.text.view()) == want->second);
        ++want;
    }

    MapContainer ring;
    FewKeys keys(ring);
    builder.applyTo(ring);
    for (const auto& e : builder.entries()) {
        PreferenceKeys::BasicKey* key = ring.findKey(e.name.view());
        if (!key)
            continue;
        FUZZ_CHECK(key->defaultValue().view() == e.text.view());
        if (!e.text.empty() && Rurezizer::PreferenceKeys::isMaskedOverrideName(e.name.view(), key->isSecret())) {
            const krel::string masked = ::Security::SensitiveFieldsServiceImpl::instance().masked(e.text.view());
            FUZZ_CHECK(masked.view() != e.text.view());
        }
    }
}

const krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed>& keychain() {
    static const auto store = krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("context overrides fuzz"), 22));
    return store;
}

const std::string& folder() {
    static const std::string path = [] {
        std::string pattern = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/overrides-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern;
    }();
    return path;
}

void checkMigrations(const krel::xml::tree& document) {
    if (text(document.name.view()) != "settings")
        return;
    auto settings = krel::make_shared<PreferenceKeys::Settings>(
        krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain()), krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
        krel::filesystem2::path(krel::string_ref(folder().data(), static_cast<std::int32_t>(folder().size()))));
    auto keys = std::make_unique<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>(
        *settings, krel::shared_ptr<Rurezizer::Telephony::TelephonyService>());
    if (!settings->replaceDocument(document, false))
        return;
    Rurezizer::Migrations::migratePreferences(*settings, *keys, nullptr);
    for (const char* id : {"m20150317", "m20161026", "m20170531", "m20181015", "m20221102", "m20220725", "m20220923",
                           "m20240802", "m20241114", "m20241212", "m20241217", "m20250923", "m20260701", "m20260722"})
        FUZZ_CHECK(Rurezizer::Migrations::isMigrationApplied(Rurezizer::Migrations::migrationNode(*settings), id));
    const krel::string once = krel::xml::to_string(settings->document());
    Rurezizer::Migrations::migratePreferences(*settings, *keys, nullptr);
    FUZZ_CHECK(krel::xml::to_string(settings->document()).view() == once.view());
    keys.reset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    krel::xml::tree document;
    if (!document.parse(fuzz::chars(data, size)))
        return 0;
    checkOverrides(document);
    checkMigrations(document);
    return 0;
}
