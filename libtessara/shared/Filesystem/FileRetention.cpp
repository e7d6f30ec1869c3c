#include "shared/Filesystem/FileRetention.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace Rurezizer::Filesystem {

namespace {

using krel::filesystem2::path;
using krel::filesystem2::folder::entry;
using krel::filesystem2::folder::remove_entry_action;

std::string_view text(krel::string_ref r) {
    return std::string_view(r.data(), static_cast<std::size_t>(r.size()));
}

bool isDotOrDotDot(const krel::string& name) {
    return text(name.view()) == "." || text(name.view()) == "..";
}

bool newerThan(const entry& a, const entry& b) {
    if (a.modified_seconds != b.modified_seconds)
        return a.modified_seconds > b.modified_seconds;
    if (a.modified_nanoseconds != b.modified_nanoseconds)
        return a.modified_nanoseconds > b.modified_nanoseconds;
    return text(b.name.view()) < text(a.name.view());
}

} // namespace

void keepNewestEntries(const path& folder, std::int32_t keep, std::int64_t cutoffSeconds,
                       const RetentionCandidate& candidate, krel::string_ref spared, const std::atomic<bool>* stop) {
    const auto takesPart = [&candidate](const entry& e) {
        return !(e.kind == entry::folder && isDotOrDotDot(e.name)) && candidate(e);
    };
    krel::array<entry> found = krel::filesystem2::folder::list(folder, takesPart);
    const std::int32_t kept = std::max<std::int32_t>(keep, 0);
    if (found.size() <= kept)
        return;
    std::vector<const entry*> order;
    order.reserve(static_cast<std::size_t>(found.size()));
    for (const entry& e : found)
        order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const entry* a, const entry* b) { return newerThan(*a, *b); });

    std::vector<krel::string> doomed;
    for (std::size_t i = static_cast<std::size_t>(kept); i < order.size(); ++i) {
        const entry& e = *order[i];
        if (e.modified_seconds < cutoffSeconds && text(e.name.view()) != text(spared))
            doomed.push_back(e.name);
    }
    if (doomed.empty())
        return;

    // The removal goes through the folder walk, which works on open folders: what was listed is looked
    // at again as it is when it is reached, so an entry that turned into a link or changed its kind
    // meanwhile is no longer what was chosen and stays.
    const std::int32_t topLevel = folder.segment_count() + 1;
    krel::filesystem2::folder::remove_contents(
        folder, krel::filesystem2::folder::remove_callback([&](const path& p, const entry& e) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed))
                return remove_entry_action::skip;
            if (p.segment_count() > topLevel)
                return e.kind == entry::folder ? remove_entry_action::recurse_and_remove_if_empty
                                               : remove_entry_action::remove;
            const bool chosen = std::find_if(doomed.begin(), doomed.end(), [&e](const krel::string& name) {
                                    return text(name.view()) == text(e.name.view());
                                }) != doomed.end();
            if (!chosen || !takesPart(e) || e.modified_seconds >= cutoffSeconds)
                return remove_entry_action::skip;
            return e.kind == entry::folder ? remove_entry_action::recurse_and_remove_if_empty
                                           : remove_entry_action::remove;
        }));
}

void keepNewestLogFiles(const path& folder, std::int32_t keep, std::int64_t cutoffSeconds, krel::string_ref spared,
                        const std::atomic<bool>* stop) {
    const RetentionCandidate logFile([](const entry& e) { return e.regular && text(e.name.view()).ends_with(".log"); });
    keepNewestEntries(folder, keep, cutoffSeconds, logFile, spared, stop);
}

} // namespace Rurezizer::Filesystem
