#include "shared/SoftphoneContext.h"

#include "krel_file.h"
#include "krel_incident.h"
#include "krel_time.h"
#include "shared/CallRecordingsUploader/Agent.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/EventHistory/AttachmentPaths.h"
#include "shared/EventHistory/Attribute.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Filesystem/ExpandablePathService.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

namespace {

// The event type of messages.
constexpr std::uint32_t messageEventType = 2;

template <class T> krel::shared_ptr<T> service() {
    return SdkServiceHolder::get<T>().lock();
}

double nowSince2001() {
    const krel::time::absolute_time now = krel::time::now_seconds_since_2001();
    return now.value;
}

} // namespace

bool Context::Housekeeping::wanted() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (const auto callbacks = service<ContextCallbacksService>(); callbacks && callbacks->hasContextNotificationCallbacks())
        return true;
    if (_context._callRecordingsUploader)
        return true;
    if (!_context._eventHistoryStorage)
        return false;
    return _pending || _context.sharedKeys().messageAutoDeleteEnabled.getCurrentValue();
}

void Context::armHousekeeping() {
    _housekeeping.arm();
}

void Context::Housekeeping::arm() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_armed || _stopped || !wanted())
        return;
    // The next point of the grid that is still ahead: a paused tick resumes in step, as if it had
    // run all along.
    constexpr std::int64_t periodNs = std::int64_t{tickPeriodMs} * 1'000'000;
    const std::int64_t now = krel::time::performance_counter();
    std::int64_t due = _fromNs + periodNs;
    if (due <= now)
        due += ((now - due) / periodNs + 1) * periodNs;
    _fromNs = due - periodNs;
    const auto delayMs = static_cast<std::int32_t>((due - now + 999'999) / 1'000'000);
    _context._messageSource.post_delayed(krel::make_message([this] {
                                             _armed = false;
                                             _fromNs = krel::time::performance_counter();
                                             _context.performHousekeeping();
                                         }),
                                         delayMs);
    _armed = true;
}

void Context::Housekeeping::start(ContextCallbacksService* callbacks) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _fromNs = krel::time::performance_counter();
    if (callbacks)
        _wanted = callbacks->addContextNotificationWantedCallback([this] { arm(); });
    arm();
}

void Context::Housekeeping::markPending() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    _pending = true;
}

void Context::Housekeeping::stop() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    _armed = false;
    _stopped = true;
}

void Context::Housekeeping::resume() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stopped = false;
    _fromNs = krel::time::performance_counter();
    arm();
}

void Context::Housekeeping::release() noexcept {
    _wanted.reset();
    _armed = false;
}

bool Context::Housekeeping::pending() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _pending;
}

bool Context::Housekeeping::armed() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _armed;
}

void Context::performHousekeeping() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Re-armed once the run is over, however it ends, so that a failure does not stop the ticking;
    // after the steps, so that a run which leaves nothing to do (the clean-up finding nothing) is
    // the last until something wants the tick again.
    struct Rearm {
        Context& context;
        ~Rearm() {
            try {
                context.armHousekeeping();
            } catch (...) {
                if (auto s = krel::incident::log_error(KREL_LOCATION))
                    s.message("Housekeeping could not be posted again");
            }
        }
    } rearm{*this};
    if (const auto callbacks = service<ContextCallbacksService>())
        callbacks->onContextNotification();
    try {
        _housekeeping.runSteps();
    } catch (const krel::exception& e) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Housekeeping failed");
            s.add_field("State", krel::string_ref("failed"));
            s.add_field("Error", e.to_string());
        }
    }
}

void Context::Housekeeping::runSteps() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_context._callRecordingsUploader)
        _context._callRecordingsUploader->checkForUploads(_context._eventHistoryStorage.get());
    if (_pending)
        attachmentCleanup();
    messageAutoDelete();
}

void Context::Housekeeping::attachmentCleanup() {
    EventHistory::Storage* storage = _context._eventHistoryStorage.get();
    if (!storage) {
        _pending = false;
        return;
    }
    const auto expander = service<Filesystem::ExpandablePathService>();
    krel::array<EventHistory::Storage::TypedValue> rows;
    // A failed read keeps the flag: the next tick asks again.
    if (!storage->getUnreferencedAttachments(rows, attachmentBatch))
        return;
    const krel::array<krel::filesystem2::path> folders = EventHistory::attachmentFolders();
    for (const EventHistory::Storage::TypedValue& row : rows) {
        const bool expandable = (static_cast<std::uint32_t>(row.type) & EventHistory::AttributeExpandablePath) != 0;
        krel::filesystem2::path path;
        if (expandable) {
            if (expander)
                path = expander->expandPath(row.value.view());
        } else {
            path = krel::filesystem2::path(row.value.view());
        }
        // The rows come from a database that peers' messages and old imports have written: only a
        // file in one of our own folders, reached without links, is ever deleted.
        if (EventHistory::isAttachmentFilePath(path, folders)) {
            (void)krel::filesystem2::delete_file(path.to_string().view());
        } else if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Unreferenced attachment outside the attachment folders; its file is left alone");
            s.add_field("State", krel::string_ref("refused"));
            s.add_field("Type", row.type);
        }
        // The row goes either way: a file that cannot be deleted is not tried again.
        (void)storage->deleteUnreferencedAttachment(static_cast<std::uint32_t>(row.type), row.value.view());
    }
    _pending = !rows.empty();
}

void Context::Housekeeping::messageAutoDelete() {
    const PreferenceKeys::LibtessaraSharedKeys& keys = _context.sharedKeys();
    if (!keys.messageAutoDeleteEnabled.getCurrentValue())
        return;
    EventHistory::Storage* storage = _context._eventHistoryStorage.get();
    if (!storage)
        return;
    EventHistory::Storage::Query query;
    query.eventType = messageEventType;
    query.withAttributes[krel::string("timeToDelete")];
    if (keys.messageProtectionEnabled.getCurrentValue())
        query.withoutAttributes[krel::string("messageProtected")];
    // Only what is due: asking for any message with a deletion time would fill every batch with
    // messages due later and never reach the due ones behind them.
    query.withAttributesBelow[krel::string("timeToDelete")] = nowSince2001();
    EventHistory::Storage::QueryPage page;
    const auto lifecycle = service<Application::Lifecycle>();
    page.limit = lifecycle && lifecycle->state() == Application::Lifecycle::State::Background()
                     ? messageBatchBackground
                     : messageBatch;
    page.order = EventHistory::Storage::QueryPage::Ascending;
    EventHistory::EventList found;
    if (!storage->getEvents(found, query, page))
        return;
    krel::array_set<std::uint32_t> due;
    for (const EventHistory::EventList::Entry& entry : found.entries) {
        const double deleteAt =
            EventHistory::strictDouble(entry.event->attribute("timeToDelete").value.view());
        // Checked again here, against the time read now: a store that cannot compare the values
        // (or a time that came due while the page was read) must not delete too early.
        if (deleteAt != 0 && deleteAt < nowSince2001())
            due.insert(entry.event->eventId);
    }
    found.clear();
    if (!due.empty() && !storage->deleteEvents(due))
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Expired messages could not be deleted");
            s.add_field("State", krel::string_ref("failed"));
            s.add_field("Count", due.size());
        }
}

} // namespace Rurezizer
