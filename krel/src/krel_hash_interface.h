#pragma once

// The library's byte-range forms of the digest operations, shared by every digest computer.

#include "krel_array.h"
#include "krel_exception.h"

#include <cstddef>

namespace krel::hash::detail {

template <class Derived>
class byte_range_interface {
public:
    Derived& update(array_const_ref<unsigned char> bytes) {
        return self().update(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    // out must be exactly the digest size.
    void finish(array_ref<unsigned char> out) {
        KREL_THROW_IF(out.size() != Derived::digest_size);
        self().finish(out.data());
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

} // namespace krel::hash::detail
