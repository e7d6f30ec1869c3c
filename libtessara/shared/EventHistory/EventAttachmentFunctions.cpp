#include "shared/EventHistory/EventAttachment.h"

#include <limits>
#include <utility>

#include "krel_base64.h"
#include "krel_file.h"
#include "krel_number_text.h"
#include "shared/EventHistory/AttachmentPaths.h"
#include "shared/Filesystem/ExpandablePathService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::EventHistory {

namespace {

krel::optional<krel::string> presentText(const AttributeMap& attributes, krel::array_const_ref<char> key) {
    const Attribute& found = findAttribute(attributes, key);
    krel::optional<krel::string> out;
    if (!(found == emptyAttribute()))
        out.emplace(found.value);
    return out;
}

} // namespace

void EventAttachment::setAttribute(krel::array_const_ref<char> key, krel::array_const_ref<char> value) {
    putAttribute(attributes, key, value, AttributeText);
    markModified();
}

void EventAttachment::setAttribute(krel::array_const_ref<char> key, const Attribute& attribute) {
    if (attribute == emptyAttribute())
        attributes.erase(key);
    else
        putAttribute(attributes, key, attribute.value.view(), attribute.type);
    markModified();
}

void EventAttachment::setContentLength(std::int64_t length) {
    krel::array<char, 21> text;
    krel::append_int64(text, length);
    setAttribute(contentLengthKey, text.view());
    cachedContentLength.emplace(length);
}

void EventAttachment::setContentType(const krel::mime::content_type& type) {
    krel::string text;
    type.append_to(text);
    setAttribute(contentTypeKey, text.view());
}

void EventAttachment::setContentUrl(krel::array_const_ref<char> url) {
    if (!url.empty()) {
        setAttribute(contentUrlKey, url);
        return;
    }
    // Clearing a key that is not there changes nothing, so it does not mark the attachment either.
    if (attributes.erase(contentUrlKey))
        markModified();
}

void EventAttachment::setHash(krel::array_const_ref<char> value) {
    if (!value.empty()) {
        setAttribute(hashKey, value);
        return;
    }
    if (attributes.erase(hashKey))
        markModified();
}

void EventAttachment::setDescription(krel::optional<krel::string>& value) {
    if (value && !value->empty())
        setAttribute(descriptionKey, value->view());
    else
        setAttribute(descriptionKey, emptyAttribute());
    value.reset();
}

void EventAttachment::setOriginalFilename(const krel::optional<krel::string>& value) {
    if (value && !value->empty())
        setAttribute(originalFilenameKey, value->view());
    else
        setAttribute(originalFilenameKey, emptyAttribute());
}

void EventAttachment::setEncryptionKey(krel::optional<krel::array<unsigned char>>& key) {
    if (key && !key->empty()) {
        krel::string text;
        krel::base64::append_encoded(text, key->view());
        setAttribute(encryptionKeyKey, text.view());
    } else {
        setAttribute(encryptionKeyKey, emptyAttribute());
    }
    // Arrays wipe their bytes when released.
    key.reset();
}

krel::optional<std::int64_t> EventAttachment::contentLength() {
    if (cachedContentLength)
        return cachedContentLength;
    krel::optional<std::int64_t> out;
    const Attribute& stored = findAttribute(attributes, contentLengthKey);
    if (!attributes.contains(contentLengthKey)) {
        const krel::optional<krel::filesystem2::path> file = contentPath();
        if (!file)
            return out;
        const krel::string text = file->to_string();
        const krel::filesystem2::size_result size = krel::filesystem2::file_size(text.view());
        if (size.code != krel::filesystem2::size_result::success)
            return out;
        out.emplace(size.size);
    } else {
        std::int64_t value = 0;
        if (!parseStrictInteger(value, stored.value.view(), std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()))
            return out;
        out.emplace(value);
    }
    cachedContentLength = out;
    return out;
}

krel::optional<krel::mime::content_type> EventAttachment::contentType() const {
    krel::optional<krel::mime::content_type> out;
    if (!attributes.contains(contentTypeKey))
        return out;
    krel::mime::content_type parsed;
    if (parsed.parse(findAttribute(attributes, contentTypeKey).value.view()))
        out.emplace(std::move(parsed));
    return out;
}

krel::optional<krel::string> EventAttachment::contentUrl() const {
    return presentText(attributes, contentUrlKey);
}

krel::optional<krel::string> EventAttachment::description() const {
    return presentText(attributes, descriptionKey);
}

krel::optional<krel::string> EventAttachment::originalFilename() const {
    return presentText(attributes, originalFilenameKey);
}

krel::optional<krel::array<unsigned char>> EventAttachment::encryptionKey() const {
    krel::optional<krel::array<unsigned char>> out;
    if (!attributes.contains(encryptionKeyKey))
        return out;
    const krel::string_ref text = findAttribute(attributes, encryptionKeyKey).value.view();
    krel::array<unsigned char> bytes;
    // A damaged text gives no key rather than the bytes of its first groups: a wrong key would
    // decrypt the attachment into garbage without any sign of failure.
    if (krel::base64::append_decoded_bytes(bytes, text) != text.size())
        return out;
    out.emplace(std::move(bytes));
    return out;
}

krel::string EventAttachment::hash() const {
    return krel::string(findAttribute(attributes, hashKey).value.view());
}

krel::optional<krel::filesystem2::path> EventAttachment::attributePathOf(krel::array_const_ref<char> key) const {
    krel::optional<krel::filesystem2::path> out;
    const Attribute& stored = findAttribute(attributes, key);
    if (stored == emptyAttribute())
        return out;
    krel::filesystem2::path file = attributePath(stored);
    // A stored text that does not read back as the path ("/a/b/", "/a//b") is not in canonical form.
    const bool canonicalText = (stored.type & AttributeExpandablePath) != 0 || file.to_string() == stored.value.view();
    if (canonicalText && isAttachmentFilePath(file))
        out.emplace(std::move(file));
    return out;
}

krel::filesystem2::path attributePath(const Attribute& attribute) {
    if ((attribute.type & AttributeExpandablePath) != 0) {
        const auto service = SdkServiceHolder::get<Filesystem::ExpandablePathService>().lock();
        if (!service)
            return {};
        return service->expandPath(attribute.value.view());
    }
    // Paths on this system are UTF-8 texts already: the value is parsed as it stands.
    return krel::filesystem2::path(attribute.value.view());
}

} // namespace Rurezizer::EventHistory
