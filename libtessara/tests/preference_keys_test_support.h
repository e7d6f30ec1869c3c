#pragma once

// Shared pieces of the preference-key tests: a container over an in-memory storage that counts its
// reads and writes, and a log consumer that keeps every entry.

#include <map>
#include <string>
#include <vector>

#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_string.h"

#include "shared/PreferenceKeys/Container.h"
#include "shared/PreferenceKeys/Key.h"

namespace prefs_test {

inline std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// A container whose storage is a std::map; a missing name reads as the empty text.
class MemoryContainer : public PreferenceKeys::Container {
public:
    krel::string readValue(krel::string_ref name, const PreferenceKeys::BasicKey&) override {
        ++reads;
        const auto found = stored.find(str(name));
        return found == stored.end() ? krel::string() : krel::string(std::string_view(found->second));
    }
    void writeValue(krel::string_ref name, krel::string_ref text) override {
        ++writes;
        stored[str(name)] = str(text);
    }
    bool isLoaded() const override { return loaded; }
    void keyChanged(PreferenceKeys::BasicKey& key) override {
        observed.push_back(str(key.name().view()) + (key.changed() ? "+" : "-"));
    }

    std::map<std::string, std::string> stored;
    int reads = 0;
    int writes = 0;
    bool loaded = true;
    // Names seen by keyChanged, each with "+" when the key's mark was already set.
    std::vector<std::string> observed;
};

// Records the names in the order the keys register and leave, and refuses the registration numbered
// `failAt` (1-based): the key sets' declaration order and their clean-up after a failed construction.
class RecordingContainer final : public MemoryContainer {
public:
    void addKey(PreferenceKeys::BasicKey& key) override {
        if (++added == failAt)
            krel::raise(krel::runtime_exception("ring refused the key"), KREL_LOCATION);
        order.push_back(str(key.name().view()));
        MemoryContainer::addKey(key);
    }
    void removeKey(const PreferenceKeys::BasicKey& key) noexcept override {
        removed.push_back(str(key.name().view()));
        MemoryContainer::removeKey(key);
    }
    // What the settings file does once it has loaded: the default text of every key it lacks.
    void writeDefaults() {
        forEachKey(krel::callback<void(const PreferenceKeys::BasicKey&)>(
            [this](const PreferenceKeys::BasicKey& key) {
                stored.emplace(str(key.name().view()), str(key.defaultValue().view()));
            }));
    }
    std::vector<std::string> order;
    std::vector<std::string> removed;
    int added = 0;
    int failAt = 0;
};

// Keeps every log entry; flush() brings in what was committed so far.
class KeptEntries final : public krel::incident::consumer {
public:
    KeptEntries()
        : consumer(krel::incident::filter(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; }))) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override { got.push_back(e); }

    void flush() {
        bool flushed = false;
        consumer::flush(krel::make_message([&] { flushed = true; }));
        _pump.run_until([&] { return flushed; }, 5000);
    }

    // Entries whose message is exactly `message`.
    std::vector<krel::shared_ptr<const krel::incident::entry>> withMessage(const std::string& message) {
        flush();
        std::vector<krel::shared_ptr<const krel::incident::entry>> out;
        for (const auto& e : got)
            if (str(e->message.view()) == message)
                out.push_back(e);
        return out;
    }

    static std::string field(const krel::incident::entry& e, const char* name) {
        const krel::stable_array<char>* value = e.find(name);
        return value ? str(value->view()) : std::string("<none>");
    }

    std::vector<krel::shared_ptr<const krel::incident::entry>> got;

private:
    krel::message_pump _pump;
};

} // namespace prefs_test
