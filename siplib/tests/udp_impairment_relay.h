#pragma once

// A UDP relay on 127.0.0.1 for call tests that need a bad network: the kernel here has no netem, so
// the relay drops, delays and reorders datagrams itself, by a pattern drawn from a seed.
//
// A pipe is one front port with a target: a datagram reaching the front port from anyone but the
// target goes to the target, and the sender is remembered as the pipe's other end; a datagram from
// the target goes to that remembered end (nowhere before one is known). Both go out of the front
// port, so each end sees the relay as its peer. Each direction of a pipe has its own impairment and
// its own random sequence.
//
// A SIP pipe also rewrites the SDP bodies that cross it: every "m=audio" port and "a=rtcp" port is
// replaced by the front port of a media pipe made for it (an even/odd pair for the RTP and RTCP ports,
// so that a peer reading RTCP at the RTP port plus one reaches the relay too), with the media
// impairment; a test's own rewrite may change the body further; Content-Length follows the new body.
// So two user agents whose signalling goes through the SIP pipe send all their media through the
// relay.
//
// Thread: the relay runs one thread of its own from construction to destruction; the counters may be
// read from any thread. Delays run on the real clock (the media they carry runs on it too).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Rtp::test {

struct Impairment {
    // Share of datagrams dropped, in percent.
    double lossPercent = 0;
    // Each datagram kept waits a uniform 0 to maxDelayMs before it leaves: jitter, and reordering of
    // datagrams sent closer together than that.
    int maxDelayMs = 0;
    // Share of datagrams (in percent) held back maxDelayMs + 25 ms more, behind the next ones.
    double reorderPercent = 0;
    std::uint32_t seed = 1;
};

// What one direction of a pipe did.
struct RelayCounts {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> dropped{0};
    // Of those dropped, the RTP media packets: what a receiver's sequence numbers can show as lost.
    // Key-agreement messages and RTCP sharing the port are dropped too, and more of them the longer a
    // loaded machine takes to agree the keys.
    std::atomic<std::uint64_t> mediaDropped{0};
    std::atomic<std::uint64_t> heldBack{0};
    std::atomic<std::uint64_t> sent{0};
};

class UdpImpairmentRelay {
public:
    UdpImpairmentRelay() {
        if (::pipe(_wake) != 0)
            throw std::runtime_error("pipe");
        _thread = std::thread([this] { run(); });
    }
    ~UdpImpairmentRelay() {
        _stop = true;
        const char c = 0;
        [[maybe_unused]] const ssize_t n = ::write(_wake[1], &c, 1);
        _thread.join();
        for (const auto& p : _pipes)
            ::close(p->fd);
        ::close(_wake[0]);
        ::close(_wake[1]);
    }
    UdpImpairmentRelay(const UdpImpairmentRelay&) = delete;
    UdpImpairmentRelay& operator=(const UdpImpairmentRelay&) = delete;

    // A SIP pipe towards 127.0.0.1:`targetPort`, itself unimpaired; the media pipes it makes get
    // `media` in both directions (each direction and pipe with a seed of its own derived from it).
    // Returns the front port.
    // `rewriteBody`, when given, then changes each SDP body as it likes (on the relay's thread).
    using BodyRewrite = std::function<void(std::string& body)>;
    std::uint16_t addSipPipe(std::uint16_t targetPort, const Impairment& media, BodyRewrite rewriteBody = {}) {
        const std::lock_guard<std::mutex> guard(_lock);
        _media = media;
        _rewriteBody = std::move(rewriteBody);
        Pipe& p = addPipeLocked(0, targetPort, Impairment{}, true);
        return p.front;
    }
    // A pipe towards 127.0.0.1:`targetPort` with `impairment` both ways; returns the front port.
    std::uint16_t addPipe(std::uint16_t targetPort, const Impairment& impairment) {
        const std::lock_guard<std::mutex> guard(_lock);
        return addPipeLocked(0, targetPort, impairment, false).front;
    }

    // The counts of the media pipe whose target is `targetPort` in the direction towards it (or from
    // it); null when no pipe leads there.
    const RelayCounts* towards(std::uint16_t targetPort) const { return counts(targetPort, true); }
    const RelayCounts* from(std::uint16_t targetPort) const { return counts(targetPort, false); }
    // The media ports the SIP pipes rewrote, in order: the original port and its front port.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> rewrittenPorts() const {
        const std::lock_guard<std::mutex> guard(_lock);
        return std::vector<std::pair<std::uint16_t, std::uint16_t>>(_rewritten.begin(), _rewritten.end());
    }

private:
    using clock = std::chrono::steady_clock;

    struct Direction {
        Impairment impairment;
        std::mt19937 random;
        RelayCounts counts;
    };
    struct Pipe {
        int fd = -1;
        std::uint16_t front = 0;
        std::uint16_t target = 0;
        bool sip = false;
        std::optional<sockaddr_in> otherEnd;
        Direction toTarget;
        Direction fromTarget;
    };
    struct Held {
        clock::time_point due;
        std::uint64_t order;
        int fd;
        sockaddr_in to;
        std::string bytes;
        RelayCounts* counts;
    };

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static int bound(std::uint16_t port, std::uint16_t& actual) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("socket");
        sockaddr_in a = loopback(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        actual = ntohs(a.sin_port);
        return fd;
    }

    Pipe& addPipeLocked(std::uint16_t front, std::uint16_t target, const Impairment& impairment, bool sip) {
        auto p = std::make_unique<Pipe>();
        p->fd = bound(front, p->front);
        if (p->fd < 0)
            throw std::runtime_error("relay port in use");
        p->target = target;
        p->sip = sip;
        p->toTarget.impairment = impairment;
        p->fromTarget.impairment = impairment;
        p->toTarget.random.seed(impairment.seed * 2654435761u + target);
        p->fromTarget.random.seed(impairment.seed * 2246822519u + target);
        _pipes.push_back(std::move(p));
        const char c = 0;
        [[maybe_unused]] const ssize_t n = ::write(_wake[1], &c, 1);
        return *_pipes.back();
    }

    // An even front port and the odd one above it, for an RTP port and its RTCP port.
    std::uint16_t addMediaPairLocked(std::uint16_t rtpTarget) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::uint16_t probe = 0;
            const int fd = bound(0, probe);
            ::close(fd);
            const std::uint16_t even = static_cast<std::uint16_t>(probe & ~1u);
            std::uint16_t got = 0;
            const int first = bound(even, got);
            if (first < 0)
                continue;
            const int second = bound(static_cast<std::uint16_t>(even + 1), got);
            ::close(first);
            if (second < 0)
                continue;
            ::close(second);
            Impairment rtp = _media, rtcp = _media;
            rtp.seed = _media.seed + rtpTarget;
            rtcp.seed = _media.seed + rtpTarget + 1;
            addPipeLocked(even, rtpTarget, rtp, false);
            addPipeLocked(static_cast<std::uint16_t>(even + 1), static_cast<std::uint16_t>(rtpTarget + 1), rtcp, false);
            _rewritten.emplace_back(rtpTarget, even);
            return even;
        }
        throw std::runtime_error("no port pair for the relay");
    }

    // The front port standing for `port` of an SDP body: a new pair for an RTP port not seen before;
    // an RTCP port (one above a known RTP port) maps to the pair's odd port.
    std::uint16_t frontFor(std::uint16_t port, bool rtcp) {
        for (const auto& [original, front] : _rewritten) {
            if (original == port)
                return front;
            if (rtcp && original + 1 == port)
                return static_cast<std::uint16_t>(front + 1);
        }
        const std::uint16_t even = addMediaPairLocked(rtcp ? static_cast<std::uint16_t>(port - 1) : port);
        return rtcp ? static_cast<std::uint16_t>(even + 1) : even;
    }

    static bool startsWithNocase(const std::string& s, std::size_t at, const char* prefix) {
        const std::size_t n = std::strlen(prefix);
        if (s.size() < at + n)
            return false;
        for (std::size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(s[at + i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
                return false;
        return true;
    }

    // Rewrites the media ports of the SDP body a SIP datagram carries, then its Content-Length.
    void rewriteSip(std::string& message) {
        const std::size_t split = message.find("\r\n\r\n");
        if (split == std::string::npos)
            return;
        std::string head = message.substr(0, split + 2);
        std::string body = message.substr(split + 4);
        if (body.find("m=audio ") == std::string::npos)
            return;
        std::string out;
        std::size_t at = 0;
        while (at < body.size()) {
            std::size_t end = body.find('\n', at);
            end = end == std::string::npos ? body.size() : end + 1;
            std::string line = body.substr(at, end - at);
            for (const auto& [prefix, rtcp] : {std::pair{"m=audio ", false}, std::pair{"a=rtcp:", true}}) {
                if (line.rfind(prefix, 0) != 0)
                    continue;
                const std::size_t from = std::strlen(prefix);
                std::size_t to = from;
                while (to < line.size() && std::isdigit(static_cast<unsigned char>(line[to])))
                    ++to;
                const int port = std::stoi(line.substr(from, to - from));
                if (port > 0 && port < 65536)
                    line = line.substr(0, from) + std::to_string(frontFor(static_cast<std::uint16_t>(port), rtcp)) +
                           line.substr(to);
            }
            out += line;
            at = end;
        }
        if (_rewriteBody)
            _rewriteBody(out);
        std::string newHead;
        std::size_t h = 0;
        while (h < head.size()) {
            std::size_t end = head.find("\r\n", h);
            end = end == std::string::npos ? head.size() : end + 2;
            if (startsWithNocase(head, h, "Content-Length:") || startsWithNocase(head, h, "l:"))
                newHead += head.substr(h, head.find(':', h) + 1 - h) + " " + std::to_string(out.size()) + "\r\n";
            else
                newHead += head.substr(h, end - h);
            h = end;
        }
        message = newHead + "\r\n" + out;
    }

    // Version 2 and a payload type outside RTCP's 72-76 (200-204 without the marker bit): ZRTP's
    // messages start with version 0, RTCP's reports carry those types.
    static bool isRtpMedia(const std::string& bytes) {
        if (bytes.size() < 12 || (static_cast<unsigned char>(bytes[0]) & 0xC0) != 0x80)
            return false;
        const unsigned type = static_cast<unsigned char>(bytes[1]) & 0x7F;
        return type < 72 || type > 76;
    }

    const RelayCounts* counts(std::uint16_t targetPort, bool toTarget) const {
        const std::lock_guard<std::mutex> guard(_lock);
        for (const auto& p : _pipes)
            if (!p->sip && p->target == targetPort)
                return toTarget ? &p->toTarget.counts : &p->fromTarget.counts;
        return nullptr;
    }

    void run() {
        std::vector<Held> held;
        std::uint64_t order = 0;
        char buffer[65536];
        while (!_stop) {
            std::vector<pollfd> fds{{_wake[0], POLLIN, 0}};
            std::vector<Pipe*> pipes;
            {
                const std::lock_guard<std::mutex> guard(_lock);
                for (const auto& p : _pipes) {
                    fds.push_back({p->fd, POLLIN, 0});
                    pipes.push_back(p.get());
                }
            }
            int timeout = 50;
            if (!held.empty()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - clock::now());
                timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 50));
            }
            ::poll(fds.data(), fds.size(), timeout);
            if (fds[0].revents & POLLIN) {
                char c[64];
                [[maybe_unused]] const ssize_t n = ::read(_wake[0], c, sizeof c);
            }
            for (std::size_t i = 0; i < pipes.size(); ++i) {
                if (!(fds[i + 1].revents & POLLIN))
                    continue;
                Pipe& p = *pipes[i];
                for (;;) {
                    sockaddr_in sender{};
                    socklen_t len = sizeof sender;
                    const ssize_t n = ::recvfrom(p.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &len);
                    if (n < 0)
                        break;
                    const bool fromTarget =
                        sender.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(sender.sin_port) == p.target;
                    if (!fromTarget)
                        p.otherEnd = sender;
                    if (fromTarget && !p.otherEnd)
                        continue;
                    Direction& d = fromTarget ? p.fromTarget : p.toTarget;
                    ++d.counts.received;
                    std::string bytes(buffer, static_cast<std::size_t>(n));
                    if (p.sip) {
                        const std::lock_guard<std::mutex> guard(_lock);
                        rewriteSip(bytes);
                    }
                    std::uniform_real_distribution<double> percent(0.0, 100.0);
                    if (percent(d.random) < d.impairment.lossPercent) {
                        ++d.counts.dropped;
                        if (isRtpMedia(bytes))
                            ++d.counts.mediaDropped;
                        continue;
                    }
                    std::uniform_int_distribution<int> delay(0, std::max(0, d.impairment.maxDelayMs));
                    int ms = d.impairment.maxDelayMs > 0 ? delay(d.random) : 0;
                    if (percent(d.random) < d.impairment.reorderPercent) {
                        ms += d.impairment.maxDelayMs + 25;
                        ++d.counts.heldBack;
                    }
                    held.push_back({clock::now() + std::chrono::milliseconds(ms), order++, p.fd,
                                    fromTarget ? *p.otherEnd : loopback(p.target), std::move(bytes), &d.counts});
                    std::push_heap(held.begin(), held.end(), later);
                }
            }
            const auto now = clock::now();
            while (!held.empty() && held.front().due <= now) {
                std::pop_heap(held.begin(), held.end(), later);
                Held& out = held.back();
                if (::sendto(out.fd, out.bytes.data(), out.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&out.to),
                             sizeof out.to) >= 0)
                    ++out.counts->sent;
                held.pop_back();
            }
        }
    }
    // The heap's top is the datagram due first (arrival order among equals).
    static bool later(const Held& a, const Held& b) { return a.due != b.due ? a.due > b.due : a.order > b.order; }

    mutable std::mutex _lock; // guards _pipes' list, _media, _rewriteBody and _rewritten
    std::vector<std::unique_ptr<Pipe>> _pipes;
    Impairment _media;
    BodyRewrite _rewriteBody;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> _rewritten;
    int _wake[2] = {-1, -1};
    std::atomic<bool> _stop{false};
    std::thread _thread; // last: it runs over everything above
};

} // namespace Rtp::test
