#pragma once

// AES encryptor and decryptor that choose, once at construction, the AES-NI implementation when the
// processor has it and the table implementation otherwise. The implementation lives inside the object
// (no allocation); copies carry the choice. One thread at a time per object.

#include "krel_aes.h"
#include "krel_array.h"

#include <cstddef>
#include <variant>

namespace krel::hidden {

[[noreturn]] void throw_failed_encryptor(const char* file, int line);
[[noreturn]] void throw_failed_decryptor(const char* file, int line);

template <class Accelerated, class Portable>
class block_cipher_runtime_selector {
public:
    static constexpr int block_size = 16;

    class encryptor {
    public:
        // key_size is 16, 24 or 32.
        encryptor(const unsigned char* key, std::size_t key_size) {
            if (Accelerated::is_supported())
                _active.template emplace<1>(key, key_size);
            else
                _active.template emplace<2>(key, key_size);
        }

        // Whole 16-byte blocks, each on its own.
        void encrypt_in_place(unsigned char* data, std::size_t size) const {
            visit([&](const auto& c) { c.encrypt_in_place(data, size); });
        }
        void encrypt(unsigned char* out, const unsigned char* in, std::size_t size) const {
            visit([&](const auto& c) { c.encrypt(out, in, size); });
        }
        void encrypt_block_in_place(unsigned char* block) const {
            visit([&](const auto& c) { c.encrypt_block_in_place(block); });
        }
        void encrypt_block(unsigned char* out, const unsigned char* in) const {
            visit([&](const auto& c) { c.encrypt_block(out, in); });
        }

        explicit encryptor(array_const_ref<unsigned char> key)
            : encryptor(key.data(), static_cast<std::size_t>(key.size())) {}
        void encrypt_in_place(array_ref<unsigned char> data) const {
            encrypt_in_place(data.data(), static_cast<std::size_t>(data.size()));
        }

        bool is_accelerated() const { return _active.index() == 1; }

    private:
        template <class F>
        void visit(F&& f) const {
            switch (_active.index()) {
            case 1: f(std::get<1>(_active)); break;
            case 2: f(std::get<2>(_active)); break;
            default: throw_failed_encryptor(__FILE__, __LINE__);
            }
        }
        std::variant<std::monostate, typename Accelerated::encryptor, typename Portable::encryptor> _active;
    };

    class decryptor {
    public:
        decryptor(const unsigned char* key, std::size_t key_size) {
            if (Accelerated::is_supported())
                _active.template emplace<1>(key, key_size);
            else
                _active.template emplace<2>(key, key_size);
        }

        void decrypt_in_place(unsigned char* data, std::size_t size) const {
            visit([&](const auto& c) { c.decrypt_in_place(data, size); });
        }
        void decrypt(unsigned char* out, const unsigned char* in, std::size_t size) const {
            visit([&](const auto& c) { c.decrypt(out, in, size); });
        }
        void decrypt_block_in_place(unsigned char* block) const {
            visit([&](const auto& c) { c.decrypt_block_in_place(block); });
        }
        void decrypt_block(unsigned char* out, const unsigned char* in) const {
            visit([&](const auto& c) { c.decrypt_block(out, in); });
        }

        explicit decryptor(array_const_ref<unsigned char> key)
            : decryptor(key.data(), static_cast<std::size_t>(key.size())) {}
        void decrypt_in_place(array_ref<unsigned char> data) const {
            decrypt_in_place(data.data(), static_cast<std::size_t>(data.size()));
        }

        bool is_accelerated() const { return _active.index() == 1; }

    private:
        template <class F>
        void visit(F&& f) const {
            switch (_active.index()) {
            case 1: f(std::get<1>(_active)); break;
            case 2: f(std::get<2>(_active)); break;
            default: throw_failed_decryptor(__FILE__, __LINE__);
            }
        }
        std::variant<std::monostate, typename Accelerated::decryptor, typename Portable::decryptor> _active;
    };
};

} // namespace krel::hidden
