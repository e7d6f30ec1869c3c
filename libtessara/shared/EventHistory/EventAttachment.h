// One attachment inside an event's attachment list: a file sent or received with a message,
// described by its attributes and a transfer status. The record only; the operations on
// attachments (typed getters and setters, status checks, paths) come with the attachment services.
//
// A plain value; one thread at a time (the thread of the event that holds it).
#pragma once

#include <cstdint>

#include "krel_json.h"
#include "krel_optional.h"
#include "shared/EventHistory/Attribute.h"
#include "shared/EventHistory/LifecycleState.h"

namespace Rurezizer::EventHistory {

using EventAttachmentIdType = std::uint32_t;

struct EventAttachment {
    // In-memory values, never stored.
    krel::json::dict transientData;
    std::uint32_t state = New;
    AttributeMap attributes;
    // EventAttachments.eventAttachmentId; 0 until stored.
    EventAttachmentIdType id = 0;
    std::uint32_t status = 0;
    // The size remembered by the content-length reader; absent in a fresh record.
    krel::optional<std::int64_t> cachedContentLength;

    // Modified unless New, Removed or Removing; returns the previous state.
    std::uint32_t markModified() noexcept {
        const std::uint32_t previous = state;
        if (state == Stored || state == Modified)
            state = Modified;
        return previous;
    }
};

} // namespace Rurezizer::EventHistory
