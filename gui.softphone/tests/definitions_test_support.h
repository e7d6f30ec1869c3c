#pragma once

// Shared pieces of the definition-reading tests: JSON from text, the message and notes of a raised
// error, and a log recorder that keeps the warnings committed while it lives.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_json2.h"
#include "krel_json2_writer.h"
#include "krel_message_pump.h"

namespace definitions_test {

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

inline krel::json2::object json(const std::string& text) {
    krel::json2::object value;
    const bool read = krel::json2::object::parse(
        value, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())));
    EXPECT_TRUE(read) << text;
    return value;
}

inline krel::json2::dictionary dict(const std::string& text) {
    krel::json2::object value = json(text);
    EXPECT_TRUE(value.is_dict()) << text;
    return value.is_dict() ? value.get<krel::json2::dictionary>() : krel::json2::dictionary();
}

inline std::string compact(const krel::json2::object& value) {
    krel::string out;
    krel::json2::format_value(out, value, {});
    return str(out.view());
}

// What a failed read raised: its type, its message and its notes, innermost first.
struct Failure {
    bool raised = false;
    bool parseError = false; // krel::json::parse_exception (else some other json_exception)
    std::string message;
    std::vector<std::string> notes;
};

template <class F> Failure failureOf(F&& read) {
    Failure failure;
    try {
        read();
    } catch (const krel::json::json_exception& e) {
        failure.raised = true;
        failure.parseError = dynamic_cast<const krel::json::parse_exception*>(&e) != nullptr;
        krel::string message;
        e.message(message);
        failure.message = str(message.view());
        for (const krel::string& note : e.context_texts())
            failure.notes.push_back(str(note.view()));
    }
    return failure;
}

// The entries of one level committed while the recorder lives, in order.
class LogRecorder final : public krel::incident::consumer {
public:
    explicit LogRecorder(krel::incident::level level = krel::incident::level::warning)
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })),
          _level(static_cast<std::int32_t>(level)) {}

    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (e->level == _level)
            _messages.push_back(str(e->message.view()));
    }

    // Everything committed so far, delivered; then forgotten.
    std::vector<std::string> take() {
        bool flushed = false;
        flush(krel::make_message([&] { flushed = true; }));
        EXPECT_TRUE(_pump.run_until([&] { return flushed; }, 10000));
        return std::exchange(_messages, {});
    }

private:
    std::int32_t _level;
    std::vector<std::string> _messages;
    krel::message_pump _pump;
};

} // namespace definitions_test
