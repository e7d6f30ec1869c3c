#include "Posix/CommandInterceptorServiceImpl_Posix.h"

#include "Posix/SingleInstance_Posix.h"
#include "krel_shared_ptr.h"
#include "shared/Logs/SdkLogScope.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Rurezizer::Commands {

namespace {

constexpr int listenBacklog = 16;
constexpr std::chrono::milliseconds acceptPause{100};
constexpr char acceptedAnswer = 1;

krel::string_ref textRef(std::string_view text) noexcept {
    return krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()));
}

std::string errorText(int error) {
    char buffer[256];
    return std::string(::strerror_r(error, buffer, sizeof buffer));
}

void logStartFailure(std::string_view reason) {
    if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
        s.message("CommandInterceptorServiceImpl_Posix::start Failed to start the command listener.");
        s.add_field("Reason", textRef(reason));
    }
}

template <class Fill> void logRefused(std::string_view reason, Fill&& fill) {
    if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
        s.message("CommandInterceptorServiceImpl_Posix::receive Ignoring external command.");
        s.add_field("Reason", textRef(reason));
        fill(s);
    }
}

void logRefused(std::string_view reason) {
    logRefused(reason, [](auto&) {});
}

bool fillAddress(sockaddr_un& address, const std::string& path) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

class CommandInterceptorServiceImpl_Posix::Listener {
public:
    // The listening socket at `path`, or nothing (logged) when it cannot be made.
    static std::unique_ptr<Listener> open(ExternalCommandSource& source, const Limits& limits) {
        const std::optional<std::string> path = posix::commandSocketPath();
        if (!path) {
            logStartFailure("There is no runtime folder that is safe to use.");
            return nullptr;
        }
        const std::string staging = *path + "." + std::to_string(::getpid());
        sockaddr_un address{};
        sockaddr_un stagingAddress{};
        if (!fillAddress(address, *path) || !fillAddress(stagingAddress, staging)) {
            logStartFailure("The socket path is too long for a socket address.");
            return nullptr;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            logStartFailure(errorText(errno));
            return nullptr;
        }
        ::unlink(staging.c_str());
        struct stat status {};
        // A sender finds the socket only once it is private and listening: it is renamed into place
        // last, replacing any socket that a copy which ended left behind.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&stagingAddress), sizeof stagingAddress) != 0 ||
            ::chmod(staging.c_str(), 0600) != 0 || ::listen(fd, listenBacklog) != 0 ||
            ::stat(staging.c_str(), &status) != 0 || ::rename(staging.c_str(), path->c_str()) != 0) {
            const int error = errno;
            ::unlink(staging.c_str());
            ::close(fd);
            logStartFailure(errorText(error));
            return nullptr;
        }
        return std::unique_ptr<Listener>(new Listener(source, limits, *path, fd, status.st_dev, status.st_ino));
    }

    ~Listener() {
        // No packet from this process may reach a listener on its way out.
        _route.reset();
        _acceptor->setEnabled(false);
        for (auto& [fd, connection] : _connections) {
            connection.notifier->setEnabled(false);
            ::close(fd);
        }
        ::close(_fd);
        // Only our own socket: a successor started for a restart may already have put its own here.
        struct stat status {};
        if (::lstat(_path.c_str(), &status) == 0 && status.st_dev == _device && status.st_ino == _inode)
            ::unlink(_path.c_str());
        // The notifiers and timers are children of _context and go with it.
    }

    const std::string& path() const noexcept { return _path; }

private:
    struct Connection {
        uid_t peer = 0;
        std::string bytes;
        QSocketNotifier* notifier = nullptr;
        QTimer* timer = nullptr;
    };

    Listener(ExternalCommandSource& source, const Limits& limits, std::string path, int fd, dev_t device,
             ino_t inode)
        : _source(source), _limits(limits), _path(std::move(path)), _fd(fd), _device(device), _inode(inode) {
        _acceptor = new QSocketNotifier(_fd, QSocketNotifier::Read, &_context);
        QObject::connect(_acceptor, &QSocketNotifier::activated, &_context, [this] { acceptAll(); });
        _route = std::make_unique<posix::InProcessCommandRoute>(_path, [this](std::string packet) {
            // On the forwarding thread: only queue. Our own process needs no peer check.
            if (packet.size() > _limits.maxPacketBytes) {
                logRefused("The command is larger than the limit.",
                           [this](auto& s) { s.add_field("Limit", static_cast<std::int64_t>(_limits.maxPacketBytes)); });
                return;
            }
            queue(std::move(packet));
        });
    }

    void acceptAll() {
        for (;;) {
            const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The waiting connection stays readable: without a pause the notifier would
                    // spin the GUI thread until a descriptor is free again.
                    _acceptor->setEnabled(false);
                    QTimer::singleShot(acceptPause, &_context, [this] { _acceptor->setEnabled(true); });
                }
                return;
            }
            ucred credentials{};
            socklen_t size = sizeof credentials;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
                ::close(fd);
                logRefused("The sender could not be identified.");
                continue;
            }
            // The socket's mode keeps other users out; this holds also where the folder or the socket
            // were opened up after the start.
            if (credentials.uid != ::geteuid()) {
                ::close(fd);
                logRefused("The command came from another user.", [&](auto& s) {
                    s.add_field("Peer Uid", static_cast<std::int64_t>(credentials.uid));
                });
                continue;
            }
            if (_connections.size() >= _limits.maxConnections) {
                ::close(fd);
                logRefused("Too many commands are arriving at once.");
                continue;
            }
            Connection& connection = _connections[fd];
            connection.peer = credentials.uid;
            connection.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &_context);
            QObject::connect(connection.notifier, &QSocketNotifier::activated, &_context, [this, fd] { read(fd); });
            connection.timer = new QTimer(&_context);
            connection.timer->setSingleShot(true);
            QObject::connect(connection.timer, &QTimer::timeout, &_context, [this, fd] {
                logRefused("The command did not arrive in time.");
                drop(fd);
            });
            connection.timer->start(_limits.connectionTimeout);
        }
    }

    void read(int fd) {
        const auto found = _connections.find(fd);
        if (found == _connections.end())
            return;
        Connection& connection = found->second;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                if (connection.bytes.size() + static_cast<std::size_t>(got) > _limits.maxPacketBytes) {
                    logRefused("The command is larger than the limit.", [this](auto& s) {
                        s.add_field("Limit", static_cast<std::int64_t>(_limits.maxPacketBytes));
                    });
                    drop(fd);
                    return;
                }
                connection.bytes.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (got < 0) {
                // A sender that broke off mid-packet: what came is no command.
                drop(fd);
                return;
            }
            break;
        }
        if (connection.bytes.empty()) {
            // Nothing sent: nothing to run and nothing worth a log line.
            drop(fd);
            return;
        }
        std::string packet = std::move(connection.bytes);
        // The answer tells the sender that the packet is here, not what it holds (which is checked
        // later, on the event loop); a sender that has gone misses nothing.
        (void)::send(fd, &acceptedAnswer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(fd);
        queue(std::move(packet));
    }

    // Ends a connection; its notifier and timer go once the event that may be running in them is done.
    void drop(int fd) {
        const auto found = _connections.find(fd);
        if (found == _connections.end())
            return;
        found->second.notifier->setEnabled(false);
        found->second.notifier->deleteLater();
        found->second.timer->stop();
        found->second.timer->deleteLater();
        ::close(fd);
        _connections.erase(found);
    }

    // Any thread. Runs the packet from the event loop unless the listener is gone by then.
    void queue(std::string packet) {
        QMetaObject::invokeMethod(
            &_context, [this, packet = std::move(packet)] { _source.processExternalCommand(packet); },
            Qt::QueuedConnection);
    }

    ExternalCommandSource& _source;
    const Limits _limits;
    const std::string _path;
    const int _fd;
    const dev_t _device;
    const ino_t _inode;
    // Owns every notifier and timer, and is the context of every queued packet: destroying it
    // drops what has not run yet.
    QObject _context;
    QSocketNotifier* _acceptor = nullptr;
    std::map<int, Connection> _connections;
    std::unique_ptr<posix::InProcessCommandRoute> _route;
};

CommandInterceptorServiceImpl_Posix::CommandInterceptorServiceImpl_Posix() : CommandInterceptorServiceImpl_Posix(Limits{}) {}

CommandInterceptorServiceImpl_Posix::CommandInterceptorServiceImpl_Posix(Limits limits) : _limits(limits) {}

CommandInterceptorServiceImpl_Posix::~CommandInterceptorServiceImpl_Posix() = default;

void CommandInterceptorServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<CommandInterceptorServiceImpl_Posix, CommandInterceptorService,
                                       CommandInterceptorService_Posix>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<CommandInterceptorServiceImpl_Posix>());
        }));
}

void CommandInterceptorServiceImpl_Posix::start() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_listener && !_stopped)
        _listener = Listener::open(_source, _limits);
}

void CommandInterceptorServiceImpl_Posix::setCommandHandlers(CommandHandlers handlers) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _source.setHandlers(std::move(handlers));
}

void CommandInterceptorServiceImpl_Posix::stop() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stopped = true;
    _listener.reset();
}

std::string CommandInterceptorServiceImpl_Posix::socketPath() const {
    return _listener ? _listener->path() : std::string();
}

} // namespace Rurezizer::Commands
