/*
 * Answers the runtime questions with fixed values, so a test gets the same identity on whatever
 * machine it runs. The two ids come from public fields that are read at each call, so a test can
 * change one and act as another installation from the next call on.
 */
#pragma once
// The runtime facts an installation's keys are bound to: an application id and a machine id, the
// rest empty.
#include "shared/Runtime/RuntimeInfoService.h"

#include <string>

namespace sdk_test {

class FakeRuntime final : public Rurezizer::Runtime::RuntimeInfoService {
public:
    std::string app = "org.example.softphone";
    // Sixteen hex digits written twice, 32 characters in all.
    std::string machine = "0123456789abcdef0123456789abcdef";
    krel::string getAppName() override { return {}; }
    krel::string getVersion() override { return {}; }
    std::uint32_t getBuildNumber() override { return 0; }
    std::int32_t getBuildFlavor() override { return 0; }
    krel::string getPlatformName() override { return {}; }
    krel::string getPlatformVersion() override { return {}; }
    krel::string getCpuArchitecture() override { return {}; }
    // Builds the result from the field as it is now, not as it was at construction.
    krel::string applicationId() override { return krel::string(krel::string_ref(app)); }
    krel::string machineId() override { return krel::string(krel::string_ref(machine)); }
    krel::string getAppId() override { return {}; }
    krel::string getInstallId() override { return {}; }
    krel::string getUniqueId() override { return {}; }
    krel::string getDeviceModel() override { return {}; }
    krel::string getBuildCommitId() override { return {}; }
};

} // namespace sdk_test
