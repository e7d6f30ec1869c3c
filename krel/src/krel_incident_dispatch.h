// How committed incident entries reach their consumers.
//
// A consumer is an object derived from krel::incident::consumer; while it lives it is registered
// with the process-wide dispatcher and its filter takes part in the gate of every statement. Each
// registration, filter change and removal republishes, per scope, the lowest level the filters
// promise to want (krel::incident::lowest_levels), which lets the statements below it through for
// nothing.
// Committed entries wait in a pipeline of two queues: statements push into the back queue under the
// incident lock (any thread); the deliverer, on the default message loop's thread, swaps the whole
// back queue into its front queue and hands the entries, one at a time and in commit order, to every
// consumer whose filter wants them, from the last registered to the first. Between entries it gives
// way to work that arrives on the loop (the rest posted behind it), for 20 ms at most while entries
// wait. Delivery is posted as ordinary work: sinks such as the log file take their start-up state
// (the file's headers) from the first entries, which must not wait behind the start. A delivery
// slice lasts
// at most 50 ms; after a longer one the loop is left free for as long as the slice took before
// delivery resumes.
//
// Threads: consumers are created, changed, flushed and destroyed on the default loop's thread, and
// their consume() runs there (debug builds abort when the dispatcher is used from another thread
// while it exists). The first consumer takes a hold on the default loop (creating it on
// the calling thread when none exists); the last one lets it go.
#pragma once

#include "krel_array.h"
#include "krel_incident.h"
#include "krel_message.h"
#include "krel_noncopyable.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

#include <cstdint>

namespace krel::incident {

namespace hidden {
class dispatcher;
} // namespace hidden

// How long delivery keeps giving way to work arriving on the loop while entries wait.
inline constexpr std::int64_t delivery_give_way_limit_us = 20'000;

class consumer : noncopyable {
public:
    // Registers the consumer with the filter (which must not be empty).
    explicit consumer(filter f);
    // Unregisters; the last consumer's removal detaches the pipeline, so entries committed after it
    // are never delivered.
    virtual ~consumer();

    // One entry that the filter wanted. Must not throw. Statements started here are empty.
    virtual void consume(shared_ptr<const entry> e) = 0;

    // Replaces the filter; it applies to statements started from now on.
    void set_filter(filter f);
    const filter& get_filter() const noexcept { return _filter; }

    // Delivers everything waiting now (within one 50 ms slice: the rest follows later, as usual),
    // then calls flushed(), which by default posts `completion` to the default loop. A completion
    // held from an earlier flush that has not been posted yet is destroyed.
    void flush(auto_ptr<message> completion);
    // The same, but every entry waiting now is delivered before flushed(), however long that takes:
    // for a caller that goes on to exit, or otherwise needs the entries out before the completion.
    void flush_all(auto_ptr<message> completion);

protected:
    // Called at the end of flush(); the default posts the held completion message at once.
    virtual void flushed();

    message::holder& completion_holder() noexcept { return _completion; }

private:
    hidden::dispatcher* _dispatcher;
    filter _filter;
    message::holder _completion;
};

namespace hidden {

// A growable circular array of owned entries; no bound of its own (the gate bounds the back queue).
class entry_queue {
public:
    entry_queue() noexcept = default;
    entry_queue(const entry_queue&) = delete;
    entry_queue& operator=(const entry_queue&) = delete;
    ~entry_queue();

    std::int32_t count() const noexcept { return _count; }
    bool empty() const noexcept { return _count == 0; }

    // Takes the entry over. When every slot is used a new slot is opened at the tail position.
    void push(auto_ptr<entry> e);
    // The oldest entry, or null when empty.
    auto_ptr<entry> pop() noexcept;
    // Exchanges the two queues whole.
    void swap(entry_queue& other) noexcept;

private:
    array<entry*> _slots;
    std::int32_t _head = 0;
    std::int32_t _count = 0;
};

// The road from the statements to the deliverer. At most one is current, reached through a
// process-wide pointer under the incident lock; it lives while counted references exist (one for
// the dispatcher, one per active statement, one during a wake-up).
class pipeline {
public:
    explicit pipeline(shared_ptr<message::dispatcher::multi_thread_context> post_target);
    ~pipeline();
    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;

    // A statement's commit, any thread: takes the entry over and, for the first entry of a batch,
    // posts one wake-up to the default loop.
    void enqueue(auto_ptr<entry> e);

    // Default loop's thread: moves the waiting entries to the deliverer and posts the prepared
    // delivery message unless a delivery is already posted or running.
    static void wake();

    // The current pipeline with one more reference, or null.
    static pipeline* retain_current();
    // Drops one reference under the incident lock; the last one destroys the pipeline.
    static void release(pipeline* p) noexcept;

    // The fields below are guarded by the incident lock, except `front` and `delivery`, which only
    // the default loop's thread touches.
    shared_ptr<message::dispatcher::multi_thread_context> post_target;
    entry_queue front;
    auto_ptr<message::holder> delivery; // the prepared delivery message; reset when detached
    std::int32_t references = 0;
    array<filter> snapshot;
    entry_queue back;
    auto_ptr<entry> overflow;
};

// The process-wide pipeline pointer (incident lock held).
pipeline*& current_pipeline() noexcept;

// Registers consumers and delivers entries; one exists while at least one consumer does. Default
// loop's thread only.
class dispatcher {
public:
    // Creates the dispatcher on first use and counts one more holder.
    static dispatcher* acquire();
    // Counts one holder less; the last one destroys it.
    static void release() noexcept;
    // The dispatcher, or null.
    static dispatcher* current() noexcept;

    void update_consumer(consumer* c);
    void remove_consumer(consumer* c, const filter& removed_filter);

    // One delivery slice; see the file comment. `yielding` also ends it, the rest posted again, as
    // soon as other work waits on the loop.
    void deliver(bool yielding = false);
    // Cancels the pending delivery messages and delivers at once: one slice, or with `whole` every
    // entry waiting.
    void flush_now(bool whole = false);

    // Number of the consumers' distinct filters (tests).
    std::int32_t snapshot_size() const noexcept { return _snapshot.size(); }

private:
    dispatcher();
    ~dispatcher();
    void rebuild_snapshot();
    bool is_registered(const consumer* c) const noexcept;

    std::int32_t _count = 0;
    message::source _source; // posts to the default loop
    pipeline* _pipeline = nullptr;
    array<consumer*> _consumers;
    array<filter> _snapshot;
    std::int64_t _giving_way_since = -1; // when the delivery first gave way with entries left
    bool _whole = false;                  // a flush that delivers past the slice's end
    [[no_unique_address]] sequence_checker _owner{sequence_checker::bind_now};
};

} // namespace hidden

} // namespace krel::incident
