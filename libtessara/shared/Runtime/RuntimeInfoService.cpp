#include "shared/Runtime/RuntimeInfoService.h"

#include "krel_hash_sha1.h"
#include "krel_hex.h"

namespace Rurezizer::Runtime {

krel::string RuntimeInfoService::getDeviceAppIdHash() {
    const krel::string uniqueId = getUniqueId();
    const krel::string appId = getAppId();
    krel::hash::sha1::computer_optimized digest;
    digest.update(reinterpret_cast<const unsigned char*>(uniqueId.data()), static_cast<std::size_t>(uniqueId.size()));
    digest.put('.');
    digest.update(reinterpret_cast<const unsigned char*>(appId.data()), static_cast<std::size_t>(appId.size()));
    unsigned char bytes[krel::hash::sha1::computer_optimized::digest_size];
    digest.finish(bytes);
    krel::string out;
    krel::hex::append_encoded(out, krel::array_const_ref<unsigned char>(bytes, sizeof bytes), false);
    return out;
}

} // namespace Rurezizer::Runtime
