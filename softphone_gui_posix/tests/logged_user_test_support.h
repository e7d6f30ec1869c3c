// The running desktop SDK of the logged-user panel's and the company avatar's tests: the program's
// modules over a private home (a key store of the test's own instead of the user's), the provisioning
// document the test writes, the SDK started by the program's delegate, and the core loop run by the
// Qt event loop as in the program. Each test runs it in a process of its own (sdk_test::inFreshProcess),
// since a start of the SDK is a start of the program.
#pragma once

// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "app_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "Rurezizer/Delegates/DirizivDelegate.h"
#include "Rurezizer/SoftphoneDelegate.h"

#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"
#include "gui/shared/Modules/GuiModule.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"

#include "Qt/krel_qt_message_loop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace logged_user_test {

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// Runs the event loop (and with it the core loop) until `done` holds, checking it after every turn of
// at most 10 ms; false when it still does not after `timeoutMs`.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 15000) {
    if (done())
        return true;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    tick.start(10);
    loop.exec();
    return done();
}

// The registration states the SDK reported, by account, as the GUI's delegates hear them.
class Registrations final : public DirizivDelegate {
public:
    void dirizivStateChanged(const krel::string& accountId, Registrator::State::Type state) override {
        states[str(accountId.view())] = static_cast<std::int32_t>(state);
        if (onChange)
            onChange(static_cast<std::int32_t>(state));
    }
    std::int32_t of(const std::string& account) const {
        const auto found = states.find(account);
        return found == states.end() ? -1 : found->second;
    }
    std::map<std::string, std::int32_t> states;
    std::function<void(std::int32_t)> onChange;
};

// A SIP account of the provisioning document at the registrar on 127.0.0.1.
inline std::string sipAccount(const std::string& id, const std::string& user, const std::string& password,
                              std::uint16_t registrar, const std::string& extra = "") {
    return "<account id=\"" + id + "\"><username>" + user + "</username><password>" + password +
           "</password><host>127.0.0.1:" + std::to_string(registrar) +
           "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
           "<icm>keepAwake</icm>" +
           extra + "</account>";
}

// The program's SDK, started over a private home with the given provisioning document.
class DesktopSdk {
public:
    explicit DesktopSdk(const std::string& provisioning) {
        app_test::pointHomeAt(_home.text());
        // Not the developer's keyring: the home is gone after the test.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
        Rurezizer::registerLibTessaraModule(registry);
        Rurezizer::registerGuiModule(registry);
        Rurezizer::registerGuiSoftphoneModule(registry);
        registry.registerModule<KeysModule>(
            krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
        _application = std::make_unique<QApplication>(_arguments.count, _arguments.vector);
        _loop = std::make_unique<krel::qt::message_loop_notifier>();
        std::filesystem::create_directories(dataPath());
        storage_test::writeFile(dataPath() + "/provisioning.xml", provisioning);
        _started = SoftphoneDelegate::instance().initialize(1, _arguments.vector);
    }
    ~DesktopSdk() {
        SoftphoneDelegate::instance().shutdown();
        _loop.reset();
        _application.reset();
    }
    DesktopSdk(const DesktopSdk&) = delete;
    DesktopSdk& operator=(const DesktopSdk&) = delete;

    bool started() const noexcept { return _started; }
    std::string home() const { return _home.text(); }

    static std::string dataPath() {
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        return paths ? str(paths->getPlatformDataPath().to_string().view()) : std::string();
    }

private:
    class KeysRegistrar final : public Rurezizer::Modules::ServiceRegistrar {
    public:
        void registerPlatformContextFreeServices(krel::service_collection& b) override {
            static const unsigned char secret[] = "the logged-user panel test's secret";
            Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
                b, krel::array_const_ref<unsigned char>(secret, sizeof secret - 1));
        }
    };
    class KeysModule final : public Rurezizer::Modules::Module {
    public:
        krel::array_const_ref<char> name() const override { return "logged-user-test-keys"; }
        krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar> createServiceRegistrar() const override {
            return krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar>(new KeysRegistrar);
        }
    };
    struct Arguments {
        char name[10] = "softphone";
        char* vector[2] = {name, nullptr};
        int count = 1;
    };

    storage_test::TempFolder _home;
    Arguments _arguments;
    std::unique_ptr<QApplication> _application;
    std::unique_ptr<krel::qt::message_loop_notifier> _loop;
    bool _started = false;
};

} // namespace logged_user_test
