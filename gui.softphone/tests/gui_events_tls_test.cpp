// The certificate prompt end to end: the program's services (the SDK's and the GUI libraries', as the
// program registers them) with a recording application interface and a lifecycle the test moves,
// talking TLS through the SDK's verifier to `openssl s_server` with a self-signed certificate on
// 127.0.0.1 (started and stopped by PID). Two refusals give one prompt; "trust" stores the exception
// and the retry passes; after "abort" nothing asks again until the window was hidden and shown; a
// refusal while hidden asks nothing.

#include "gui.softphone/shared/GuiEvents/GuiEventsService.h"
#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"
#include "gui/shared/Modules/GuiModule.h"

#include "command_test_support.h"
#include "gui_events_test_support.h"
#include "lifecycle_test_support.h"
#include "no_interfaces_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Net/CertificateVerifierService.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using gui_events_test::RecordingApp;
using Rurezizer::SdkServiceHolder;

class FolderSettings final : public Rurezizer::PreferenceKeys::PrefKeySettingsService {
public:
    static inline std::string folder;
    ::PreferenceKeys::Settings* settings() override { return file.get(); }
    ::PreferenceKeys::AccountStateOwner* accountStateOwner() override { return file.get(); }
    bool settingsCreated() override { return false; }
    bool loadSettings() override { return file->load(); }
    bool settingsLoaded() override { return file->isLoaded(); }
    bool restoreSettings(const krel::xml::tree&, bool) override { return false; }

    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16));
    krel::shared_ptr<::PreferenceKeys::Settings> file = krel::make_shared<::PreferenceKeys::Settings>(
        krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
        krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(), krel::filesystem2::path(storage_test::kstring(folder)));
};

// openssl s_server with the certificate, answering each line reversed; stopped by PID.
class SServer {
public:
    SServer(const std::string& cert, const std::string& key, const std::string& log) : _log(log) {
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-rev",
                                         "-cert",            cert,        "-key",    key};
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            const int out = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        for (int i = 0; i < 1000 && _port == 0; ++i) {
            const std::string text = krel_test::read_file(_log);
            const auto at = text.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                _port = static_cast<std::uint16_t>(std::stoul(text.substr(at + 17)));
            else
                ::usleep(10000);
        }
    }
    ~SServer() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    std::uint16_t port() const { return _port; }

private:
    std::string _log;
    pid_t _pid = -1;
    std::uint16_t _port = 0;
};

// One TLS exchange with the server under the host name; true when the line came back reversed.
bool talk(krel::message_pump& pump, krel::network::communicator2& network, std::uint16_t port, const char* host) {
    krel::network::stream_socket_options options;
    options.protocol = krel::network::stream_protocol::tls;
    const std::int32_t id = network.create_socket(options);
    krel::network::address remote;
    remote.host = krel::string(krel::array_const_ref<char>(host));
    remote.ipv4 = 0x7F000001;
    remote.port = port;
    bool connected = false;
    if (!network.connect(id, remote, krel::callback<void(int)>([&](int) { connected = true; })))
        return false;
    pump.run_until([&] { return connected; }, 10000);
    const unsigned char line[] = "ping\n";
    bool sent = false;
    std::string got;
    pump.run_until(
        [&] {
            if (network.get_state(id) != krel::network::socket::state::connected)
                return true;
            if (!sent)
                sent = network.write(id, krel::array_const_ref<unsigned char>(line, 5)) > 0;
            unsigned char buffer[16];
            const std::int32_t n = network.read(id, krel::array_ref<unsigned char>(buffer, sizeof buffer));
            if (n > 0)
                got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
            return got.size() >= 5;
        },
        10000);
    network.close(id);
    pump.run_until_idle();
    return got == "gnip\n";
}

TEST(GuiEventsTls, TrustOrAbortForASelfSignedServer) {
    storage_test::TempFolder home;
    const std::string d = krel_test::shell_quote(home / "");
    const krel_test::command_result made = krel_test::run_command(
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout self.key"
        " -out self.crt -days 30 -subj /CN=server.test -addext subjectAltName=DNS:server.test"
        " -addext extendedKeyUsage=serverAuth 2>/dev/null && echo made");
    ASSERT_EQ(made.output, "made\n");
    sdk_test::inFreshProcess([&] {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            ::setenv(name, home.text().c_str(), 1);
        FolderSettings::folder = home / "settings";
        std::filesystem::create_directories(FolderSettings::folder);
        const auto app = krel::make_shared<RecordingApp>();
        static krel::shared_ptr<RecordingApp> shared;
        shared = app;
        Rurezizer::Modules::HierarchicalModuleRegistry& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
        Rurezizer::registerLibTessaraModule(registry);
        Rurezizer::registerGuiModule(registry);
        Rurezizer::registerGuiSoftphoneModule(registry);
        sdk_test::ScriptedModule<41>::slots = sdk_test::ScriptedSlots{
            .contextFree =
                [](krel::service_collection& bundle) {
                    bundle.register_service(krel::service_definition::make<FolderSettings,
                                                                           Rurezizer::PreferenceKeys::PrefKeySettingsService>(
                        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<FolderSettings>()); }));
                    gui_events_test::registerFake<RecordingApp, Rurezizer::AppInterfaces::AppInterfaceService>(bundle, shared);
                    bundle.register_service(krel::service_definition::make<lifecycle_test::TestLifecycle, Application::Lifecycle>(
                        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<lifecycle_test::TestLifecycle>()); }));
                },
        };
        registry.registerModule<sdk_test::ScriptedModule<41>>(
            krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::GuiSoftphoneModule>()});

        krel::message_pump pump;
        const auto verifier = SdkServiceHolder::get<Rurezizer::Net::CertificateVerifierService>().lock();
        ASSERT_TRUE(verifier);
        ASSERT_TRUE(SdkServiceHolder::get<Rurezizer::GuiEventsService>().lock());
        const auto lifecycle = krel::dynamic_pointer_cast<lifecycle_test::TestLifecycle>(
            SdkServiceHolder::get<Application::Lifecycle>().lock());
        ASSERT_TRUE(lifecycle);
        // The window is shown when the first context comes.
        SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock()->onInitialContextCreated();

        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
        krel::network::communicator2 network(std::move(env));
        const krel::weak_ptr<Rurezizer::Net::CertificateVerifierService> weak(verifier);
        network.set_certificate_verifier(krel::callback<void(krel::network::certificate_async_operation)>(
            [weak](krel::network::certificate_async_operation op) {
                if (const auto s = weak.lock())
                    s->verifyChainAsync(std::move(op));
            }));

        SServer server(home / "self.crt", home / "self.key", home / "s_server.log");
        ASSERT_NE(server.port(), 0);
        // Two refusals while the first prompt is open: one prompt.
        EXPECT_FALSE(talk(pump, network, server.port(), "server.test"));
        EXPECT_FALSE(talk(pump, network, server.port(), "server.test"));
        pump.run_until([&] { return !app->alerts.empty(); }, 5000);
        pump.run_until_idle();
        ASSERT_EQ(app->alerts.size(), 1u);
        EXPECT_NE(app->alerts[0].message.find("certificate_invalid"), std::string::npos);

        // Abort: asked no more while shown.
        ASSERT_TRUE(app->pick(0, "certificate_invalid_abort"));
        EXPECT_FALSE(talk(pump, network, server.port(), "server.test"));
        pump.run_until_idle();
        EXPECT_EQ(app->alerts.size(), 1u);
        // Hidden: a refusal asks nothing.
        lifecycle->applicationDidEnterBackground();
        EXPECT_FALSE(talk(pump, network, server.port(), "server.test"));
        pump.run_until_idle();
        EXPECT_EQ(app->alerts.size(), 1u);
        // Shown again: asked again; trust, and the retry passes.
        lifecycle->applicationWillEnterForeground();
        EXPECT_FALSE(talk(pump, network, server.port(), "server.test"));
        pump.run_until([&] { return app->alerts.size() == 2; }, 5000);
        ASSERT_EQ(app->alerts.size(), 2u);
        ASSERT_TRUE(app->pick(1, "trust"));
        pump.run_until_idle();
        EXPECT_TRUE(talk(pump, network, server.port(), "server.test"));
        // The exception is that host's alone: verification stays on for every other name.
        EXPECT_FALSE(talk(pump, network, server.port(), "other.test"));
        shared.reset();
    });
}

} // namespace
