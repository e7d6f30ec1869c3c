// A recorder output: the recording thread that drains a controller's mixer into a file, and the
// byte-source view of the mixer it reads from.
//
// The thread wakes at least every 250 ms, reads what the mixer has produced and encodes it
// (process); after the stop request it makes one last pass, which drains everything because the
// controller has marked the mixer's end, and then finishes the file (finish).
//
// Write failures: a write that falls short or raises (a full disk, a file-size limit) ends the
// recording: the output stops processing, finishes what it can (a WAV header is still rewritten, so
// the file keeps the audio written before the failure) and reports through the failure handler, on
// the recording thread, once.
//
// Threads: construction, start, stop and destruction on the owner's thread; process, finish and the
// failure handler on the recording thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "krel_serializer.h"
#include "krel_string.h"
#include "shared/Recorder/RecorderMixer.h"

namespace Rurezizer::Recorder {

// The mixer's output as little-endian 16-bit PCM bytes; it cannot seek. Reads on the recording
// thread only.
class MixerDeserializer final : public krel::deserializer {
public:
    explicit MixerDeserializer(Mixer& mixer) noexcept : _mixer(mixer) {}
    ~MixerDeserializer() override;

    // krel::commonlizer
    krel::seekable* as_seekable() override { return nullptr; }
    // krel::deserializer
    // Bytes of the current block, else of the next block the mixer has due; 0 when none is.
    std::int32_t read(krel::array_ref<unsigned char> buffer) override;
    krel::optional<std::int64_t> remaining_size() override;

private:
    std::int32_t copy(krel::array_ref<unsigned char> buffer);
    bool nextBlock();

    std::int32_t _position = 0;
    std::unique_ptr<Block> _current;
    Mixer& _mixer;
};

struct OutputFormat {
    std::int32_t sampleRate = 0;
    std::int32_t bitsPerSample = 16;
};

class Output {
public:
    virtual ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // What the output reads (constant for its life).
    virtual OutputFormat format() const = 0;
    // Called once after the deserializer is attached.
    virtual void prepare();
    // Drains what the deserializer has; recording thread.
    virtual std::uint32_t process() = 0;
    // After the last process; recording thread.
    virtual void finish();

    void setDeserializer(krel::deserializer* deserializer) noexcept { _deserializer = deserializer; }
    // Called on the recording thread when a write failed; set before start.
    void setFailureHandler(std::function<void()> handler) { _onFailure = std::move(handler); }

    // False when a thread runs already, no deserializer is attached, or the thread cannot be made.
    bool start();
    // Asks the thread to leave, waits for its last pass and finish; nothing without a thread.
    void stop();
    bool running() const noexcept { return _thread.joinable(); }
    // True once a write failed.
    bool failed() const noexcept { return _failed.load(std::memory_order_acquire); }
    const krel::string& logTag() const noexcept { return _logTag; }

protected:
    Output();
    krel::deserializer* deserializer() const noexcept { return _deserializer; }
    // Marks the failure and tells the handler (once); the thread stops processing.
    void fail(krel::string_ref what);
    // fail with the text of the exception being handled; inside a catch block only.
    void failOnException() noexcept;
    // The derived output's destructor stops the thread before it frees what process uses.
    void stopBeforeDestruction();

private:
    void threadProc();
    void stopThread();

    krel::string _logTag;
    krel::deserializer* _deserializer = nullptr;
    std::mutex _lock;
    bool _stopRequested = false; // guarded by _lock
    std::condition_variable _wakeUp;
    std::thread _thread;
    std::atomic<bool> _failed{false};
    std::function<void()> _onFailure;
};

// An output that owns the file it writes.
class FileOutput : public Output {
public:
    // Null writer: the output writes nothing (and fails nothing).
    explicit FileOutput(std::unique_ptr<krel::serializer> fileWriter) noexcept : _fileWriter(std::move(fileWriter)) {}

protected:
    krel::serializer* fileWriter() const noexcept { return _fileWriter.get(); }
    // Writes every byte or fails the output; false after a failure. Recording thread (or construction).
    bool writeAll(const void* bytes, std::int32_t count);

private:
    std::unique_ptr<krel::serializer> _fileWriter;
};

} // namespace Rurezizer::Recorder
