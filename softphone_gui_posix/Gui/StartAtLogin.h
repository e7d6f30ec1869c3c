// Keeps the program's start at sign-in (Posix/RunAtSignIn_Posix.h) in step with the user's "Launch at
// login" switch, the boolean preference "rebootStart", for as long as the object lives: applied when
// it is made (so that a program that moved is registered under its new path at each start while the
// switch is on) and again at every change of the key. On: the autostart entry is written; off: it is
// removed. A failure is logged by the entry's own code and changes nothing else: the preference stays
// as the user set it.
//
// The key is looked up by name in the running SDK's settings; where no key set of the program
// defines it, there is no switch and the entry is left alone.
//
// Thread: the GUI thread; the key's changes arrive inside the write that makes them.
#pragma once

#include "krel_handle.h"
#include "shared/PreferenceKeys/Key.h"

#include <functional>

namespace Rurezizer {

class StartAtLoginFollower {
public:
    static constexpr char keyName[] = "rebootStart";

    using Apply = std::function<bool()>;

    // The key of the running SDK's settings, and the entry of the running program.
    StartAtLoginFollower();
    // The key given, with the two actions; the key must outlive the object or end its stream first.
    StartAtLoginFollower(const ::PreferenceKeys::BasicKey& key, Apply enable, Apply disable);
    ~StartAtLoginFollower();

    StartAtLoginFollower(const StartAtLoginFollower&) = delete;
    StartAtLoginFollower& operator=(const StartAtLoginFollower&) = delete;

    // Whether a key is followed.
    bool following() const noexcept { return static_cast<bool>(_subscription); }

private:
    void follow(const ::PreferenceKeys::BasicKey& key, Apply enable, Apply disable);

    krel::handle2 _subscription;
};

} // namespace Rurezizer
