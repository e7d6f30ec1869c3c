// The SDK's system area behind the facade: answers from the runtime, SIP engine and settings
// services, looked up at every call; it holds no data.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/System.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::System final : public Instance::System {
public:
    System();
    ~System() override;

    krel::string getUniqueId() override;
    CodecList getAudioCodecs() override;
    CodecList getVideoCodecs() override;
    krel::string getSettingsDump() override;
};

} // namespace Rurezizer
