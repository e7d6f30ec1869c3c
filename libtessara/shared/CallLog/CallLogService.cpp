#include "shared/CallLog/CallLogService.h"

namespace Rurezizer::CallLog {

bool operator==(const CallEntry& a, const CallEntry& b) noexcept {
    return a.timestamp == b.timestamp && a.remoteUri == b.remoteUri && a.localUri == b.localUri &&
           a.direction == b.direction && a.result == b.result && a.durationUs == b.durationUs &&
           a.remotePartyName == b.remotePartyName && a.recordingDownloadUrl == b.recordingDownloadUrl;
}

bool operator==(const VoiceMailEntry& a, const VoiceMailEntry& b) noexcept {
    return a.durationUs == b.durationUs && a.mediaFileUrl == b.mediaFileUrl && a.time == b.time &&
           a.fromUri == b.fromUri && a.transcription == b.transcription && a.hasVideo == b.hasVideo &&
           a.isRead == b.isRead && a.deletionUrl == b.deletionUrl && a.pendingDeletion == b.pendingDeletion &&
           a.pendingMarkAsRead == b.pendingMarkAsRead && a.fromName == b.fromName &&
           a.markAsReadUrl == b.markAsReadUrl;
}

} // namespace Rurezizer::CallLog
