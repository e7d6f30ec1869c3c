// One copy of the program per user: the names both copies derive from the application id, the lock
// that tells a start whether it is the first, and the packet in which a later start hands its command
// line to the copy that runs.
//
// Where the copies meet: the runtime folder, $XDG_RUNTIME_DIR when it is set, else /tmp/rurezizer-<uid>
// (made 0700). Either must be a real folder owned by this user that nobody else may write to; a
// fallback folder with any group or other permission is refused (another user could have planted
// the lock or the socket in it). In it:
//  - "<instance name>.lock": the instance lock, an exclusive flock(2) held by the first copy from the
//    first line of its start-up until its process is gone (a restart too: the new copy takes it
//    then). The kernel drops it when the process dies, so a crashed copy never blocks the next start.
//  - "<command window class name>.sock": the first copy's command listener, a Unix stream socket
//    of mode 0600 (CommandInterceptorServiceImpl_Posix).
//
// The first copy holds the lock until its process is gone, and stops its listener
// as soon as its event loop ends: a copy that tears down takes no command lines it would never run.
// A start that finds the lock held and nobody listening waits, bounded, for either (claimInstance):
// a listener that answers gets its command line; a lock let go makes it the first copy.
//
// Forwarding: a later start connects to the socket, writes the packet, closes its sending side and
// waits at most 5 s for the listener's one-byte answer (sent once the listener holds the whole
// packet, before it is checked or run). While the lock is held by another process but nothing
// listens yet (that copy is still starting), it tries again for up to 5 s, so a start made in that
// window does not lose its command line. Inside the first copy, whose listener runs on the thread that
// would wait for it, the packet is handed to the listener directly; both roads then check and run
// the same packet.
//
// Thread: the main thread, before and beside the Qt event loop (forwarding blocks for at most the
// two 5 s windows). The in-process route may be set and cleared on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Rurezizer::posix {

// "app_instance." and the application id (UTF-8 read as UTF-16, invalid sequences U+FFFD), every
// code unit lowered, every backslash turned into "|", cut to 260 code units.
std::u16string instanceName();
std::u16string instanceNameFor(std::string_view applicationId);

// The 40 lower-case hexadecimal digits of the SHA-1 over the big-endian 32-bit length and the bytes of
// the application id followed by ".eclwc", ASCII letters lowered. Names the command socket.
std::u16string commandWindowClassName();
std::u16string commandWindowClassNameFor(std::string_view applicationId);

// The runtime folder (see above), made when it is the fallback and missing; empty, with a Warning
// logged, when it is unsafe or cannot be made.
std::optional<std::string> runtimeFolder();
// The checks on a candidate folder: a folder (a symbolic link is refused when `followLinks` is
// false), owned by the effective user, not writable by group or others, and with no group or other
// permission at all when `privateOnly`. Made with mode 0700 first when `create` is set.
bool isUsableRuntimeFolder(const std::string& folder, bool create, bool followLinks, bool privateOnly);

// Paths in the runtime folder; empty when there is none. The lock's name is the instance name in
// UTF-8 with "/" turned into "|", cut to fit a file name.
std::optional<std::string> instanceLockPath();
std::optional<std::string> commandSocketPath();

// The single-instance record. Closing it (or destroying it) releases the lock, so that a successor
// started for a restart can take it. Move-only.
class SingleInstanceGuard {
public:
    // A first instance that holds no lock (the lock could not be made).
    SingleInstanceGuard() noexcept = default;
    SingleInstanceGuard(int lockDescriptor, bool firstInstance) noexcept
        : _lock(lockDescriptor), _firstInstance(firstInstance) {}
    SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
    SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
    ~SingleInstanceGuard();

    // False only when another process held the lock when the guard was made.
    bool isFirstInstance() const noexcept { return _firstInstance; }
    // True while this guard holds the lock.
    bool holdsLock() const noexcept { return _lock >= 0; }
    // Releases the lock; nothing when none is held.
    void close() noexcept;

private:
    int _lock = -1;
    bool _firstInstance = true;
};

// Takes the instance lock without waiting. First instance unless another process holds it; a lock
// that cannot be made (no runtime folder, a file that cannot be opened) counts as first, without
// a lock, and is not reported. The lock's descriptor is not inherited by programs this one starts.
[[nodiscard]] SingleInstanceGuard createInstanceMutex();

// True while a process other than this one holds the instance lock (read from /proc/locks, which
// takes no lock; when it cannot be read the answer is true, and the caller's own window bounds the
// wait).
bool instanceLockHeldElsewhere();

// The command packet of the argument vector: the SHA-1 of everything after it (20 bytes), message id
// 0, the count N (32-bit little-endian) and N records (a 32-bit little-endian length L + 1, the L
// bytes, a zero byte). A null argument packs as the empty text. All arguments are packed, also past
// the receiver's limit of 100.
std::string packCommandLine(int argc, const char* const* argv);

enum class ForwardResult {
    Delivered,    // the listener answered: it holds the packet
    NoListener,   // nothing listens (and no starting copy holds the lock, or its window ended)
    NotDelivered, // a listener took the connection but gave no answer in time, or refused the peer
    Unavailable,  // no runtime folder, or a socket path longer than a socket address holds
};

struct ForwardOptions {
    // How long to try again while another process holds the lock and nothing listens yet.
    std::chrono::milliseconds listenerWait{5000};
    // From the connection on: the time to write the packet and to read the answer.
    std::chrono::milliseconds answerWait{5000};
    // Called once, when the first attempt finds the lock held elsewhere and nothing listening.
    std::function<void()> onListenerAwaited;
};

// Sends one packet to the first copy's listener (the in-process route when one is set).
ForwardResult forwardCommandPacket(std::string_view packet, const ForwardOptions& options = {});

// Packs argv and forwards it; reports nothing, whatever happens to the packet.
void forwardCommandLine(int argc, char** argv);

// How a start became what it is.
struct InstanceClaim {
    // Holds the lock when this start is the first copy.
    SingleInstanceGuard guard;
    // For a later start: what became of its packet.
    ForwardResult forwarded = ForwardResult::NoListener;
};

struct ClaimOptions {
    // How long a start waits while another process holds the lock and nothing listens: that copy is
    // still starting, or it is ending (its listener stopped, its lock held until its process is gone).
    std::chrono::milliseconds wait{20000};
    // From the connection on, as ForwardOptions::answerWait.
    std::chrono::milliseconds answerWait{5000};
    // Called once, when the start first finds the lock held elsewhere and nothing listening.
    std::function<void()> onWaiting;
};

// Takes the instance lock, or hands `packet` to the copy that holds it. While the lock is held and
// nothing listens it tries both again until one succeeds or `options.wait` has passed (then the result
// is a later start whose packet found NoListener). The in-process route is not taken: the first copy
// holds the lock itself.
[[nodiscard]] InstanceClaim claimInstance(std::string_view packet, const ClaimOptions& options = {});

// While it lives, forwarding in this process to `socketPath` calls `deliver` with the packet instead
// of connecting (the listener runs on the thread that would wait for its answer). `deliver` must
// only queue the packet: it runs under the route lock, on the forwarding thread. Routes nest; the
// newest answers.
class InProcessCommandRoute {
public:
    InProcessCommandRoute(std::string socketPath, std::function<void(std::string packet)> deliver);
    ~InProcessCommandRoute();
    InProcessCommandRoute(const InProcessCommandRoute&) = delete;
    InProcessCommandRoute& operator=(const InProcessCommandRoute&) = delete;

private:
    friend ForwardResult forwardCommandPacket(std::string_view, const ForwardOptions&);
    std::string _socketPath;
    std::function<void(std::string)> _deliver;
    InProcessCommandRoute* _previous = nullptr;
};

} // namespace Rurezizer::posix
