#include "Posix/VU/OtherStreamsMute_Posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Rurezizer::VU::posix {

namespace {

// Trivially destructible, so that exit handlers and signals still find them after the statics of
// other files have gone.
std::atomic<std::int32_t> nestingCount{0};
std::array<std::atomic<std::uint32_t>, OtherStreamsMute::capacity> entries;
std::atomic<std::int32_t> entryCount{0};

constexpr int fatalSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous[NSIG];
int wakePipe[2] = {-1, -1};
int donePipe[2] = {-1, -1};
std::atomic_flag restoring = ATOMIC_FLAG_INIT;

void restoreAndRaise(int signal) {
    // The list is empty most of the time: a signal then goes straight on to what it did before us.
    if (entryCount.load() > 0) {
        if (!restoring.test_and_set()) {
            const char byte = 1;
            const ssize_t ignored = ::write(wakePipe[1], &byte, 1);
            (void)ignored;
        }
        pollfd done{donePipe[0], POLLIN, 0};
        ::poll(&done, 1, 1500);
    }
    sigaction(signal, &previous[signal], nullptr);
    // Pending until this handler returns (the signal is blocked while it runs); a fault re-executes
    // its instruction and meets the previous disposition too.
    raise(signal);
}

void signalHandler(int signal) {
    const int saved = errno;
    restoreAndRaise(signal);
    errno = saved;
}

void restorer() {
    // Signals meant for the process go to another thread: this one must stay free to do the work
    // the handler waits for.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(wakePipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        OtherStreamsMute::restoreNow();
        const ssize_t ignored = ::write(donePipe[1], &byte, 1);
        (void)ignored;
    }
}

void atExit() {
    if (entryCount.load() > 0)
        OtherStreamsMute::restoreNow();
}

// Once, at the first mute: the exit handler, the restorer thread and the signal handlers.
void installGuards() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(&atExit);
        if (pipe2(wakePipe, O_CLOEXEC) != 0 || pipe2(donePipe, O_CLOEXEC) != 0)
            return;
        std::thread(&restorer).detach();
        for (const int signal : fatalSignals) {
            struct sigaction action {};
            action.sa_handler = &signalHandler;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(signal, &action, &previous[signal]);
        }
    });
}

void record(std::uint32_t index) {
    const std::int32_t n = entryCount.load();
    if (n >= OtherStreamsMute::capacity)
        return;
    entries[static_cast<std::size_t>(n)].store(index);
    entryCount.store(n + 1);
}

bool recorded(std::uint32_t index) {
    const std::int32_t n = entryCount.load();
    for (std::int32_t i = 0; i < n; ++i)
        if (entries[static_cast<std::size_t>(i)].load() == index)
            return true;
    return false;
}

} // namespace

std::int32_t OtherStreamsMute::change(bool mute, PulseClient& client) {
    const std::int32_t before = nestingCount.load();
    const std::int32_t after = mute ? before + 1 : std::max(before - 1, 0);
    nestingCount.store(after);
    if (!(mute && before == 0) && !(!mute && before == 1))
        return after;
    std::vector<PulseSinkInput> inputs;
    if (!client.listSinkInputs(inputs) || static_cast<std::int32_t>(inputs.size()) >= capacity)
        return after;
    const std::uint32_t self = client.clientIndex();
    const std::int64_t pid = getpid();
    if (mute)
        installGuards();
    for (const PulseSinkInput& input : inputs) {
        if (input.client == self || input.pid == pid)
            continue;
        if (mute) {
            // A stream we could not put back is not muted at all.
            if (input.muted || entryCount.load() >= capacity)
                continue;
            record(input.index);
            client.setSinkInputMute(input.index, true);
        } else if (input.muted && recorded(input.index)) {
            client.setSinkInputMute(input.index, false);
        }
    }
    if (!mute)
        entryCount.store(0);
    return after;
}

std::int32_t OtherStreamsMute::nesting() {
    return nestingCount.load();
}

std::vector<std::uint32_t> OtherStreamsMute::muted() {
    std::vector<std::uint32_t> out;
    const std::int32_t n = entryCount.load();
    for (std::int32_t i = 0; i < n; ++i)
        out.push_back(entries[static_cast<std::size_t>(i)].load());
    return out;
}

void OtherStreamsMute::restoreNow() {
    const std::vector<std::uint32_t> list = muted();
    if (list.empty())
        return;
    std::string error;
    const std::unique_ptr<PulseClient> client = PulseClient::connect("mute-restore", 1000, error);
    if (!client)
        return;
    std::vector<PulseSinkInput> inputs;
    if (!client->listSinkInputs(inputs))
        return;
    for (const PulseSinkInput& input : inputs)
        if (input.muted && std::find(list.begin(), list.end(), input.index) != list.end())
            client->setSinkInputMute(input.index, false);
    entryCount.store(0);
    nestingCount.store(0);
}

} // namespace Rurezizer::VU::posix
