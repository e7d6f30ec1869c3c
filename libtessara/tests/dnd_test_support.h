#pragma once

// Helpers of the do-not-disturb tests: a time zone scoped to a test, wall-clock instants, callers
// and plan documents from text.

#include "krel_string.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "shared/EventHistory/StreamParty.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace dnd_test {

// TZ for the length of a test; the zone database is read again on both sides.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            _old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (_old)
            ::setenv("TZ", _old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> _old;
};

// Microseconds since 1970 of a UTC calendar instant.
inline std::int64_t utcMicros(int year, int month, int day, int hour, int minute) {
    krel::time::parts p;
    p.year = static_cast<std::int16_t>(year);
    p.month = static_cast<std::int16_t>(month);
    p.day = static_cast<std::int16_t>(day);
    p.hour = static_cast<std::uint16_t>(hour);
    p.minute = static_cast<std::uint16_t>(minute);
    return krel::time::seconds64_from_calendar(p).value * 1'000'000;
}

// The absolute time (seconds since 2001) of a calendar instant read as UTC.
inline double absoluteOf(int year, int month, int day, int hour, int minute) {
    krel::time::parts p;
    p.year = static_cast<std::int16_t>(year);
    p.month = static_cast<std::int16_t>(month);
    p.day = static_cast<std::int16_t>(day);
    p.hour = static_cast<std::uint16_t>(hour);
    p.minute = static_cast<std::uint16_t>(minute);
    return krel::time::seconds_since_2001_from_calendar(p).value;
}

inline Rurezizer::EventHistory::StreamParty
party(const char* address, const char* key = "", const char* contactId = "",
      std::optional<Rurezizer::Contacts::ContactSourceType> source = {}) {
    Rurezizer::EventHistory::StreamParty p;
    p.currentTransportUri = krel::string(krel::string_ref(address));
    p.genericUri = krel::string(krel::string_ref(key));
    p.contactId = krel::string(krel::string_ref(contactId));
    if (source)
        p.contactSource = *source;
    return p;
}

inline krel::xml::tree xml(const std::string& text) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(krel::string_ref(text))) << text;
    return t;
}

inline std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

} // namespace dnd_test
