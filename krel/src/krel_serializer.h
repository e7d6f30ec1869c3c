#pragma once

// Byte streams: krel::deserializer is a source of bytes, krel::serializer a sink, both
// krel::commonlizer; a stream that can be repositioned is also a krel::seekable. The owning handles
// krel::deserializer2 and krel::serializer2 carry any stream by pointer through callbacks and return
// values; their model<T> wraps a stream held by value and model_ref<T> one owned elsewhere.
//
// Concrete streams here: blob sources over an owned byte array or over borrowed bytes
// (krel::hidden::blob_deserializer), and file sources and sinks over an owned or a borrowed file
// descriptor (krel::filesystem2::file::deserializer_ and serializer_).
//
// Streams are synchronous and used by one thread at a time. A file stream shares its position with the
// descriptor, so two streams over one descriptor disturb each other.
//
// Failures: blob streams never fail, except that seeking one to a negative position raises
// krel::general_exception "Negative seek" (the position is left unchanged) so that no read can ever touch
// memory before the blob. File streams log a failed system call and raise krel::posix::platform_exception
// with the errno value and the call's text (seeking before the start of a file fails in the system call).

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "krel_array.h"
#include "krel_auto_generic_handle.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"

namespace krel {

class seekable {
public:
    virtual ~seekable();
    // Each returns the new position from the start.
    virtual std::int64_t seek_to(std::int64_t position) = 0;
    virtual std::int64_t seek_by(std::int64_t offset) = 0;
    virtual std::int64_t seek_from_end(std::int64_t offset) = 0;
};

class commonlizer {
public:
    virtual ~commonlizer();
    // The same object's seekable side, or null when the stream cannot seek.
    virtual seekable* as_seekable() = 0;
};

class deserializer : public commonlizer {
public:
    // Copies up to buffer.size() bytes into the buffer; returns how many (0 at the end).
    virtual std::int32_t read(array_ref<unsigned char> buffer) = 0;
    // Bytes still to come; nothing when unknown.
    virtual optional<std::int64_t> remaining_size() = 0;
};

class serializer : public commonlizer {
public:
    // Takes bytes; returns how many were taken.
    virtual std::int32_t write(array_const_ref<unsigned char> bytes) = 0;
    // Room left; nothing when unlimited.
    virtual optional<std::int64_t> remaining_size() = 0;
};

// Owning handle of a source. Moves (the source is left empty), never copies.
class deserializer2 {
public:
    // A stream T held by value; every slot forwards to T's member of the same name.
    template <class T> class model final : public deserializer {
    public:
        template <class... Args>
        explicit model(std::in_place_t, Args&&... args) : _stream(std::forward<Args>(args)...) {}
        seekable* as_seekable() override { return _stream.as_seekable(); }
        std::int32_t read(array_ref<unsigned char> buffer) override { return _stream.read(buffer); }
        optional<std::int64_t> remaining_size() override { return _stream.remaining_size(); }
        T& stream() noexcept { return _stream; }

    private:
        T _stream;
    };

    // The same over a stream owned elsewhere, which must outlive the model.
    template <class T> class model_ref final : public deserializer {
    public:
        explicit model_ref(T& stream) noexcept : _stream(stream) {}
        seekable* as_seekable() override { return _stream.as_seekable(); }
        std::int32_t read(array_ref<unsigned char> buffer) override { return _stream.read(buffer); }
        optional<std::int64_t> remaining_size() override { return _stream.remaining_size(); }

    private:
        T& _stream;
    };

    deserializer2() noexcept = default;
    explicit deserializer2(auto_ptr<deserializer>&& stream) noexcept : _stream(std::move(stream)) {}
    // A handle sharing a source with other owners: it keeps a counted reference, and the source goes
    // when the last one does. A null pointer gives an empty handle.
    explicit deserializer2(shared_ptr<deserializer> stream);
    deserializer2(deserializer2&&) noexcept = default;
    deserializer2& operator=(deserializer2&&) noexcept = default;

    // A handle owning a model<T> built from the arguments.
    template <class T, class... Args> static deserializer2 make(Args&&... args) {
        return deserializer2(
            auto_ptr<deserializer>(new model<T>(std::in_place, std::forward<Args>(args)...)));
    }
    // A handle owning a model_ref<T> over `stream`.
    template <class T> static deserializer2 make_ref(T& stream) {
        return deserializer2(auto_ptr<deserializer>(new model_ref<T>(stream)));
    }

    explicit operator bool() const noexcept { return static_cast<bool>(_stream); }
    deserializer* get() const noexcept { return _stream.get(); }

    // Forwarders; the handle must hold a stream.
    std::int32_t read(array_ref<unsigned char> buffer) { return _stream->read(buffer); }
    optional<std::int64_t> remaining_size() { return _stream->remaining_size(); }
    seekable* as_seekable() { return _stream->as_seekable(); }

private:
    auto_ptr<deserializer> _stream;
};

// The model over a shared source: every slot forwards to the source the pointer names.
template <> class deserializer2::model<shared_ptr<deserializer>> final : public deserializer {
public:
    explicit model(std::in_place_t, shared_ptr<deserializer> stream) noexcept : _stream(std::move(stream)) {}
    seekable* as_seekable() override { return _stream->as_seekable(); }
    std::int32_t read(array_ref<unsigned char> buffer) override { return _stream->read(buffer); }
    optional<std::int64_t> remaining_size() override { return _stream->remaining_size(); }
    const shared_ptr<deserializer>& stream() const noexcept { return _stream; }

private:
    shared_ptr<deserializer> _stream;
};

inline deserializer2::deserializer2(shared_ptr<deserializer> stream) {
    if (stream.get() != nullptr)
        _stream.reset(new model<shared_ptr<deserializer>>(std::in_place, std::move(stream)));
}

// Owning handle of a sink; as deserializer2.
class serializer2 {
public:
    template <class T> class model final : public serializer {
    public:
        template <class... Args>
        explicit model(std::in_place_t, Args&&... args) : _stream(std::forward<Args>(args)...) {}
        seekable* as_seekable() override { return _stream.as_seekable(); }
        std::int32_t write(array_const_ref<unsigned char> bytes) override { return _stream.write(bytes); }
        optional<std::int64_t> remaining_size() override { return _stream.remaining_size(); }
        T& stream() noexcept { return _stream; }

    private:
        T _stream;
    };

    template <class T> class model_ref final : public serializer {
    public:
        explicit model_ref(T& stream) noexcept : _stream(stream) {}
        seekable* as_seekable() override { return _stream.as_seekable(); }
        std::int32_t write(array_const_ref<unsigned char> bytes) override { return _stream.write(bytes); }
        optional<std::int64_t> remaining_size() override { return _stream.remaining_size(); }

    private:
        T& _stream;
    };

    serializer2() noexcept = default;
    explicit serializer2(auto_ptr<serializer>&& stream) noexcept : _stream(std::move(stream)) {}
    serializer2(serializer2&&) noexcept = default;
    serializer2& operator=(serializer2&&) noexcept = default;

    template <class T, class... Args> static serializer2 make(Args&&... args) {
        return serializer2(auto_ptr<serializer>(new model<T>(std::in_place, std::forward<Args>(args)...)));
    }
    template <class T> static serializer2 make_ref(T& stream) {
        return serializer2(auto_ptr<serializer>(new model_ref<T>(stream)));
    }

    explicit operator bool() const noexcept { return static_cast<bool>(_stream); }
    serializer* get() const noexcept { return _stream.get(); }

    std::int32_t write(array_const_ref<unsigned char> bytes) { return _stream->write(bytes); }
    optional<std::int64_t> remaining_size() { return _stream->remaining_size(); }
    seekable* as_seekable() { return _stream->as_seekable(); }

private:
    auto_ptr<serializer> _stream;
};

namespace hidden {

// Raises krel::general_exception "Negative seek" at the given location.
[[noreturn]] void throw_negative_seek(const location& where);

// A source over a byte blob. Storage is krel::array<unsigned char> (owned, moved in; wiped when freed
// like every array) or krel::array_const_ref<unsigned char> (borrowed; the bytes must outlive the
// stream). The position may be set past the end (nothing is read there) but never before the start.
template <class Storage> class blob_deserializer final : public seekable, public deserializer {
public:
    explicit blob_deserializer(Storage bytes) noexcept(std::is_nothrow_move_constructible_v<Storage>)
        : _bytes(std::move(bytes)) {}

    std::int64_t seek_to(std::int64_t position) override { return set_position(position); }
    std::int64_t seek_by(std::int64_t offset) override { return set_position(add(_position, offset)); }
    std::int64_t seek_from_end(std::int64_t offset) override {
        return set_position(add(_bytes.size(), offset));
    }

    seekable* as_seekable() override { return this; }

    std::int32_t read(array_ref<unsigned char> buffer) override {
        const std::int64_t left = remaining();
        const std::int32_t n = static_cast<std::int32_t>(left < buffer.size() ? left : buffer.size());
        if (n > 0) {
            std::memcpy(buffer.data(), _bytes.data() + _position, static_cast<std::size_t>(n));
            _position += n;
        }
        return n;
    }

    optional<std::int64_t> remaining_size() override { return remaining(); }

    std::int64_t position() const noexcept { return _position; }

private:
    std::int64_t remaining() const noexcept {
        const std::int64_t size = _bytes.size();
        return size > _position ? size - _position : 0;
    }

    // Saturates instead of overflowing; a sum below zero is refused by set_position.
    static std::int64_t add(std::int64_t a, std::int64_t b) noexcept {
        std::int64_t r;
        if (__builtin_add_overflow(a, b, &r))
            return b < 0 ? INT64_MIN : INT64_MAX;
        return r;
    }

    std::int64_t set_position(std::int64_t position) {
        if (position < 0)
            throw_negative_seek(KREL_LOCATION);
        _position = position;
        return _position;
    }

    Storage _bytes;
    std::int64_t _position = 0;
};

} // namespace hidden

namespace filesystem2::file {

// Stand-in for a file descriptor owner or a reference to one: the descriptor value.
template <class Handle> inline int descriptor_of(const Handle& h) noexcept {
    return h.get();
}

namespace hidden {
std::int64_t seek(int fd, std::int64_t offset, int whence);
std::int32_t read(int fd, array_ref<unsigned char> buffer);
std::int32_t write_all(int fd, array_const_ref<unsigned char> bytes);
std::int64_t remaining(int fd);
} // namespace hidden

// A file source. Handle is file_handle (owned: closed when the stream is destroyed) or file_handle&
// (borrowed: left open).
template <class Handle> class deserializer_ final : public seekable, public deserializer {
public:
    explicit deserializer_(Handle handle) noexcept : _handle(std::forward<Handle>(handle)) {}

    // lseek with SEEK_SET, SEEK_CUR and SEEK_END; the new position.
    std::int64_t seek_to(std::int64_t position) override { return hidden::seek(fd(), position, 0); }
    std::int64_t seek_by(std::int64_t offset) override { return hidden::seek(fd(), offset, 1); }
    std::int64_t seek_from_end(std::int64_t offset) override { return hidden::seek(fd(), offset, 2); }
    seekable* as_seekable() override { return this; }
    // Bytes read (0 at the end of the file); interrupted calls are retried.
    std::int32_t read(array_ref<unsigned char> buffer) override { return hidden::read(fd(), buffer); }
    // File size less the current position, never below 0; always known.
    optional<std::int64_t> remaining_size() override { return hidden::remaining(fd()); }

    const std::remove_reference_t<Handle>& handle() const noexcept { return _handle; }

private:
    int fd() const noexcept { return descriptor_of(_handle); }
    Handle _handle;
};

// A file sink; Handle as for deserializer_.
template <class Handle> class serializer_ final : public seekable, public serializer {
public:
    explicit serializer_(Handle handle) noexcept : _handle(std::forward<Handle>(handle)) {}

    std::int64_t seek_to(std::int64_t position) override { return hidden::seek(fd(), position, 0); }
    std::int64_t seek_by(std::int64_t offset) override { return hidden::seek(fd(), offset, 1); }
    std::int64_t seek_from_end(std::int64_t offset) override { return hidden::seek(fd(), offset, 2); }
    seekable* as_seekable() override { return this; }
    // Writes every byte (short writes and interrupted calls are continued); returns the count.
    std::int32_t write(array_const_ref<unsigned char> bytes) override {
        return hidden::write_all(fd(), bytes);
    }
    // Unlimited.
    optional<std::int64_t> remaining_size() override { return nullptr; }

    const std::remove_reference_t<Handle>& handle() const noexcept { return _handle; }

private:
    int fd() const noexcept { return descriptor_of(_handle); }
    Handle _handle;
};

} // namespace filesystem2::file

} // namespace krel
