/*
 * Gives Linux sockets a non-blocking interface in which reads and writes run on the owner's
 * thread, while a group thread waits in epoll and tells the owner when a blocked direction may be
 * tried again. The communicator picks or starts a group by name, the static creation functions
 * build a record around a new descriptor, and a platform socket registers that record with the
 * group. A record starts out pending, becomes fresh when its owner first installs a callback, then
 * active on the thread, and is deleted some turns after close. Owner and thread meet in the
 * record's flags, guarded by the record's lock, and in a dirty list that names the records the
 * thread must look at. A call that finds nothing to do sets a would-block bit and an interest bit;
 * the readiness report clears both and leads to the callback, which runs with no lock held.
 */
#include "Posix/krel_net_low_latency_socket_platform.h"

#include "Posix/krel_message_dispatcher_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
#include "Posix/krel_socket_platform_Posix.h"
#include "Posix/krel_sync_Posix.h"
#include "krel_exception.h"
#include "krel_net_socket_error.h"
#include "krel_sequence_checker.h"
#include "krel_system_error.h"
#include "krel_thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <string>
#include <utility>

namespace krel::posix::network::low_latency {

namespace {

namespace sf = ll::socket_flags;
namespace pf = private_flags;
using record_t = socket_group_manager::socket_record;
using kind_t = socket_group_manager::socket_kind;
using holder_t = ll::background_object::holder;

constexpr const char* group_shared =
    "krel::network::low_latency::platform::socket_group_manager::shared::shared";
constexpr const char* group_run = "krel::network::low_latency::platform::socket_group_manager::shared::run";
constexpr const char* group_exit = "krel::network::low_latency::platform::socket_group_manager::shared::run::"
                                   "deregister_and_fail_sockets_on_exit";
constexpr const char* group_stop =
    "krel::network::low_latency::platform::socket_group_manager::shared::~shared";
constexpr const char* group_close =
    "krel::network::low_latency::platform::socket_group_manager::shared::close";
// The most messages the thread's dispatcher runs between two looks at the sockets.
constexpr int dispatch_batch = 256;

constexpr const char* create_function =
    "krel::network::low_latency::platform::socket_group_manager::create_socket";

// A Debug statement whose message is the function name and the text (which begins with a line
// feed); empty when nobody wants it.
incident::custom open_log(const char* function, const char* text, location where = location::current()) {
    incident::custom s = incident::log_debug(where);
    if (s) {
        s.message(function);
        s.message(text);
    }
    return s;
}

// Calls an owner's callback with no lock held; what it throws stays here, so that one faulty owner
// cannot stop the thread every socket of the group depends on.
void call_unlocked(const std::shared_ptr<ll::flags_changed_callback>& cb) noexcept {
    // Both tests are needed: an owner that removes its callback leaves a valid pointer to an empty
    // callable, because set_flags_changed_callback wraps whatever it is given.
    if (!cb || !*cb)
        return;
    try {
        (*cb)(ll::flags_changed_parameters{});
    } catch (...) {
    }
}

bool is_would_block(int e) noexcept {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// Returns the errno value itself, 0 on success, so that a caller can test and log the failure in
// one expression before another call overwrites errno.
int set_int_option(int fd, int level, int name, int value) noexcept {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// A wildcard address with a port is not empty: with ipv4 == 0 and port == 5000 this returns false,
// and bind() still has a port to claim.
bool empty_address(const address& a) noexcept {
    return a.host.empty() && a.ipv4 == 0 && !a.has_ipv6() && a.port == 0;
}

} // namespace

// ---- the group -----------------------------------------------------------------------------------------

class group_core;

// The group whose thread this is; null on every other thread. Read on every would-block of a
// socket, where asking the kernel for the thread id would cost a system call per packet.
thread_local const group_core* current_group = nullptr;

// The state of a group, shared by its facade (`shared`) and its thread, so that the last facade
// reference may even be dropped on the group thread itself: the thread then ends by itself instead of
// waiting for itself.
class group_core {
public:
    // _wake is declared before _epoll and therefore exists when its descriptor is added below. If
    // the constructor throws, the destructor does not run, so each failure path has to release the
    // epoll descriptor itself.
    group_core() : _wake(0, event::initially_clear), _epoll(::epoll_create1(EPOLL_CLOEXEC)) {
        if (_epoll < 0)
            throw platform_exception(system_error::last(), "epoll_create1(EPOLL_CLOEXEC)", KREL_LOCATION);
        epoll_event ev{};
        // Registered without EPOLLET, unlike the sockets: the wait keeps ending for as long as
        // this descriptor is readable, so a wake-up cannot be missed by being reported just once.
        ev.events = EPOLLIN;
        // The pointer stored with a registration is how run() tells its sources apart: the address
        // of _wake, the address of the dispatcher, or else a socket record.
        ev.data.ptr = &_wake;
        if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake.fd(), &ev) != 0) {
            // The error is taken before close(), which may overwrite errno.
            const error_value e = system_error::last();
            ::close(_epoll);
            throw platform_exception(e, "epoll_ctl(EPOLL_CTL_ADD, wake)", KREL_LOCATION);
        }
    }

    // Runs after the thread has left run(), since the thread's procedure holds a reference to the
    // core. The lists are emptied by hand so that the records close their descriptors before the
    // epoll descriptor goes.
    ~group_core() {
        _pending.clear();
        _fresh.clear();
        _active.clear();
        ::close(_epoll);
    }

    void run();

    // The name the thread gives itself when it starts (the group's name, cut to what the kernel
    // keeps); empty leaves the inherited name.
    std::string thread_name;

    // The group owns the record from here on, and the caller keeps a plain pointer. That pointer
    // survives the moves between the lists, because they move the unique_ptr and not the record.
    // The thread does not look at a pending record, so nothing is reported before the owner has
    // installed a callback.
    record_t* register_socket(std::unique_ptr<record_t> record) {
        record_t* r = record.get();
        std::lock_guard guard(_pending_lock);
        _pending.push_back(std::move(record));
        return r;
    }

    // Moves a record that is still pending to the new list; true when that list just stopped being
    // empty (the caller wakes the thread).
    bool activate(record_t* r) {
        // Both locks are held across the move, pending before fresh, so the record is in one of
        // the two lists at each moment another thread can look.
        std::lock_guard pending_guard(_pending_lock);
        auto it = std::find_if(_pending.begin(), _pending.end(), [r](const auto& p) { return p.get() == r; });
        // The normal result for the second and later callbacks of a socket: the record has already
        // moved on, and the thread needs no wake-up for it.
        if (it == _pending.end())
            return false;
        std::lock_guard fresh_guard(_fresh_lock);
        _fresh.push_back(std::move(*it));
        _pending.erase(it);
        return _fresh.size() == 1;
    }

    void mark_dirty(record_t* r) {
        // On the group thread (an owner reading in its callback) the dirty list is served before the
        // next wait anyway: no wake-up, which would cost the thread a second pass per packet.
        if (push_dirty(r) && !on_thread())
            _wake.set();
    }

    // Dirty-list lock only; true when the list just stopped being empty.
    bool push_dirty(record_t* r) {
        // The same record may be pushed several times; process_dirty() removes the duplicates. Of
        // three pushes onto an empty list only the first returns true, and its one wake-up serves
        // all three, since the thread takes the whole list at once.
        std::lock_guard guard(_dirty_lock);
        _dirty.push_back(r);
        return _dirty.size() == 1;
    }

    void close(record_t* r);

    // Off the group thread: returns once no callback of the record runs, so that an owner who replaced
    // or removed its callback may let go of what the old one touches. On the group thread a call in
    // progress is the caller itself, or none.
    void wait_for_call(record_t* r) {
        if (on_thread())
            return;
        // The condition compares with this record alone, so a long callback of another socket in
        // the group does not hold the caller up.
        std::unique_lock calling(_calling_lock);
        _calling_done.wait(calling, [&] { return _calling != r; });
    }

    // On the group thread the object is built at once, because a queued request would be served
    // only after the present call had returned to the loop. From other threads the holder is
    // queued and must stay alive until the thread has constructed or abandoned it.
    void request_construct(holder_t& h) {
        if (on_thread()) {
            h.construct(_dispatcher);
            return;
        }
        bool first = false;
        bool dead = false;
        {
            // finish_requests() takes the queue and sets _dead under this lock. A holder is
            // therefore either in the queue it takes, or is turned away here; it cannot be left in
            // a queue that nobody reads.
            std::lock_guard guard(_construct_lock);
            dead = _dead;
            if (!dead) {
                _construct.push_back(&h);
                first = _construct.size() == 1;
            }
        }
        if (dead)
            h.abandon(); // no thread will ever serve it: the waiting owner is released with no object
        else if (first)
            _wake.set();
    }

    void wake() { _wake.set(); }

    // Mirrors request_construct(), with one difference at the end of the thread's life: an object
    // that exists must still be destroyed, so the caller does it, whereas a construction is simply
    // abandoned.
    void request_destroy(holder_t& h) {
        if (on_thread()) {
            h.destroy();
            return;
        }
        bool first = false;
        bool dead = false;
        {
            std::lock_guard guard(_destroy_lock);
            dead = _dead;
            if (!dead) {
                _destroy.push_back(&h);
                first = _destroy.size() == 1;
            }
        }
        if (dead)
            h.destroy(); // the thread that made it is gone; the caller's thread is the only one left
        else if (first)
            _wake.set();
    }

    // Sets a bit and wakes the thread. The loop looks at the bit after it has handled the events
    // of the current wait, so readiness already collected is still delivered before the sockets
    // are failed.
    void request_exit() {
        {
            std::lock_guard guard(_exit_lock);
            _exit_flags |= 1;
        }
        _wake.set();
    }

    // True only on this group's own thread; the thread of another group gets false and is treated
    // like any outside caller.
    bool on_thread() const noexcept { return current_group == this; }
    // 0 until run() has stored the id.
    std::uint32_t thread_id() const noexcept { return _thread_id.load(std::memory_order_acquire); }

    thread::handle thread_handle;

private:
    void serve_queues();
    void handle_events(record_t* r, std::uint32_t events);
    // Clears the would-block bits that no blocked operation stands behind, telling the owner.
    void settle_would_block(record_t* r);
    void take_new();
    void process_dirty();
    void purge();
    void fail_sockets_on_exit();
    void finish_requests() noexcept;
    // Calls the record's callback unless its socket was closed meanwhile; close() waits for a call in
    // progress, so that no callback runs once its owner has destroyed the socket.
    void call_guarded(record_t* r, const std::shared_ptr<ll::flags_changed_callback>& cb) noexcept;
    // Record lock held: registers the socket for the events it is interested in, keeping those it
    // is registered for, and polls it again.
    void arm(record_t& r) noexcept;
    // Record lock held: makes `mask` the socket's registration (edge-triggered); an empty mask
    // removes the socket from the set.
    void register_events(record_t& r, std::uint32_t mask) noexcept;

    // Locks nest in two chains: _pending_lock before _fresh_lock, and _calling_lock before a
    // record's lock before _dirty_lock. Taking two of a chain in the opposite order can deadlock
    // the thread against an owner. The three record lists hold unique_ptr, so a record has one
    // owning list at a time.
    std::mutex _pending_lock;
    std::vector<std::unique_ptr<record_t>> _pending;
    std::mutex _fresh_lock;
    std::vector<std::unique_ptr<record_t>> _fresh;
    std::mutex _dirty_lock;
    // Plain pointers that own nothing. A record must not be deleted while an entry for it may
    // still be here, which is why closing takes two passes of process_dirty().
    std::vector<record_t*> _dirty;
    std::mutex _construct_lock;
    std::vector<holder_t*> _construct;
    std::mutex _destroy_lock;
    std::vector<holder_t*> _destroy;
    bool _dead = false; // under both queue locks: the thread no longer serves requests
    std::mutex _exit_lock;
    std::uint32_t _exit_flags = 0;
    event _wake;
    int _epoll;
    std::atomic<std::uint32_t> _thread_id{0};

    // Thread only.
    shared_ptr<message::dispatcher> _dispatcher;
    message_dispatcher* _loop = nullptr;
    std::vector<std::unique_ptr<record_t>> _active;
    // Kept between turns: process_dirty() swaps it with _dirty, so the two buffers are used in
    // alternation and a busy group need not allocate on each turn.
    std::vector<record_t*> _scratch;
    // Records whose would-block bit has no interest behind it, gathered during a pass and settled
    // after it, when no lock is held.
    std::vector<record_t*> _recheck;
    // Set by process_dirty() when a record may be deleted, and taken back by purge().
    bool _purge_due = false;
    sequence_checker _thread_checker;

    std::mutex _calling_lock;
    std::condition_variable _calling_done;
    record_t* _calling = nullptr; // the record whose callback runs now
};

// The cb argument only says that there is something to report; the callable that runs is read
// again from the record.
void group_core::call_guarded(record_t* r, const std::shared_ptr<ll::flags_changed_callback>& cb) noexcept {
    if (!cb)
        return;
    std::shared_ptr<ll::flags_changed_callback> current;
    {
        // The calling lock is held from reading the callback until _calling is set. An owner swaps
        // its callback first and then waits under this same lock, so either the new callback is
        // seen here or the owner finds _calling == r and waits. Without the common lock the old
        // callback could start just after the owner had stopped waiting.
        std::lock_guard calling(_calling_lock);
        std::lock_guard guard(r->lock);
        if (r->flags & pf::close_requested)
            return;
        // The owner may have replaced the callback since the caller copied it; replacing waits for a
        // call in progress, so only the callback installed now may run.
        current = r->callback;
        if (!current)
            return;
        _calling = r;
    }
    // Both locks are released by now, so the callback may read, write, replace itself or close its
    // own socket. The local copy keeps the callable alive even if it is replaced while it runs.
    call_unlocked(current);
    {
        std::lock_guard calling(_calling_lock);
        _calling = nullptr;
    }
    // Several owners may be waiting, each for its own record, so all of them are woken to test
    // their condition.
    _calling_done.notify_all();
}

namespace {

// The events the owner's interest asks for.
std::uint32_t wanted_events(const record_t& r) noexcept {
    // EPOLLERR and EPOLLHUP need no mention, as epoll reports them for each registered descriptor.
    // EPOLLRDHUP goes with reading because the peer's end of stream is something a read has to
    // find out.
    std::uint32_t mask = 0;
    if (r.flags & pf::read_interest)
        mask |= EPOLLIN | EPOLLRDHUP;
    if (r.flags & pf::write_interest)
        mask |= EPOLLOUT;
    return mask;
}

} // namespace

// With EPOLLIN | EPOLLRDHUP armed and a new write interest, the mask becomes those two and
// EPOLLOUT. The registration is issued even when the mask has not changed, because modifying it
// makes the kernel look at the descriptor again.
void group_core::arm(record_t& r) noexcept {
    // What the registration already holds stays: an interest that lapsed only because a report
    // answered it is usually set again by the owner's next read or write.
    const std::uint32_t mask = r.armed | wanted_events(r);
    // With nothing wanted the socket stays unregistered: a hung-up socket would otherwise be
    // reported for nobody.
    if (mask != 0)
        register_events(r, mask);
}

void group_core::register_events(record_t& r, std::uint32_t mask) noexcept {
    // close() sets the handle to -1 under the record lock, so a closed record cannot touch a
    // descriptor number that the kernel has since given to someone else.
    if (r.handle < 0)
        return;
    if (mask == 0) {
        // Removing a descriptor that is not in the set would be an error, hence the flag.
        if (r.in_epoll)
            ::epoll_ctl(_epoll, EPOLL_CTL_DEL, r.handle, nullptr);
        r.in_epoll = false;
        r.armed = 0;
        return;
    }
    epoll_event ev{};
    ev.events = mask | EPOLLET;
    // The kernel hands this pointer back with each event. It stays valid because an active record
    // is deleted in purge(), which runs after the events of the turn have been handled.
    ev.data.ptr = &r;
    // Adding and modifying both poll the descriptor, so readiness from before is reported as well.
    const int op = r.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(_epoll, op, r.handle, &ev) != 0) {
        const int e = errno;
        if (auto s = open_log(group_run, "\nepoll_ctl() failed.")) {
            s.add_field("Socket", r.handle);
            s.add_system_error_field("Error", e);
        }
        // in_epoll and armed keep describing the last registration that succeeded, so a direction
        // that failed to arm still counts as unarmed.
        return;
    }
    r.in_epoll = true;
    r.armed = mask;
}

// Each turn runs due messages, waits, handles the events, and then takes new records, serves the
// dirty list and purges. The order matters: take_new() puts its records on the dirty list, so that
// they are armed in the same turn, and purge() comes last because the event array holds plain
// record pointers that must not dangle halfway through a batch.
void group_core::run() {
    _thread_checker.assert_current();
    _thread_id.store(thread::current_id(), std::memory_order_release);
    // Set before any callback or object can run here, since on_thread() decides by it whether to
    // act at once or to queue and wait.
    current_group = this;
    if (!thread_name.empty()) {
        // The kernel keeps 15 bytes; a longer name is cut rather than refused.
        ::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
    }
    try {
        auto loop = make_shared<message_dispatcher>(event(0, event::initially_clear));
        // The concrete pointer serves the loop, and the shared one below is what constructed
        // objects receive.
        _loop = loop.get();
        _dispatcher = loop;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = _loop;
        if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, _loop->wake_event().fd(), &ev) != 0)
            throw platform_exception(system_error::last(), "epoll_ctl(EPOLL_CTL_ADD, dispatcher)",
                                     KREL_LOCATION);
        open_log(group_run, "\nThread started.");

        // At most 128 events are taken per wait; further ready descriptors are reported by the
        // next one.
        epoll_event events[128];
        for (;;) {
            // What is due runs in a bounded batch: one message per turn would let a busy set of
            // sockets, served many per turn, starve the timers of the same thread.
            int timeout = _loop->dispatch();
            // ran starts at 1 because one dispatch() has already happened, which makes 256 at most
            // in a turn. If work is still due after that, timeout is 0 and the wait below only
            // polls, so the sockets get their look before the next batch.
            for (int ran = 1; timeout == 0 && ran < dispatch_batch; ++ran)
                timeout = _loop->dispatch();
            // With no timer pending the dispatcher's idle 1000 ms is a bound, not a due time: all the
            // thread serves (its own wake event, posts through the dispatcher, the sockets) ends the
            // wait, so an idle group sleeps until one of them comes rather than waking every second.
            if (timeout > 0 && _loop->timer_count() == 0)
                timeout = -1;
            {
                // Work the thread queued for itself (without a wake-up) is served before it sleeps.
                std::lock_guard guard(_dirty_lock);
                if (!_dirty.empty())
                    timeout = 0;
            }
            // An interrupted wait returns -1; the event loop below is then skipped and the turn
            // goes on with the exit flag and the lists.
            const int n = ::epoll_wait(_epoll, events, 128, timeout);
            for (int i = 0; i < n; ++i) {
                void* tag = events[i].data.ptr;
                if (tag == &_wake) {
                    // The event is taken before the queues are served. A request that arrives
                    // during the serving sets it again and ends the next wait; in the opposite
                    // order that wake-up could be swallowed.
                    _wake.try_take();
                    serve_queues();
                    _loop->drain();
                } else if (tag == _loop) {
                    _loop->wake_event().try_take();
                    _loop->drain();
                } else {
                    // The socket may have been closed by a callback earlier in this batch. The
                    // record still exists, and handle_events() returns when it sees that the
                    // handle is gone.
                    handle_events(static_cast<record_t*>(tag), events[i].events);
                }
            }

            bool exit = false;
            {
                // Read after the events and before new records are taken, so that an exiting
                // thread does not take on more sockets.
                std::lock_guard guard(_exit_lock);
                exit = (_exit_flags & 1) != 0;
                _exit_flags = 0;
            }
            if (exit) {
                open_log(group_run, "\nExiting thread as requested.");
                fail_sockets_on_exit();
                break;
            }
            take_new();
            process_dirty();
            purge();
        }
    } catch (...) {
        // Rethrowing the current exception sorts it by type, the library's own exceptions first
        // because they write their message in their own way. The text is saved now, as it is
        // logged after the sockets have been failed.
        string text;
        try {
            throw;
        } catch (const exception& e) {
            e.message(text);
        } catch (const std::exception& e) {
            text.append(e.what());
        } catch (...) {
            text.append("Unknown exception.");
        }
        try {
            fail_sockets_on_exit();
        } catch (...) {
        }
        // Logged after the sockets were failed, so the owners hear of the end even if logging has
        // trouble.
        if (auto s = open_log(group_run, "\nExiting thread because of unrecoverable error condition.")) {
            error_stack reason;
            reason.push(generic_error::make(generic_error::subcomponent_failure), KREL_LOCATION, text);
            s.add_field("Reason", reason);
        }
    }
    // Runs for both ways out of the loop. The dispatcher is released only afterwards, because the
    // objects destroyed here were constructed with it.
    finish_requests();
    _dispatcher = shared_ptr<message::dispatcher>();
    _loop = nullptr;
}

// Each queue is swapped out under its lock and served without it, so a constructor or destructor
// may make requests of its own. The swap leaves the queue empty, which makes the next request the
// first one again and lets it wake the thread. Destructions come before constructions, and within
// a queue the newest request is served first.
void group_core::serve_queues() {
    std::vector<holder_t*> taken;
    {
        std::lock_guard guard(_destroy_lock);
        taken.swap(_destroy);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
        (*it)->destroy();
    // Needed before the vector is used again: the swap below would otherwise put the holders just
    // destroyed into the construction queue.
    taken.clear();
    {
        std::lock_guard guard(_construct_lock);
        taken.swap(_construct);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
        (*it)->construct(_dispatcher);
}

// After the loop ended: whatever waits is served now and later requests are answered at once, so
// that no owner waits for a thread that is gone.
void group_core::finish_requests() noexcept {
    // Destroy requests are carried out and construct requests abandoned, both after the locks are
    // released, because either may let a waiting owner go on and call back into the group.
    std::vector<holder_t*> destroys;
    std::vector<holder_t*> constructs;
    {
        std::lock_guard guard(_destroy_lock);
        destroys.swap(_destroy);
        _dead = true;
    }
    {
        std::lock_guard guard(_construct_lock);
        constructs.swap(_construct);
        _dead = true;
    }
    for (auto it = destroys.rbegin(); it != destroys.rend(); ++it)
        (*it)->destroy();
    for (auto it = constructs.rbegin(); it != constructs.rend(); ++it)
        (*it)->abandon();
}

// Turns one epoll report into changes of the record's flags under its lock, adjusts the
// registration and calls the owner afterwards. For example, EPOLLIN for a record with
// read_interest clears read_would_block and read_interest; the flags now differ from before, so
// the callback runs, and the owner reads until it would block again.
void group_core::handle_events(record_t* r, std::uint32_t events) {
    std::shared_ptr<ll::flags_changed_callback> cb;
    {
        std::lock_guard guard(r->lock);
        // An event may have been collected before the socket was closed in the same turn.
        if (r->handle < 0 || (r->flags & pf::close_requested))
            return;
        int error = 0;
        const char* note = nullptr;
        if (r->kind != kind_t::datagram &&
            ((events & (EPOLLERR | EPOLLHUP)) != 0 || ((r->flags & pf::connecting) && (events & EPOLLOUT)))) {
            // Reading SO_ERROR also clears it, so it is asked for only where the answer is used.
            // The end of a non-blocking connect shows itself as writability whether it succeeded
            // or not; a value of 0 here means the connection stands.
            int value = 0;
            socklen_t length = sizeof value;
            if (::getsockopt(r->handle, SOL_SOCKET, SO_ERROR, &value, &length) == 0 && value != 0) {
                error = value;
                note = (r->flags & pf::connecting) ? "connect()" : "getsockopt(SOL_SOCKET, SO_ERROR)";
            }
        }
        const std::uint32_t before = r->flags;
        // A datagram socket's pending error is a readable event: its read reports it.
        const bool readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        const bool writable = (events & EPOLLOUT) != 0;
        // The socket failed earlier. The owner is called only if that failure has not been
        // announced yet, and clearing the bit keeps it from being announced twice.
        if (before & sf::error) {
            r->flags &= ~pf::error_notification_pending;
            if (before & pf::error_notification_pending)
                cb = r->callback;
        } else if (error != 0) {
            r->flags |= sf::error;
            socket_group_manager::record_error(*r, error, note, KREL_LOCATION, false);
            cb = r->callback;
        } else {
            // A direction that is not ready is still cleared when no interest stands behind it:
            // the bit then came from set_would_block(), which asks for a callback and not for
            // readiness.
            if (readable)
                r->flags &= ~(sf::read_would_block | pf::read_interest);
            else if ((r->flags & pf::read_interest) == 0)
                r->flags &= ~sf::read_would_block;
            // Writability also ends the connecting state; a failed connect has taken the error
            // branch above and does not get here.
            if (writable)
                r->flags &= ~(sf::write_would_block | pf::write_interest | pf::connecting);
            else if ((r->flags & pf::write_interest) == 0)
                r->flags &= ~sf::write_would_block;
            // A report that changes nothing the owner can see leads to no callback.
            if (r->flags != before)
                cb = r->callback;
        }
        if (r->flags & sf::error) {
            register_events(*r, 0); // a failed socket has nothing more to report
        } else {
            // A direction reported while nobody waited for it leaves the registration, so that an
            // owner who reads at its own pace is not woken for every datagram; its next would-block
            // arms it again. A direction that answered an interest stays armed for the owner's reads.
            std::uint32_t keep = r->armed;
            // Suppose reading and writing are armed, EPOLLIN arrives without read_interest, and
            // write_interest is set. keep loses EPOLLIN and EPOLLRDHUP, wanted_events() confirms
            // EPOLLOUT, and the socket stays registered for writing alone. The next read that
            // would block finds EPOLLIN missing from armed and has it registered again.
            if (readable && (before & pf::read_interest) == 0)
                keep &= ~std::uint32_t{EPOLLIN | EPOLLRDHUP};
            if (writable && (before & pf::write_interest) == 0)
                keep &= ~std::uint32_t{EPOLLOUT};
            keep |= wanted_events(*r);
            // An unchanged mask is left alone, which saves a system call and avoids a fresh poll
            // that could report the same readiness again.
            if (keep != r->armed)
                register_events(*r, keep);
        }
    }
    // Called after the record lock is released, because call_guarded() takes the calling lock
    // first and then the record lock.
    call_guarded(r, cb);
}

void group_core::settle_would_block(record_t* r) {
    std::shared_ptr<ll::flags_changed_callback> cb;
    {
        std::lock_guard guard(r->lock);
        // A failed socket keeps its bits; its owner is told of the failure by another path.
        if (r->handle < 0 || (r->flags & (pf::close_requested | sf::error)))
            return;
        const std::uint32_t before = r->flags;
        // The interest bit marks a read or accept that really found nothing. Without it there is
        // no readiness to wait for, so the bit set by set_would_block() is dropped and the owner
        // is called back at once.
        if ((r->flags & pf::read_interest) == 0)
            r->flags &= ~sf::read_would_block;
        if ((r->flags & pf::write_interest) == 0)
            r->flags &= ~sf::write_would_block;
        if (r->flags != before)
            cb = r->callback;
    }
    call_guarded(r, cb);
}

// Calls made before this point have recorded their flags without marking the record dirty, because
// it was not registered. Setting the bit under the record lock and pushing each record once picks
// up all of that, such as the write interest of a connect still in progress.
void group_core::take_new() {
    std::vector<std::unique_ptr<record_t>> taken;
    {
        std::lock_guard guard(_fresh_lock);
        taken.swap(_fresh);
    }
    for (auto& r : taken) {
        {
            std::lock_guard guard(r->lock);
            r->flags |= pf::registered;
        }
        push_dirty(r.get()); // the thread is awake: no wake needed
        // push_dirty() comes before the move, since r is empty afterwards.
        _active.push_back(std::move(r));
    }
}

// Serves each record with news once: it moves closed records towards deletion, hands interests to
// epoll and makes the calls that other threads asked for. The list is swapped out first, so
// records marked during the pass are left for the next turn.
void group_core::process_dirty() {
    _scratch.clear();
    {
        std::lock_guard guard(_dirty_lock);
        _scratch.swap(_dirty);
    }
    if (_scratch.empty())
        return;
    // Sorting by address brings duplicates together for unique(), so a record marked ten times
    // since the last turn is armed and reported once.
    std::sort(_scratch.begin(), _scratch.end());
    _scratch.erase(std::unique(_scratch.begin(), _scratch.end()), _scratch.end());
    _recheck.clear();
    for (record_t* r : _scratch) {
        std::shared_ptr<ll::flags_changed_callback> cb;
        bool call = false;
        {
            std::lock_guard guard(r->lock);
            const std::uint32_t f = r->flags;
            // The second pass over a closed record. No further entry for it will be made, and it
            // may be deleted at the end of this turn.
            if (f & pf::removed) {
                r->purged = true;
                _purge_due = true;
                continue;
            }
            // The first pass over a closed record only marks it and queues it again. close() may
            // have added an entry to the new list while an older one was being worked through
            // here; deleting the record now would leave that new entry pointing at freed memory.
            // In the next turn both entries collapse into one, and the record is purged.
            if (f & pf::close_requested) {
                r->flags |= pf::removed;
                if (push_dirty(r))
                    _wake.set();
                continue;
            }
            if (f & sf::error)
                register_events(*r, 0);
            // A failure that has been announced, or that the owner learned from a return value,
            // needs no call.
            if ((f & sf::error) && (f & (pf::error_notification_pending | sf::posted_flags_changed)) == 0)
                continue;
            // The bits are cleared before the call, so a post made by the callback itself counts
            // as new. The copy in f still shows what was asked.
            r->flags &= ~(pf::error_notification_pending | sf::posted_flags_changed);
            cb = r->callback;
            if ((r->flags & sf::error) == 0) {
                // Hands to epoll the interests that calls on other threads have recorded since the
                // last pass.
                arm(*r);
                // Only a would-block bit without its interest needs another look; the others wait
                // for their readiness report.
                if (((r->flags & sf::read_would_block) && !(r->flags & pf::read_interest)) ||
                    ((r->flags & sf::write_would_block) && !(r->flags & pf::write_interest)))
                    _recheck.push_back(r);
            }
            // A record that came here only to have an interest armed is not reported; its owner
            // hears when the direction is ready. A posted change or a fresh failure is what leads
            // to a call.
            call = (f & (sf::posted_flags_changed | sf::error)) != 0;
        }
        if (call)
            call_guarded(r, cb);
    }
    // A would-block bit that no blocked operation stands behind is cleared again at once, so that an
    // owner that asked with set_would_block hears back.
    for (record_t* r : _recheck)
        settle_would_block(r);
    _recheck.clear();
}

void group_core::purge() {
    // Every turn of a thread serving a thousand sockets comes here: the list is walked only when
    // something was removed.
    if (!std::exchange(_purge_due, false))
        return;
    // purged is set by process_dirty() on this same thread, so it is read without the record
    // locks. The count is taken before the records go, for the log.
    const auto purged =
        std::count_if(_active.begin(), _active.end(), [](const auto& r) { return r->purged; });
    if (purged == 0)
        return;
    std::erase_if(_active, [](const auto& r) { return r->purged; });
    if (auto s = open_log(group_run, "\nPurged some sockets.")) {
        s.add_field("Purged Socket Count", static_cast<std::int64_t>(purged));
        s.add_field("Active Socket Count", static_cast<std::int64_t>(_active.size()));
    }
}

// Tells each socket that is still open that nothing more will be reported, by marking it failed
// with a general error. Sockets that had already failed are called only if that failure was still
// unannounced.
void group_core::fail_sockets_on_exit() {
    if (auto s = open_log(group_exit, "")) {
        s.add_field("Active Socket Count", static_cast<std::int64_t>(_active.size()));
    }
    // A callback may close its socket during this walk: close() does not remove records from
    // _active, so the iterator stays valid.
    for (auto it = _active.rbegin(); it != _active.rend(); ++it) {
        record_t* r = it->get();
        std::shared_ptr<ll::flags_changed_callback> cb;
        {
            std::lock_guard guard(r->lock);
            if (r->flags & pf::close_requested)
                continue;
            register_events(*r, 0);
            if (auto s = open_log(group_exit, "")) {
                s.add_field("Failing Socket", r->handle);
            }
            if (r->flags & sf::error) {
                const bool pending = (r->flags & pf::error_notification_pending) != 0;
                r->flags &= ~pf::error_notification_pending;
                if (!pending)
                    continue;
            } else {
                r->flags |= sf::error;
                r->errors.push(
                    krel::network::socket_error::make_error_code(krel::network::socket_error::general),
                    KREL_LOCATION);
            }
            cb = r->callback;
        }
        call_guarded(r, cb);
    }
}

// A record the thread has not yet taken is deleted on the spot. An active one loses its descriptor
// at once, while the record itself is left to the thread, which may hold pointers to it. Off the
// group thread the call returns once no callback of the record is running, so the owner may then
// destroy what the callback uses.
void group_core::close(record_t* r) {
    if (auto s = open_log(group_close, "\nClosing socket.")) {
        s.add_field("Socket", r->handle);
    }
    // Declared outside the locked blocks, so that the record and the callback in it are destroyed
    // when no list lock is held.
    std::unique_ptr<record_t> doomed;
    {
        std::lock_guard guard(_fresh_lock);
        auto it = std::find_if(_fresh.begin(), _fresh.end(), [r](const auto& p) { return p.get() == r; });
        if (it != _fresh.end()) {
            doomed = std::move(*it);
            _fresh.erase(it);
        }
    }
    if (!doomed) {
        std::lock_guard guard(_pending_lock);
        auto it = std::find_if(_pending.begin(), _pending.end(), [r](const auto& p) { return p.get() == r; });
        if (it != _pending.end()) {
            doomed = std::move(*it);
            _pending.erase(it);
        }
    }
    if (doomed)
        return; // deleted here, handle closed; the thread never saw it
    bool wake = false;
    {
        std::lock_guard guard(r->lock);
        // The flag and the list entry are made under both locks, record before dirty, which is
        // also the order process_dirty() uses.
        std::lock_guard dirty_guard(_dirty_lock);
        if (r->handle >= 0) {
            // Closing the descriptor also ends its epoll registration.
            ::close(r->handle);
            // Set under the record lock that the group thread holds while it registers the
            // descriptor, so it sees either the open descriptor or -1.
            r->handle = -1;
        }
        r->in_epoll = false;
        r->armed = 0;
        r->flags |= pf::close_requested;
        // The bit is missing if the thread has swapped the record out of the fresh list but not
        // yet marked it. No entry is needed then: take_new() is about to push the record, and
        // process_dirty() will find close_requested.
        if (r->flags & pf::registered) {
            _dirty.push_back(r);
            wake = _dirty.size() == 1;
        }
    }
    if (wake)
        _wake.set();
    // On the group thread the running callback may be the caller itself, and waiting for it would
    // not end.
    if (!on_thread()) {
        std::unique_lock calling(_calling_lock);
        _calling_done.wait(calling, [&] { return _calling != r; });
    }
}

// ---- socket record, the group facade and the socket-side operations

socket_group_manager::socket_record::~socket_record() {
    // For records that do not go through close() with an open handle, such as one dropped when
    // creation fails halfway. After close() the handle is -1 and is not closed again.
    if (handle >= 0)
        ::close(handle);
}

socket_group_manager::shared::shared() : shared(array_const_ref<char>()) {}

socket_group_manager::shared::shared(array_const_ref<char> name) : _core(std::make_shared<group_core>()) {
    // Stored before the thread starts, because the thread reads the name without a lock.
    _core->thread_name.assign(name.data(), static_cast<std::size_t>(name.size()));
    open_log(group_shared, "\nStarting thread.");
    // The thread holds the core and not the facade. If it held the facade, the last reference
    // could not go away while the thread ran, and the destructor that asks it to exit would not be
    // reached.
    std::shared_ptr<group_core> core = _core;
    _core->thread_handle = thread::begin(
        thread::try_begin(make_auto<thread::callback_procedure>(callback<void()>([core] { core->run(); }))),
        KREL_LOCATION);
}

socket_group_manager::shared::~shared() {
    open_log(group_stop, "\nStopping thread.");
    thread::handle h = std::move(_core->thread_handle);
    // The exit is requested before the wait. An outside caller comes back after the thread has
    // failed its remaining sockets and answered the queued requests.
    _core->request_exit();
    if (!_core->on_thread())
        h.wait();
    // On its own thread the handle is let go: the thread ends once the call that dropped the group
    // returns to its loop, keeping the core alive until then.
    open_log(group_stop, "\nThread stopped.");
}

socket_group_manager::socket_record*
socket_group_manager::shared::register_socket(std::unique_ptr<socket_record> record) {
    return _core->register_socket(std::move(record));
}

void socket_group_manager::shared::mark_dirty(socket_record* record) {
    _core->mark_dirty(record);
}

void socket_group_manager::shared::close(socket_record* record) {
    _core->close(record);
}

void socket_group_manager::shared::construct_object(const shared_ptr<shared>& group, holder_t& holder) {
    // The destroyer carries a reference to the group, so the thread that built the object lives
    // until the object can be destroyed on it. It is set before the request because the thread may
    // construct the object as soon as it is queued.
    holder.destroyer = callback<void(holder_t&)>([group](holder_t& h) { group->_core->request_destroy(h); });
    group->_core->request_construct(holder);
}

bool socket_group_manager::shared::on_thread() const noexcept {
    return _core->on_thread();
}

std::uint32_t socket_group_manager::shared::thread_id() const noexcept {
    return _core->thread_id();
}

std::uint32_t socket_group_manager::shared::flags(socket_record* r) {
    std::lock_guard guard(r->lock);
    return r->flags;
}

std::uint32_t
socket_group_manager::shared::set_flags_changed_callback(socket_record* r,
                                                         ll::flags_changed_callback&& callback) {
    // Even an empty callback is wrapped, so removing one leaves a non-null pointer that
    // call_unlocked() tests. The allocation is made before the lock is taken.
    auto cb = std::make_shared<ll::flags_changed_callback>(std::move(callback));
    std::uint32_t flags = 0;
    {
        std::lock_guard guard(r->lock);
        // The flags are read in the same hold of the lock as the swap. A change made before it is
        // in the returned value, and the thread reports a later one through the new callback, so
        // none falls between the two.
        std::swap(r->callback, cb);
        flags = r->flags;
    }
    cb.reset(); // the old callback goes with no lock held
    _core->wait_for_call(r);
    // The first callback is what makes a socket known to the thread. Activation comes after the
    // swap, so the thread does not meet the record before its callback is in place.
    if (_core->activate(r))
        _core->wake();
    return flags;
}

// Sets the bits without an interest, so the thread clears them on its next pass and calls the
// owner, which serves as a request to be called back. Bits other than the two would-block bits are
// ignored. A repeated request changes nothing and adds no dirty entry while the first is
// outstanding.
void socket_group_manager::shared::set_would_block(socket_record* r, std::uint32_t mask) {
    bool dirty = false;
    {
        std::lock_guard guard(r->lock);
        const std::uint32_t before = r->flags;
        r->flags |= mask & (sf::read_would_block | sf::write_would_block);
        dirty = r->flags != before && (r->flags & pf::registered);
    }
    if (dirty)
        _core->mark_dirty(r);
}

void socket_group_manager::shared::fail(socket_record* r, error_stack&& errors) {
    bool dirty = false;
    {
        std::lock_guard guard(r->lock);
        // The first failure wins: the errors given with a later one are left with the caller.
        if (r->flags & sf::error)
            return;
        // The pending bit makes the thread announce this failure through the callback. For a
        // record that is not registered yet, both bits wait until take_new() queues it.
        r->flags |= sf::error | pf::error_notification_pending;
        std::swap(r->errors, errors);
        dirty = (r->flags & pf::registered) != 0;
    }
    if (dirty)
        _core->mark_dirty(r);
}

void socket_group_manager::shared::post_flags_changed(socket_record* r) {
    bool dirty = false;
    {
        std::lock_guard guard(r->lock);
        // Posts are merged: two made before the thread gets to the record lead to one call, and
        // the thread clears the bit before it makes that call.
        if (r->flags & sf::posted_flags_changed)
            return;
        r->flags |= sf::posted_flags_changed;
        dirty = (r->flags & pf::registered) != 0;
    }
    if (dirty)
        _core->mark_dirty(r);
}

void socket_group_manager::shared::get_errors(socket_record* r, error_stack& out) {
    std::lock_guard guard(r->lock);
    // Appended, so whatever the caller's stack already holds stays.
    out.append(r->errors.entries());
}

void socket_group_manager::record_error(socket_record& record, int code, array_const_ref<char> note,
                                        const location& where, bool note_on_socket_entry) {
    // Pushes a socket-level entry, when the code maps to one, and then the system error itself; a
    // code without a mapping yields the system entry alone. The flags are left to the caller, who
    // sets sf::error and holds the record lock once the record is shared.
    if (optional<error_kind> kind = socket_error_kind(code))
        record.errors.push(krel::network::socket_error::make_error_code(static_cast<std::int32_t>(*kind)),
                           where, note_on_socket_entry ? note : array_const_ref<char>());
    record.errors.push(system_error::make(code), where, note);
}

// ---- creation ----------------------------------------------------------------------------------------

traffic_type traffic_type_of(std::int32_t tos) noexcept {
    // The top three bits decide. A value of 0xB8 gives 0xB8 & 0xE0 == 0xA0, which falls to the
    // default and counts as audio_video; 0x28 gives 0x20, background; 0xC0 is control.
    switch (tos & 0xE0) {
    case 0x00:
        return traffic_type::best_effort;
    case 0x20:
        return traffic_type::background;
    case 0xC0:
    case 0xE0:
        return traffic_type::control;
    default:
        return traffic_type::audio_video;
    }
}

socket_group_manager::qos_manager::qos_manager(std::int32_t tos) noexcept
    : _type(traffic_type_of(tos)), _tos(tos) {}

int socket_group_manager::qos_manager::priority() const noexcept {
    // The kernel's own queueing bands (TC_PRIO_*); 6 is the highest a process may set without
    // CAP_NET_ADMIN.
    switch (_type) {
    case traffic_type::background:
        return 2;
    case traffic_type::audio_video:
        return 5;
    case traffic_type::control:
        return 6;
    case traffic_type::best_effort:
        break;
    }
    return 0;
}

// Sets the priority once per socket. After a failure _applied stays false, so the next call tries
// again. The callers in this file hold the manager's lock, as datagram writes may come from
// several threads.
void socket_group_manager::qos_manager::handle_remote_address(int handle) {
    if (_applied || handle < 0)
        return;
    if (const int e = set_int_option(handle, SOL_SOCKET, SO_PRIORITY, priority()); e != 0) {
        if (auto s = open_log("krel::network::low_latency::platform::socket_group_manager::qos_manager::"
                              "handle_remote_address",
                              "\nFailed to set TOS byte for socket.")) {
            s.add_field("Type of Service", _tos);
            s.add_field("Reason", "setsockopt(SOL_SOCKET, SO_PRIORITY) failed");
            s.add_system_error_field("Error Code", e);
        }
        return;
    }
    _applied = true;
}

// Chooses the address family, opens the descriptor and sets its options. An unsupported protocol
// or a failed mandatory option gives false and leaves out untouched, whereas failures of the TOS
// and error-queue options do not stop the creation. Address conversion is settled here as well, so
// later calls need not know the family.
bool socket_group_manager::create_socket(std::unique_ptr<socket_record>& out, socket_kind kind,
                                         std::int32_t protocol, const creation_input& input,
                                         incident::custom& statement) {
    // Starts from IPv6 with dual stack and narrows it by what is known. A local IPv4 address gives
    // an IPv4 socket, and a local IPv6 address an IPv6 socket without the dual-stack step. A local
    // address with just a port says nothing about the family, so the remote address decides; if
    // that is silent too, dual stack remains.
    bool v6 = true;
    bool dual = true;
    auto by_remote = [&] {
        if (input.remote == nullptr || !input.remote->has_value())
            return;
        const address& r = **input.remote;
        if (r.ipv4 != 0) {
            v6 = false;
            dual = false;
        } else if (r.has_ipv6()) {
            dual = false;
        }
    };
    // An explicit wish for dual stack outweighs both addresses.
    if (input.use_dual_stack) {
        // IPv6 with dual stack.
    } else if (input.local != nullptr && input.local->has_value()) {
        const address& l = **input.local;
        if (l.ipv4 != 0) {
            v6 = false;
            dual = false;
        } else if (l.has_ipv6()) {
            dual = false;
        } else {
            by_remote();
        }
    } else {
        by_remote();
    }
    const int family = v6 ? AF_INET6 : AF_INET;

    // protocol is a plain integer drawn from one of two enumerations, so it means something only
    // together with the socket kind. Each branch below therefore tests both.
    int type = 0;
    int proto = 0;
    const char* step = nullptr;
    if (kind == socket_kind::datagram &&
        protocol == static_cast<std::int32_t>(krel::network::datagram_protocol::udp)) {
        type = SOCK_DGRAM;
        proto = IPPROTO_UDP;
        step = "try_create_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP)";
    } else if (kind == socket_kind::datagram &&
               protocol == static_cast<std::int32_t>(krel::network::datagram_protocol::icmp)) {
        type = SOCK_RAW;
        proto = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
        step = "try_create_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMP)";
    } else if (kind != socket_kind::datagram &&
               protocol == static_cast<std::int32_t>(krel::network::stream_protocol::tcp)) {
        type = SOCK_STREAM;
        proto = IPPROTO_TCP;
        step = "try_create_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP)";
    } else {
        if (statement) {
            statement.add_field("Reason", "The desired socket protocol is not supported.");
            if (kind == socket_kind::datagram)
                statement.add_field("Desired Socket Protocol",
                                    krel::network::datagram_protocol_text(
                                        static_cast<krel::network::datagram_protocol>(protocol)));
            else
                statement.add_field("Desired Socket Protocol",
                                    krel::network::stream_protocol_text(
                                        static_cast<krel::network::stream_protocol>(protocol)));
        }
        return false;
    }

    // The error code is passed by value, so errno has been read before the statement's own calls
    // can change it. The result is false in each case, which lets callers return it directly.
    auto fail_step = [&](const char* text, int e) {
        if (statement) {
            statement.add_formatted_field("Reason", "%{} failed", text);
            statement.add_system_error_field("Error Code", e);
        }
        return false;
    };

    // Non-blocking and close-on-exec from the start: the descriptor is never blocking, not even for
    // a moment, and never leaks into a started program.
    const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    if (fd < 0)
        return fail_step(step, errno);
    // From here on the record owns the descriptor: each failing return below destroys the record,
    // which closes it.
    auto record = std::make_unique<socket_record>();
    record->handle = fd;
    record->kind = kind;

    if (dual) {
        // Set explicitly because the default for new sockets is a system-wide setting. With the
        // option off, one IPv6 socket also serves IPv4 peers.
        if (const int e = set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0); e != 0)
            return fail_step("enable_ipv6_dual_stack()", e);
    }
    if (kind != socket_kind::datagram) {
        if (const int e = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); e != 0)
            return fail_step("setsockopt(SOL_SOCKET, SO_KEEPALIVE = 1)", e);
        // With lingering off, close() returns at once and the kernel goes on sending what is
        // queued. The group thread may close sockets, so it must not be held up there.
        const linger off{0, 0};
        if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0)
            return fail_step("setsockopt(SOL_SOCKET, SO_LINGER = {false, 0})", errno);
        // A listener takes SO_REUSEADDR: on Linux it still refuses a second listener on the address
        // (exclusive, as the listening port must be), but it lets a program started again listen at
        // once beside the connections its last run left in TIME_WAIT, which otherwise block the port
        // for a minute. A connecting socket keeps its address to itself. Unacknowledged data gives up
        // after 30 seconds.
        if (kind == socket_kind::listener) {
            if (const int e = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); e != 0)
                return fail_step("setsockopt(SOL_SOCKET, SO_REUSEADDR = 1)", e);
        }
        if (const int e = set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 30'000); e != 0)
            return fail_step("setsockopt(IPPROTO_TCP, TCP_USER_TIMEOUT = 30000)", e);
    }

    if (input.tos != 0) {
        const char* failure = kind == socket_kind::datagram ? "\nFailed to set TOS byte for datagram socket."
                                                            : "\nFailed to set TOS byte for stream socket.";
        auto log_tos = [&](const char* reason, int e) {
            if (auto s = open_log(create_function, failure)) {
                s.add_field("Type of Service", input.tos);
                s.add_field("Reason", reason);
                s.add_system_error_field("Error Code", e);
            }
        };
        // A dual-stack socket needs both options, since IPv4 traffic takes its marking from IP_TOS
        // and IPv6 traffic from IPV6_TCLASS. A refusal is logged and the socket is used without
        // the marking.
        if (!v6 || dual) {
            if (const int e = set_int_option(fd, IPPROTO_IP, IP_TOS, input.tos); e != 0)
                log_tos("setsockopt(IPPROTO_IP, IP_TOS) failed", e);
        }
        if (v6) {
            if (const int e = set_int_option(fd, IPPROTO_IPV6, IPV6_TCLASS, input.tos); e != 0)
                log_tos("setsockopt(IPPROTO_IPV6, IPV6_TCLASS) failed", e);
        }
        // Exists only for a non-zero TOS; connect() and the datagram write test for it before they
        // apply the priority.
        record->qos = std::make_unique<qos_manager>(input.tos);
    }
    if (kind == socket_kind::datagram) {
        // ICMP errors about our datagrams (port unreachable and the like) are queued on the socket's
        // error queue, which its read drains into reports for the owner. Without this option the
        // kernel does not report them at all for a socket that is not connected. Failing to set it
        // only costs those reports.
        if (!v6 || dual)
            (void)set_int_option(fd, IPPROTO_IP, IP_RECVERR, 1);
        if (v6)
            (void)set_int_option(fd, IPPROTO_IPV6, IPV6_RECVERR, 1);
    }
    // Kept as a function pointer so that bind, connect and sendto produce an address for this
    // descriptor's family without asking which it is.
    record->converter = v6 ? &communicator::ipv6_socket_address : &communicator::ipv4_socket_address;
    out = std::move(record);
    return true;
}

// Returns true in each case. A failure is stored in the record, so that the owner receives a
// socket object that explains what went wrong and not just an empty one.
bool socket_group_manager::bind(socket_record& record, const optional<address>* local,
                                incident::custom& statement) {
    // With no local address, or an empty one, the socket stays unbound and the kernel picks the
    // address when it is needed.
    if (local == nullptr || !local->has_value() || empty_address(**local))
        return true;
    {
        std::lock_guard guard(record.lock);
        if (!record.errors.empty())
            return true;
    }
    const sockaddr_storage storage = record.converter(**local);
    if (::bind(record.handle, reinterpret_cast<const sockaddr*>(&storage), storage_length(storage)) == 0)
        return true;
    // Saved first, because the logging below may change errno.
    const int e = errno;
    if (statement) {
        statement.add_field("Local Address", **local);
        statement.add_field("Reason", "bind() failed");
        statement.add_system_error_field("Error Code", e);
    }
    std::lock_guard guard(record.lock);
    // No notification is marked pending, so the thread will not call about this failure. The owner
    // finds the error bit in the flags that installing its callback returns.
    record.flags |= sf::error;
    record_error(record, e, "bind()", KREL_LOCATION);
    return true;
}

namespace {

// The index of the adapter that holds the socket's local address; 0 (the system chooses) for a
// wildcard address or when none matches.
unsigned interface_index_of(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    // to_address() reads the bound address back from the kernel's form; a wildcard has neither
    // address set and identifies no adapter.
    const address mine = to_address(local);
    if (mine.ipv4 == 0 && !mine.has_ipv6())
        return 0;
    adapter_list list;
    if (adapters(AF_UNSPEC, adapter_flags::none, list) != 0)
        return 0;
    for (const adapter& a : list) {
        // Each family is compared only when the socket's own address has it. Without that test two
        // IPv6 addresses would match simply because both have ipv4 == 0.
        for (const adapter_address& u : a.unicast) {
            const address theirs = to_address(u.address);
            if ((mine.ipv4 != 0 && theirs.ipv4 == mine.ipv4) || (mine.has_ipv6() && theirs.ipv6 == mine.ipv6))
                return a.index;
        }
    }
    return 0;
}

} // namespace

// A unicast target is connected, while a multicast target is joined and the socket left
// unconnected. As in bind(), the result is true in each case and failures are stored in the
// record.
bool socket_group_manager::connect(socket_record& record, const optional<address>* remote,
                                   incident::custom& statement) {
    {
        std::lock_guard guard(record.lock);
        // Stored even if bind() has already failed, so that endpoints() can name the intended
        // remote address. For a multicast group this is the sole source, as the kernel knows no
        // peer.
        if (remote != nullptr)
            record.remote = *remote;
        if (!record.errors.empty())
            return true;
    }
    int e = 0;
    const char* step = "connect()";
    if (remote == nullptr || !remote->has_value()) {
        // A missing remote address is reported with the code the kernel gives for an unusable
        // address family, so it passes through the same error path as a real failure.
        e = EAFNOSUPPORT;
    } else {
        const address& to = **remote;
        // Applied before the connect, so that the first packets of a connection already carry the
        // priority.
        if (record.qos) {
            std::lock_guard guard(record.qos->lock);
            record.qos->handle_remote_address(record.handle);
        }
        // IPv4 multicast is the range whose top four bits are 1110. For example, 0xEF010203 >> 28
        // is 0xE and joins a group, whereas 0x0A000001 >> 28 is 0 and goes on to an ordinary
        // connect.
        if ((to.ipv4 >> 28) == 0xE) {
            group_req request{};
            request.gr_interface = interface_index_of(record.handle);
            request.gr_group = communicator::ipv4_socket_address(to);
            // step is updated before each call, so that the log and the stored error name the
            // option that failed.
            step = "setsockopt(IPPROTO_IP, MCAST_JOIN_GROUP)";
            if (::setsockopt(record.handle, IPPROTO_IP, MCAST_JOIN_GROUP, &request, sizeof request) != 0) {
                e = errno;
            } else {
                step = "setsockopt(IPPROTO_IP, IP_MULTICAST_TTL = 3)";
                e = set_int_option(record.handle, IPPROTO_IP, IP_MULTICAST_TTL, 3);
            }
        } else if (to.ipv4 == 0 && to.ipv6[0] >= 0xFF00) {
            // IPv6 multicast addresses begin with the byte 0xFF: a first word of 0xFF02 qualifies,
            // 0xFE80 does not.
            group_req request{};
            request.gr_interface = interface_index_of(record.handle);
            request.gr_group = communicator::ipv6_socket_address(to);
            step = "setsockopt(IPPROTO_IPV6, MCAST_JOIN_GROUP)";
            if (::setsockopt(record.handle, IPPROTO_IPV6, MCAST_JOIN_GROUP, &request, sizeof request) != 0) {
                e = errno;
            } else {
                step = "setsockopt(IPPROTO_IPV6, IPV6_MULTICAST_HOPS = 3)";
                e = set_int_option(record.handle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 3);
            }
        } else {
            const sockaddr_storage storage = record.converter(to);
            if (::connect(record.handle, reinterpret_cast<const sockaddr*>(&storage),
                          storage_length(storage)) != 0)
                e = errno;
            // The usual outcome for a stream socket, not a failure. The flags make the group
            // thread wait for writability, and handle_events() then asks SO_ERROR how the connect
            // ended. Until that report the owner sees write_would_block.
            if (e == EINPROGRESS || is_would_block(e)) {
                std::lock_guard guard(record.lock);
                record.flags |= sf::write_would_block | pf::write_interest | pf::connecting;
                return true;
            }
        }
    }
    if (e == 0)
        return true;
    if (statement) {
        if (remote != nullptr && remote->has_value())
            statement.add_field("Remote Address", **remote);
        statement.add_formatted_field("Reason", "%{} failed", step);
        statement.add_system_error_field("Error Code", e);
    }
    std::lock_guard guard(record.lock);
    record.flags |= sf::error;
    record_error(record, e, step, KREL_LOCATION);
    return true;
}

// Follows the pattern of bind(): it is skipped if an earlier step failed, its own failure goes
// into the record, and the result is true.
bool socket_group_manager::listen(socket_record& record, incident::custom& statement) {
    {
        std::lock_guard guard(record.lock);
        if (!record.errors.empty())
            return true;
    }
    if (::listen(record.handle, SOMAXCONN) == 0)
        return true;
    const int e = errno;
    if (statement) {
        statement.add_field("Reason", "listen() failed");
        statement.add_system_error_field("Error Code", e);
    }
    std::lock_guard guard(record.lock);
    record.flags |= sf::error;
    record_error(record, e, "listen()", KREL_LOCATION);
    return true;
}

namespace {

// The common start of the four entry points: the settings, the TOS log and the open statement.
struct entry_start {
    ll::communicator::creation_settings settings;
    incident::custom statement;
};

entry_start begin_entry(const ll::communicator& comm, std::int32_t traffic_class, const char* function,
                        const char* cannot) {
    entry_start out{comm.settings_for(traffic_class), {}};
    if (out.settings.tos != 0) {
        // Logged as a statement of its own, because the one opened below is cancelled when the
        // creation succeeds.
        if (auto s = open_log(function, "\nCreating socket with non-zero TOS byte."))
            s.add_field("Type of Service", out.settings.tos);
    }
    // Opened before the work starts, so that each step can add its reason where it fails; settle()
    // decides at the end whether it is written.
    out.statement = open_log(function, cannot);
    return out;
}

// Writes the statement only when the socket has errors.
void settle(incident::custom& statement, socket_group_manager::socket_record& record) {
    bool failed = false;
    {
        std::lock_guard guard(record.lock);
        failed = !record.errors.empty();
    }
    if (!failed)
        statement.cancel();
}

} // namespace

// An unsupported protocol or a descriptor that cannot be set up yields an empty socket. A failed
// bind or connect still yields a socket, with the failure stored in its record, so an owner has to
// look at the flags as well as at whether the socket is empty.
void socket_group_manager::connect_datagram(const shared_ptr<shared>& group, ll::datagram_socket& out,
                                            const optional<address>* local, const optional<address>* remote,
                                            const krel::network::datagram_socket_options& options,
                                            const ll::communicator& settings) {
    entry_start start =
        begin_entry(settings, options.traffic_class,
                    "krel::network::low_latency::platform::socket_group_manager::connect_datagram",
                    "\nCannot create datagram socket.");
    std::unique_ptr<socket_record> record;
    if (!create_socket(record, socket_kind::datagram, static_cast<std::int32_t>(options.protocol),
                       {local, remote, start.settings.tos, start.settings.use_dual_stack}, start.statement)) {
        out = ll::datagram_socket();
        return;
    }
    // Set before the model is built, because building it hands the record to the group.
    record->fail_on_error = options.fail_on_error;
    // The results are not tested: both return true, and connect() skips its work when the record
    // already holds an error.
    bind(*record, local, start.statement);
    connect(*record, remote, start.statement);
    settle(start.statement, *record);
    out = ll::datagram_socket(std::make_unique<ll::datagram_socket::model<datagram_socket>>(
        std::in_place, group, std::move(record)));
}

// Differs from connect_datagram() in having no remote address: the family follows the local
// address or dual stack, and writes are expected to name their destination.
void socket_group_manager::listen_datagram(const shared_ptr<shared>& group, ll::datagram_socket& out,
                                           const optional<address>* local,
                                           const krel::network::datagram_socket_options& options,
                                           const ll::communicator& settings) {
    entry_start start =
        begin_entry(settings, options.traffic_class,
                    "krel::network::low_latency::platform::socket_group_manager::listen_datagram",
                    "\nCannot create datagram socket.");
    std::unique_ptr<socket_record> record;
    if (!create_socket(record, socket_kind::datagram, static_cast<std::int32_t>(options.protocol),
                       {local, nullptr, start.settings.tos, start.settings.use_dual_stack},
                       start.statement)) {
        out = ll::datagram_socket();
        return;
    }
    record->fail_on_error = options.fail_on_error;
    bind(*record, local, start.statement);
    settle(start.statement, *record);
    out = ll::datagram_socket(std::make_unique<ll::datagram_socket::model<datagram_socket>>(
        std::in_place, group, std::move(record)));
}

void socket_group_manager::connect_stream(const shared_ptr<shared>& group, ll::stream_socket& out,
                                          const optional<address>* local, const optional<address>* remote,
                                          const krel::network::stream_socket_options& options,
                                          const ll::communicator& settings) {
    entry_start start =
        begin_entry(settings, options.traffic_class,
                    "krel::network::low_latency::platform::socket_group_manager::connect_stream",
                    "\nCannot create stream socket.");
    // Emptied first, so each early return below leaves the caller with an empty socket and not
    // with the one passed in.
    out = ll::stream_socket();
    if (options.buffered) {
        if (start.statement)
            start.statement.add_field("Reason", "Buffered mode of operation is not supported.");
        return;
    }
    std::unique_ptr<socket_record> record;
    if (!create_socket(record, socket_kind::stream, static_cast<std::int32_t>(options.protocol),
                       {local, remote, start.settings.tos, start.settings.use_dual_stack}, start.statement))
        return;
    // Must be in place before the socket exists, since write() reads it without a lock.
    record->send_chunk_size = options.send_chunk_size;
    bind(*record, local, start.statement);
    connect(*record, remote, start.statement);
    settle(start.statement, *record);
    out = ll::stream_socket(
        std::make_unique<ll::stream_socket::model<stream_socket>>(std::in_place, group, std::move(record)));
}

// The listener itself runs on group, while the connections it accepts are registered with
// accepted_group. The TOS value is handed on because accept() applies it to each new descriptor.
void socket_group_manager::listen_stream(const shared_ptr<shared>& group, ll::stream_socket::listener& out,
                                         const optional<address>* local,
                                         const krel::network::stream_socket_options& options,
                                         const ll::communicator& settings,
                                         const shared_ptr<shared>& accepted_group) {
    entry_start start =
        begin_entry(settings, options.traffic_class,
                    "krel::network::low_latency::platform::socket_group_manager::listen_stream",
                    "\nCannot create listening stream socket.");
    out = ll::stream_socket::listener();
    if (options.buffered) {
        if (start.statement)
            start.statement.add_field("Reason", "Buffered mode of operation is not supported.");
        return;
    }
    std::unique_ptr<socket_record> record;
    if (!create_socket(record, socket_kind::listener, static_cast<std::int32_t>(options.protocol),
                       {local, nullptr, start.settings.tos, start.settings.use_dual_stack}, start.statement))
        return;
    record->send_chunk_size = options.send_chunk_size;
    bind(*record, local, start.statement);
    listen(*record, start.statement);
    settle(start.statement, *record);
    out = ll::stream_socket::listener(
        std::make_unique<ll::stream_socket::listener::model<stream_socket::listener>>(
            std::in_place, group, std::move(record), accepted_group, start.settings.tos));
}

// ---- platform sockets ------------------------------------------------------------------------------

void meter_list::add(const weak_ptr<ll::traffic_meter>& meter) {
    // A meter that is already gone is not stored.
    if (meter.empty() || meter.expired())
        return;
    std::lock_guard guard(_lock);
    _meters.push_back(meter);
}

void meter_list::remove(const weak_ptr<ll::traffic_meter>& meter) {
    std::lock_guard guard(_lock);
    // Matches by control block, which works without locking the weak pointers and still recognises
    // the meter if it has expired. Entries of meters that died without being removed are dropped
    // on the same walk.
    std::erase_if(_meters, [&](const weak_ptr<ll::traffic_meter>& m) {
        return m.empty() || m.expired() || m.control_block() == meter.control_block();
    });
}

namespace {

constexpr const char* datagram_read_function = "krel::network::low_latency::platform::datagram_socket::read";
constexpr const char* datagram_write_function =
    "krel::network::low_latency::platform::datagram_socket::write";

void log_call_failure(const char* function, const char* text, int handle, int e) {
    if (auto s = open_log(function, text)) {
        s.add_field("Socket", handle);
        s.add_system_error_field("Error Code", e);
    }
}

// Sets the would-block bit with its interest; true when the interest was newly set on a registered
// socket and the group must hand it to its registration.
bool note_would_block(record_t& r, std::uint32_t bits) {
    // Traced for reading: the first would-block finds armed == 0 and returns true, and the thread
    // registers EPOLLIN | EPOLLRDHUP. The report clears the interest but leaves the registration.
    // The next would-block finds EPOLLIN still armed and returns false, so a steady flow of
    // packets costs neither a wake-up nor an epoll_ctl() call.
    std::lock_guard guard(r.lock);
    const bool was_interested = (r.flags & bits & (pf::read_interest | pf::write_interest)) != 0;
    r.flags |= bits;
    // If the interest was already set, the group has been told of it. If the record is not
    // registered, take_new() will pick the interest up from the flags.
    if (was_interested || (r.flags & pf::registered) == 0)
        return false;
    // A registration still armed for the direction needs nothing: the descriptor was just found
    // empty (or full), so whatever changes that from now on is an edge the group reports. An edge
    // the group took while nobody was interested has disarmed the direction under this lock, and
    // then the group must poll the socket again.
    const std::uint32_t events = (bits & pf::read_interest) ? std::uint32_t{EPOLLIN} : std::uint32_t{EPOLLOUT};
    return (r.armed & events) == 0;
}

// Records the first fatal failure of a socket; later ones are only returned to their callers.
void fail_once(record_t& r, int e, const char* note) {
    // No callback is queued: the caller that hit the failure learns of it from its own return
    // value.
    std::lock_guard guard(r.lock);
    if (r.flags & sf::error)
        return;
    r.flags |= sf::error;
    socket_group_manager::record_error(r, e, note, KREL_LOCATION);
}

// The local address and the good status are filled in at the very end, so a failed lookup returns
// a result that is not marked no_error.
ll::endpoints query_endpoints(record_t& r, bool datagram, const char* function) {
    ll::endpoints out;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(r.handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        log_call_failure(function, "\ngetsockname() failed.", r.handle, errno);
        return out;
    }
    optional<address> stored;
    {
        std::lock_guard guard(r.lock);
        stored = r.remote;
    }
    // The address given to connect() is preferred over the kernel's answer. It is known while a
    // connect is still in progress, when getpeername() would fail. Accepted sockets have none
    // stored and ask the kernel.
    if (stored.has_value()) {
        out.remote = stored;
    } else {
        sockaddr_storage peer{};
        length = sizeof peer;
        if (::getpeername(r.handle, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            out.remote = to_address(peer);
        } else if (datagram && errno == ENOTCONN) {
            // A datagram socket without a peer is a normal state and gets an empty remote address.
            out.remote = address();
        } else {
            log_call_failure(function, "\ngetpeername() failed.", r.handle, errno);
            return out;
        }
    }
    out.local = to_address(local);
    out.status = ll::endpoints_status::no_error;
    return out;
}

} // namespace

// _record is initialised from group before group is moved into _group, which relies on the class
// declaring _record first. The socket keeps a plain pointer to the record, valid until the
// destructor calls close().
datagram_socket::datagram_socket(shared_ptr<socket_group_manager::shared> group,
                                 std::unique_ptr<socket_group_manager::socket_record> record)
    : _record(group->register_socket(std::move(record))), _group(std::move(group)) {
    if (auto s = open_log("krel::network::low_latency::platform::datagram_socket::datagram_socket", ""))
        s.add_field("Socket", _record->handle);
}

datagram_socket::~datagram_socket() {
    if (auto s = open_log("krel::network::low_latency::platform::datagram_socket::~datagram_socket", ""))
        s.add_field("Socket", _record->handle);
    // Comes after the log statement, since close() may delete the record at once.
    _group->close(_record);
}

void* datagram_socket::query(const guid& id) noexcept {
    return id == datagram_socket_id ? this : nullptr;
}

ll::datagram_socket_flags datagram_socket::flags() {
    return _group->flags(_record);
}

void datagram_socket::drain_error_queue() {
    // Bounded: the error queue is limited by the receive buffer, and this stops after a round of
    // reports even if the network keeps answering while we read.
    for (int round = 0; round < 2 * ll::icmp_report_capacity; ++round) {
        // Receives the destination of the datagram that caused the report, not a sender.
        sockaddr_storage to{};
        alignas(cmsghdr) unsigned char control[512];
        // The kernel returns the start of the offending datagram as the message body; it is cut to
        // 64 bytes here and not used.
        std::uint8_t payload[64];
        iovec io{payload, sizeof payload};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(_record->handle, &message, MSG_ERRQUEUE) < 0)
            return; // EAGAIN when the queue is empty; anything else leaves it for the next read
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
            if (!v4 && !v6)
                continue;
            sock_extended_err ee{};
            // Copied rather than cast, because the data of a control message need not be aligned
            // for the structure.
            std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
            ll::icmp_report report;
            report.error = static_cast<std::int32_t>(ee.ee_errno);
            report.origin = ee.ee_origin;
            report.type = ee.ee_type;
            report.code = ee.ee_code;
            if (message.msg_namelen > 0)
                report.destination = to_address(to);
            // The distance from the control header to its data, needed because cmsg_len counts the
            // header as well.
            const std::size_t header = static_cast<std::size_t>(
                reinterpret_cast<const unsigned char*>(CMSG_DATA(c)) - reinterpret_cast<const unsigned char*>(c));
            // The address of the node that sent the ICMP message follows the error structure. With
            // a 16-byte header, a 16-byte structure and a 16-byte IPv4 address, cmsg_len is 48 and
            // room comes to 48 - 16 - 16 = 16. The test demands at least the family field, and the
            // family is checked before the address is used, as it is unset when no offender is
            // known.
            if (c->cmsg_len >= header + sizeof ee + sizeof(sa_family_t)) {
                sockaddr_storage from{};
                const std::size_t room = std::min<std::size_t>(c->cmsg_len - header - sizeof ee, sizeof from);
                std::memcpy(&from, CMSG_DATA(c) + sizeof ee, room);
                if (from.ss_family == AF_INET || from.ss_family == AF_INET6)
                    report.offender = to_address(from);
            }
            std::lock_guard guard(_icmp_lock);
            // Beyond the capacity reports are counted and not kept, so an owner that does not
            // collect them cannot make the list grow without limit.
            if (_icmp.size() < static_cast<std::size_t>(ll::icmp_report_capacity))
                _icmp.push_back(std::move(report));
            else
                ++_icmp_dropped;
        }
    }
}

void datagram_socket::take_icmp_reports(ll::icmp_reports& out) {
    out = ll::icmp_reports{};
    // Reports and the dropped count are taken in one hold of the lock, so the number handed out
    // belongs to this batch and starts again from 0.
    std::lock_guard guard(_icmp_lock);
    for (ll::icmp_report& r : _icmp)
        out.reports.push_back(std::move(r));
    _icmp.clear();
    out.dropped = std::exchange(_icmp_dropped, 0);
}

ll::datagram_read_result datagram_socket::read(array_ref<std::uint8_t> buffer, optional<address>* sender) {
    // Done before the receive, so reports about earlier sends can be collected even when the read
    // itself finds nothing.
    drain_error_queue();
    for (;;) {
        sockaddr_storage from{};
        iovec io{buffer.data(), static_cast<std::size_t>(buffer.size())};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(_record->handle, &message, 0);
        // 0 is a valid result here: an empty datagram has arrived, and it counts as one datagram
        // of no bytes.
        if (n >= 0) {
            if (message.msg_flags & MSG_TRUNC) {
                // The tail of the datagram is gone: handing out its head as if it were whole would
                // corrupt whatever the owner parses from it.
                log_call_failure(datagram_read_function, "\nrecvfrom() failed.", _record->handle, EMSGSIZE);
                return {0, ll::datagram_read_status::message_too_long};
            }
            if (sender != nullptr)
                *sender = to_address(from);
            _meters.count([n](ll::traffic_meter::counts& c) {
                c.datagram_bytes_read += static_cast<std::uint64_t>(n);
                c.datagrams_read += 1;
            });
            return {static_cast<std::uint32_t>(n), ll::datagram_read_status::no_error};
        }
        const int e = errno;
        // A port-unreachable report from an earlier send is not a receive error of this socket; its
        // details wait on the error queue.
        if (e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) {
            drain_error_queue();
            // The kernel clears such an error by returning it, so the repeated call goes on to the
            // waiting data or to would-block.
            continue;
        }
        if (is_would_block(e)) {
            // mark_dirty() is called after note_would_block() has released the record lock.
            if (note_would_block(*_record, sf::read_would_block | pf::read_interest))
                _group->mark_dirty(_record);
            return {0, ll::datagram_read_status::would_block};
        }
        log_call_failure(datagram_read_function, "\nrecvfrom() failed.", _record->handle, e);
        // Without this option a failed read is reported to its caller and the socket stays in use.
        if (_record->fail_on_error)
            fail_once(*_record, e, "recvfrom()");
        return {0, ll::datagram_read_status::general};
    }
}

ll::datagram_write_result datagram_socket::write(array_const_ref<std::uint8_t> data,
                                                 const optional<address>* destination) {
    const char* call = destination != nullptr ? "sendto()" : "send()";
    int e = 0;
    // Two attempts at most: if the first one fails with the report of an earlier datagram, the
    // second sends this one. If the second fails as well, its code decides the result below.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t n = -1;
        if (destination != nullptr) {
            if (!destination->has_value()) {
                // Leaves the loop with an error of its own, since repeating the call could not
                // supply an address.
                e = EAFNOSUPPORT;
                break;
            }
            if (_record->qos) {
                std::lock_guard guard(_record->qos->lock);
                _record->qos->handle_remote_address(_record->handle);
            }
            const sockaddr_storage to = _record->converter(**destination);
            // MSG_NOSIGNAL turns a broken connection into an error code; without it the process
            // could be sent SIGPIPE.
            n = ::sendto(_record->handle, data.data(), static_cast<std::size_t>(data.size()), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), storage_length(to));
        } else {
            n = ::send(_record->handle, data.data(), static_cast<std::size_t>(data.size()), MSG_NOSIGNAL);
        }
        if (n >= 0) {
            _meters.count([n](ll::traffic_meter::counts& c) {
                c.datagram_bytes_written += static_cast<std::uint64_t>(n);
                c.datagrams_written += 1;
            });
            return {static_cast<std::uint32_t>(n), ll::datagram_write_status::no_error};
        }
        e = errno;
        // An ICMP report about an earlier datagram surfaces on the next call; it does not concern
        // this datagram, which is sent once more (a route that is really missing fails again).
        if (e != ECONNREFUSED && e != EHOSTUNREACH && e != ENETUNREACH && e != EINTR)
            break;
    }
    if (is_would_block(e)) {
        if (note_would_block(*_record, sf::write_would_block | pf::write_interest))
            _group->mark_dirty(_record);
        return {0, ll::datagram_write_status::would_block};
    }
    if (auto s = open_log(datagram_write_function, "")) {
        s.message("\n%{} failed.", call);
        s.add_field("Socket", _record->handle);
        s.add_system_error_field("Error Code", e);
    }
    // An oversized datagram is the caller's matter, so it returns before fail_on_error is looked
    // at and does not fail the socket.
    if (e == EMSGSIZE)
        return {0, ll::datagram_write_status::message_too_long};
    if (_record->fail_on_error)
        fail_once(*_record, e, call);
    if (e == ENETUNREACH)
        return {0, ll::datagram_write_status::network_unreachable};
    if (e == EHOSTUNREACH)
        return {0, ll::datagram_write_status::host_unreachable};
    return {0, ll::datagram_write_status::general};
}

ll::datagram_socket_flags datagram_socket::set_flags_changed_callback(ll::flags_changed_callback&& callback) {
    return _group->set_flags_changed_callback(_record, std::move(callback));
}

void datagram_socket::set_would_block(std::uint32_t mask) {
    _group->set_would_block(_record, mask);
}

ll::endpoints datagram_socket::endpoints() {
    // true allows a socket without a peer, which for datagrams is not an error.
    return query_endpoints(*_record, true,
                           "krel::network::low_latency::platform::datagram_socket::endpoints");
}

void datagram_socket::get_errors(error_stack& out) {
    _group->get_errors(_record, out);
}

void datagram_socket::fail(error_stack&& errors) {
    _group->fail(_record, std::move(errors));
}

void datagram_socket::post_flags_changed() {
    _group->post_flags_changed(_record);
}

void datagram_socket::construct_object(ll::background_object::holder& holder) {
    socket_group_manager::shared::construct_object(_group, holder);
}

stream_socket::stream_socket(shared_ptr<socket_group_manager::shared> group,
                             std::unique_ptr<socket_group_manager::socket_record> record)
    : _record(group->register_socket(std::move(record))), _group(std::move(group)) {
    if (auto s = open_log("krel::network::low_latency::platform::stream_socket::stream_socket", ""))
        s.add_field("Socket", _record->handle);
}

stream_socket::~stream_socket() {
    if (auto s = open_log("krel::network::low_latency::platform::stream_socket::~stream_socket", ""))
        s.add_field("Socket", _record->handle);
    _group->close(_record);
}

void* stream_socket::query(const guid& id) noexcept {
    return id == stream_socket_id ? this : nullptr;
}

ll::stream_socket_flags stream_socket::flags() {
    return _group->flags(_record);
}

ll::stream_read_result stream_socket::read(array_ref<std::uint8_t> buffer) {
    if (buffer.empty())
        return {0,
                ll::stream_read_status::no_error}; // a zero-byte read would look like the end of the stream
    for (;;) {
        const ssize_t n = ::recv(_record->handle, buffer.data(), static_cast<std::size_t>(buffer.size()), 0);
        if (n > 0) {
            _meters.count(
                [n](ll::traffic_meter::counts& c) { c.stream_bytes_read += static_cast<std::uint64_t>(n); });
            return {static_cast<std::uint32_t>(n), ll::stream_read_status::no_error};
        }
        // The peer has finished sending. The mark is set without a callback, because the caller
        // learns it from the status; writing remains possible.
        if (n == 0) {
            std::lock_guard guard(_record->lock);
            _record->flags |= sf::read_finished;
            return {0, ll::stream_read_status::finished};
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (is_would_block(e)) {
            if (note_would_block(*_record, sf::read_would_block | pf::read_interest))
                _group->mark_dirty(_record);
            return {0, ll::stream_read_status::would_block};
        }
        log_call_failure("krel::network::low_latency::platform::stream_socket::read", "\nrecv() failed.",
                         _record->handle, e);
        // Unlike a datagram socket, a stream fails on any other error, since its byte sequence
        // cannot go on after one.
        fail_once(*_record, e, "recv()");
        return {0, ll::stream_read_status::general};
    }
}

// Sends in pieces of at most send_chunk_size until everything is taken or the kernel accepts no
// more. With a chunk of 1000 and 2500 bytes the calls offer 1000, 1000 and 500. The caller must
// compare the returned total with its data, because a partial write is reported as no_error.
ll::stream_write_result stream_socket::write(array_const_ref<std::uint8_t> data) {
    std::uint32_t total = 0;
    std::int32_t offset = 0;
    // Zero or a negative size means no limit; the largest 32-bit value then leaves data.size() -
    // offset as the smaller number.
    const std::int32_t chunk = _record->send_chunk_size > 0 ? _record->send_chunk_size : 0x7FFFFFFF;
    while (offset < data.size()) {
        const std::int32_t offered = std::min(chunk, data.size() - offset);
        const ssize_t n =
            ::send(_record->handle, data.data() + offset, static_cast<std::size_t>(offered), MSG_NOSIGNAL);
        if (n >= 0) {
            _meters.count([n](ll::traffic_meter::counts& c) {
                c.stream_bytes_written += static_cast<std::uint64_t>(n);
            });
            total += static_cast<std::uint32_t>(n);
            offset += static_cast<std::int32_t>(n);
            // A short send means the buffer is full for now. No interest is recorded yet; the next
            // write runs into would-block and records it.
            if (n < offered)
                break;
            continue;
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (is_would_block(e)) {
            // The interest is noted even when some bytes have gone out. After two of three chunks
            // the result is the total with no_error, while write_would_block is already set and
            // the thread will report when writing can go on.
            if (note_would_block(*_record, sf::write_would_block | pf::write_interest))
                _group->mark_dirty(_record);
            return {total,
                    total == 0 ? ll::stream_write_status::would_block : ll::stream_write_status::no_error};
        }
        log_call_failure("krel::network::low_latency::platform::stream_socket::write", "\nsend() failed.",
                         _record->handle, e);
        fail_once(*_record, e, "send()");
        return {0, ll::stream_write_status::general};
    }
    return {total, ll::stream_write_status::no_error};
}

ll::stream_socket_flags stream_socket::finish_write() {
    // Ends the sending direction only, so data from the peer can still be read. The returned flags
    // are read in the same hold of the lock that sets write_finished.
    if (::shutdown(_record->handle, SHUT_WR) == 0) {
        std::lock_guard guard(_record->lock);
        _record->flags |= sf::write_finished;
        return _record->flags;
    }
    const int e = errno;
    log_call_failure("krel::network::low_latency::platform::stream_socket::finish_write",
                     "\nshutdown_write() failed.", _record->handle, e);
    fail_once(*_record, e, "shutdown_write()");
    return _group->flags(_record);
}

ll::stream_socket_flags stream_socket::set_flags_changed_callback(ll::flags_changed_callback&& callback) {
    return _group->set_flags_changed_callback(_record, std::move(callback));
}

void stream_socket::set_would_block(std::uint32_t mask) {
    _group->set_would_block(_record, mask);
}

ll::endpoints stream_socket::endpoints() {
    return query_endpoints(*_record, false, "krel::network::low_latency::platform::stream_socket::endpoints");
}

void stream_socket::get_errors(error_stack& out) {
    _group->get_errors(_record, out);
}

void stream_socket::fail(error_stack&& errors) {
    _group->fail(_record, std::move(errors));
}

void stream_socket::post_flags_changed() {
    _group->post_flags_changed(_record);
}

void stream_socket::construct_object(ll::background_object::holder& holder) {
    socket_group_manager::shared::construct_object(_group, holder);
}

// Registers the listener with its own group and keeps a reference to the group for accepted
// sockets, so that group stays alive between connections. As with the sockets, _record must be
// declared before _group.
stream_socket::listener::listener(shared_ptr<socket_group_manager::shared> group,
                                  std::unique_ptr<socket_group_manager::socket_record> record,
                                  shared_ptr<socket_group_manager::shared> accepted_group, std::int32_t tos)
    : _record(group->register_socket(std::move(record))), _group(std::move(group)),
      _accepted_group(std::move(accepted_group)), _tos(tos) {
    if (auto s = open_log("krel::network::low_latency::platform::stream_socket::listener::listener", ""))
        s.add_field("Socket", _record->handle);
}

stream_socket::listener::~listener() {
    if (auto s = open_log("krel::network::low_latency::platform::stream_socket::listener::~listener", ""))
        s.add_field("Socket", _record->handle);
    _group->close(_record);
}

ll::stream_socket_flags stream_socket::listener::flags() {
    return _group->flags(_record);
}

ll::accept_result stream_socket::listener::accept() {
    constexpr const char* function = "krel::network::low_latency::platform::stream_socket::listener::accept";
    int fd = -1;
    for (;;) {
        // The flags are given again because on Linux an accepted descriptor does not inherit the
        // listener's non-blocking mode. The peer address is not fetched here; endpoints() asks for
        // it when it is wanted.
        fd = ::accept4(_record->handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR)
            break;
    }
    if (fd < 0) {
        const int e = errno;
        if (is_would_block(e)) {
            if (note_would_block(*_record, sf::read_would_block | pf::read_interest))
                _group->mark_dirty(_record);
            return {ll::stream_socket(), ll::accept_status::would_block};
        }
        log_call_failure(function, "\naccept() failed.", _record->handle, e);
        // Fails the listener itself, in contrast to the set-up errors below, which concern a
        // single connection.
        fail_once(*_record, e, "accept()");
        return {ll::stream_socket(), ll::accept_status::general};
    }
    auto accepted = std::make_unique<socket_group_manager::socket_record>();
    accepted->handle = fd; // closed with the record on every early return below
    accepted->kind = socket_group_manager::socket_kind::stream;
    const linger off{0, 0};
    const char* failed = nullptr;
    int e = 0;
    if ((e = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) != 0) {
        failed = "setsockopt(SOL_SOCKET, SO_KEEPALIVE = 1)";
    } else if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) {
        e = errno;
        failed = "setsockopt(SOL_SOCKET, SO_LINGER = {false, 0})";
    }
    // Only the accepted connection is given up: the record closes its descriptor, and the listener
    // goes on accepting.
    if (failed != nullptr) {
        if (auto s = open_log(function, "\nFailed to setup accepted socket.")) {
            s.add_field("Listening Socket", _record->handle);
            s.add_field("Accepted Socket", fd);
            s.add_formatted_field("Reason", "%{} failed", failed);
            s.add_system_error_field("Error Code", e);
        }
        return {ll::stream_socket(), ll::accept_status::general};
    }
    if (_tos != 0) {
        auto log_tos = [&](const char* reason, int code) {
            if (auto s = open_log(function, "\nFailed to set TOS byte for stream socket.")) {
                s.add_field("Type of Service", _tos);
                s.add_field("Reason", reason);
                s.add_system_error_field("Error Code", code);
            }
        };
        // Both are tried whatever the family: a dual-stack listener accepts either.
        if (const int code = set_int_option(fd, IPPROTO_IP, IP_TOS, _tos); code != 0)
            log_tos("setsockopt(IPPROTO_IP, IP_TOS) failed", code);
        if (const int code = set_int_option(fd, IPPROTO_IPV6, IPV6_TCLASS, _tos); code != 0)
            log_tos("setsockopt(IPPROTO_IPV6, IPV6_TCLASS) failed", code);
    }
    // The accepted descriptor has the listener's address family, so the same conversion fits it.
    accepted->converter = _record->converter;
    accepted->send_chunk_size = _record->send_chunk_size;
    // The new socket joins the accepted group, so its callbacks run on that group's thread, which
    // may differ from the thread that reports the listener.
    return {ll::stream_socket(std::make_unique<ll::stream_socket::model<stream_socket>>(
                std::in_place, _accepted_group, std::move(accepted))),
            ll::accept_status::no_error};
}

ll::stream_socket_flags
stream_socket::listener::set_flags_changed_callback(ll::flags_changed_callback&& callback) {
    return _group->set_flags_changed_callback(_record, std::move(callback));
}

void stream_socket::listener::set_would_block() {
    // Accepting counts as the read direction, and a listener has no write direction to ask about.
    _group->set_would_block(_record, sf::read_would_block);
}

ll::endpoint_result stream_socket::listener::endpoint() {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(_record->handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        log_call_failure("krel::network::low_latency::platform::stream_socket::listener::endpoint",
                         "\ngetsockname() failed.", _record->handle, errno);
        return {};
    }
    return {to_address(local), ll::endpoints_status::no_error};
}

void stream_socket::listener::get_errors(error_stack& out) {
    _group->get_errors(_record, out);
}

void stream_socket::listener::fail(error_stack&& errors) {
    _group->fail(_record, std::move(errors));
}

void stream_socket::listener::post_flags_changed() {
    _group->post_flags_changed(_record);
}

void stream_socket::listener::construct_object(ll::background_object::holder& holder) {
    socket_group_manager::shared::construct_object(_group, holder);
}

// ---- communicator ----------------------------------------------------------------------------------

communicator::communicator() = default;

communicator::~communicator() {
    std::vector<entry> doomed;
    {
        // The entries are swapped out under the lock and destroyed after it. Dropping the last
        // reference to a group waits for its thread, and that thread may be inside a call that
        // needs this lock.
        std::lock_guard guard(_groups_lock);
        doomed.swap(_groups);
    }
    // Groups still referenced by live sockets go on until their last socket goes.
}

sockaddr_storage communicator::ipv4_socket_address(const address& a) noexcept {
    return from_ipv4(a);
}

sockaddr_storage communicator::ipv6_socket_address(const address& a) noexcept {
    return from_ipv6(a);
}

std::size_t communicator::group_count() const {
    std::lock_guard guard(_groups_lock);
    return _groups.size();
}

// Finds the group of that name or starts it, and uses the occasion to drop groups nobody uses. A
// non-null default_group also asks for the group with the empty name. The list stays sorted by
// name, which the binary search below depends on.
shared_ptr<socket_group_manager::shared>
communicator::take_group(array_const_ref<char> name,
                         shared_ptr<socket_group_manager::shared>* default_group) {
    std::vector<entry> doomed;
    shared_ptr<socket_group_manager::shared> found;
    {
        std::lock_guard guard(_groups_lock);
        // A requested group is kept even when it is idle, which saves stopping its thread only to
        // start another one.
        auto requested = [&](const string& n) {
            return array_const_ref<char>(n) == name || (default_group != nullptr && n.empty());
        };
        std::vector<entry> kept;
        // Room for the two groups this call may add, so the insertions below need not allocate
        // again.
        kept.reserve(_groups.size() + 2);
        for (entry& e : _groups) {
            // The list itself holds one reference, so a count of 1 means that no socket, listener
            // or constructed object uses the group. New references are handed out from the list
            // under this lock. Entries are moved in their old order, so kept is still sorted.
            if (requested(e.name) || e.group.use_count() > 1)
                kept.push_back(std::move(e));
            else
                doomed.push_back(std::move(e));
        }
        _groups.swap(kept);
        auto get = [&](array_const_ref<char> n) {
            auto it = std::lower_bound(_groups.begin(), _groups.end(), n,
                                       [](const entry& e, array_const_ref<char> key) {
                                           return array_const_ref<char>(e.name) < key;
                                       });
            // lower_bound() gives the first entry not below the name, which is either the match or
            // the place where a new entry keeps the order. Creating the group starts its thread
            // here.
            if (it == _groups.end() || array_const_ref<char>(it->name) != n)
                it = _groups.insert(it, entry{string(n), make_shared<socket_group_manager::shared>(n)});
            return it->group;
        };
        // If name is empty too, the call below finds the group made here, and both results are the
        // same group.
        if (default_group != nullptr)
            *default_group = get(array_const_ref<char>());
        found = get(name);
    }
    // Idle groups stop here, after the lock: a group thread that creates a socket from its callback
    // must not wait on the lock of a call that waits for it.
    doomed.clear();
    return found;
}

void communicator::connect_stream(ll::stream_socket& out, const optional<address>* local,
                                  const optional<address>* remote,
                                  const krel::network::stream_socket_options& options,
                                  array_const_ref<char> group) {
    // The socket takes its own reference to the group. If no socket results, the group stays in
    // the list without users until a later take_group() drops it.
    socket_group_manager::connect_stream(take_group(group), out, local, remote, options, *this);
}

void communicator::listen_stream(ll::stream_socket::listener& out, const optional<address>* local,
                                 const krel::network::stream_socket_options& options,
                                 array_const_ref<char> group) {
    // The listener is served by the group with the empty name, while the named group serves the
    // accepted connections, so a busy group does not delay the reporting of new ones.
    shared_ptr<socket_group_manager::shared> listener_group;
    shared_ptr<socket_group_manager::shared> accepted = take_group(group, &listener_group);
    socket_group_manager::listen_stream(listener_group, out, local, options, *this, accepted);
}

void communicator::connect_datagram(ll::datagram_socket& out, const optional<address>* local,
                                    const optional<address>* remote,
                                    const krel::network::datagram_socket_options& options,
                                    array_const_ref<char> group) {
    socket_group_manager::connect_datagram(take_group(group), out, local, remote, options, *this);
}

void communicator::listen_datagram(ll::datagram_socket& out, const optional<address>* local,
                                   const krel::network::datagram_socket_options& options,
                                   array_const_ref<char> group) {
    socket_group_manager::listen_datagram(take_group(group), out, local, options, *this);
}

void communicator::construct_object(ll::background_object::holder& holder, array_const_ref<char> group) {
    socket_group_manager::shared::construct_object(take_group(group), holder);
}

shared_ptr<ll::communicator> make_platform_communicator() {
    return make_shared<communicator>();
}

} // namespace krel::posix::network::low_latency
