#include "shared/Runtime/RuntimeInfoService.h"

#include "krel_hash_sha1.h"
#include "krel_formatter.h"
#include "krel_hex.h"

#include <cstring>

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

namespace {

void put(krel::array_map<krel::string, krel::string>& map, const char* key, krel::string value) {
    map.set(krel::string(krel::string_ref(key, static_cast<std::int32_t>(std::strlen(key)))),
                         std::move(value));
}

} // namespace

krel::array_map<krel::string, krel::string> RuntimeInfoService::getProperties() {
    krel::array_map<krel::string, krel::string> properties;
    krel::string build;
    krel::format(build, "%{}", getBuildNumber());
    put(properties, "Build", std::move(build));
    put(properties, "Commit", getBuildCommitId());
    put(properties, "Built on", getBuildDate());
    put(properties, "Device", getDeviceModel());
    put(properties, "Platform", getPlatformName());
    put(properties, "Platform version", getPlatformVersion());
    put(properties, "Library Version", getLibraryVersion());
    put(properties, "UID", getUniqueId());
    put(properties, "Application", getAppName());
    put(properties, "Application Version", getVersion());
    put(properties, "App ID", applicationId());
    put(properties, "CPU version", getCpuVersion());
    return properties;
}

krel::string RuntimeInfoService::getBuildDate() {
    return krel::string(krel::string_ref(__DATE__, static_cast<std::int32_t>(sizeof __DATE__ - 1)));
}

krel::string RuntimeInfoService::getCpuVersion() {
#if defined(__x86_64__)
    return krel::string("x64");
#elif defined(__aarch64__)
    return krel::string("arm64");
#else
    return getCpuArchitecture();
#endif
}

krel::string RuntimeInfoService::getShortHashedId() {
    krel::string hashed = getHashedId();
    krel::string out;
    for (std::int32_t i = 0; i < hashed.size() && i < 8; ++i) {
        const char c = hashed[i];
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

} // namespace Rurezizer::Runtime
