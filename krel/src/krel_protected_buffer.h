#pragma once

// Secret bytes (private keys, shared secrets, pre-master secrets) kept enciphered in memory except while a
// user has them unlocked.
//
// Each buffer has its own random AES-128 key and counter block. The last user to lock the buffer enciphers
// the bytes in place with AES in counter mode; the first user to unlock it deciphers them. The per-buffer
// keys are themselves stored XOR-masked with a process-wide value derived from a 128 KiB random pool, so a
// memory image shows neither the secrets nor their keys in the clear. Each unlock moves the stored counter
// past the keystream it used, so the next lock never reuses keystream, whatever the new contents.
//
// Threads: `unlock` and `lock` may be called from different threads on the same buffer (each buffer has
// its own lock); a buffer must not be destroyed or moved while another thread uses it. Lock order: a
// buffer's own lock, then the process-wide registry's.

#include "krel_byte_buffer.h"

#include <cstdint>

namespace krel {

namespace hidden {
struct protected_buffer_control;
}

class protected_buffer {
public:
    // A new buffer is locked and empty. Raises krel::general_exception when the system random generator
    // fails, std::bad_alloc when memory runs out.
    protected_buffer();
    // Wipes the bytes, the key and the counter.
    ~protected_buffer();
    protected_buffer(const protected_buffer&) = delete;
    protected_buffer& operator=(const protected_buffer&) = delete;
    // Moves hand over the control block and the bytes; the source is left without a control block and may
    // only be destroyed or assigned to.
    protected_buffer(protected_buffer&& other) noexcept;
    protected_buffer& operator=(protected_buffer&& other) noexcept;

    // Makes the bytes plain for the caller and returns them; calls nest, only the first deciphers. The
    // caller may read, replace or resize them until the matching `lock`. Every unlock must be paired with
    // a lock, also on exceptions (see `scoped_unlock`).
    sensitive_pod_buffer<unsigned char>& unlock();
    // Ends one unlock; the last one enciphers the bytes again.
    void lock();

    // True when no unlock is outstanding (the bytes are enciphered).
    bool is_locked() const;

    // Replaces the content. A locked buffer stays locked: the old bytes are dropped without being
    // deciphered and the new ones are enciphered under fresh keystream (one key derivation, where an
    // unlock and lock take two). An unlocked buffer takes the bytes plain.
    void assign(array_const_ref<unsigned char> bytes);

    // Deciphers a copy of the bytes into out and leaves the buffer as it was: the stored bytes stay
    // enciphered and nothing is enciphered again (one key derivation). For a caller that only reads.
    void read(sensitive_pod_buffer<unsigned char>& out);

    // Holds the buffer unlocked for the rest of a scope.
    class scoped_unlock {
    public:
        explicit scoped_unlock(protected_buffer& buffer) : _buffer(buffer), _bytes(buffer.unlock()) {}
        ~scoped_unlock() { _buffer.lock(); }
        scoped_unlock(const scoped_unlock&) = delete;
        scoped_unlock& operator=(const scoped_unlock&) = delete;
        sensitive_pod_buffer<unsigned char>& bytes() const noexcept { return _bytes; }

    private:
        protected_buffer& _buffer;
        sensitive_pod_buffer<unsigned char>& _bytes;
    };

    // For tests: the bytes as they lie in memory (enciphered while locked), the key as stored (masked) and
    // the key the cipher uses (unmasked), and the buffer's entry in the process-wide registry.
    array_const_ref<unsigned char> stored_bytes_for_test() const noexcept { return _bytes.view(); }
    void stored_key_for_test(unsigned char out[16]) const;
    void cipher_key_for_test(unsigned char out[16]) const;
    std::int32_t registry_slot_for_test() const;

private:
    void release() noexcept;

    hidden::protected_buffer_control* _handle;
    sensitive_pod_buffer<unsigned char> _bytes;
};

} // namespace krel
