// Rurezizer::CallLog: the server's call history and voicemail box as the desktop's call-log screens
// see them. CallLogService publishes the state and the last result of the two synchronisations
// (paged, BTP) and carries out the voicemail requests; CallLogMediaDownloadService
// (CallLogMediaDownloadService.h) fetches a record's media.
//
// The records are plain values; an absent field is an empty optional.
//
// Thread: the core message loop's (the main thread); no lock.
#pragma once

#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_filesystem_path.h"
#include "krel_optional.h"
#include "krel_result.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "krel_string_enum.h"

#include <cstdint>

namespace Rurezizer::BTP {
// The paged synchronisation's state.
KREL_STRING_ENUM(State, (Idle, 0, "Idle"), (Fetching, 1, "Fetching"), (Refreshing, 2, "Refreshing"));
} // namespace Rurezizer::BTP

namespace Rurezizer::CallLog {

struct CallEntry {
    enum class Direction : std::int32_t { Incoming = 0, Outgoing = 1 };
    enum class Result : std::int32_t { Answered = 0, Missed = 1, Rejected = 2 };

    std::int64_t timestamp = 0; // seconds since 1970
    krel::string remoteUri;
    krel::optional<krel::string> localUri;
    Direction direction = Direction::Incoming;
    Result result = Result::Answered;
    krel::optional<std::int64_t> durationUs;
    krel::optional<krel::string> remotePartyName;
    krel::optional<krel::string> recordingDownloadUrl;

    friend bool operator==(const CallEntry& a, const CallEntry& b) noexcept;
};

struct VoiceMailEntry {
    std::int64_t durationUs = 0;
    krel::string mediaFileUrl;
    std::int64_t time = 0; // seconds since 1970
    krel::string fromUri;
    krel::optional<krel::string> transcription;
    bool hasVideo = false;
    krel::optional<bool> isRead;
    krel::optional<krel::string> deletionUrl;
    bool pendingDeletion = false;
    bool pendingMarkAsRead = false;
    krel::optional<krel::string> fromName;
    krel::optional<krel::string> markAsReadUrl;

    friend bool operator==(const VoiceMailEntry& a, const VoiceMailEntry& b) noexcept;
};

enum class MediaType : std::int32_t { VoiceMail = 0, CallRecording = 1 };

KREL_STRING_ENUM(Error, (NotFound, 0, "NotFound"), (TooEarly, 1, "TooEarly"),
                 (DownloadFailure, 2, "DownloadFailure"), (Internal, 3, "Internal"));

struct ProgressInfo {
    std::uint8_t percentage = 0; // 0 to 100
    bool indeterminate = false;  // the total is unknown (percentage 0 then)
};

struct FileInfo {
    krel::filesystem2::path path;
    std::int64_t size = 0;
};

using MediaResult = krel::result<FileInfo, Error>;

struct Callbacks {
    krel::callback<void(const MediaResult&)> onResult;
    krel::callback<void(const ProgressInfo&)> onProgress;
};

using Completion = krel::callback<void(const krel::result<void, krel::error_stack>&)>;

class CallLogService : public virtual krel::service_base {
public:
    ~CallLogService() override = default;

    virtual krel::belts::belt<BTP::State> getCallFetchStateOnBelt() = 0;
    virtual krel::belts::belt<BTP::State> getVoiceMailFetchStateOnBelt() = 0;
    virtual krel::belts::belt<krel::result<void, krel::error_stack>> getCallFetchResultOnBelt() = 0;
    virtual krel::belts::belt<krel::result<void, krel::error_stack>> getVoiceMailFetchResultOnBelt() = 0;

    // Carry the request out for the voicemail `id`; `done` runs once with the outcome, never inside
    // the call.
    virtual void deleteVoiceMail(std::uint64_t id, Completion done) = 0;
    virtual void markVoiceMailAsRead(std::uint64_t id, Completion done) = 0;
};

} // namespace Rurezizer::CallLog
