// Log sinks: small objects that each do one thing with an incident entry (mask secrets, fan out,
// hold back until released, keep the most recent in memory, write text to an output). The logging
// manager (krel_logging_manager.h) chains them. Entries arrive shared and read-only; a sink may keep
// them as long as it likes.
//
// Threads: write() is called on the delivering thread (the default loop's), one entry at a time;
// the sinks' switches are changed on that thread too. Only InMemoryLogSink has a lock and may be
// read, cleared and resized from any thread.
//
// A sink never lets a failure of its output escape write(): an output that fails (a full disk, a
// closed descriptor) is reported once by an Error entry posted to the default loop and written to
// no more.
#pragma once

#include "krel_array.h"
#include "krel_fixed_ring_buffer.h"
#include "krel_incident.h"
#include "krel_incident_text.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"

#include <cstdint>
#include <mutex>

namespace Security {
class SensitiveFieldsServiceImpl;
}

namespace Rurezizer::Logs {

using entry_ptr = krel::shared_ptr<const krel::incident::entry>;

class LogSink {
public:
    virtual ~LogSink();
    virtual void write(entry_ptr e) = 0;
};

using LogSinkPtr = krel::shared_ptr<LogSink>;

namespace Sinks {

// Writes every entry to each of its sinks, in their order.
class MultiplexingLogSink final : public LogSink {
public:
    explicit MultiplexingLogSink(krel::array<LogSinkPtr> sinks);
    void write(entry_ptr e) override;

private:
    krel::array<LogSinkPtr> _sinks;
};

// Forwards a masked copy of each entry: message, details, data keys and values have every listed
// sensitive text and every credentials header value replaced by "*****" (krel_sensitive_fields.h).
// Origin and correlation are copied as they are. Two keys that become equal after masking keep the
// later value in the earlier one's place. While disabled, entries are forwarded unchanged.
class SecretsMaskingLogSink final : public LogSink {
public:
    // "Sink cannot be null" when `inner` is empty. The list is the process's unless one is given;
    // it must outlive the sink.
    explicit SecretsMaskingLogSink(LogSinkPtr inner);
    SecretsMaskingLogSink(LogSinkPtr inner, const Security::SensitiveFieldsServiceImpl& list);

    void write(entry_ptr e) override;

    void setEnabled(bool enabled) noexcept { _enabled = enabled; }
    bool enabled() const noexcept { return _enabled; }

private:
    static constexpr std::int32_t cleanTextMinimum = 256;
    static constexpr std::int32_t cleanTextCount = 8;

    bool knownClean(const krel::stable_array<char>& text) const noexcept;
    void rememberClean(const krel::stable_array<char>& text);

    bool _enabled = true;
    LogSinkPtr _inner;
    const Security::SensitiveFieldsServiceImpl* _list;
    // Long field texts found to need no masking with the list of generation _cleanGeneration.
    krel::stable_array<char> _cleanTexts[cleanTextCount];
    std::int32_t _nextClean = 0;
    std::uint64_t _cleanGeneration = 0;
};

// Holds entries back (the most recent 5000) until pass-through is switched on, then forwards them,
// oldest first, and every later entry directly.
class CachingLogSink final : public LogSink {
public:
    static constexpr std::int32_t default_capacity = 5000;

    // "Sink cannot be null" when `inner` is empty.
    explicit CachingLogSink(LogSinkPtr inner);

    void write(entry_ptr e) override;

    // On true, drains the held entries into the inner sink, oldest first; on false, later entries
    // wait again.
    void setPassThrough(bool pass_through);
    bool passThrough() const noexcept { return _pass_through; }
    std::int32_t heldCount() const noexcept { return _cache.size(); }

private:
    krel::fixed_ring_buffer<entry_ptr> _cache{default_capacity};
    LogSinkPtr _inner;
    bool _pass_through = false;
};

// Keeps the most recent entries (16000 unless changed). Thread: any, under its lock.
class InMemoryLogSink final : public LogSink {
public:
    static constexpr std::int32_t default_capacity = 16000;

    explicit InMemoryLogSink(std::int32_t capacity = default_capacity);

    void write(entry_ptr e) override;

    // All entries, oldest first.
    krel::array<entry_ptr> getEntries() const;
    // The number of entries dropped.
    std::int32_t clear();
    // Keeps the newest min(n, held) entries. "new_capacity must be >= 0".
    void setCapacity(std::int32_t n);
    std::int32_t capacity() const;

private:
    mutable std::mutex _lock;
    krel::fixed_ring_buffer<entry_ptr> _entries;
};

// Writes each entry's text form (all parts, the elapsed time since the previous entry written) to
// its output. Without an output, entries are ignored and do not count as previous. An output that
// fails (throws, or takes fewer bytes than given) is reported once and written to no more, until
// another output is set.
class SerializerLogSink final : public LogSink {
public:
    SerializerLogSink();
    ~SerializerLogSink() override;

    void write(entry_ptr e) override;

    // Replaces (and deletes) the previous output; null removes it.
    void setOutput(krel::auto_ptr<krel::serializer> output);
    bool hasOutput() const noexcept { return static_cast<bool>(_output); }
    // Whether the current output failed and is no longer written to.
    bool stopped() const noexcept { return _stopped; }

private:
    krel::incident::text_options _options = krel::incident::text_options::all();
    krel::auto_ptr<krel::serializer> _output;
    entry_ptr _previous;
    bool _stopped = false;
};

namespace hidden {

// Reports, outside the delivery that found it, that a sink's output failed and is stopped: posts
// to the default loop an Error entry whose message is `function`, "\n" and `text`, with the fields
// "Output" (when not empty), "System Error" (when `errno_code` is not 0) and "What" (the failure's
// own text, when not empty). Without a default loop, one line goes to standard error instead.
// Never throws.
void report_stopped_output(krel::string_ref function, krel::string_ref text, krel::string_ref output,
                           int errno_code, krel::string_ref what) noexcept;

} // namespace hidden

} // namespace Sinks

} // namespace Rurezizer::Logs
