/*
 * Carries mixed audio to a file on a thread of its own. Each pass of threadProc calls the derived
 * process, which reads from the attached deserializer; MixerDeserializer serves it one mixer block
 * at a time. The first failure sets a flag that stays set: later passes are skipped, yet the
 * thread waits for the stop request before it calls finish. The stop flag is the only state shared
 * under the lock.
 */
#include "shared/Recorder/RecorderOutput.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "krel_exception.h"
#include "krel_integer_text.h"
#include "shared/Recorder/RecorderLogScope.h"

namespace Rurezizer::Recorder {

namespace {

std::atomic<std::uint64_t> nextOutputId{1};

void logLine(const krel::string& tag, const char* operation, const char* text) {
    if (auto s = recorderLogScope.log_debug(KREL_LOCATION)) {
        s.message("%{}\n%{}", operation, text);
        s.add_field("Tag", tag.view());
    }
}

} // namespace

// ---- MixerDeserializer

MixerDeserializer::~MixerDeserializer() {
    // A block still being read goes back too, so the mixer must outlive this object.
    if (_current)
        _mixer.releaseBlock(std::move(_current));
}

std::int32_t MixerDeserializer::copy(krel::array_ref<unsigned char> buffer) {
    if (!_current)
        return 0;
    // _position counts samples, the result counts bytes: 100 samples into a block of 160, 120
    // bytes are left, and a request for 51 copies 50 and moves the position to 125.
    const std::int32_t available = 2 * (static_cast<std::int32_t>(_current->size()) - _position);
    // Whole samples only: an odd request leaves its last byte unfilled.
    const std::int32_t bytes = std::min(buffer.size() & ~1, available);
    if (bytes <= 0)
        return 0;
    std::memcpy(buffer.data(), _current->data() + _position, static_cast<std::size_t>(bytes));
    _position += bytes / 2;
    return bytes;
}

bool MixerDeserializer::nextBlock() {
    if (_current)
        _mixer.releaseBlock(std::move(_current));
    _current = _mixer.pull();
    _position = 0;
    return _current != nullptr;
}

std::int32_t MixerDeserializer::read(krel::array_ref<unsigned char> buffer) {
    if (buffer.size() <= 0)
        return 0;
    if (const std::int32_t copied = copy(buffer); copied > 0)
        return copied;
    if (!nextBlock())
        return 0;
    return copy(buffer);
}

// Not a plain query: with the current block used up it pulls the next one, which read then serves
// from its start. A result of 0 means nothing is due now; more may come later.
krel::optional<std::int64_t> MixerDeserializer::remaining_size() {
    if (_current && static_cast<std::int32_t>(_current->size()) > _position)
        return std::int64_t(2) * (static_cast<std::int32_t>(_current->size()) - _position);
    if (!nextBlock())
        return std::int64_t(0);
    return std::int64_t(2) * static_cast<std::int64_t>(_current->size());
}

// ---- Output

Output::Output() { krel::append_instance_tag(_logTag, "RecOut", nextOutputId.fetch_add(1)); }

Output::~Output() {
    logLine(_logTag, "Recorder::Output::~Output", "Entered destructor.");
    // By now the derived part is gone, so a running thread could no longer call process. Derived
    // destructors stop it first, and this call then finds nothing to join.
    stopThread();
    logLine(_logTag, "Recorder::Output::~Output", "Exiting destructor.");
}

void Output::prepare() {}

void Output::finish() {}

bool Output::start() {
    if (_thread.joinable() || !_deserializer)
        return false;
    logLine(_logTag, "Recorder::Output::start", "Starting recording thread.");
    try {
        _thread = std::thread([this] { threadProc(); });
    } catch (const std::system_error&) {
        return false;
    }
    return _thread.joinable();
}

void Output::stop() { stopThread(); }

void Output::stopBeforeDestruction() { stopThread(); }

void Output::stopThread() {
    if (!_thread.joinable())
        return;
    logLine(_logTag, "Recorder::Output::stop", "Waiting for recording thread to terminate.");
    {
        // Set under the lock, so the thread cannot miss it between testing the flag and going to
        // sleep.
        std::lock_guard<std::mutex> guard(_lock);
        _stopRequested = true;
    }
    _wakeUp.notify_all();
    // Joined without the lock, which the thread needs to see the flag. A thread cannot join
    // itself, so stop must not be called from the failure handler.
    _thread.join();
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopRequested = false;
    }
    logLine(_logTag, "Recorder::Output::stop", "Recording thread terminated.");
}

void Output::threadProc() {
    logLine(_logTag, "Recorder::Output::threadProc", "Recording thread started.");
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(_lock);
            // A wake-up and the time-out both lead to one pass; the flag alone ends the loop.
            _wakeUp.wait_for(guard, std::chrono::milliseconds(250), [this] { return _stopRequested; });
            if (_stopRequested)
                break;
        }
        if (failed())
            continue;
        (void)process();
    }
    if (!failed())
        (void)process();
    // A failed file is still finished: the WAV header then describes the audio that did reach it.
    finish();
    logLine(_logTag, "Recorder::Output::threadProc", "Exiting recording thread.");
}

void Output::fail(krel::string_ref what) {
    if (_failed.exchange(true, std::memory_order_acq_rel))
        return;
    if (auto s = recorderLogScope.log_error(KREL_LOCATION)) {
        s.message("Recorder::Output: writing the recording failed");
        s.add_field("Tag", _logTag.view());
        s.add_field("What", what);
    }
    if (_onFailure)
        _onFailure();
}

// Rethrows to find the type, so outside a catch block it would end the program. noexcept does the
// same to an exception that leaves the failure handler, so the handler must not throw.
void Output::failOnException() noexcept {
    try {
        throw;
    } catch (const krel::exception& e) {
        krel::string text;
        e.message(text);
        fail(text.view());
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown exception");
    }
}

// ---- FileOutput

bool FileOutput::writeAll(const void* bytes, std::int32_t count) {
    // Without a writer this reports success and drops the bytes; after a failure it returns false
    // and writes nothing.
    if (failed() || !_fileWriter)
        return !failed();
    if (count <= 0)
        return true;
    try {
        const std::int32_t written =
            _fileWriter->write(krel::array_const_ref<unsigned char>(static_cast<const unsigned char*>(bytes), count));
        if (written == count)
            return true;
        fail("short write");
    } catch (...) {
        failOnException();
    }
    return false;
}

} // namespace Rurezizer::Recorder
