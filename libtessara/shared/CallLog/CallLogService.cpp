#include "shared/CallLog/CallLogService.h"

#include <string_view>

namespace Rurezizer::CallLog {

namespace {

bool same(const krel::string& a, const krel::string& b) noexcept {
    return std::string_view(a.data(), static_cast<std::size_t>(a.size())) ==
           std::string_view(b.data(), static_cast<std::size_t>(b.size()));
}

bool same(const krel::optional<krel::string>& a, const krel::optional<krel::string>& b) noexcept {
    return a.has_value() == b.has_value() && (!a.has_value() || same(*a, *b));
}

template <class T> bool same(const krel::optional<T>& a, const krel::optional<T>& b) noexcept {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
}

} // namespace

bool operator==(const CallEntry& a, const CallEntry& b) noexcept {
    return a.timestamp == b.timestamp && same(a.remoteUri, b.remoteUri) && same(a.localUri, b.localUri) &&
           a.direction == b.direction && a.result == b.result && same(a.durationUs, b.durationUs) &&
           same(a.remotePartyName, b.remotePartyName) && same(a.recordingDownloadUrl, b.recordingDownloadUrl);
}

bool operator==(const VoiceMailEntry& a, const VoiceMailEntry& b) noexcept {
    return a.durationUs == b.durationUs && same(a.mediaFileUrl, b.mediaFileUrl) && a.time == b.time &&
           same(a.fromUri, b.fromUri) && same(a.transcription, b.transcription) && a.hasVideo == b.hasVideo &&
           same(a.isRead, b.isRead) && same(a.deletionUrl, b.deletionUrl) && a.pendingDeletion == b.pendingDeletion &&
           a.pendingMarkAsRead == b.pendingMarkAsRead && same(a.fromName, b.fromName) &&
           same(a.markAsReadUrl, b.markAsReadUrl);
}

} // namespace Rurezizer::CallLog
