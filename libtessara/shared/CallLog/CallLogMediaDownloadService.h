// Rurezizer::CallLog::CallLogMediaDownloadService: fetches a call recording or a voicemail into the
// service's media store.
//
// fetchMedia downloads `url` into "<media store>/<entry id>/<fileName>" and reports progress and then
// exactly one result through `callbacks`, on the main thread and never inside the call. An answer of
// 404 is NotFound, one of 425 TooEarly, any other failure (the connection, the server, the file)
// DownloadFailure, a request that could not be made Internal. Releasing the handle cancels the download;
// no callback follows and the partial file is removed. `fileName` must be one plain segment: anything
// else is refused as Internal.
//
// Thread: the core message loop's (the main thread).
#pragma once

#include "shared/CallLog/CallLogService.h"

#include "krel_handle.h"

namespace Rurezizer::CallLog {

class CallLogMediaDownloadService : public virtual krel::service_base {
public:
    ~CallLogMediaDownloadService() override = default;

    [[nodiscard]] virtual krel::handle2 fetchMedia(krel::string_ref url, MediaType type, std::uint64_t entryId,
                                                   krel::string_ref fileName, Callbacks callbacks) = 0;
};

} // namespace Rurezizer::CallLog
