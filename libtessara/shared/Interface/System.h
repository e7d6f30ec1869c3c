// The facade's system area: the device's unique id, the codecs the SIP engine supports and a
// readable dump of the settings store, with every secret in it masked.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include "krel_array.h"
#include "krel_string.h"

#include <memory>

namespace Registrator {
struct CodecDescriptor; // Registrator/CodecOrder.h
}

namespace Rurezizer {

class Instance::System {
public:
    using CodecList = krel::array<Registrator::CodecDescriptor>;

    virtual ~System();

    // Empty without the runtime service.
    virtual krel::string getUniqueId() = 0;
    // In the engine's order; empty while no engine runs.
    virtual CodecList getAudioCodecs() = 0;
    virtual CodecList getVideoCodecs() = 0;
    // The settings document as indented XML, passwords, tokens and other secrets shown as "*****";
    // empty without the settings store.
    virtual krel::string getSettingsDump() = 0;
};

} // namespace Rurezizer
