// The SDK's network status service with the access point added: getBSSID asks NetworkManager on the
// system bus for the hardware address of the access point of the first activated Wi-Fi device (its
// "ActiveAccessPoint", else the "SpecificObject" of its active connection), in NetworkManager's device
// order. No system bus, no NetworkManager or a failed device list give an empty answer and one Warning
// carrying the request ID; a device or access point that cannot be read is skipped without a word.
//
// Registration (Linux module, ContextFree platform slot): under NetworkStatusService, ahead of the
// SDK's.
//
// Thread: getBSSID on any thread (it blocks while NetworkManager answers, at most a few seconds per
// call); everything else as the SDK's service (the main thread).
#pragma once

#include "shared/NetworkStatusServiceImpl.h"

#include <QDBusConnection>

#include <atomic>
#include <cstdint>
#include <optional>

namespace Rurezizer::posix {

class NetworkStatusServiceImpl_Posix final : public NetworkStatusServiceImpl {
public:
    // The system bus, when the system announces one.
    NetworkStatusServiceImpl_Posix();
    // The bus given (tests: a private bus).
    explicit NetworkStatusServiceImpl_Posix(QDBusConnection bus);
    ~NetworkStatusServiceImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);

    // NetworkStatusService
    // Six bytes as lower-case hexadecimal pairs joined by ':'; empty when no Wi-Fi device is connected
    // to an access point with a non-zero address, or NetworkManager cannot be asked.
    krel::optional<krel::string> getBSSID() override;

private:
    std::optional<QDBusConnection> _bus;
    std::atomic<std::int32_t> _requests{0};
};

} // namespace Rurezizer::posix
