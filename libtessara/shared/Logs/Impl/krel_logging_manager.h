// The SDK's logging manager: the one consumer of ordinary incident entries. It takes every entry
// whose level is not Request Only and runs it through a fixed chain of sinks:
//
//     masking -> outer fan-out -> in-memory (16000 most recent, for the log service)
//                              -> caching (5000, until pass-through) -> inner fan-out -> serializer
//                                                                                    -> platform sinks
//
// So every entry goes, masked, into memory at once, and into the serializer and the platform's log
// file only once pass-through is on (the most recent 5000 entries before that wait in the cache).
// It reads no settings itself: the log service and the sensitive fields service drive it.
//
// Thread: made, used and destroyed on the default loop's thread (the first consumer takes a hold on
// the loop), except getMemoryEntries, clearMemoryEntries, setMemoryCapacity and addSink, which any thread
// may call. No operation reports errors.
#pragma once

#include "krel_array.h"
#include "shared/Logs/Sinks/krel_log_sinks.h"
#include "krel_message.h"
#include "krel_noncopyable.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"

#include <cstdint>

namespace Rurezizer::Logs {

class GlobalLoggingManager : krel::noncopyable {
public:
    class Impl;

    // With the platform's own sinks (Posix/krel_file_log_sink_Posix.h).
    GlobalLoggingManager();
    // With the given platform sinks (tests, other front ends).
    explicit GlobalLoggingManager(krel::array<LogSinkPtr> platform_sinks);
    ~GlobalLoggingManager();

    // Delivers every waiting entry at once, however long that takes (the program flushes before it
    // exits, when nothing delivers the rest), and then posts `done` to the default loop; a message
    // that does nothing stands in for none.
    void flush(krel::auto_ptr<krel::message> done = {});

    // On true, the held entries go to the outputs first, oldest first.
    void setPassThrough(bool pass_through);
    void setMaskingEnabled(bool enabled);
    // A value below 1 means 16000.
    void setMemoryCapacity(std::int32_t capacity);
    // Oldest first.
    krel::array<entry_ptr> getMemoryEntries() const;
    // The number of entries dropped.
    std::int32_t clearMemoryEntries();
    // The sink receives every later entry, masked, beside the memory; it stays for the manager's
    // life. Any thread.
    void addSink(LogSinkPtr sink);
    // Replaces (and deletes) the serializer sink's output.
    void setSerializer(krel::auto_ptr<krel::serializer> output);

private:
    krel::auto_ptr<Impl> _impl;
};

} // namespace Rurezizer::Logs
