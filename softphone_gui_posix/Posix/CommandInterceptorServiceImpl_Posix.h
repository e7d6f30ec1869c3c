// The command interceptor on Linux: the first copy's listener for the command lines that later starts
// (and the copy itself) forward to it, on the runtime folder's command socket (see
// Posix/SingleInstance_Posix.h for the socket, the packet and the sender).
//
// Listening: `start` binds the socket under a temporary name, makes it 0600, listens and only then
// renames it into place, so a sender never finds a socket that cannot take its connection; a socket
// left by a copy that ended is replaced. The listener's notifiers run on the Qt event loop of the
// thread that called `start`, the GUI thread, and never block it: the socket and every connection
// are non-blocking. While it listens, forwarding from inside this process reaches it directly.
//
// Receiving: a connection's packet is everything its sender writes before closing its sending side.
// Once it has all of it the listener answers one byte (1) and queues the packet; the checks and the
// command run from the event loop, one packet after the other, in the order they arrived (see
// Services/Commands/ExternalCommandSource.h). A queued packet is dropped when the service is gone
// by then.
//
// Refused, logged at Warning ("CommandInterceptorServiceImpl_Posix::receive Ignoring external
// command." with its "Reason") and run never: a peer whose user (SO_PEERCRED) is not this process's
// effective user, a packet of more than Limits::maxPacketBytes (1 MiB), a connection that does not
// finish its packet within Limits::connectionTimeout, and connections past Limits::maxConnections
// at once. These get no answer.
//
// Registration: the platform module, under CommandInterceptorService and
// CommandInterceptorService_Posix. Thread: the GUI thread (it must run a Qt event loop).
#pragma once

#include "Services/Commands/CommandInterceptorService.h"
#include "Services/Commands/ExternalCommandSource.h"
#include "krel_sequence_checker.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace Rurezizer::Commands {

// What start-up sets on Linux: what runs the commands, until the deep-link handler and the main
// window's activator are services of their own.
class CommandInterceptorService_Posix : public CommandInterceptorService {
public:
    // Replaces the handlers; packets queued before run with the new ones.
    virtual void setCommandHandlers(CommandHandlers handlers) = 0;
    // Stops listening for good once the event loop that would run the commands has ended: the socket
    // goes (unless a successor has put its own in its place), and so do the packets not run yet. A
    // later start then finds nobody listening and waits for the lock rather than for an answer. A
    // start after it does nothing.
    virtual void stop() = 0;
};

class CommandInterceptorServiceImpl_Posix final : public CommandInterceptorService_Posix {
public:
    struct Limits {
        std::size_t maxPacketBytes = std::size_t{1} << 20;
        std::size_t maxConnections = 16;
        std::chrono::milliseconds connectionTimeout{10000};
    };

    CommandInterceptorServiceImpl_Posix();
    explicit CommandInterceptorServiceImpl_Posix(Limits limits);
    // Stops listening and removes the socket, unless a successor has put its own in its place.
    ~CommandInterceptorServiceImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);

    // CommandInterceptorService
    // Nothing when it already listens. A failure (no runtime folder, a path too long for a socket
    // address, a socket that cannot be made) is logged at Warning
    // "CommandInterceptorServiceImpl_Posix::start Failed to start the command listener." with
    // "Reason", and nothing listens.
    void start() override;

    // CommandInterceptorService_Posix
    void setCommandHandlers(CommandHandlers handlers) override;
    void stop() override;

    bool isListening() const noexcept { return _listener != nullptr; }
    // The socket it listens on; empty while it does not listen.
    std::string socketPath() const;

private:
    class Listener;

    krel::sequence_checker _sequence;
    Limits _limits;
    ExternalCommandSource _source;
    bool _stopped = false;
    // Queues into _source, so it goes first.
    std::unique_ptr<Listener> _listener;
};

} // namespace Rurezizer::Commands
