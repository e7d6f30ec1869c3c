#pragma once

// The download cache and the downloader over a private folder: a locator with the XDG path service
// (HOME, data, cache and runtime folders under the test's folder), the context callbacks (whose
// periodic notification saves the cache index), the cache itself and a network service over a
// communicator that knows no interfaces. The wall clock stands still at a chosen second while the
// monotonic clock runs, so cache expiry is exact and the HTTP client's timers still work.

#include <atomic>
#include <memory>
#include <string>

#include "command_test_support.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_service_locator.h"
#include "krel_time.h"
#include "loopback_network_test_support.h"
#include "no_interfaces_test_support.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Download/Downloader.h"
#include "shared/Download/Impl/CacheManagerImpl.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "shared/Net/NetworkService.h"

namespace download_test {

// Wall-clock seconds fixed and settable; the monotonic clock is the system's.
class WallClock final : public krel::time::clock_source {
public:
    explicit WallClock(std::int64_t seconds)
        : _us(seconds * 1'000'000), _previous(krel::time::set_clock_source(this)) {}
    ~WallClock() override { krel::time::set_clock_source(_previous); }
    WallClock(const WallClock&) = delete;
    WallClock& operator=(const WallClock&) = delete;

    std::int64_t realtime_us() noexcept override { return _us.load(); }
    std::int64_t monotonic_ns() noexcept override { return krel::time::system_clock().monotonic_ns(); }
    void set(std::int64_t seconds) noexcept { _us = seconds * 1'000'000; }
    void advance(std::int64_t seconds) noexcept { _us += seconds * 1'000'000; }

private:
    std::atomic<std::int64_t> _us;
    krel::time::clock_source* _previous;
};

using sdk_test::LoopbackNetwork;

inline std::string text(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

inline krel::filesystem2::path pathOf(const std::string& s) {
    return krel::filesystem2::path(krel::string_ref(s));
}

template <class Impl, class Interface>
void add(krel::service_collection& bundle, krel::shared_ptr<Impl> made) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

struct Services {
    // `runtime`: the runtime folder (temporary downloads); empty for one under `root`.
    explicit Services(std::string root, std::string runtime = {})
        : root(std::move(root)), runtime(runtime.empty() ? this->root + "/run" : std::move(runtime)) {
        start();
    }
    ~Services() { stop(); }

    // A fresh locator: a restart of the application.
    void start() {
        stop();
        krel::service_collection bundle;
        Rurezizer::Downloader::CacheManagerImpl::registerService(bundle);
        context = krel::make_shared<Rurezizer::ContextCallbacksServiceImpl>();
        context->setResolverSource([]() -> const krel::service_resolver* { return nullptr; });
        add<Rurezizer::ContextCallbacksServiceImpl, Rurezizer::ContextCallbacksService>(bundle, context);
        const std::string r = root;
        const std::string run = runtime;
        bundle.register_service(krel::service_definition::make<Rurezizer::Filesystem::PathServiceImpl_Posix,
                                                               Rurezizer::Filesystem::PathService>([r, run] {
            Rurezizer::Filesystem::PathServiceImpl_Posix::Config config;
            config.storageName = "store";
            config.environment = [r, run](const char* name) -> krel::optional<krel::string> {
                const std::string n(name);
                if (n == "HOME")
                    return krel::string(r);
                if (n == "XDG_DATA_HOME")
                    return krel::string(r + "/data");
                if (n == "XDG_CACHE_HOME")
                    return krel::string(r + "/cache");
                if (n == "XDG_RUNTIME_DIR")
                    return krel::string(run);
                return nullptr;
            };
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<Rurezizer::Filesystem::PathServiceImpl_Posix>(std::move(config)));
        }));
        network = krel::make_shared<LoopbackNetwork>();
        add<LoopbackNetwork, Rurezizer::Net::NetworkService>(bundle, network);
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        cache = locator->resolve<Rurezizer::Downloader::CacheManager>().lock();
        paths = locator->resolve<Rurezizer::Filesystem::PathService>().lock();
    }
    void stop() {
        pump.run_until_idle();
        cache.reset();
        paths.reset();
        locator.reset();
        network.reset();
        context.reset();
    }

    std::unique_ptr<Rurezizer::Downloader::Base> downloader() {
        return std::make_unique<Rurezizer::Downloader::Base>(
            locator->resolve<Rurezizer::Downloader::CacheManager>(),
            locator->resolve<Rurezizer::Net::NetworkService>(),
            locator->resolve<Rurezizer::Filesystem::PathService>());
    }
    Rurezizer::Downloader::CacheManagerImpl& impl() {
        return dynamic_cast<Rurezizer::Downloader::CacheManagerImpl&>(*cache);
    }
    std::string cacheFolder() const { return root + "/cache/store"; }
    std::string indexFile() const { return cacheFolder() + "/cacheInfo.xml"; }

    std::string root;
    std::string runtime;
    krel::message_pump pump;
    krel::shared_ptr<Rurezizer::ContextCallbacksServiceImpl> context;
    krel::shared_ptr<LoopbackNetwork> network;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<Rurezizer::Downloader::CacheManager> cache;
    krel::shared_ptr<Rurezizer::Filesystem::PathService> paths;
};

} // namespace download_test
