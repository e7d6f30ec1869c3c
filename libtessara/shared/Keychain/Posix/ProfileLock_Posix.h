// The exclusive hold of one profile (one data folder) by one SDK instance: an advisory lock (flock)
// on the file "profile.lock" in the folder, taken without waiting and held until the object goes.
// Two processes on one profile would each make or replace the other's files (the master secret on a
// first start, the key store and the settings later, the last writer winning), so the second one is
// refused instead. The lock file itself holds nothing and is never deleted: deleting it would let a
// third process lock a new file while the first still holds the old one.
//
// The lock belongs to the open file, not to the process: a second hold in the same process is refused
// too. It goes with the process, so a killed holder leaves nothing to clean up.
//
// Thread: any; the object is not shared.
#pragma once

#include "krel_string.h"

namespace Rurezizer::Keychain::posix {

class ProfileLock {
public:
    // The lock's file name in the profile folder.
    static constexpr const char* fileName = "profile.lock";

    ProfileLock() = default;
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;
    ProfileLock(ProfileLock&& other) noexcept;
    ProfileLock& operator=(ProfileLock&& other) noexcept;
    ~ProfileLock();

    // Makes the folder (0700) when it is missing and takes the lock. Raises krel::runtime_exception
    // naming the folder when another holder has it ("The profile folder ... is in use by another
    // process") or when the lock file cannot be opened or locked (with the system's reason).
    static ProfileLock take(krel::string_ref folder);

    bool isHeld() const noexcept { return _fd >= 0; }

private:
    explicit ProfileLock(int fd) noexcept : _fd(fd) {}
    int _fd = -1;
};

} // namespace Rurezizer::Keychain::posix
