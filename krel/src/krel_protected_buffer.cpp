#include "krel_protected_buffer.h"

#include "krel_aes.h"
#include "krel_block_cipher_mode_of_operation.h"
#include "krel_block_cipher_selector.h"
#include "krel_hash_sha2.h"
#include "krel_random_fortuna.h"
#include "krel_scoped_lock.h"

#include <cstring>
#include <memory>

namespace krel::hidden {

struct protected_buffer_control {
    critical_section lock;
    // A new buffer is locked with no bytes: enciphering nothing uses no keystream and leaves the counter
    // where it is, so it starts locked without keying a cipher.
    std::int32_t lock_count = 0;
    unsigned char key[16] = {};
    unsigned char counter[16] = {};
};

namespace {

using aes = block_cipher_runtime_selector<aes_x86_aes_ni, aes_optimized2>;
using ctr = block_cipher_mode_of_operation::ctr<aes>;

constexpr std::size_t pool_size = 131072;
// The mask comes from the 256 pool bytes centred on the middle of the pool.
constexpr std::size_t mask_source_offset = pool_size / 2 - 128;
constexpr std::size_t mask_source_size = 256;

// Every registered buffer, and the pool from which the mask over their keys is derived. The mask is
// recomputed on each use rather than kept, so it never sits in memory next to the masked keys.
class protected_buffer_registry {
public:
    // Created on first use. A failure to fill the pool propagates and the next use tries again.
    static protected_buffer_registry& instance() {
        static protected_buffer_registry registry;
        return registry;
    }

    protected_buffer_registry(const protected_buffer_registry&) = delete;
    protected_buffer_registry& operator=(const protected_buffer_registry&) = delete;
    ~protected_buffer_registry() { secure_zero(_pool.get(), pool_size); }

    // Registers the buffer in the last free entry (or a new one) and masks its key.
    void add(protected_buffer_control* control) {
        scoped_lock guard(_lock);
        std::int32_t slot = -1;
        for (std::int32_t i = _buffers.size(); i-- > 0;)
            if (_buffers[i] == nullptr) {
                slot = i;
                break;
            }
        if (slot < 0)
            _buffers.push_back(control);
        else
            _buffers[slot] = control;
        apply_mask(control->key);
    }

    // Unregisters the buffer.
    void remove(protected_buffer_control* control) {
        scoped_lock guard(_lock);
        for (std::int32_t i = _buffers.size(); i-- > 0;)
            if (_buffers[i] == control) {
                _buffers[i] = nullptr;
                break;
            }
    }

    std::int32_t slot_of(const protected_buffer_control* control) {
        scoped_lock guard(_lock);
        for (std::int32_t i = _buffers.size(); i-- > 0;)
            if (_buffers[i] == control)
                return i;
        return -1;
    }

    void unmasked_key(const protected_buffer_control* control, unsigned char out[16]) {
        scoped_lock guard(_lock);
        std::memcpy(out, control->key, 16);
        apply_mask(out);
    }

    // XORs the mask (the first 16 bytes of SHA-512 over the mask source) into the key. The pool does not
    // change after construction and each call hashes with a computer of its own, so no lock is needed.
    void apply_mask(unsigned char key[16]) const {
        hash::sha512::computer_optimized hasher;
        unsigned char digest[64];
        hasher.update(_pool.get() + mask_source_offset, mask_source_size);
        hasher.finish(digest);
        for (int i = 0; i < 16; ++i)
            key[i] ^= digest[i];
        secure_zero(digest, sizeof digest);
    }

private:
    protected_buffer_registry() : _pool(new unsigned char[pool_size]) {
        try {
            random::secure_bytes(_pool.get(), pool_size);
        } catch (...) {
            secure_zero(_pool.get(), pool_size);
            throw;
        }
    }

    critical_section _lock;
    array<protected_buffer_control*> _buffers;
    std::unique_ptr<unsigned char[]> _pool;
};

// Enciphers or deciphers the bytes in place under the control block's key, starting at the counter
// given. The key is unmasked into a copy of its own only while the cipher is keyed, so the stored key
// stays masked throughout; the mask is derived once per call. Returns the counter after the bytes (a
// partly used block counts as used).
void apply_keystream(const protected_buffer_control* control, const unsigned char counter[16],
                     array_ref<unsigned char> bytes, unsigned char next_counter[16]) {
    if (bytes.size() == 0) {
        // Nothing to encipher uses no keystream: no key needs deriving.
        std::memcpy(next_counter, counter, 16);
        return;
    }
    unsigned char key[16];
    std::memcpy(key, control->key, 16);
    protected_buffer_registry::instance().apply_mask(key);
    ctr::encryptor cipher(key, 16, counter, 16);
    secure_zero(key, sizeof key);
    cipher.encrypt_in_place(bytes.data(), static_cast<std::size_t>(bytes.size()));
    std::memcpy(next_counter, cipher.counter(), 16);
}

// The counter after `size` bytes of keystream from `counter`, without running the cipher.
void advance_counter(unsigned char counter[16], std::int32_t size) {
    std::uint64_t add = (static_cast<std::uint64_t>(size) + 15) / 16;
    for (std::size_t i = 16; i-- > 0 && add != 0;) {
        add += counter[i];
        counter[i] = static_cast<unsigned char>(add);
        add >>= 8;
    }
}

} // namespace
} // namespace krel::hidden

namespace krel {

using hidden::protected_buffer_control;
using hidden::protected_buffer_registry;

protected_buffer::protected_buffer() : _handle(nullptr) {
    auto control = std::make_unique<protected_buffer_control>();
    unsigned char fresh[24];
    random::secure_bytes(fresh, sizeof fresh);
    std::memcpy(control->key, fresh, 16);
    std::memcpy(control->counter, fresh + 16, 8);
    hidden::secure_zero(fresh, sizeof fresh);
    protected_buffer_registry::instance().add(control.get());
    _handle = control.release();
}

protected_buffer::~protected_buffer() {
    release();
}

protected_buffer::protected_buffer(protected_buffer&& other) noexcept
    : _handle(other._handle), _bytes(std::move(other._bytes)) {
    other._handle = nullptr;
}

protected_buffer& protected_buffer::operator=(protected_buffer&& other) noexcept {
    if (this != &other) {
        release();
        _handle = other._handle;
        _bytes = std::move(other._bytes);
        other._handle = nullptr;
    }
    return *this;
}

void protected_buffer::release() noexcept {
    _bytes.clear();
    if (_handle == nullptr || _handle == reinterpret_cast<protected_buffer_control*>(~std::uintptr_t{0}))
        return;
    protected_buffer_registry::instance().remove(_handle);
    hidden::secure_zero(_handle->key, sizeof _handle->key);
    hidden::secure_zero(_handle->counter, sizeof _handle->counter);
    delete _handle;
    _handle = reinterpret_cast<protected_buffer_control*>(~std::uintptr_t{0});
    hidden::keep_stores(this);
}

sensitive_pod_buffer<unsigned char>& protected_buffer::unlock() {
    scoped_lock guard(_handle->lock);
    if (_handle->lock_count++ == 0) {
        try {
            unsigned char next[16];
            hidden::apply_keystream(_handle, _handle->counter, _bytes.mutable_view(), next);
            std::memcpy(_handle->counter, next, 16);
            hidden::secure_zero(next, sizeof next);
        } catch (...) {
            --_handle->lock_count;
            throw;
        }
    }
    return _bytes;
}

void protected_buffer::lock() {
    scoped_lock guard(_handle->lock);
    if (_handle->lock_count-- == 1) {
        try {
            unsigned char unused[16];
            hidden::apply_keystream(_handle, _handle->counter, _bytes.mutable_view(), unused);
            hidden::secure_zero(unused, sizeof unused);
        } catch (...) {
            ++_handle->lock_count;
            throw;
        }
    }
}

void protected_buffer::read(sensitive_pod_buffer<unsigned char>& out) {
    scoped_lock guard(_handle->lock);
    out.assign(_bytes.view());
    if (_handle->lock_count > 0)
        return;
    // Deciphering a copy enciphers nothing again, so the stored counter may stay where it is.
    unsigned char unused[16];
    hidden::apply_keystream(_handle, _handle->counter, out.mutable_view(), unused);
    hidden::secure_zero(unused, sizeof unused);
}

bool protected_buffer::is_locked() const {
    scoped_lock guard(_handle->lock);
    return _handle->lock_count <= 0;
}

void protected_buffer::assign(array_const_ref<unsigned char> bytes) {
    scoped_lock guard(_handle->lock);
    if (_handle->lock_count > 0) {
        _bytes.assign(bytes);
        return;
    }
    // The old bytes are dropped unread: the counter only moves past the keystream that enciphered them,
    // and the new bytes are enciphered from there.
    sensitive_pod_buffer<unsigned char> fresh(bytes);
    unsigned char counter[16];
    std::memcpy(counter, _handle->counter, 16);
    hidden::advance_counter(counter, _bytes.size());
    unsigned char unused[16];
    hidden::apply_keystream(_handle, counter, fresh.mutable_view(), unused);
    hidden::secure_zero(unused, sizeof unused);
    _bytes = std::move(fresh);
    std::memcpy(_handle->counter, counter, 16);
    hidden::secure_zero(counter, sizeof counter);
}

void protected_buffer::stored_key_for_test(unsigned char out[16]) const {
    scoped_lock guard(_handle->lock);
    std::memcpy(out, _handle->key, 16);
}

void protected_buffer::cipher_key_for_test(unsigned char out[16]) const {
    scoped_lock guard(_handle->lock);
    protected_buffer_registry::instance().unmasked_key(_handle, out);
}

std::int32_t protected_buffer::registry_slot_for_test() const {
    return protected_buffer_registry::instance().slot_of(_handle);
}

} // namespace krel
