#pragma once

// The log as the desktop delegate tests read it: every entry at Info and above, as
// "Level message field=value ...", in commit order. Entries reach a consumer later, on the message
// loop: each read delivers what was committed so far first.

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"

#include <string>
#include <utility>
#include <vector>

namespace delegate_test {

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

class LogLines final : public krel::incident::consumer {
public:
    LogLines()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.level >= static_cast<std::int32_t>(krel::incident::level::info)
                         ? krel::incident::filter_result::deliver
                         : krel::incident::filter_result::none;
          })) {}
    // What was committed while this consumer listened is delivered to it, not to the next one.
    ~LogLines() override { (void)lines(); }

    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string line = str(krel::incident::level_name(e->level)) + " " + str(e->message.view());
        for (const auto* field : e->data)
            line += " " + str(field->key.view()) + "=" + str(field->value.view());
        _lines.push_back(line);
    }

    const std::vector<std::string>& lines() {
        bool flushed = false;
        consumer::flush(krel::make_message([&] { flushed = true; }));
        _pump.run_until([&] { return flushed; }, 5000);
        return _lines;
    }
    // The lines so far, which are then forgotten.
    std::vector<std::string> take() {
        (void)lines();
        return std::exchange(_lines, {});
    }
    bool has(const std::string& beginning) {
        for (const std::string& line : lines())
            if (line.rfind(beginning, 0) == 0)
                return true;
        return false;
    }

private:
    krel::message_pump _pump;
    std::vector<std::string> _lines;
};

} // namespace delegate_test
