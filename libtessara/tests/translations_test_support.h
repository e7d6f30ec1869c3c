// Pieces the translations tests share: fragments made from JSON text, the locale lists the service
// would hand over, a cache file in a folder of the test's own, and the log entries a step wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "preference_keys_test_support.h"
#include "shared/Translations/FragmentData.h"
#include "shared/Translations/Impl/TranslationsCacheImpl.h"
#include "shared/Translations/LocaleTags.h"
#include "storage_test_support.h"

namespace translations_test {

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

inline Rurezizer::Translations::FragmentData fragment(const std::string& name, const std::string& json,
                                                      bool baseline = true) {
    auto made = Rurezizer::Translations::makeFragmentData(krel::array_const_ref<char>(std::string_view(name)),
                                                          krel::array_const_ref<char>(std::string_view(json)),
                                                          baseline);
    if (!made)
        throw std::runtime_error("fixture is not a JSON object: " + json);
    return std::move(*made);
}

inline krel::array<krel::stable_array<char>> list(const std::vector<const char*>& tags) {
    krel::array<krel::stable_array<char>> out;
    for (const char* tag : tags)
        out.push_back(krel::stable_array<char>(tag));
    return out;
}

inline krel::array<krel::stable_array<char>> expanded(const std::vector<const char*>& tags) {
    return Rurezizer::Translations::localePriorityListWithFallbacks(list(tags));
}

inline std::vector<std::string> strings(const krel::array<krel::stable_array<char>>& texts) {
    std::vector<std::string> out;
    for (const auto& text : texts)
        out.push_back(str(text.view()));
    return out;
}

// The cache in a folder of the test's own.
class FolderCache final : public Rurezizer::Translations::TranslationsCacheImpl {
public:
    explicit FolderCache(std::string file) : file(std::move(file)) {}
    krel::string getCacheFilePath() override { return krel::string(std::string_view(file)); }
    // The folder is the test's; no path service is asked.
    void acquire_dependencies(const krel::service_resolver*) override {}
    std::string file;
};

// Every log entry committed while it lives; messages() brings in what was committed so far.
class Log final : public krel::incident::consumer {
public:
    Log()
        : consumer(krel::incident::filter(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; }))) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override { _got.push_back(e); }

    std::vector<std::string> messages() {
        bool flushed = false;
        consumer::flush(krel::make_message([&] { flushed = true; }));
        _pump.run_until([&] { return flushed; }, 5000);
        std::vector<std::string> out;
        for (const auto& e : _got)
            out.push_back(str(e->message.view()));
        return out;
    }
    // Entries whose message starts with the text.
    int countStartingWith(const std::string& start) {
        int n = 0;
        for (const std::string& m : messages())
            n += m.rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }
    std::string firstStartingWith(const std::string& start) {
        for (const std::string& m : messages())
            if (m.rfind(start, 0) == 0)
                return m;
        return {};
    }
    void clear() {
        messages();
        _got.clear();
    }

private:
    std::vector<krel::shared_ptr<const krel::incident::entry>> _got;
    krel::message_pump _pump;
};

} // namespace translations_test
