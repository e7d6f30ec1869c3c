// A start of the program in miniature for the single-instance tests, run as a process of its own. Its
// role comes from SINGLE_INSTANCE_PEER_ROLE, so that its whole argument vector is the command line
// under test. Results go to standard output, one line each.
//
//  race    waits until its standard input ends (the release of every racer at once), takes the
//          instance lock, prints "first" or "second", and keeps the lock until it is signalled.
//  second  takes the instance lock as a start does; as a later start it forwards its own argument
//          vector, printing "awaiting" when it finds the first copy not listening yet, then the
//          result ("Delivered", "NoListener", "NotDelivered", "Unavailable"), and exits with 1.
//          As the first copy it prints "first" and exits with 0.
//  claim   claims the instance as the program's start does (claimInstance), waiting at most
//          SINGLE_INSTANCE_PEER_WAIT_MS when that is set; prints "waiting" when it finds the lock held
//          and nobody listening, then "first" (exit 0, keeping the lock until its standard input
//          ends) or the result of its forwarding (exit 1).
//  send    reads a packet from standard input, becomes the user SINGLE_INSTANCE_PEER_UID when that
//          is set, connects to the socket SINGLE_INSTANCE_PEER_SOCKET, sends the packet, and
//          prints "answered" or "closed".
#include "Posix/SingleInstance_Posix.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

std::string readAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            bytes.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            return bytes;
    }
}

const char* resultName(Rurezizer::posix::ForwardResult result) {
    switch (result) {
    case Rurezizer::posix::ForwardResult::Delivered:
        return "Delivered";
    case Rurezizer::posix::ForwardResult::NoListener:
        return "NoListener";
    case Rurezizer::posix::ForwardResult::NotDelivered:
        return "NotDelivered";
    case Rurezizer::posix::ForwardResult::Unavailable:
        return "Unavailable";
    }
    return "?";
}

int race() {
    (void)readAll(0);
    const Rurezizer::posix::SingleInstanceGuard guard = Rurezizer::posix::createInstanceMutex();
    say(guard.isFirstInstance() ? "first" : "second");
    for (;;)
        ::pause();
}

int second(int argc, char** argv) {
    const Rurezizer::posix::SingleInstanceGuard guard = Rurezizer::posix::createInstanceMutex();
    if (guard.isFirstInstance()) {
        say("first");
        return 0;
    }
    Rurezizer::posix::ForwardOptions options;
    options.onListenerAwaited = [] { say("awaiting"); };
    say(resultName(Rurezizer::posix::forwardCommandPacket(Rurezizer::posix::packCommandLine(argc, argv), options)));
    return 1;
}

int claim(int argc, char** argv) {
    Rurezizer::posix::ClaimOptions options;
    options.onWaiting = [] { say("waiting"); };
    if (const char* wait = std::getenv("SINGLE_INSTANCE_PEER_WAIT_MS"); wait && *wait)
        options.wait = std::chrono::milliseconds(std::atoi(wait));
    const Rurezizer::posix::InstanceClaim claimed =
        Rurezizer::posix::claimInstance(Rurezizer::posix::packCommandLine(argc, argv), options);
    if (claimed.guard.isFirstInstance()) {
        say("first");
        (void)readAll(0);
        return 0;
    }
    say(resultName(claimed.forwarded));
    return 1;
}

int send() {
    const std::string packet = readAll(0);
    if (const char* uid = std::getenv("SINGLE_INSTANCE_PEER_UID"); uid && *uid) {
        if (::setgid(static_cast<gid_t>(std::atoi(uid))) != 0 || ::setuid(static_cast<uid_t>(std::atoi(uid))) != 0) {
            say("setuid failed");
            return 2;
        }
    }
    const char* path = std::getenv("SINGLE_INSTANCE_PEER_SOCKET");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!path || std::strlen(path) >= sizeof address.sun_path)
        return 2;
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        say("unreachable");
        return 2;
    }
    std::size_t at = 0;
    while (at < packet.size()) {
        const ssize_t sent = ::send(fd, packet.data() + at, packet.size() - at, MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        at += static_cast<std::size_t>(sent);
    }
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    say(::recv(fd, &answer, 1, 0) == 1 && answer == 1 ? "answered" : "closed");
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* role = std::getenv("SINGLE_INSTANCE_PEER_ROLE");
    const std::string which = role ? role : "";
    if (which == "race")
        return race();
    if (which == "second")
        return second(argc, argv);
    if (which == "claim")
        return claim(argc, argv);
    if (which == "send")
        return send();
    std::fprintf(stderr, "single_instance_peer: unknown role\n");
    return 2;
}
