// What a key is for. Each use case has a text form that is part of the names under which its key is
// stored, so the texts below never change.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Keychain {

class UseCase {
public:
    // In the order of the stored alternative indexes; Null (13) is the state without an alternative.
    enum class Kind : std::uint8_t {
        Settings = 0,
        SettingsHardcoded = 1,
        History = 2,
        Zid = 3,
        Provisioning = 4,
        JaxterMessaging = 5,
        IPCManager = 6,
        CookieJar = 7,
        Certificate = 8,
        CarDavAvatars = 9,
        CallLog = 10,
        H2Cache = 11,
        JsonStorage = 12,
        Null = 13,
    };

    UseCase() = default;
    // A use case without payload; a Zid made this way carries no identifier.
    explicit UseCase(Kind kind) : _kind(kind) {}
    // A Zid key of one peer identifier.
    static UseCase zid(krel::string_ref identifier);

    Kind kind() const noexcept { return _kind; }
    std::uint8_t index() const noexcept { return static_cast<std::uint8_t>(_kind); }
    // The identifier of a Zid use case, when it has one.
    const krel::optional<krel::string>& identifier() const noexcept { return _identifier; }

    // True for the four use cases whose key is derived anew on each request and never stored.
    bool isLegacy() const noexcept;

    // "Settings", ..., "JsonStorage"; "nullptr" for the null state.
    krel::string_ref textForm() const noexcept;
    // "KeychainService:<text form>:", the group of the stored key. Raises krel::general_exception
    // "UseCase is null" for the null state.
    krel::string baseName() const;
    // The base name, followed by a Zid's identifier when it has one: the stored entry's name.
    krel::string keyName() const;

private:
    Kind _kind = Kind::Null;
    krel::optional<krel::string> _identifier;
};

} // namespace Rurezizer::Keychain
