// The facts that make an edition (its display name, application id, package identity, build number and
// versions), kept in one block of fixed 256-byte text slots in the program's writable data. Each slot
// holds one NUL-terminated ASCII text "MARKER=value", zero-filled after the NUL, so that the packaging
// step (scripts/patch-build-configuration.py) finds a slot by its marker in the finished executable and
// overwrites the value without a rebuild. A value holds at most 255 bytes minus its marker's length.
//
// Markers: APPLICATION_NAME_STRING=, APPLICATION_ID_STRING=, APPLICATION_IDENTITY_NAME_STRING=,
// APPLICATION_BUILD_STRING=, APPLICATION_VERSION_STRING=, APPLICATION_LIBRARY_VERSION=.
//
// The accessors are the block's only readers: they return the text after the marker up to the NUL (an
// empty or unpatched slot gives an empty range). None allocates; any thread, at any time, also before
// the SDK starts.
#pragma once

#include "krel_array.h"

#include <cstdint>

namespace Rurezizer::BuildConfiguration {

krel::array_const_ref<char> applicationName() noexcept;
// A reverse-domain identifier in lower case; the storage root and the key stores derive from it.
krel::array_const_ref<char> applicationId() noexcept;
krel::array_const_ref<char> applicationIdentityName() noexcept;
// Decimal digits.
krel::array_const_ref<char> applicationBuild() noexcept;
// Four dotted numbers.
krel::array_const_ref<char> applicationVersion() noexcept;
// Three dotted numbers.
krel::array_const_ref<char> libraryVersion() noexcept;
// The source revision of the build: 11 lower-case hexadecimal digits, empty when the tree was built
// outside a checkout. Not patched.
krel::array_const_ref<char> commitHash() noexcept;

// The build text read like atoi: leading blanks and a sign accepted, digits up to the first other
// character, 0 without a digit. A negative text wraps as atoi's result does.
std::uint32_t applicationBuildNumber() noexcept;

// The NUL-terminated texts themselves.
const char* applicationBuildCString() noexcept;
const char* applicationVersionCString() noexcept;
const char* commitHashCString() noexcept;

// The size of one slot, marker and NUL included.
inline constexpr std::int32_t slotSize = 256;

} // namespace Rurezizer::BuildConfiguration
