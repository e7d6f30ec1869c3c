#include "krel_thread.h"

#include "Posix/krel_native_thread_Posix.h"
#include "Posix/krel_sync_Posix.h"
#include "detail/krel_runtime_log.h"
#include "krel_exception.h"

#include <charconv>
#include <utility>

namespace krel::thread {
namespace {

void* thread_main(void* arg) {
    auto_ptr<procedure> p(static_cast<procedure*>(arg));
    p->run();
    return nullptr;
}

} // namespace

procedure::~procedure() = default;

handle::handle(handle&& other) noexcept
    : _thread(other._thread), _joinable(std::exchange(other._joinable, false)) {}

handle& handle::operator=(handle&& other) noexcept {
    if (this != &other) {
        if (_joinable)
            posix::detach_thread(_thread);
        _thread = other._thread;
        _joinable = std::exchange(other._joinable, false);
    }
    return *this;
}

handle::~handle() {
    if (_joinable)
        posix::detach_thread(_thread);
}

void handle::wait() noexcept {
    if (!_joinable)
        return;
    _joinable = false;
    // A join of the calling thread fails and would leave the thread neither joined nor detached.
    if (::pthread_equal(_thread, ::pthread_self()))
        posix::detach_thread(_thread);
    else
        posix::join_thread(_thread);
}

bool join_or_let_go(std::thread& t) noexcept {
    if (!t.joinable())
        return false;
    if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}

handle try_begin(auto_ptr<procedure> p) {
    handle h;
    procedure* raw = p.release();
    if (posix::start_thread(h._thread, &thread_main, raw) != 0) {
        delete raw;
        return h;
    }
    h._joinable = true;
    return h;
}

handle begin(handle h, const location& where) {
    if (h.is_null())
        throw_general_exception("krel::thread::try_begin failed", where);
    return h;
}

std::uint32_t current_id() noexcept {
    return posix::current_thread_id();
}

void append_id(string& out, std::uint32_t id) {
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(end - digits)));
}

// --- server_base ---

server_base::server_base(const message::source& creator)
    : _requests(std::make_unique<posix::semaphore>(0)), _self(make_shared<self_cell>(self_cell{this})),
      _owner(creator.owner_context()) {}

server_base::~server_base() {
    _owner.reset();
    _self.reset();
    // A worker still running here means the concrete server forgot stop(); let it run on detached
    // rather than block the owner thread.
}

void server_base::start() {
    auto_ptr<procedure> body(
        new callback_procedure(callback<void()>([this] { worker_main(); }, KREL_LOCATION)));
    handle h = begin(try_begin(std::move(body)), KREL_LOCATION);
    _worker = std::move(h); // a previous handle is closed, not waited for
}

void server_base::signal() {
    _requests->release();
}

void server_base::stop() {
    {
        std::lock_guard guard(_lock);
        _stop = true;
    }
    _requests->release();
    _worker.wait();
}

bool server_base::is_stopping() const {
    std::lock_guard guard(_lock);
    return _stop;
}

void server_base::worker_main() {
    on_thread_start();
    try {
        for (;;) {
            _requests->wait();
            if (is_stopping())
                break;
            serve_one();
        }
    } catch (const krel::exception& e) {
        // A failing server ends its worker; the owner sees the stop when it asks, the log says why.
        hidden::log_ignored_exception(KREL_LOCATION, "krel::server_base::worker_main", &e);
    } catch (...) {
        hidden::log_ignored_exception(KREL_LOCATION, "krel::server_base::worker_main", nullptr);
    }
    on_thread_exit();
}

void server_base::post_back() {
    weak_ptr<self_cell> self(_self);
    _owner->post(make_message(
        [self] {
            if (shared_ptr<self_cell> alive = self.lock())
                alive->server->on_owner_notify();
        },
        KREL_LOCATION));
}

} // namespace krel::thread
