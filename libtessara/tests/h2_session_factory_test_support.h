// The H2 session factory's services for its tests: a locator over scripted stand-ins (network status,
// locale, user agent, sign-on, cookie jar, key chain) and real path, bus, placeholder and account
// services, with the communicator optionally bound to a test CA and a hosts file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "keychain_test_support.h"
#include "krel_certificate_store.h"
#include "krel_message.h"
#include "krel_net_communicator2.h"
#include "krel_net_http_cookies.h"
#include "no_interfaces_test_support.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "shared/Account/Impl/AccountServiceImpl_Empty.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "shared/H2/Impl/SessionFactoryImpl.h"
#include "shared/Placeholders/PlaceholdersServiceImpl_Empty.h"
#include "shared/SSO/Impl/SSOServiceImpl_Empty.h"

namespace h2_factory_test {

inline std::string text(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

class Network final : public Rurezizer::Net::NetworkService {
public:
    Network(bool withCommunicator, const std::string& hostsFile, const std::string& caPem) {
        // Returning here leaves the pointer null, so communicator() answers null and a test can
        // see how the factory copes without one.
        if (!withCommunicator)
            return;
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
        if (!hostsFile.empty())
            env.hosts_file_path = krel::string(hostsFile.c_str());
        // The environment is moved into the communicator, so the detector and the hosts path have
        // to be set before this line.
        _communicator = std::make_unique<krel::network::communicator2>(std::move(env));
        if (!caPem.empty())
            _communicator->set_certificate_store(krel::public_key_cryptography::make_trusted_certificate_store(
                krel::array_const_ref<char>(caPem.data(), static_cast<std::int32_t>(caPem.size()))));
    }
    krel::network::communicator2* communicator() override { return _communicator.get(); }
    void setCustomDnsServers(const krel::optional<krel::string>&) override {}

private:
    std::unique_ptr<krel::network::communicator2> _communicator;
};

// A network type the test sets, and listeners it tells on change().
class Status final : public Rurezizer::NetworkStatusService {
public:
    // Writing this directly changes what getNetworkType() answers without telling a listener;
    // change() does both.
    Rurezizer::Network::Type type = Rurezizer::Network::Type::Wifi;

    // The new type is stored before the listeners run, so one that calls getNetworkType() from its
    // callback reads the new value. Expired entries are skipped but stay in the list. A listener
    // must not add another from inside its call, because growing the vector would invalidate this
    // loop.
    void change(Rurezizer::Network::Type next) {
        type = next;
        for (auto& [alive, listener] : _listeners)
            if (!alive.expired())
                listener(next);
    }
    // Counts the listeners whose handles are still held, which lets a test check that the factory
    // subscribed and later let go.
    int liveListeners() const {
        int n = 0;
        for (const auto& entry : _listeners)
            n += entry.first.expired() ? 0 : 1;
        return n;
    }

    void setInterfaceSnapshotFilter(SnapshotFilter) override {}
    SnapshotFilter getInterfaceSnapshotFilter() const override { return {}; }
    Rurezizer::Network::Type getNetworkType() const override { return type; }
    krel::belts::belt<Rurezizer::Network::Type> getNetworkTypeOnBelt() const override { return {}; }
    krel::belts::belt<krel::network::interface_snapshot> getInterfaceSnapshotOnBelt() const override { return {}; }
    krel::network::interface_snapshot getInterfaceSnapshot() const override { return {}; }
    krel::belts::belt<krel::array<krel::network::address>> getLocalIpAddressesOnBelt() const override { return {}; }
    krel::optional<krel::string> getBSSID() override { return {}; }
    krel::handle2 addNetworkTypeListener(krel::callback<void(Rurezizer::Network::Type)> listener) override {
        // The list keeps only a weak pointer to this token and the returned handle keeps it alive.
        // Once the handle is released the entry counts as expired, with no need to remove it.
        auto token = krel::make_shared<int>(0);
        _listeners.push_back({krel::weak_ptr<int>(token), std::move(listener)});
        return krel::handle2(token);
    }
    krel::handle2 addNetworkAvailableListener(krel::callback<void()>) override { return {}; }
    void dispatchNetworkParametersChanged() override {}

private:
    std::vector<std::pair<krel::weak_ptr<int>, krel::callback<void(Rurezizer::Network::Type)>>> _listeners;
};

class Locales final : public Rurezizer::Translations::LocaleService {
public:
    // The first tag is the current locale and the whole list is the order of preference. With
    // {"de", "en"} currentLocale() gives "de"; with no tags it gives an empty optional.
    std::vector<std::string> tags;
    krel::optional<krel::string> currentLocale() override {
        if (tags.empty())
            return {};
        return krel::string(tags.front().c_str());
    }
    krel::array<krel::string> locales() override {
        krel::array<krel::string> out;
        for (const std::string& t : tags)
            out.push_back(krel::string(t.c_str()));
        return out;
    }
};

class Agent final : public Rurezizer::Net::UserAgentService {
public:
    std::string text;
    // Counts only the calls that asked for secrets to be masked; other calls leave it unchanged.
    int maskedAsks = 0;
    krel::string getUserAgent(const Rurezizer::Account::AccountSelector& account, bool maskSecrets) override {
        // A selector other than the default account fails the running test, yet the call still
        // returns the text.
        EXPECT_TRUE(std::holds_alternative<Rurezizer::Account::DefaultAccountMarker>(account));
        maskedAsks += maskSecrets ? 1 : 0;
        return krel::string(text.c_str());
    }
    krel::string getUserAgentForAccount(const krel::xml::tree&, bool) override { return {}; }
    krel::string getDefaultUserAgent() override { return {}; }
};

// Answers each token request with `token` through a posted message that the handle cancels.
class ScriptedSSO final : public Rurezizer::SSO::SSOService {
public:
    bool agent = true;
    krel::optional<krel::string> token;
    int asked = 0;

    krel::optional<krel::string> currentToken() override { return token; }
    bool hasAgent() override { return agent; }
    // The token is copied when the request is made, so changing `token` afterwards affects later
    // requests only. The callback never runs inside this call. The message captures a raw pointer
    // because a shared one would make Pending own itself through its own message and outlive the
    // handle.
    krel::handle2 requestToken(TokenCallback callback) override {
        ++asked;
        auto pending = krel::make_shared<Pending>();
        pending->callback = std::move(callback);
        pending->messages.post(krel::make_message([p = pending.get(), t = token] { p->callback(t); }));
        return krel::handle2(pending);
    }

private:
    // Members are destroyed in reverse order, so the message source goes first and no message is
    // left that could call a destroyed callback.
    struct Pending {
        TokenCallback callback;
        krel::message::source messages;
    };
};

// A jar that is always on, kept in memory; counts the saves the interceptor asks for.
class Jar final : public Rurezizer::Net::CookieJarService {
public:
    krel::network::http::cookies jar;
    // When false, getGlobalCookieJar() answers null, while addCookies() still counts and merges
    // into the jar.
    bool enabled = true;
    // Counts calls, not cookies: one call carrying three cookies adds 1.
    int added = 0;
    krel::network::http::cookies* getGlobalCookieJar() override { return enabled ? &jar : nullptr; }
    void addCookies(const krel::network::http::cookies& more) override {
        ++added;
        jar.merge(more);
    }
    void clearCookies() override { jar.clear(); }
};

template <class Impl, class Interface>
void add(krel::service_collection& bundle, krel::shared_ptr<Impl> made) {
    // The maker hands out the object that already exists instead of building one, which is why the
    // test's pointer and the locator's service are the same instance.
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

// The factory's eleven services and the factory, started like the SDK starts them.
struct Services {
    ~Services() { stop(); }

    template <class Factory> void start(const krel::shared_ptr<Factory>& factory) {
        const std::string root = home.root.text();
        krel::service_collection bundle;
        network = krel::make_shared<Network>(withCommunicator, hostsFile, caPem);
        add<Network, Rurezizer::Net::NetworkService>(bundle, network);
        status = krel::make_shared<Status>();
        add<Status, Rurezizer::NetworkStatusService>(bundle, status);
        jar = krel::make_shared<Jar>();
        add<Jar, Rurezizer::Net::CookieJarService>(bundle, jar);
        ::Events::BusImpl::registerService(bundle);
        Rurezizer::Placeholders::PlaceholdersServiceImpl_Empty::registerService(bundle);
        Rurezizer::Account::AccountServiceImpl_Empty::registerService(bundle);
        locale = krel::make_shared<Locales>();
        add<Locales, Rurezizer::Translations::LocaleService>(bundle, locale);
        agent = krel::make_shared<Agent>();
        add<Agent, Rurezizer::Net::UserAgentService>(bundle, agent);
        bundle.register_service(krel::service_definition::make<Rurezizer::Filesystem::PathServiceImpl_Posix,
                                                               Rurezizer::Filesystem::PathService>([root] {
            Rurezizer::Filesystem::PathServiceImpl_Posix::Config config;
            config.storageName = "store";
            // Only two names are answered, so the path service gets no other variable from this
            // lookup. With a root of /tmp/h the home is /tmp/h and the cache is /tmp/h/cache.
            config.environment = [root](const char* name) -> krel::optional<krel::string> {
                if (std::string(name) == "HOME")
                    return krel::string(root);
                if (std::string(name) == "XDG_CACHE_HOME")
                    return krel::string(root + "/cache");
                return nullptr;
            };
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<Rurezizer::Filesystem::PathServiceImpl_Posix>(std::move(config)));
        }));
        add<keychain_test::ScriptedKeychain, Rurezizer::Keychain::KeychainService>(
            bundle,
            krel::make_shared<keychain_test::ScriptedKeychain>([this](const Rurezizer::Keychain::UseCase& u) {
                // The use case is noted before the failure check, so refused requests appear in
                // the list too.
                keyUseCases.push_back(text(u.textForm()));
                if (keyFails)
                    throw Rurezizer::Keychain::KeyRetrievalException("locked");
                // Static storage keeps the bytes valid for the reference handed to Key, and every
                // successful request gets the same key.
                static constexpr unsigned char key[32] = {7, 7, 7};
                return Rurezizer::Keychain::Key(krel::array_const_ref<unsigned char>(key, 32));
            }));
        sso = krel::make_shared<ScriptedSSO>();
        add<ScriptedSSO, Rurezizer::SSO::SSOService>(bundle, sso);
        add<Factory, Rurezizer::H2::SessionFactory>(bundle, factory);
        locator = krel::service_locator::create(std::move(bundle), {});
        // Runs last, once the whole bundle is registered, so that services can find one another
        // whatever their order above.
        locator->acquire_dependencies();
    }
    // The shared pointers below are kept, so counters can still be read afterwards. The destructor
    // calls this again, which does nothing more if the test has already stopped.
    void stop() { locator.reset(); }

    bool withCommunicator = true;
    // Read at each key request, so unlike the network settings it can be switched after start().
    bool keyFails = false;
    std::string hostsFile;
    // The PEM text itself, not a path, whereas hostsFile is a path. Left empty, either one leaves
    // the communicator's own default in place.
    std::string caPem;
    std::vector<std::string> keyUseCases;

    // Declared before the locator and so destroyed after it: the folder outlasts the services that
    // have paths in it.
    sdk_test::PrivateHome home;
    krel::shared_ptr<Network> network;
    krel::shared_ptr<Status> status;
    krel::shared_ptr<Jar> jar;
    krel::shared_ptr<Locales> locale;
    krel::shared_ptr<Agent> agent;
    krel::shared_ptr<ScriptedSSO> sso;
    krel::auto_ptr<krel::service_locator> locator;
};

} // namespace h2_factory_test
