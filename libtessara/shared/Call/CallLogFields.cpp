/*
 * Turns call events and group id lists into log text and attaches them to log statements as named
 * fields. Each add function wraps its value in a small text type, or passes it as it is, and hands
 * it to the statement; the static format functions of those text types then append to the output
 * string. The wrappers hold a pointer or a reference and copy nothing.
 */
#include "shared/Call/CallLogFields.h"

#include "krel_formatter.h"

namespace Call {

void EventFieldText::format(krel::string& out, const EventFieldText& value, krel::array_const_ref<char> modifier) {
    (void)modifier;
    krel::format(out, "Event<%{}>{ .id = ", value.event ? "Call" : "Null");
    krel::format_pointer(out, value.event, {});
    out.append(krel::string_ref(" }"));
}

void EventMessageText::format(krel::string& out, const EventMessageText& value, krel::array_const_ref<char> modifier) {
    (void)modifier;
    krel::format_pointer(out, value.event, {});
    // A null event still gets its address printed; only the description dereferences the pointer,
    // so it has to stay behind this check.
    if (value.event) {
        out.append(krel::string_ref(": "));
        value.event->describe(out);
    }
}

void GroupIdListText::format(krel::string& out, const GroupIdListText& value, krel::array_const_ref<char> modifier) {
    (void)modifier;
    for (std::int32_t i = 0; i < value.ids.size(); ++i) {
        // The separator goes before every id but the first, so ids "a" and "b" give "a, b" and a
        // single id gets no comma.
        if (i > 0)
            out.append(krel::string_ref(", "));
        out.append(value.ids[i].view());
    }
}

LogStatement& addObjectIdField(LogStatement& log, krel::string_ref key, const ObjectId& id) {
    return log.add_field(key, id);
}

LogStatement& addEventField(LogStatement& log, krel::string_ref key, const Rurezizer::EventHistory::CallEvent* event) {
    return log.add_field(key, EventFieldText{event});
}

LogStatement& addGroupIdListField(LogStatement& log, krel::string_ref key, const krel::array<krel::string>& ids) {
    // The wrapper refers to the caller's array, so ids must stay alive and unchanged until its
    // text has been produced.
    return log.add_field(key, GroupIdListText{ids});
}

LogStatement& addOptionalTextField(LogStatement& log, krel::string_ref key, const krel::optional<krel::string>& text) {
    return log.add_field(key, text);
}

LogStatement& addCallGroupErrorField(LogStatement& log, krel::string_ref key, krel::string_ref messageFormat,
                                     const Rurezizer::EventHistory::CallEvent* event, krel::string_ref groupId) {
    return log.add_formatted_field(key, messageFormat, EventMessageText{event}, groupId);
}

} // namespace Call
