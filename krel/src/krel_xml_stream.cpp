#include "krel_xml_stream.h"

#include <algorithm>

#include "detail/krel_xml_stream_log.h"
#include "krel_diagnostic_text.h"
#include "krel_formatter.h"
#include "krel_integer_text.h"
#include "krel_number_text.h"
#include "krel_xml_writer.h"

namespace krel::protocol::xml_stream {

namespace {

constexpr const char* step_incoming =
    "krel::protocol::xml_stream::processor::transport_incoming_to_application";
constexpr const char* step_null = "krel::protocol::xml_stream::processor::transport_incoming_to_null";
constexpr const char* step_outgoing =
    "krel::protocol::xml_stream::processor::application_outgoing_to_transport";
constexpr const char* step_error = "krel::protocol::xml_stream::processor::set_state_error";

constexpr std::int32_t printable_prefix = 256;

string decimal(std::int64_t value) {
    decimal_text digits;
    append_int64(digits, value);
    return string(digits.view());
}

} // namespace

array_const_ref<char> state_name(std::int32_t state) noexcept {
    switch (state) {
    case processor::ready:
        return "Ready";
    case processor::error:
        return "Error";
    default:
        return "!!!";
    }
}

void append_log_form(string& out, const message& m) {
    if (m.xml.empty())
        return;
    xml::append_indented(out, m.xml, 2, 0, true);
    if (!m.content.empty()) {
        out.append(make_printable(m.content.view()).view());
        out.push_back('\n');
    }
}

processor::processor(array_const_ref<char> owner_tag, shared_ptr<krel::message::dispatcher> dispatcher)
    : _correlation_tag(owner_tag), _state_notice(std::move(dispatcher)), _parser(_observer) {
    append_instance_tag(_correlation_tag, "XmlStream", reinterpret_cast<std::uintptr_t>(this));
    _outgoing.notify = callback<void()>([this] { application_outgoing_to_transport(); });
    // One callback for both states: the step to run is chosen when the bytes arrive, so the callback is
    // never replaced while it runs (it is the one that leads into set_state_error).
    _incoming.notify = callback<void()>([this] {
        if (_state == ready)
            transport_incoming_to_application();
        else
            transport_incoming_to_null();
    });
}

processor::~processor() = default;

void processor::log_protocol_error(const char* step, std::int32_t level, const char* reason, bool with_size,
                                   std::int64_t content_length, bool with_buffer) {
    if (!hidden::log_wanted())
        return;
    hidden::log_record r;
    r.origin = KREL_LOCATION;
    r.level = level;
    r.correlation = _correlation_tag.view();
    format(r.message, "%{}\nProtocol error.", step);
    r.fields.push_back({"State", string(state_name(_state))});
    r.fields.push_back({"Reason", string(reason)});
    if (with_size)
        r.fields.push_back({"Message Size", decimal(_message_size)});
    if (content_length >= 0)
        r.fields.push_back({"Content Length", decimal(content_length)});
    if (with_buffer)
        r.details = make_printable(_incoming.buffer.view().sub(0, printable_prefix));
    hidden::log(r);
}

void processor::log_message(const char* step, const message& m, bool with_size) {
    if (!hidden::log_wanted())
        return;
    hidden::log_record r;
    r.origin = KREL_LOCATION;
    r.level = hidden::level_debug;
    r.correlation = _correlation_tag.view();
    r.message = step;
    r.fields.push_back({"State", string(state_name(_state))});
    if (with_size)
        r.fields.push_back({"Message Size", decimal(_message_size)});
    append_log_form(r.details, m);
    hidden::log(r);
}

void processor::deliver(bool& delivered) {
    message m;
    if (auto_ptr<krel::xml::tree> root = _observer.take_root())
        m.xml.swap(*root);
    if (_pending_content > 0) {
        m.content.assign(_incoming.buffer.view().sub(0, _pending_content));
        _incoming.buffer.erase(0, _pending_content);
    }
    m.xml.attributes.remove("ContentLength");
    log_message(step_incoming, m, true);
    application->push_back(std::move(m));
    delivered = true;
    _parser.reset();
    _observer.reset();
    _message_size = 0;
    _pending_content = 0;
}

void processor::transport_incoming_to_application() {
    if (!application)
        return;
    bool delivered = false;
    while (!_incoming.buffer.empty()) {
        if (_pending_content == 0) {
            // Never more than one byte past the limit is fed: what lies beyond cannot belong to an
            // acceptable message, so the parser never works through (or buffers) more than that.
            const std::int64_t room = max_message_size + std::int64_t{1} - _message_size;
            const array_const_ref<char> slice = _incoming.buffer.view().sub(
                0, static_cast<std::int32_t>(std::min<std::int64_t>(room, _incoming.buffer.size())));
            std::int32_t consumed = 0;
            // A failure shows in the parser's state, checked below together with the other outcomes.
            (void)_parser.feed(slice, &consumed);
            _message_size += consumed;
            const bool too_large = _message_size > max_message_size;
            if (too_large || _parser.state() != krel::xml::tokenizer::after_root) {
                if (_parser.state() == krel::xml::tokenizer::error || consumed == 0 || too_large) {
                    log_protocol_error(step_incoming, hidden::level_debug,
                                       too_large ? "Message too large." : "Invalid XML stanza.", true, -1,
                                       true);
                    set_state_error();
                    break;
                }
                _incoming.buffer.erase(0, consumed);
                break;
            }
            std::int64_t length = 0;
            const krel::xml::tree* root = _observer.root();
            if (const krel::xml::attribute* announced =
                    root ? root->attributes.find("ContentLength") : nullptr) {
                array_const_ref<char> rest;
                if (!parse_decimal_integer(length, 0, 0x7FFFFFFF, announced->value.view(), &rest) ||
                    !rest.empty()) {
                    log_protocol_error(step_incoming, hidden::level_error, "Invalid content length value.",
                                       false, -1, true);
                    set_state_error();
                    break;
                }
            }
            if (_message_size + length > max_message_size) {
                log_protocol_error(step_incoming, hidden::level_error, "Message too large.", true, length,
                                   false);
                set_state_error();
                break;
            }
            _pending_content = static_cast<std::int32_t>(length);
            _message_size += length;
            _incoming.buffer.erase(0, consumed);
            if (_pending_content == 0) {
                deliver(delivered);
                continue;
            }
        }
        if (_incoming.buffer.size() < _pending_content)
            break;
        deliver(delivered);
    }
    application->end_of_stream = _incoming.end_of_stream;
    if ((delivered || application->end_of_stream) && application->notify)
        application->notify();
}

void processor::transport_incoming_to_null() {
    if (hidden::log_wanted()) {
        hidden::log_record r;
        r.origin = KREL_LOCATION;
        r.level = hidden::level_debug;
        r.correlation = _correlation_tag.view();
        format(r.message, "%{}\nDiscarding %{} incoming bytes.", step_null, _incoming.buffer.size());
        r.fields.push_back({"State", string(state_name(_state))});
        hidden::log(r);
    }
    _incoming.buffer.clear();
    if (!application)
        return;
    application->end_of_stream = _incoming.end_of_stream;
    if (application->end_of_stream && application->notify)
        application->notify();
}

void processor::set_state_error() {
    if (hidden::log_wanted()) {
        hidden::log_record r;
        r.origin = KREL_LOCATION;
        r.level = hidden::level_debug;
        r.correlation = _correlation_tag.view();
        r.message = step_error;
        r.fields.push_back({"State", string(state_name(_state))});
        hidden::log(r);
    }
    if (_state == error)
        return;
    _state = error;
    _state_notice.post();
}

void processor::application_outgoing_to_transport() {
    if (!transport)
        return;
    bool appended = false;
    while (!_outgoing.empty()) {
        message& m = _outgoing.front();
        if (!m.content.empty()) {
            decimal_text digits;
            append_int(digits, m.content.size());
            m.xml.attributes.set("ContentLength", stable_array<char>(digits.view()));
        } else {
            m.xml.attributes.remove("ContentLength");
        }
        log_message(step_outgoing, m, false);
        _scratch.clear();
        krel::xml::append_compact(_scratch, m.xml, true);
        transport->buffer.append(_scratch.view());
        transport->buffer.append(m.content.view());
        appended = appended || !_scratch.empty() || !m.content.empty();
        (void)_outgoing.pop_front();
    }
    transport->end_of_stream = _outgoing.end_of_stream;
    if ((appended || transport->end_of_stream) && transport->notify)
        transport->notify();
}

} // namespace krel::protocol::xml_stream
