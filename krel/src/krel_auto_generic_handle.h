#pragma once

// krel::auto_generic_handle<Traits>: the single owner of an operating-system handle. Traits gives the
// handle type, its invalid value and how to close it; the file descriptor traits
// (krel::filesystem2::file::hidden::wrapper) make krel::filesystem2::file::file_handle.
//
// Destroying the owner, or giving it another handle, closes a valid handle it holds. Moving hands the
// handle over and leaves the source invalid. A plain value: one thread at a time.

#include <utility>

namespace krel {

template <class Traits> class auto_generic_handle {
public:
    using handle_type = typename Traits::handle_type;

    auto_generic_handle() noexcept = default;
    explicit auto_generic_handle(handle_type h) noexcept : _h(h) {}
    auto_generic_handle(auto_generic_handle&& other) noexcept
        : _h(std::exchange(other._h, Traits::invalid())) {}
    auto_generic_handle& operator=(auto_generic_handle&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other._h, Traits::invalid()));
        return *this;
    }
    auto_generic_handle(const auto_generic_handle&) = delete;
    auto_generic_handle& operator=(const auto_generic_handle&) = delete;
    ~auto_generic_handle() { (void)close(); }

    handle_type get() const noexcept { return _h; }
    bool valid() const noexcept { return _h != Traits::invalid(); }
    explicit operator bool() const noexcept { return valid(); }

    // Closes the handle held (if valid) and holds `h` instead.
    void reset(handle_type h = Traits::invalid()) noexcept {
        if (h != _h)
            (void)close();
        _h = h;
    }

    // Gives the handle up without closing it.
    [[nodiscard]] handle_type release() noexcept { return std::exchange(_h, Traits::invalid()); }

    // Closes a valid handle and leaves the owner invalid. True when there was nothing to close or the
    // close succeeded.
    bool close() noexcept {
        if (!valid())
            return true;
        return Traits::close(std::exchange(_h, Traits::invalid()));
    }

private:
    handle_type _h = Traits::invalid();
};

namespace filesystem2::file {

namespace hidden {

// File descriptors: invalid value -1, closed with close(2).
struct wrapper {
    using handle_type = int;
    static constexpr int invalid() noexcept { return -1; }
    static bool close(int fd) noexcept;
};

} // namespace hidden

using file_handle = auto_generic_handle<hidden::wrapper>;

} // namespace filesystem2::file

} // namespace krel
