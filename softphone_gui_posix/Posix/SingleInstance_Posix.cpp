#include "Posix/SingleInstance_Posix.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "krel_hash_sha1.h"
#include "shared/Logs/SdkLogScope.h"

#include <QChar>
#include <QString>

#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace Rurezizer::posix {

namespace {

constexpr std::size_t instanceNameLimit = 260;
// A file name holds 255 bytes; the lock's suffix takes five of them.
constexpr std::size_t lockNameLimit = 250;
constexpr std::chrono::milliseconds retryPause{25};

std::string_view configuredApplicationId() {
    const krel::array_const_ref<char> id = BuildConfiguration::applicationId();
    return std::string_view(id.data(), static_cast<std::size_t>(id.size()));
}

std::string toUtf8(const std::u16string& text) {
    const QByteArray bytes = QString::fromStdU16String(text).toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::string classNameFileName() {
    return toUtf8(commandWindowClassName()) + ".sock";
}

std::string lockFileName() {
    std::string name = toUtf8(instanceName());
    for (char& c : name)
        if (c == '/')
            c = '|';
    if (name.size() > lockNameLimit) {
        std::size_t cut = lockNameLimit;
        // Never end inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return name + ".lock";
}

void logUnsafeFolder(const std::string& folder) {
    if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
        s.message("SingleInstance::runtimeFolder The runtime folder is not safe to use.");
        s.add_field("Folder", krel::string_ref(folder));
    }
}

void putLittleEndian32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, remainingMs(deadline));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return _fd; }

private:
    int _fd;
};

bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

std::mutex routeLock;
InProcessCommandRoute* newestRoute = nullptr; // routeLock

} // namespace

std::u16string instanceNameFor(std::string_view applicationId) {
    std::u16string name = u"app_instance.";
    const QString id = QString::fromUtf8(applicationId.data(), static_cast<qsizetype>(applicationId.size()));
    name += id.toStdU16String();
    for (char16_t& unit : name) {
        // Lowered by Unicode's own table rather than the process locale: Qt may change the locale,
        // and every copy must derive the same name whatever locale it runs in.
        if (!QChar::isSurrogate(unit))
            unit = static_cast<char16_t>(QChar::toLower(static_cast<char32_t>(unit)));
        if (unit == u'\\')
            unit = u'|';
    }
    if (name.size() > instanceNameLimit)
        name.resize(instanceNameLimit);
    return name;
}

std::u16string instanceName() {
    return instanceNameFor(configuredApplicationId());
}

std::u16string commandWindowClassNameFor(std::string_view applicationId) {
    std::string text(applicationId);
    text += ".eclwc";
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const auto length = static_cast<std::uint32_t>(text.size());
    const unsigned char prefix[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    krel::hash::sha1::computer_optimized sha1;
    sha1.update(prefix, sizeof prefix);
    sha1.update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char digest[krel::hash::sha1::computer_optimized::digest_size];
    sha1.finish(digest);
    static constexpr char16_t hex[] = u"0123456789abcdef";
    std::u16string name;
    for (unsigned char byte : digest) {
        name += hex[byte >> 4];
        name += hex[byte & 0x0F];
    }
    return name;
}

std::u16string commandWindowClassName() {
    return commandWindowClassNameFor(configuredApplicationId());
}

bool isUsableRuntimeFolder(const std::string& folder, bool create, bool followLinks, bool privateOnly) {
    if (folder.empty() || folder.front() != '/')
        return false;
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat status {};
    if ((followLinks ? ::stat(folder.c_str(), &status) : ::lstat(folder.c_str(), &status)) != 0)
        return false;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return false;
    return (status.st_mode & (privateOnly ? 077 : 022)) == 0;
}

std::optional<std::string> runtimeFolder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        const std::string folder(xdg);
        if (isUsableRuntimeFolder(folder, false, true, false))
            return folder;
        logUnsafeFolder(folder);
        return std::nullopt;
    }
    // /tmp is shared by every user: a folder found there is trusted only if it is a real folder of
    // ours that nobody else can enter, or another user could hold our lock or answer on our socket.
    const std::string folder = "/tmp/rurezizer-" + std::to_string(::geteuid());
    if (isUsableRuntimeFolder(folder, true, false, true))
        return folder;
    logUnsafeFolder(folder);
    return std::nullopt;
}

std::optional<std::string> instanceLockPath() {
    std::optional<std::string> folder = runtimeFolder();
    if (!folder)
        return std::nullopt;
    return *folder + "/" + lockFileName();
}

std::optional<std::string> commandSocketPath() {
    std::optional<std::string> folder = runtimeFolder();
    if (!folder)
        return std::nullopt;
    return *folder + "/" + classNameFileName();
}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept
    : _lock(other._lock), _firstInstance(other._firstInstance) {
    other._lock = -1;
}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
    if (this != &other) {
        close();
        _lock = other._lock;
        _firstInstance = other._firstInstance;
        other._lock = -1;
    }
    return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() {
    close();
}

void SingleInstanceGuard::close() noexcept {
    if (_lock >= 0) {
        ::close(_lock);
        _lock = -1;
    }
}

SingleInstanceGuard createInstanceMutex() {
    const std::optional<std::string> path = instanceLockPath();
    if (!path)
        return SingleInstanceGuard();
    // Not inherited: a browser or helper this copy starts must not keep the lock after it ends.
    const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return SingleInstanceGuard();
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return SingleInstanceGuard(fd, true);
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? SingleInstanceGuard(-1, false) : SingleInstanceGuard();
}

bool instanceLockHeldElsewhere() {
    const std::optional<std::string> path = instanceLockPath();
    if (!path)
        return false;
    struct stat status {};
    if (::stat(path->c_str(), &status) != 0)
        return false;
    std::ifstream locks("/proc/locks");
    if (!locks)
        return true;
    const pid_t self = ::getpid();
    std::string line;
    // "1: FLOCK  ADVISORY  WRITE 16870 fe:00:10954443 0 EOF"; a waiter's line has "->" after the
    // number and holds nothing.
    while (std::getline(locks, line)) {
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            const std::size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos)
                break;
            rest.remove_prefix(start);
            const std::size_t end = rest.find(' ');
            fields.push_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        }
        if (fields.size() < 6 || fields[1] != "FLOCK")
            continue;
        long long pid = 0;
        std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), pid);
        const std::string_view file = fields[5];
        const std::size_t first = file.find(':');
        const std::size_t second = first == std::string_view::npos ? first : file.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        std::from_chars(file.data(), file.data() + first, major, 16);
        std::from_chars(file.data() + first + 1, file.data() + second, minor, 16);
        std::from_chars(file.data() + second + 1, file.data() + file.size(), inode);
        if (major == ::major(status.st_dev) && minor == ::minor(status.st_dev) && inode == status.st_ino &&
            pid != self)
            return true;
    }
    return false;
}

std::string packCommandLine(int argc, const char* const* argv) {
    const std::uint32_t count = argc > 0 ? static_cast<std::uint32_t>(argc) : 0;
    std::string packet(20, '\0');
    packet.push_back('\0'); // message id: command line
    packet.append(4, '\0');
    putLittleEndian32(packet, 21, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* argument = argv ? argv[i] : nullptr;
        const std::size_t length = argument ? std::strlen(argument) : 0;
        const std::size_t at = packet.size();
        packet.append(4, '\0');
        putLittleEndian32(packet, at, static_cast<std::uint32_t>(length + 1));
        packet.append(argument ? argument : "", length);
        packet.push_back('\0');
    }
    krel::hash::sha1::computer_optimized sha1;
    sha1.update(reinterpret_cast<const unsigned char*>(packet.data()) + 20, packet.size() - 20);
    sha1.finish(reinterpret_cast<unsigned char*>(packet.data()));
    return packet;
}

namespace {

enum class Attempt { Delivered, NotDelivered, Absent, Failed, Unavailable };

// One connection to the listener and, when one takes it, the packet and its answer. Absent: no socket
// yet, a socket left by a copy that ended or that stopped listening, or a listener whose queue is full.
Attempt attemptDelivery(const sockaddr_un& address, std::string_view packet, std::chrono::milliseconds answerWait) {
    const Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (connection.get() < 0)
        return Attempt::Unavailable;
    int rc;
    do
        rc = ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN ? Attempt::Absent : Attempt::Failed;
    const Clock::time_point answerDeadline = Clock::now() + answerWait;
    if (!sendAll(connection.get(), packet, answerDeadline))
        return Attempt::NotDelivered;
    // The end of the packet is the end of the stream.
    ::shutdown(connection.get(), SHUT_WR);
    for (;;) {
        if (!waitFor(connection.get(), POLLIN, answerDeadline))
            return Attempt::NotDelivered;
        unsigned char answer = 0;
        const ssize_t got = ::recv(connection.get(), &answer, 1, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return got == 1 && answer == 1 ? Attempt::Delivered : Attempt::NotDelivered;
    }
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

ForwardResult resultOf(Attempt attempt) {
    switch (attempt) {
    case Attempt::Delivered:
        return ForwardResult::Delivered;
    case Attempt::NotDelivered:
        return ForwardResult::NotDelivered;
    case Attempt::Unavailable:
        return ForwardResult::Unavailable;
    case Attempt::Absent:
    case Attempt::Failed:
        break;
    }
    return ForwardResult::NoListener;
}

} // namespace

ForwardResult forwardCommandPacket(std::string_view packet, const ForwardOptions& options) {
    const std::optional<std::string> path = commandSocketPath();
    if (!path)
        return ForwardResult::Unavailable;
    {
        std::lock_guard<std::mutex> guard(routeLock);
        for (InProcessCommandRoute* route = newestRoute; route; route = route->_previous)
            if (route->_socketPath == *path) {
                route->_deliver(std::string(packet));
                return ForwardResult::Delivered;
            }
    }
    const std::optional<sockaddr_un> address = socketAddress(*path);
    if (!address)
        return ForwardResult::Unavailable;

    const Clock::time_point listenerDeadline = Clock::now() + options.listenerWait;
    bool announced = false;
    for (;;) {
        const Attempt attempt = attemptDelivery(*address, packet, options.answerWait);
        if (attempt != Attempt::Absent)
            return resultOf(attempt);
        if (!instanceLockHeldElsewhere() || Clock::now() >= listenerDeadline)
            return ForwardResult::NoListener;
        if (!announced) {
            announced = true;
            if (options.onListenerAwaited)
                options.onListenerAwaited();
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(retryPause, listenerDeadline - Clock::now()));
    }
}

InstanceClaim claimInstance(std::string_view packet, const ClaimOptions& options) {
    InstanceClaim claim;
    claim.guard = createInstanceMutex();
    if (claim.guard.isFirstInstance())
        return claim;
    const std::optional<std::string> path = commandSocketPath();
    const std::optional<sockaddr_un> address = path ? socketAddress(*path) : std::nullopt;
    if (!address) {
        claim.forwarded = ForwardResult::Unavailable;
        return claim;
    }
    const Clock::time_point deadline = Clock::now() + options.wait;
    bool announced = false;
    for (;;) {
        const Attempt attempt = attemptDelivery(*address, packet, options.answerWait);
        if (attempt != Attempt::Absent) {
            claim.forwarded = resultOf(attempt);
            return claim;
        }
        // Nobody listens: the holder is starting, or ending and about to let the lock go with its
        // process. Whichever comes first decides.
        SingleInstanceGuard taken = createInstanceMutex();
        if (taken.isFirstInstance()) {
            claim.guard = std::move(taken);
            return claim;
        }
        if (Clock::now() >= deadline) {
            claim.forwarded = ForwardResult::NoListener;
            return claim;
        }
        if (!announced) {
            announced = true;
            if (options.onWaiting)
                options.onWaiting();
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(retryPause, deadline - Clock::now()));
    }
}

void forwardCommandLine(int argc, char** argv) {
    (void)forwardCommandPacket(packCommandLine(argc, argv));
}

InProcessCommandRoute::InProcessCommandRoute(std::string socketPath, std::function<void(std::string packet)> deliver)
    : _socketPath(std::move(socketPath)), _deliver(std::move(deliver)) {
    std::lock_guard<std::mutex> guard(routeLock);
    _previous = newestRoute;
    newestRoute = this;
}

InProcessCommandRoute::~InProcessCommandRoute() {
    std::lock_guard<std::mutex> guard(routeLock);
    for (InProcessCommandRoute** link = &newestRoute; *link; link = &(*link)->_previous)
        if (*link == this) {
            *link = _previous;
            break;
        }
}

} // namespace Rurezizer::posix
