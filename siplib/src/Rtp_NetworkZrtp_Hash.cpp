#include "Rtp_NetworkZrtp.h"

#include "krel_hash_hmac.h"
#include "krel_hash_sha2.h"

namespace Rtp::Private {

namespace {

// The krel computers wipe their own state when destroyed, the HMAC ones also their pad blocks.
template <class T, std::int32_t Size> class PlainHash final : public NetworkZrtp::Hash {
public:
    void update(const unsigned char* data, std::size_t size) override { _state.update(data, size); }
    void final(unsigned char* out) override { _state.finish(out); }
    void reset() override { _state.reset(); }
    std::int32_t size() const noexcept override { return Size; }

private:
    T _state;
};

template <class T, std::int32_t Size> class HmacHash final : public NetworkZrtp::Hash {
public:
    explicit HmacHash(krel::array_const_ref<unsigned char> key) : _state(key) {}
    void update(const unsigned char* data, std::size_t size) override { _state.update(data, size); }
    void final(unsigned char* out) override { _state.finish(out); }
    void reset() override { _state.reset(); }
    std::int32_t size() const noexcept override { return Size; }

private:
    krel::hash::hmac::computer<T> _state;
};

using Sha256 = krel::hash::sha256::computer_optimized;
using Sha384 = krel::hash::sha384::computer_optimized;

} // namespace

NetworkZrtp::Secret NetworkZrtp::Hash::finalSecret() {
    Secret out;
    out.resize(size());
    final(out.data());
    return out;
}

std::unique_ptr<NetworkZrtp::Hash> NetworkZrtp::createHash(HashType hash) {
    switch (hash) {
    case HashType::S256: return std::make_unique<PlainHash<Sha256, 32>>();
    case HashType::S384: return std::make_unique<PlainHash<Sha384, 48>>();
    default: return nullptr;
    }
}

std::unique_ptr<NetworkZrtp::Hash> NetworkZrtp::createHmac(HashType hash, krel::array_const_ref<unsigned char> key) {
    switch (hash) {
    case HashType::S256: return std::make_unique<HmacHash<Sha256, 32>>(key);
    case HashType::S384: return std::make_unique<HmacHash<Sha384, 48>>(key);
    default: return nullptr;
    }
}

} // namespace Rtp::Private
