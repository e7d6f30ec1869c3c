/*
 * Carries log entries from sink to sink and, at the ends of a chain, into memory or text. The
 * masking and caching sinks wrap one inner sink, while the fan-out sink hands the same pointer to
 * several. An entry is never changed in place, since other sinks may hold it; masking builds a
 * copy. An output failure sets a flag that ends further writing and goes to report_stopped_output,
 * which posts its report instead of logging from inside a write.
 */
#include "shared/Logs/Sinks/krel_log_sinks.h"

#include "krel_system_error.h"
#include "krel_exception.h"
#include "krel_message.h"
#include "krel_message_loop.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <cstdio>
#include <utility>

namespace Rurezizer::Logs {

using krel::incident::entry;

LogSink::~LogSink() = default;

namespace Sinks {

namespace {

// Called from the member initialisers, so a wrapping sink without an inner one is never
// constructed and write() can use _inner unchecked.
LogSinkPtr required(LogSinkPtr sink) {
    krel::throw_general_exception_if(sink.empty(), "Sink cannot be null", KREL_LOCATION);
    return sink;
}

// A masked text, or the original shared text itself when there was nothing to mask.
krel::stable_array<char> masked_shared(const krel::stable_array<char>& text, const krel::string& masked) {
    if (masked.view() == text.view())
        return text;
    return krel::stable_array<char>(masked.view());
}

} // namespace

// --- MultiplexingLogSink ---

MultiplexingLogSink::MultiplexingLogSink(krel::array<LogSinkPtr> sinks) : _sinks(std::move(sinks)) {}

void MultiplexingLogSink::write(entry_ptr e) {
    for (const LogSinkPtr& sink : _sinks)
        sink->write(e);
}

// --- SecretsMaskingLogSink ---

SecretsMaskingLogSink::SecretsMaskingLogSink(LogSinkPtr inner)
    : SecretsMaskingLogSink(std::move(inner), Security::SensitiveFieldsServiceImpl::instance()) {}

SecretsMaskingLogSink::SecretsMaskingLogSink(LogSinkPtr inner,
                                             const Security::SensitiveFieldsServiceImpl& list)
    : _inner(required(std::move(inner))), _list(&list) {}

void SecretsMaskingLogSink::write(entry_ptr e) {
    if (!_enabled) {
        _inner->write(std::move(e));
        return;
    }
    entry_ptr masked = _list->with_finder([&](const Security::SecretFinder& finder,
                                              std::uint64_t generation) -> entry_ptr {
        // Another generation means another list, under which a text once found clean may hold a
        // secret, so all remembered texts are dropped before any is consulted. _nextClean can stay
        // where it is, as every slot is now empty.
        if (generation != _cleanGeneration) {
            for (krel::stable_array<char>& text : _cleanTexts)
                text = krel::stable_array<char>();
            _cleanGeneration = generation;
        }
        // Most entries hold nothing to hide and go on as they are, neither copied nor rebuilt.
        bool needed = finder.needsMasking(e->message.view()) || finder.needsMasking(e->details.view());
        for (const auto* node : e->data) {
            if (needed)
                break;
            // The name test comes first: a long text remembered under a harmless key still counts
            // as needing masking when it turns up under a credentials name.
            needed = Security::is_credentials_name(node->key.view()) ||
                     finder.needsMasking(node->key.view()) ||
                     (!knownClean(node->value) && finder.needsMasking(node->value.view()));
            if (!needed)
                rememberClean(node->value);
        }
        if (!needed)
            return entry_ptr();
        const krel::array_const_ref<krel::string> secrets = finder.secrets();
        auto copy = krel::make_shared<entry>(*e);
        copy->message = Security::mask_sensitive(copy->message.view(), secrets);
        copy->details = Security::mask_sensitive(copy->details.view(), secrets);
        // The new fields are collected in a separate map and moved in after the loop, because the
        // loop is still walking copy->data.
        krel::incident::field_map data;
        for (const auto* node : copy->data) {
            const krel::string key = Security::mask_sensitive(node->key.view(), secrets);
            // The original key decides, since masking may have altered the name. The credentials
            // pass runs first, and listed secrets are then masked in what it left.
            krel::string value = Security::is_credentials_name(node->key.view())
                                     ? Security::mask_credentials(node->value.view())
                                     : krel::string(node->value.view());
            value = Security::mask_sensitive(value.view(), secrets);
            data.set(masked_shared(node->key, key), masked_shared(node->value, value));
        }
        copy->data = std::move(data);
        return entry_ptr(std::move(copy));
    });
    _inner->write(masked.empty() ? std::move(e) : std::move(masked));
}

// A long shared text (the RTP settings each call's session logs) is looked at once per list: the
// reference held keeps its block, so an equal pointer is the same text.
bool SecretsMaskingLogSink::knownClean(const krel::stable_array<char>& text) const noexcept {
    if (text.size() < cleanTextMinimum)
        return false;
    for (const krel::stable_array<char>& clean : _cleanTexts)
        if (clean.data() == text.data())
            return true;
    return false;
}

void SecretsMaskingLogSink::rememberClean(const krel::stable_array<char>& text) {
    if (text.size() < cleanTextMinimum || knownClean(text))
        return;
    // The slots are reused in turn: after index 7, (7 + 1) % 8 gives 0, so a ninth text replaces
    // the first.
    _cleanTexts[_nextClean] = text;
    _nextClean = (_nextClean + 1) % cleanTextCount;
}

// --- CachingLogSink ---

CachingLogSink::CachingLogSink(LogSinkPtr inner) : _inner(required(std::move(inner))) {}

void CachingLogSink::write(entry_ptr e) {
    if (_pass_through) {
        _inner->write(std::move(e));
        return;
    }
    (void)_cache.push_back(std::move(e)); // the oldest falls out when the cache is full
}

// The flag is set before draining, so an entry written meanwhile cannot go back into the cache and
// prolong the loop. Each entry leaves the cache before the inner sink sees it, so none is
// forwarded twice.
void CachingLogSink::setPassThrough(bool pass_through) {
    _pass_through = pass_through;
    if (!pass_through)
        return;
    while (!_cache.empty())
        _inner->write(_cache.pop_front());
}

// --- InMemoryLogSink ---

InMemoryLogSink::InMemoryLogSink(std::int32_t capacity) : _entries(capacity) {}

void InMemoryLogSink::write(entry_ptr e) {
    std::lock_guard guard(_lock);
    (void)_entries.push_back(std::move(e));
}

// Copies the pointers, not the entries; the caller can walk the result without the lock, as later
// writes and clear() change only the buffer.
krel::array<entry_ptr> InMemoryLogSink::getEntries() const {
    std::lock_guard guard(_lock);
    return _entries.copy_oldest(_entries.size());
}

std::int32_t InMemoryLogSink::clear() {
    std::lock_guard guard(_lock);
    const std::int32_t dropped = _entries.size();
    _entries.clear();
    return dropped;
}

void InMemoryLogSink::setCapacity(std::int32_t n) {
    std::lock_guard guard(_lock);
    _entries.set_capacity(n);
}

std::int32_t InMemoryLogSink::capacity() const {
    std::lock_guard guard(_lock);
    return _entries.capacity();
}

// --- SerializerLogSink ---

SerializerLogSink::SerializerLogSink() = default;
SerializerLogSink::~SerializerLogSink() = default;

// _previous stays, so the first entry in a new output shows the time elapsed since the last one an
// earlier output took in full.
void SerializerLogSink::setOutput(krel::auto_ptr<krel::serializer> output) {
    _output = std::move(output);
    _stopped = false;
}

// The whole text is built before the first byte goes out, so an entry that cannot be formatted
// leaves no fragment behind and does not stop the output.
void SerializerLogSink::write(entry_ptr e) {
    if (!_output || _stopped)
        return;
    krel::string text;
    try {
        krel::incident::append_text(*e, text, _previous.get(), _options);
    } catch (...) {
        return; // an entry without a text form (a time outside the calendar) is left out
    }
    krel::string failure;
    try {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        std::int32_t left = text.size();
        while (left > 0) {
            const std::int32_t taken = _output->write(krel::array_const_ref<unsigned char>(bytes, left));
            // An output may take a part: if it takes 60 of 100 bytes, the next round offers the
            // remaining 40. Zero could repeat forever, and more than was offered would move the
            // pointer past the text.
            if (taken <= 0 || taken > left) {
                failure = "The output took no more bytes.";
                break;
            }
            bytes += taken;
            left -= taken;
        }
    } catch (const krel::exception& x) {
        x.message(failure);
        // An empty failure text means success below, so an exception without a message needs a
        // substitute.
        if (failure.empty())
            failure = "The output failed.";
    } catch (...) {
        failure = "The output failed.";
    }
    if (!failure.empty()) {
        // Set before reporting, so that the Error entry is ignored if it is delivered to this
        // sink.
        _stopped = true;
        hidden::report_stopped_output("Rurezizer::Logs::Sinks::SerializerLogSink::write",
                                      "Writing the log failed; this output is stopped.", {}, 0,
                                      failure.view());
        return;
    }
    _previous = std::move(e);
}

// --- reports ---

namespace hidden {

// The texts are copied first because the arguments are views, such as of the caller's local
// failure text, and the posted message can run after the caller has returned.
void report_stopped_output(krel::string_ref function, krel::string_ref text, krel::string_ref output,
                           int errno_code, krel::string_ref what) noexcept {
    try {
        krel::string message(function);
        message.append("\n");
        message.append(text);
        krel::string where(output);
        krel::string detail(what);
        if (krel::message_loop::exists()) {
            auto report = krel::make_message(
                [message, where, errno_code, detail] {
                    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                        s.message(message.view());
                        if (!where.empty())
                            s.add_field("Output", where.view());
                        if (errno_code != 0)
                            s.add_system_error_field("System Error", errno_code);
                        if (!detail.empty())
                            s.add_field("What", detail.view());
                    }
                },
                KREL_LOCATION);
            // The context is tested even though exists() said yes; when it is empty, the report
            // falls through to standard error.
            if (auto context = krel::message_loop::owner_context()) {
                context->post(std::move(report));
                return;
            }
        }
        krel::string line = message;
        if (!where.empty()) {
            line.append(" Output: ");
            line.append(where.view());
        }
        if (errno_code != 0) {
            line.append(" System Error: ");
            krel::system_error::make(errno_code).append_to(line);
        }
        if (!detail.empty()) {
            line.append(" What: ");
            line.append(detail.view());
        }
        line.append("\n");
        std::fwrite(line.data(), 1, static_cast<std::size_t>(line.size()), stderr);
    } catch (...) {
    }
}

} // namespace hidden

} // namespace Sinks

} // namespace Rurezizer::Logs
