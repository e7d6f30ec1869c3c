// One attachment inside an event's attachment list: a file sent or received with a message,
// described by its attributes and a transfer status, with its typed attribute getters and setters.
// Bodies in EventAttachmentFunctions.cpp.
//
// File paths: an attachment's path attributes come from the database and from peers' messages, and
// other code opens, sizes and deletes the files they name. The path getters therefore answer only
// for canonical paths inside the SDK's own folders (AttachmentPaths.h); anything else reads as no
// path at all.
//
// A plain value; one thread at a time (the thread of the event that holds it).
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_json.h"
#include "krel_mime.h"
#include "krel_optional.h"
#include "krel_string.h"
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

    // --- typed attributes ---
    // Transfer statuses this layer acts on; the transfer code defines the others.
    static constexpr std::uint32_t statusInitial = 0;
    static constexpr std::uint32_t statusComplete = 2;
    static constexpr std::uint32_t statusDownloaded = 4;
    static constexpr std::uint32_t statusInProgress = 6;
    static constexpr std::uint32_t statusInProgressToo = 9;
    static constexpr std::uint32_t statusFileMissing = 7;

    static constexpr char contentPathKey[] = "contentPath";
    static constexpr char localThumbKey[] = "localThumb";
    static constexpr char networkThumbKey[] = "networkThumb";
    static constexpr char contentTypeKey[] = "contentType";
    static constexpr char contentUrlKey[] = "contentUrl";
    static constexpr char contentLengthKey[] = "contentLength";
    static constexpr char originalFilenameKey[] = "originalFilename";
    static constexpr char descriptionKey[] = "description";
    static constexpr char encryptionKeyKey[] = "encryptionKey";
    static constexpr char hashKey[] = "hash";
    static constexpr char msgAttachmentDeleteSendingKey[] = "msgAttachmentDeleteSending";
    static constexpr char hiddenKey[] = "hidden";

    // Every setter ends with markModified.
    // Type 0 and the text.
    void setAttribute(krel::array_const_ref<char> key, krel::array_const_ref<char> value);
    // The attribute; the empty attribute (type 0, empty value) removes the key instead.
    void setAttribute(krel::array_const_ref<char> key, const Attribute& attribute);
    // Decimal text, also remembered as the cached length.
    void setContentLength(std::int64_t length);
    void setContentType(const krel::mime::content_type& type);
    // Empty text removes the key.
    void setContentUrl(krel::array_const_ref<char> url);
    void setHash(krel::array_const_ref<char> hash);
    // Absent or empty removes the key; the argument is emptied afterwards.
    void setDescription(krel::optional<krel::string>& description);
    void setOriginalFilename(const krel::optional<krel::string>& name);
    // Base64 (standard alphabet) of the bytes; absent or empty removes the key. The bytes are wiped
    // and the argument emptied afterwards.
    void setEncryptionKey(krel::optional<krel::array<unsigned char>>& key);
    void markRemoving() noexcept { state = Removing; }

    // The cached length; else the stored "contentLength" when it is a whole decimal number; else,
    // when there is none, the size of the file at contentPath. Only a known length is cached.
    krel::optional<std::int64_t> contentLength();
    krel::optional<krel::mime::content_type> contentType() const;
    krel::optional<krel::string> contentUrl() const;
    krel::optional<krel::string> description() const;
    krel::optional<krel::string> originalFilename() const;
    // Absent when missing or not valid Base64.
    krel::optional<krel::array<unsigned char>> encryptionKey() const;
    // Empty when missing.
    krel::string hash() const;
    // The attribute as a path (attributePath) when it is present, not the empty attribute, and a
    // canonical path inside the SDK's folders (isAttachmentFilePath); else absent.
    krel::optional<krel::filesystem2::path> attributePathOf(krel::array_const_ref<char> key) const;
    krel::optional<krel::filesystem2::path> contentPath() const { return attributePathOf(contentPathKey); }
};

// The path an attribute names: an expandable path (flag AttributeExpandablePath) through the SDK's
// ExpandablePathService (empty when there is none), any other the value parsed as it stands. No
// containment check: callers that touch the file check it (isAttachmentFilePath).
krel::filesystem2::path attributePath(const Attribute& attribute);

} // namespace Rurezizer::EventHistory
