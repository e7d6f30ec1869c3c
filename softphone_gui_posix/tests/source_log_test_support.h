// The log entries of one source file at a level and above, as "Level message field=value ...", for
// tests that check what a service reports. Entries arrive on the message loop; `lines` flushes first.
#pragma once

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"

#include <string>
#include <utility>
#include <vector>

namespace desktop_test {

class SourceLog : public krel::incident::consumer {
public:
    explicit SourceLog(std::string file, krel::incident::level lowest = krel::incident::level::warning)
        : consumer(krel::make_shared<krel::incident::filter_function>([lowest](const krel::incident::filter_input& in) {
              return in.level >= static_cast<std::int32_t>(lowest)
                         ? krel::incident::filter_result::deliver
                         : krel::incident::filter_result::none;
          })),
          _file(std::move(file)) {}
    // What was committed while this consumer listened is delivered to it, not to the next one.
    ~SourceLog() override { (void)lines(); }

    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (text(e->origin.view()).find(_file) == std::string::npos)
            return;
        std::string line = text(krel::incident::level_name(e->level)) + " " + text(e->message.view());
        for (const auto* field : e->data)
            line += " " + text(field->key.view()) + "=" + text(field->value.view());
        _lines.push_back(line);
    }
    const std::vector<std::string>& lines() {
        bool flushed = false;
        consumer::flush(krel::make_message([&] { flushed = true; }));
        _pump.run_until([&] { return flushed; }, 5000);
        return _lines;
    }

private:
    static std::string text(krel::array_const_ref<char> t) {
        return std::string(t.data(), static_cast<std::size_t>(t.size()));
    }

    std::string _file;
    krel::message_pump _pump;
    std::vector<std::string> _lines;
};

} // namespace desktop_test
