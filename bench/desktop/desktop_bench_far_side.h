// The far side of the desktop benchmarks' calls: a UDP socket of the benchmark's own to which kamailio
// relays the INVITEs it is told to, stamped by the kernel as each datagram arrives (SO_TIMESTAMPNS), so
// that no polling loop is in a figure; every INVITE is answered 486 (a retransmission the same again).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace desktop_bench {

// The far side of the calls: takes each INVITE kamailio relays, keeps its arrival and who sent it, and
// answers 486 (the same answer again to a retransmission).
class FarSide {
public:
    using Clock = std::chrono::system_clock;

    struct Invite {
        Clock::time_point arrived;
        std::string requestUri;
        std::string from;
        std::string callId;
    };

    FarSide() {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(_fd);
            _fd = -1;
            return;
        }
        _port = ntohs(address.sin_port);
    }
    ~FarSide() {
        if (_fd >= 0)
            ::close(_fd);
    }
    std::uint16_t port() const { return _port; }
    bool ready() const { return _fd >= 0; }

    // Waits up to 10 s for the INVITE after the first `before`, polling every `pollMs` milliseconds (0 spins,
    // for the keypad's timings); checks it is `caller`'s call to 200, else says why in `failure`.
    std::optional<Invite> nextInvite(std::size_t before, const std::string& caller, std::string& failure, int pollMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (invites().size() <= before && std::chrono::steady_clock::now() < deadline) {
            pollfd none{};
            ::poll(&none, 0, pollMs);
        }
        if (_invites.size() <= before)
            return std::nullopt;
        const Invite invite = _invites[before];
        if (invite.requestUri.rfind("sip:200@", 0) != 0 || invite.from.find("sip:" + caller + "@") == std::string::npos) {
            failure = "an INVITE to " + invite.requestUri + " from " + invite.from;
            return std::nullopt;
        }
        return invite;
    }

    // Reads what came; the INVITEs of new calls so far, in order.
    const std::vector<Invite>& invites() {
        for (;;) {
            char data[8192];
            char control[256];
            sockaddr_in source{};
            iovec chunk{data, sizeof data - 1};
            msghdr message{};
            message.msg_name = &source;
            message.msg_namelen = sizeof source;
            message.msg_iov = &chunk;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(_fd, &message, 0);
            if (n <= 0)
                break;
            Clock::time_point arrived = Clock::now();
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    arrived = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
                }
            take(std::string(data, static_cast<std::size_t>(n)), arrived, source);
        }
        return _invites;
    }

private:
    static std::string lower(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    }

    void take(const std::string& text, Clock::time_point arrived, const sockaddr_in& source) {
        if (text.rfind("INVITE ", 0) != 0)
            return; // kamailio's ACK of the 486
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos)
                end = text.size();
            if (end == at)
                break;
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        Invite invite;
        invite.arrived = arrived;
        const std::size_t space = lines[0].find(' ', 7);
        invite.requestUri = lines[0].substr(7, space - 7);
        std::string answer = "SIP/2.0 486 Busy Here\r\n";
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            const std::string name = lower(line.substr(0, line.find(':')));
            if (name == "via" || name == "v" || name == "from" || name == "f" || name == "call-id" || name == "i" ||
                name == "cseq")
                answer += line + "\r\n";
            else if (name == "to" || name == "t")
                answer += line + (line.find(";tag=") == std::string::npos ? ";tag=far" : "") + "\r\n";
            if (name == "from" || name == "f")
                invite.from = line;
            if (name == "call-id" || name == "i")
                invite.callId = line.substr(line.find(':') + 1);
        }
        answer += "Content-Length: 0\r\n\r\n";
        ::sendto(_fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&source), sizeof source);
        for (const Invite& seen : _invites)
            if (seen.callId == invite.callId)
                return;
        _invites.push_back(std::move(invite));
    }

    int _fd = -1;
    std::uint16_t _port = 0;
    std::vector<Invite> _invites;
};

} // namespace desktop_bench
