// libFuzzer target: configuration documents handed to a new SDK context, as the application hands
// it a provisioned one. One process-wide SDK (the SDK module and a module putting a fixed key store
// in place of the user's, HOME and the XDG folders in a temporary folder); each document that parses
// creates a context and destroys it. Properties:
//  - creation never fails on a well-formed document (whatever its allow-lists and overrides say);
//  - the context is current, and its allow-lists are the document's comma-separated items, empty
//    ones dropped, in order (checked against a plain split);
//  - destroying it leaves no context and the ContextBound stage stopped.
// Seeds: the context tests' configurations.
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include "../tests/context_test_access.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

const unsigned char masterSecret[] = "the configuration fuzz target's secret";

// The SDK module brings the settings service and the shared keys; this one puts a fixed key store in
// place of the user's.
class SettingsRegistrar final : public Rurezizer::Modules::ServiceRegistrar {
public:
    void registerPlatformContextFreeServices(krel::service_collection& b) override {
        Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
            b, krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
    }
};

class SettingsModule final : public Rurezizer::Modules::Module {
public:
    krel::array_const_ref<char> name() const override { return "fuzz-settings"; }
    krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar> createServiceRegistrar() const override {
        return krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar>(new SettingsRegistrar());
    }
};

class FuzzContext final : public Rurezizer::Context {};

std::string home;

void setUpOnce() {
    static const bool done = [] {
        home = (std::filesystem::temp_directory_path() / "context_configuration_fuzz.XXXXXX").string();
        if (::mkdtemp(home.data()) == nullptr)
            std::abort();
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
            ::setenv(name, home.c_str(), 1);
        std::atexit([] {
            Rurezizer::Context::destroyCurrent();
            std::error_code ignored;
            std::filesystem::remove_all(home, ignored);
        });
        auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
        Rurezizer::registerLibTessaraModule(registry);
        registry.registerModule<SettingsModule>(
            krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
        return true;
    }();
    (void)done;
}

std::vector<std::string> items(const krel::xml::tree& document, std::string_view name) {
    std::vector<std::string> out;
    for (const krel::xml::tree& child : document.nodes) {
        if (std::string_view(child.name.view().data(), static_cast<std::size_t>(child.name.view().size())) != name)
            continue;
        const std::string text(child.data.view().data(), static_cast<std::size_t>(child.data.view().size()));
        std::string item;
        for (char c : text + ",") {
            if (c != ',') {
                item += c;
            } else if (!item.empty()) {
                out.push_back(item);
                item.clear();
            }
        }
        break; // the first element of that name counts
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    setUpOnce();
    krel::xml::tree document;
    if (!document.parse(krel::array_const_ref<char>(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size))))
        return 0;

    FuzzContext* context = nullptr;
    try {
        context = &Rurezizer::Context::create<FuzzContext>(document);
    } catch (const krel::exception&) {
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(Rurezizer::Context::currentOrNull() == context);

    const std::vector<std::string> keys = items(document, "allowedExternalKeys");
    FUZZ_CHECK(Rurezizer::ContextTestAccess::configuration(*context).allowedExternalKeys().size() ==
               static_cast<std::int32_t>(keys.size()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const krel::string& key = Rurezizer::ContextTestAccess::configuration(*context)
                                      .allowedExternalKeys()[static_cast<std::int32_t>(i)];
        FUZZ_CHECK(std::string(key.data(), static_cast<std::size_t>(key.size())) == keys[i]);
    }
    FUZZ_CHECK(Rurezizer::ContextTestAccess::configuration(*context).allowedExternalFilePaths().size() ==
               static_cast<std::int32_t>(items(document, "allowedExternalFilePaths").size()));

    Rurezizer::Context::destroyCurrent();
    FUZZ_CHECK(Rurezizer::Context::currentOrNull() == nullptr);
    FUZZ_CHECK(!Rurezizer::SdkServiceHolder::instance().isContextBoundStarted());
    return 0;
}
