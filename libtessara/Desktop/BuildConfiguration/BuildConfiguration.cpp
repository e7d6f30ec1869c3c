#include "Desktop/BuildConfiguration/BuildConfiguration.h"

#include <climits>
#include <cstring>

namespace Rurezizer::BuildConfiguration {

// External linkage and no const: the compiler must read the slots from memory at run time, since the
// packaging step changes them in the file after every compiler and linker has finished.
struct Block {
    char name[slotSize];
    char id[slotSize];
    char identityName[slotSize];
    char build[slotSize];
    char version[slotSize];
    char libraryVersion[slotSize];
};

[[gnu::used]] Block buildConfigurationBlock = {
    "APPLICATION_NAME_STRING=Rurezizer Softphone",
    "APPLICATION_ID_STRING=org.rurezizer.softphone",
    "APPLICATION_IDENTITY_NAME_STRING=Rurezizer.Softphone",
    "APPLICATION_BUILD_STRING=0",
    "APPLICATION_VERSION_STRING=1.0.0.0",
    "APPLICATION_LIBRARY_VERSION=1.0.0",
};

namespace {

#ifdef LIBTESSARA_BUILD_COMMIT
constexpr char commit[12] = {LIBTESSARA_BUILD_COMMIT[0], LIBTESSARA_BUILD_COMMIT[1], LIBTESSARA_BUILD_COMMIT[2],
                             LIBTESSARA_BUILD_COMMIT[3], LIBTESSARA_BUILD_COMMIT[4], LIBTESSARA_BUILD_COMMIT[5],
                             LIBTESSARA_BUILD_COMMIT[6], LIBTESSARA_BUILD_COMMIT[7], LIBTESSARA_BUILD_COMMIT[8],
                             LIBTESSARA_BUILD_COMMIT[9], LIBTESSARA_BUILD_COMMIT[10], '\0'};
#else
constexpr char commit[12] = {};
#endif

// The value starts after the slot's first "=" (every marker ends in its only one), so no copy of a
// marker exists outside the block: the packaging step finds each exactly once.
const char* valueOf(const char* slot) noexcept {
    // Keeps the optimiser from folding the initial texts into the callers.
    asm("" : "+r"(slot));
    const void* equals = std::memchr(slot, '=', slotSize);
    if (!equals)
        return slot + slotSize - 1; // the last byte, NUL in every well-formed slot
    return static_cast<const char*>(equals) + 1;
}

krel::array_const_ref<char> rangeOf(const char* slot) noexcept {
    const char* value = valueOf(slot);
    const std::size_t room = static_cast<std::size_t>(slot + slotSize - value);
    // strnlen: a slot patched without its NUL stops at the slot's end instead of running into the next.
    return krel::array_const_ref<char>(value, static_cast<std::int32_t>(::strnlen(value, room)));
}

bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

krel::array_const_ref<char> applicationName() noexcept {
    return rangeOf(buildConfigurationBlock.name);
}
krel::array_const_ref<char> applicationId() noexcept {
    return rangeOf(buildConfigurationBlock.id);
}
krel::array_const_ref<char> applicationIdentityName() noexcept {
    return rangeOf(buildConfigurationBlock.identityName);
}
krel::array_const_ref<char> applicationBuild() noexcept {
    return rangeOf(buildConfigurationBlock.build);
}
krel::array_const_ref<char> applicationVersion() noexcept {
    return rangeOf(buildConfigurationBlock.version);
}
krel::array_const_ref<char> libraryVersion() noexcept {
    return rangeOf(buildConfigurationBlock.libraryVersion);
}
krel::array_const_ref<char> commitHash() noexcept {
    return krel::array_const_ref<char>(commit, static_cast<std::int32_t>(std::strlen(commit)));
}

std::uint32_t applicationBuildNumber() noexcept {
    const krel::array_const_ref<char> text = applicationBuild();
    std::int32_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Saturating like strtol, which atoi is defined by; no overflow on a slot full of digits.
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value > INT_MAX ? value : value * 10 + (text[i] - '0');
    const int clamped = value > INT_MAX ? (negative ? INT_MIN : INT_MAX) : static_cast<int>(negative ? -value : value);
    return static_cast<std::uint32_t>(clamped);
}

const char* applicationBuildCString() noexcept {
    return valueOf(buildConfigurationBlock.build);
}
const char* applicationVersionCString() noexcept {
    return valueOf(buildConfigurationBlock.version);
}
const char* commitHashCString() noexcept {
    return commit;
}

} // namespace Rurezizer::BuildConfiguration
