#pragma once

// An incident-log consumer for tests that keeps every entry, whatever its level or scope.

#include <vector>

#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"

namespace Sip::test {

class kept_entries final : public krel::incident::consumer {
public:
    kept_entries()
        : consumer(krel::incident::filter(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; }))) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override { got.push_back(e); }

    // Runs `pump` until every entry committed so far has arrived in `got`; false when that took
    // longer than five seconds.
    bool flush_through(krel::message_pump& pump) {
        bool flushed = false;
        flush(krel::make_message([&] { flushed = true; }));
        return pump.run_until([&] { return flushed; }, 5000);
    }

    std::vector<krel::shared_ptr<const krel::incident::entry>> got;
};

} // namespace Sip::test
