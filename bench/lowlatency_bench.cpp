// UDP round trips on loopback: an echo served by a low-latency socket on its group thread against
// an echo served by a plain blocking socket on a thread of its own, measured in the same run with
// the same blocking client, in turns; the bare cost of waking a sleeping thread, which bounds both;
// and one group thread carrying 1,000 sockets and 1,000 timers.
#include "krel_net_low_latency_socket.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace ll = krel::network::low_latency;
using krel::optional;
using krel::network::address;
using clock_type = std::chrono::steady_clock;

sockaddr_in loopback_in(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int bound_udp(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_in(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Where the threads of one round-trip benchmark run: as the scheduler likes, each on a processor of
// its own, or all on one. Pinned "apart" pays a wake-up of another processor per hand-off on both
// sides; "together" pays none and leaves the cost of the code itself.
enum class placement { unpinned = 0, apart = 1, together = 2 };

// The processors this process may use, lowest first.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set))
                out.push_back(i);
    return out;
}

void pin_current_thread(int cpu) {
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// The processors of the client, the plain echo and ours (-1: not pinned).
struct cpu_plan {
    int client = -1;
    int plain = -1;
    int ours = -1;
};

cpu_plan plan_for(placement p) {
    const std::vector<int> cpus = allowed_cpus();
    if (p == placement::unpinned || cpus.empty())
        return {};
    if (p == placement::together || cpus.size() < 3)
        return {cpus[0], cpus[0], cpus[0]};
    return {cpus[0], cpus[1], cpus[2]};
}

// Keeps the calling thread on `cpu` while it lives, then gives it back its processors.
class scoped_pin {
public:
    explicit scoped_pin(int cpu) {
        ::pthread_getaffinity_np(::pthread_self(), sizeof _saved, &_saved);
        pin_current_thread(cpu);
    }
    ~scoped_pin() { ::pthread_setaffinity_np(::pthread_self(), sizeof _saved, &_saved); }

private:
    cpu_set_t _saved;
};

// The peer: a blocking echo on its own thread, as a plain program would write it.
class blocking_echo {
public:
    explicit blocking_echo(int cpu = -1) : _fd(bound_udp(_port)), _thread([this, cpu] {
        pin_current_thread(cpu);
        run();
    }) {}
    ~blocking_echo() {
        _stop = true;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback_in(_port);
        ::sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        _thread.join();
        ::close(_fd);
    }
    std::uint16_t port() const { return _port; }

private:
    void run() {
        std::uint8_t buffer[2048];
        while (!_stop) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0 && !_stop)
                ::sendto(_fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
        }
    }

    std::uint16_t _port = 0;
    int _fd;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Made on a group thread, it pins that thread.
struct group_pin {
    explicit group_pin(int cpu) { pin_current_thread(cpu); }
};

// Ours: the echo runs in the flags-changed callback on the socket's group thread.
class low_latency_echo {
public:
    explicit low_latency_echo(int cpu = -1)
        : _comm(ll::make_communicator()),
          _pin(*_comm, "bench", [cpu](void* storage, const krel::shared_ptr<krel::message::dispatcher>&) {
              return new (storage) group_pin(cpu);
          }) {
        address here;
        here.ipv4 = 0x7F000001;
        optional<address> local = here;
        _comm->listen_datagram(_socket, &local, krel::network::datagram_socket_options{}, "bench");
        _port = _socket.endpoints().local->port;
        _socket.set_flags_changed_callback(
            ll::flags_changed_callback([this](const ll::flags_changed_parameters&) {
                for (;;) {
                    optional<address> from;
                    const ll::datagram_read_result r =
                        _socket.read(krel::array_ref<std::uint8_t>(_buffer, sizeof _buffer), &from);
                    if (r.status != ll::datagram_read_status::no_error)
                        return;
                    _socket.write(
                        krel::array_const_ref<std::uint8_t>(_buffer, static_cast<std::int32_t>(r.count)),
                        &from);
                }
            }));
    }
    std::uint16_t port() const { return _port; }

private:
    krel::shared_ptr<ll::communicator> _comm;
    ll::background_object::owner<group_pin> _pin; // keeps the group (and its thread) from the start
    ll::datagram_socket _socket;
    std::uint16_t _port = 0;
    std::uint8_t _buffer[2048];
};

// The client, the same for both: blocking send and receive on a connected socket.
class blocking_client {
public:
    explicit blocking_client(std::uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback_in(port);
        ::connect(_fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        timeval limit{2, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~blocking_client() { ::close(_fd); }

    // One round trip of `payload`; the answer must equal it.
    double round_trip_us(const std::uint8_t* payload, std::size_t size) {
        const auto start = clock_type::now();
        ::send(_fd, payload, size, 0);
        const ssize_t n = ::recv(_fd, _answer, sizeof _answer, 0);
        const auto end = clock_type::now();
        if (n != static_cast<ssize_t>(size) || std::memcmp(_answer, payload, size) != 0)
            throw std::runtime_error("echo differs");
        return std::chrono::duration<double, std::micro>(end - start).count();
    }

private:
    int _fd = -1;
    std::uint8_t _answer[2048];
};

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report_round_trips(benchmark::State& state, const std::vector<double>& base, const std::vector<double>& mine) {
    double base_sum = 0, mine_sum = 0;
    for (double d : base)
        base_sum += d;
    for (double d : mine)
        mine_sum += d;
    state.counters["baseline_us"] = base_sum / static_cast<double>(base.size());
    state.counters["ours_us"] = mine_sum / static_cast<double>(mine.size());
    state.counters["ratio"] = state.counters["ours_us"] / state.counters["baseline_us"];
    state.counters["added_p50_us"] = percentile(mine, 0.50) - percentile(base, 0.50);
    state.counters["added_p99_us"] = percentile(mine, 0.99) - percentile(base, 0.99);
}

// One turn of the unpinned form: a fresh echo with its thread, a warm-up, then `count` round trips.
template <class Echo> void measure_alone(std::vector<double>& out, const std::uint8_t* payload, std::size_t size,
                                         int count) {
    Echo echo;
    blocking_client client(echo.port());
    for (int i = 0; i < 20; ++i)
        client.round_trip_us(payload, size);
    for (int i = 0; i < count; ++i)
        out.push_back(client.round_trip_us(payload, size));
}

// Pinned, each iteration is one round trip through each echo, so that both see the same machine;
// which echo goes first swaps every iteration.
//
// Unpinned, the two echoes take turns alone, each turn with a fresh thread: with both threads
// alive, the scheduler keeps whichever one it first placed next to the client there, and that one
// wins every round trip by a processor wake-up (on this kind of machine from 0.3 to 4.6 times the
// other's time, by the luck of the placement), whatever the echo's own code does.
void BM_udp_round_trip_vs_blocking(benchmark::State& state) {
    const placement where = static_cast<placement>(state.range(0));
    const cpu_plan cpus = plan_for(where);
    const scoped_pin client_cpu(cpus.client);
    std::uint8_t payload[172]; // an RTP packet of 20 ms G.711
    for (std::size_t i = 0; i < sizeof payload; ++i)
        payload[i] = static_cast<std::uint8_t>(i);
    std::vector<double> base, mine;
    base.reserve(1 << 16);
    mine.reserve(1 << 16);
    if (where == placement::unpinned) {
        constexpr int per_turn = 200;
        bool plain_first = true;
        for (auto _ : state) {
            if (plain_first) {
                measure_alone<blocking_echo>(base, payload, sizeof payload, per_turn);
                measure_alone<low_latency_echo>(mine, payload, sizeof payload, per_turn);
            } else {
                measure_alone<low_latency_echo>(mine, payload, sizeof payload, per_turn);
                measure_alone<blocking_echo>(base, payload, sizeof payload, per_turn);
            }
            plain_first = !plain_first;
        }
        report_round_trips(state, base, mine);
        return;
    }
    blocking_echo plain(cpus.plain);
    low_latency_echo ours(cpus.ours);
    blocking_client to_plain(plain.port());
    blocking_client to_ours(ours.port());
    for (int i = 0; i < 200; ++i) { // warm both paths up
        to_plain.round_trip_us(payload, sizeof payload);
        to_ours.round_trip_us(payload, sizeof payload);
    }
    bool plain_first = true;
    for (auto _ : state) {
        if (plain_first) {
            base.push_back(to_plain.round_trip_us(payload, sizeof payload));
            mine.push_back(to_ours.round_trip_us(payload, sizeof payload));
        } else {
            mine.push_back(to_ours.round_trip_us(payload, sizeof payload));
            base.push_back(to_plain.round_trip_us(payload, sizeof payload));
        }
        plain_first = !plain_first;
    }
    report_round_trips(state, base, mine);
}
BENCHMARK(BM_udp_round_trip_vs_blocking)
    ->ArgName("placement") // 0 unpinned, 1 apart, 2 together
    ->Arg(static_cast<int>(placement::unpinned))
    ->Arg(static_cast<int>(placement::apart))
    ->Arg(static_cast<int>(placement::together))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The floor under both echoes: two threads handing a token to each other through eventfds, with
// no socket at all. Each round trip is two hand-offs, each a wake-up of a sleeping thread, which is
// what a datagram costs to cross from the kernel to a waiting thread and back.
void BM_bare_thread_hand_off(benchmark::State& state) {
    const cpu_plan cpus = plan_for(static_cast<placement>(state.range(0)));
    const scoped_pin client_cpu(cpus.client);
    const int ping = ::eventfd(0, EFD_CLOEXEC);
    const int pong = ::eventfd(0, EFD_CLOEXEC);
    std::thread peer([&] {
        pin_current_thread(cpus.plain);
        for (;;) {
            std::uint64_t v = 0;
            if (::read(ping, &v, sizeof v) != sizeof v || v == ~std::uint64_t{0} - 1)
                return;
            const std::uint64_t one = 1;
            (void)!::write(pong, &one, sizeof one);
        }
    });
    std::vector<double> trips;
    trips.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = clock_type::now();
        const std::uint64_t one = 1;
        std::uint64_t v = 0;
        (void)!::write(ping, &one, sizeof one);
        if (::read(pong, &v, sizeof v) != sizeof v || v != 1) {
            state.SkipWithError("hand-off lost");
            break;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    const std::uint64_t stop = ~std::uint64_t{0} - 1;
    (void)!::write(ping, &stop, sizeof stop);
    peer.join();
    ::close(ping);
    ::close(pong);
    state.counters["hand_off_p50_us"] = percentile(trips, 0.50) / 2;
    state.counters["hand_off_p99_us"] = percentile(trips, 0.99) / 2;
}
BENCHMARK(BM_bare_thread_hand_off)
    ->ArgName("placement")
    ->Arg(static_cast<int>(placement::unpinned))
    ->Arg(static_cast<int>(placement::apart))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);

// Lives on the group thread: 1,000 repeating timers that each record how late their beats come.
struct timer_farm {
    static constexpr int count = 1000;
    static constexpr int period_ms = 20;

    explicit timer_farm(const krel::shared_ptr<krel::message::dispatcher>& d) : source(d), last(count) {
        const auto now = clock_type::now();
        for (int i = 0; i < count; ++i) {
            last[i] = now;
            source.post_repeating(krel::make_message([this, i] { beat(i); }), std::int32_t{period_ms});
        }
    }

    void beat(int i) {
        const auto now = clock_type::now();
        const double interval = std::chrono::duration<double, std::milli>(now - last[i]).count();
        last[i] = now;
        std::lock_guard g(lock);
        ++beats;
        worst_late_ms = std::max(worst_late_ms, interval - period_ms);
        if (interval > 2.0 * period_ms) // the beat's own period went by without it
            ++missed;
    }

    krel::message::source source;
    std::vector<clock_type::time_point> last;
    std::mutex lock;
    long beats = 0;
    long missed = 0;
    double worst_late_ms = 0;
};

// One group thread: 1,000 echo sockets, each hit once per iteration, while 1,000 timers beat.
void BM_one_group_thousand_sockets_and_timers(benchmark::State& state) {
    auto comm = ll::make_communicator();
    constexpr int sockets = 1000;
    std::vector<ll::datagram_socket> echo(sockets);
    std::vector<std::uint16_t> ports(sockets);
    address here;
    here.ipv4 = 0x7F000001;
    optional<address> local = here;
    for (int i = 0; i < sockets; ++i) {
        comm->listen_datagram(echo[i], &local, krel::network::datagram_socket_options{}, "farm");
        ports[i] = echo[i].endpoints().local->port;
        ll::datagram_socket* s = &echo[i];
        s->set_flags_changed_callback(ll::flags_changed_callback([s](const ll::flags_changed_parameters&) {
            std::uint8_t buffer[256];
            for (;;) {
                optional<address> from;
                const auto r = s->read(krel::array_ref<std::uint8_t>(buffer, 256), &from);
                if (r.status != ll::datagram_read_status::no_error)
                    return;
                s->write(krel::array_const_ref<std::uint8_t>(buffer, static_cast<std::int32_t>(r.count)),
                         &from);
            }
        }));
    }
    ll::background_object::owner<timer_farm> farm(
        *comm, "farm", [](void* storage, const krel::shared_ptr<krel::message::dispatcher>& d) {
            return new (storage) timer_farm(d);
        });

    std::uint16_t client_port = 0;
    const int client = bound_udp(client_port);
    int rcvbuf = 4 << 20;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval limit{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::uint8_t payload[64] = {1, 2, 3};
    long lost = 0;
    for (auto _ : state) {
        for (int i = 0; i < sockets; ++i) {
            sockaddr_in to = loopback_in(ports[i]);
            ::sendto(client, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        std::uint8_t answer[256];
        for (int i = 0; i < sockets; ++i) {
            if (::recv(client, answer, sizeof answer, 0) != static_cast<ssize_t>(sizeof payload)) {
                ++lost;
                break;
            }
        }
    }
    ::close(client);
    std::lock_guard g(farm.get()->lock);
    state.counters["timer_beats"] = static_cast<double>(farm.get()->beats);
    state.counters["missed_deadlines"] = static_cast<double>(farm.get()->missed);
    state.counters["worst_late_ms"] = farm.get()->worst_late_ms;
    state.counters["lost_rounds"] = static_cast<double>(lost);
    state.counters["datagrams_per_s"] =
        benchmark::Counter(static_cast<double>(sockets) * 2, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_one_group_thousand_sockets_and_timers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

} // namespace
