/*
 * Renders one incident entry as readable text, appended to the caller's string section by section
 * as the options select. Keyed values share one column width computed per entry, and multi-line
 * values pass through append_lines, which indents their continuation lines to sit under the value.
 * Nothing is kept between calls: the elapsed time comes from the previous entry the caller passes
 * in.
 */
#include "krel_incident_text.h"

#include "krel_formatter.h"
#include "krel_time.h"
#include "krel_time_format.h"

#include <algorithm>

namespace krel::incident {

namespace {

// Length of the "Correlation Id" key, so that it takes part in the column alignment.
constexpr std::int32_t correlation_width = 14;

void append_spaces(string& out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i)
        out.append(" ");
}

void append_keyed(string& out, string_ref key, string_ref value, std::int32_t width) {
    // Right-aligns the key: with width 14, a 4-character key gets 10 spaces. A key wider than the
    // column gets none.
    append_spaces(out, width - key.size());
    out.append(key);
    out.append(": ");
    hidden::append_lines(out, value, width + 2);
}

} // namespace

namespace hidden {

void append_lines(string& out, string_ref text, std::int32_t indent) {
    const std::int32_t n = text.size();
    std::int32_t start = 0;
    std::int32_t i = 0;
    bool first = true;
    auto emit = [&](std::int32_t end) {
        if (!first) {
            out.append("\n");
            append_spaces(out, indent);
        }
        out.append(text.sub(start, end - start));
        first = false;
    };
    while (i < n) {
        const char c = text[i];
        if (c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        emit(i);
        // "\r\n" and "\n\r" are one break each.
        const bool pair = i + 1 < n && (text[i + 1] == '\n' || text[i + 1] == '\r') && text[i + 1] != c;
        // A repeated character is not a pair, so "a\n\nb" keeps its blank line.
        i += pair ? 2 : 1;
        start = i;
    }
    // Text ending in a break has nothing left here, so "a\n" and "a" give the same output.
    if (start < n)
        emit(n);
    out.append("\n");
}

} // namespace hidden

string& append_text(const entry& e, string& out, const entry* previous, const text_options& options) {
    const incident::scope& in = e.scope_or_general();
    // The general scope is recognised by address, not by content.
    const bool compact = &in == &general_message && e.level == static_cast<std::int32_t>(level::debug);

    if (options.level && !compact) {
        out.append(level_name(e.level));
        out.append("\n");
    }
    if (options.scope && !compact && &in != &general_message) {
        in.append_path(out);
        out.append("\n");
    }
    if (options.time) {
        time::format_iso8601(out, time::calendar_from_timestamp(time::timestamp{e.timestamp}), 5);
        format(out, " (%{})", e.timestamp);
    }
    if (options.elapsed && previous != nullptr) {
        // Timestamps count microseconds: a difference of 1500 gives 1.5 ms.
        const double ms = static_cast<double>(e.timestamp - previous->timestamp) / 1000.0;
        format(out, " (%{+f} ms)", static_cast<float>(ms));
    }
    // With only elapsed set and no previous entry, this still leaves an empty line.
    if (options.time || options.elapsed)
        out.append("\n");
    if (options.thread && e.thread != main_thread_id())
        format(out, "TID: %{}\n", e.thread);
    if (options.origin && !compact && !e.origin.empty()) {
        out.append("Origin: ");
        out.append(e.origin.view());
        out.append("\n");
    }
    if (options.message && !e.message.empty())
        hidden::append_lines(out, e.message.view(), 0);

    // The width counts the correlation id and data keys even when their options are off.
    std::int32_t width = e.correlation.empty() ? 0 : correlation_width;
    for (const auto* node : e.data)
        width = std::max(width, node->key.size());
    if (options.correlation && !e.correlation.empty())
        append_keyed(out, "Correlation Id", e.correlation.view(), width);
    if (options.data) {
        for (const auto* node : e.data)
            append_keyed(out, node->key.view(), node->value.view(), width);
    }
    if (options.details && !e.details.empty())
        hidden::append_lines(out, e.details.view(), 0);
    out.append("\n");
    return out;
}

} // namespace krel::incident
