// The desktop voice unit's system configuration: the process-wide record the voice unit fills when it
// configures itself, holding its start values until then, and its dump under "System Config".
//
// Thread: written by the voice unit's configuring thread (the main thread) while the audio threads
// read it, without a lock: every field is an atomic value, read and written whole. A copy (the
// settings records the platform builds) reads each field once; the copy as a whole is no snapshot.
#pragma once

#include "Posix/PreferenceKeys/LibtessaraKeys_Posix.h"
#include "krel_string.h"

#include <atomic>
#include <cstdint>

namespace Rurezizer::VU {

// One field of the record: a relaxed atomic that still copies and compares like its value.
template <class T> class SystemConfigField {
public:
    SystemConfigField(T value = T()) noexcept : _value(value) {}
    SystemConfigField(const SystemConfigField& other) noexcept : _value(other.load()) {}
    SystemConfigField& operator=(const SystemConfigField& other) noexcept {
        store(other.load());
        return *this;
    }
    SystemConfigField& operator=(T value) noexcept {
        store(value);
        return *this;
    }
    operator T() const noexcept { return load(); }
    T load() const noexcept { return _value.load(std::memory_order_relaxed); }
    void store(T value) noexcept { _value.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> _value;
};

// The string enum carries a virtual table, so its atomic form keeps the raw value.
template <> class SystemConfigField<WebRTC::AecType> {
public:
    SystemConfigField(const WebRTC::AecType& value = WebRTC::AecType::Undefined()) noexcept
        : _value(value.value()) {}
    SystemConfigField(const SystemConfigField& other) noexcept
        : _value(other._value.load(std::memory_order_relaxed)) {}
    SystemConfigField& operator=(const SystemConfigField& other) noexcept {
        _value.store(other._value.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    SystemConfigField& operator=(const WebRTC::AecType& value) noexcept {
        _value.store(value.value(), std::memory_order_relaxed);
        return *this;
    }
    operator WebRTC::AecType() const noexcept { return load(); }
    WebRTC::AecType load() const noexcept { return WebRTC::AecType(_value.load(std::memory_order_relaxed)); }

private:
    std::atomic<std::int32_t> _value;
};

struct SystemConfig {
    SystemConfigField<WebRTC::AecType> aecType = WebRTC::AecType::AECM();
    SystemConfigField<std::int32_t> aecMode = -1; // below zero: no echo canceller
    SystemConfigField<bool> bypassEnhancements = false;
    SystemConfigField<std::int32_t> msSoundCardI2OLatency = 30;
    SystemConfigField<std::int32_t> internalSampleRate = 16000; // Hz
    SystemConfigField<bool> audioDebug = false;
    SystemConfigField<bool> audioDebugLogging = false;
    SystemConfigField<bool> audioClient2Features = false;
    SystemConfigField<bool> useSystemSampleRate = true;
    SystemConfigField<std::int32_t> audioBufferTimeoutCapture = -1;
    SystemConfigField<std::int32_t> audioBufferTimeoutRender = -1;
    SystemConfigField<bool> useAudioCategories = false;
    SystemConfigField<bool> compare = false;
    SystemConfigField<std::int32_t> mulIoFrameSize = 1;
    SystemConfigField<bool> abstractMode = false;
    SystemConfigField<bool> realTiming = false;

    // The process-wide record, with the start values above until the voice unit writes it.
    static SystemConfig& instance() noexcept;

    // The rate a device works at: its own when useSystemSampleRate, else internalSampleRate.
    std::int32_t workingSampleRate(std::int32_t deviceRate) const noexcept {
        return useSystemSampleRate.load() ? deviceRate : internalSampleRate.load();
    }
    bool createsEchoCanceller() const noexcept { return aecMode >= 0; }

    // "System Config" and one "Label: value" line per field, in field order (flags as true/false).
    krel::string dump() const;
};

} // namespace Rurezizer::VU
