// The event's operations on its attachment list.
#include "shared/EventHistory/Event.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "krel_exception.h"

namespace Rurezizer::EventHistory {

namespace {

// Both values count as under way: attachmentsComplete tolerates them, and
// resetInterruptedAttachments puts them back to the initial status.
bool inProgress(std::uint32_t status) noexcept {
    return status == EventAttachment::statusInProgress || status == EventAttachment::statusInProgressToo;
}

// lstat does not follow links, so a symbolic link fails S_ISREG even when it points at a regular
// file. A path that cannot be examined counts as no file either.
bool isRegularFile(const krel::filesystem2::path& file) {
    const krel::string text = file.to_string();
    const std::string name(text.data(), static_cast<std::size_t>(text.size()));
    struct stat info {};
    return ::lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

void Event::addAttachment(EventAttachment&& attachment) {
    attachments.push_back(std::move(attachment));
}

EventAttachment* Event::findAttachment(EventAttachmentIdType id) noexcept {
    for (EventAttachment& attachment : attachments)
        if (attachment.id == id)
            return &attachment;
    return nullptr;
}

// Compacts in place, with kept as the next free slot, so the survivors keep their order. Removing
// id 5 from ids 5, 7, 5, 9 moves 7 to slot 0 and 9 to slot 1, then pops the two leftover slots.
void Event::removeAttachments(EventAttachmentIdType id) {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < attachments.size(); ++i) {
        if (attachments[i].id == id)
            continue;
        // Avoids moving an element onto itself while nothing has been dropped yet.
        if (kept != i)
            attachments[kept] = std::move(attachments[i]);
        ++kept;
    }
    while (attachments.size() > kept)
        attachments.pop_back();
    markModified();
}

void Event::removeAttachmentAt(std::int32_t index) {
    if (index < 0 || index >= attachments.size())
        throw krel::general_exception("Attachment index out of range");
    attachments.erase(index, 1);
    markModified();
}

// Returns false as soon as one attachment is neither complete nor in progress, and allComplete is
// then left untouched. An empty list returns true with allComplete set to true.
bool Event::attachmentsComplete(bool& allComplete) const noexcept {
    bool all = true;
    for (const EventAttachment& attachment : attachments) {
        if (attachment.status == EventAttachment::statusComplete)
            continue;
        if (!inProgress(attachment.status))
            return false;
        all = false;
    }
    allComplete = all;
    return true;
}

void Event::resetInterruptedAttachments() {
    for (EventAttachment& attachment : attachments) {
        if (!inProgress(attachment.status))
            continue;
        attachment.status = EventAttachment::statusInitial;
        attachment.markModified();
    }
}

bool Event::verifyDownloadedAttachments() {
    bool changed = false;
    for (EventAttachment& attachment : attachments) {
        if (attachment.status != EventAttachment::statusDownloaded)
            continue;
        const krel::optional<krel::filesystem2::path> file = attachment.contentPath();
        if (file && isRegularFile(*file))
            continue;
        // The content path and thumbnail attributes are emptied together with the status change,
        // so the attachment no longer names a file that is gone.
        attachment.status = EventAttachment::statusFileMissing;
        attachment.setAttribute(EventAttachment::contentPathKey, emptyAttribute());
        attachment.setAttribute(EventAttachment::localThumbKey, emptyAttribute());
        changed = true;
    }
    return changed;
}

} // namespace Rurezizer::EventHistory
