#include "Qt/krel_qt_message_loop.h"

#include "Posix/krel_message_loop_Posix.h"
#include "krel_exception.h"
#include "krel_message_loop.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

namespace krel::qt {

message_loop_notifier::message_loop_notifier() {
    // Without a dispatcher Qt would accept the notifiers and never poll them: the SDK would stall
    // silently instead of failing here.
    if (QAbstractEventDispatcher::instance() == nullptr)
        throw general_exception("krel::qt::message_loop_notifier needs a Qt event dispatcher on this thread");
    message_loop::acquire();
    posix::notice_queue& queue = posix::default_loop_notices();
    _notices = std::make_unique<QSocketNotifier>(queue.notice_fd(), QSocketNotifier::Read);
    _timers = std::make_unique<QSocketNotifier>(queue.timer_fd(), QSocketNotifier::Read);
    QObject::connect(_notices.get(), &QSocketNotifier::activated, [this] { on_ready(false); });
    QObject::connect(_timers.get(), &QSocketNotifier::activated, [this] { on_ready(true); });
    // Work posted before the notifiers existed has already made the eventfd readable, and the
    // notifier reports a level, so nothing waits for a further post.
}

message_loop_notifier::~message_loop_notifier() {
    _timers.reset();
    _notices.reset();
    message_loop::release();
}

void message_loop_notifier::on_ready(bool timer) {
    if (_in_batch)
        return;
    // Off for the batch, on again however it ends.
    struct batch_scope {
        message_loop_notifier& self;
        explicit batch_scope(message_loop_notifier& s) : self(s) {
            self._in_batch = true;
            self._notices->setEnabled(false);
            self._timers->setEnabled(false);
        }
        ~batch_scope() {
            self._notices->setEnabled(true);
            self._timers->setEnabled(true);
            self._in_batch = false;
        }
    } scope(*this);
    posix::notice_queue& queue = posix::default_loop_notices();
    _messages_run += timer ? queue.on_timer_fd_ready() : queue.on_notice_fd_ready();
}

} // namespace krel::qt
