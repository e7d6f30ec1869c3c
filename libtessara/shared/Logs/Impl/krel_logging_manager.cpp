#include "shared/Logs/Impl/krel_logging_manager.h"

#include "shared/Logs/Sinks/Posix/krel_file_log_sink_Posix.h"
#include "krel_incident_dispatch.h"

#include <mutex>
#include <utility>

namespace Rurezizer::Logs {

using namespace krel::incident;

namespace {

// Promising Debug as the lowest level lets Request Only statements skip at the gate, before any
// lock, while everything else is still delivered.
filter level_filter() {
    return filter(krel::make_shared<filter_function>(level::debug, [](const filter_input& in) {
        return in.level != static_cast<std::int32_t>(level::request_only) ? filter_result::deliver
                                                                          : filter_result::none;
    }));
}

// The sinks the application adds while entries flow: the list changes under a lock, and each entry
// goes to a snapshot of it so that no sink runs under the lock.
class AddedSinks final : public LogSink {
public:
    void add(LogSinkPtr sink) {
        const std::lock_guard<std::mutex> hold(_lock);
        _sinks.push_back(std::move(sink));
    }

    void write(entry_ptr e) override {
        krel::array<LogSinkPtr> sinks;
        {
            const std::lock_guard<std::mutex> hold(_lock);
            if (_sinks.empty())
                return;
            sinks = _sinks;
        }
        for (const LogSinkPtr& sink : sinks)
            sink->write(e);
    }

private:
    std::mutex _lock;
    krel::array<LogSinkPtr> _sinks;
};

} // namespace

class GlobalLoggingManager::Impl final : public consumer {
public:
    explicit Impl(krel::array<LogSinkPtr> platform_sinks) : consumer(level_filter()) {
        _serializer = krel::make_shared<Sinks::SerializerLogSink>();
        krel::array<LogSinkPtr> outputs;
        outputs.push_back(LogSinkPtr(_serializer));
        for (const LogSinkPtr& sink : platform_sinks)
            outputs.push_back(sink);
        _inner = krel::make_shared<Sinks::MultiplexingLogSink>(std::move(outputs));
        _memory = krel::make_shared<Sinks::InMemoryLogSink>(Sinks::InMemoryLogSink::default_capacity);
        _caching = krel::make_shared<Sinks::CachingLogSink>(LogSinkPtr(_inner));
        krel::array<LogSinkPtr> fan_out;
        fan_out.push_back(LogSinkPtr(_memory));
        fan_out.push_back(LogSinkPtr(_caching));
        _added = krel::make_shared<AddedSinks>();
        fan_out.push_back(LogSinkPtr(_added));
        _outer = krel::make_shared<Sinks::MultiplexingLogSink>(std::move(fan_out));
        _masking = krel::make_shared<Sinks::SecretsMaskingLogSink>(LogSinkPtr(_outer));
    }

    void consume(krel::shared_ptr<const entry> e) override { _masking->write(std::move(e)); }

    // Destroyed in reverse order: added, serializer, memory, inner, caching, outer, masking; the consumer
    // base unregisters last.
    krel::shared_ptr<Sinks::SecretsMaskingLogSink> _masking;
    krel::shared_ptr<Sinks::MultiplexingLogSink> _outer;
    krel::shared_ptr<Sinks::CachingLogSink> _caching;
    krel::shared_ptr<Sinks::MultiplexingLogSink> _inner;
    krel::shared_ptr<Sinks::InMemoryLogSink> _memory;
    krel::shared_ptr<Sinks::SerializerLogSink> _serializer;
    krel::shared_ptr<AddedSinks> _added;
};

GlobalLoggingManager::GlobalLoggingManager() : GlobalLoggingManager(Sinks::platform_log_sinks()) {}

GlobalLoggingManager::GlobalLoggingManager(krel::array<LogSinkPtr> platform_sinks)
    : _impl(new Impl(std::move(platform_sinks))) {}

GlobalLoggingManager::~GlobalLoggingManager() = default;

void GlobalLoggingManager::flush(krel::auto_ptr<krel::message> done) {
    if (!done)
        done = krel::make_message([] {}, KREL_LOCATION);
    _impl->flush_all(std::move(done));
}

void GlobalLoggingManager::setPassThrough(bool pass_through) {
    _impl->_caching->setPassThrough(pass_through);
}

void GlobalLoggingManager::setMaskingEnabled(bool enabled) {
    _impl->_masking->setEnabled(enabled);
}

void GlobalLoggingManager::setMemoryCapacity(std::int32_t capacity) {
    _impl->_memory->setCapacity(capacity < 1 ? Sinks::InMemoryLogSink::default_capacity : capacity);
}

krel::array<entry_ptr> GlobalLoggingManager::getMemoryEntries() const {
    return _impl->_memory->getEntries();
}

std::int32_t GlobalLoggingManager::clearMemoryEntries() {
    return _impl->_memory->clear();
}

void GlobalLoggingManager::addSink(LogSinkPtr sink) {
    if (sink)
        _impl->_added->add(std::move(sink));
}

void GlobalLoggingManager::setSerializer(krel::auto_ptr<krel::serializer> output) {
    _impl->_serializer->setOutput(std::move(output));
}

} // namespace Rurezizer::Logs
