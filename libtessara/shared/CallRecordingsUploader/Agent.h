// The uploader of finished call recordings, as far as the SDK context needs it: built from the
// "callRecordingsUploader" keys and asked on every housekeeping tick whether there is work. It keeps
// its request settings; the upload itself (finding the recordings of the last ten days and sending
// them) arrives with the web-service agents, so for now a check only notes the store's change
// counter and is skipped while that counter has not moved.
//
// Thread: the SDK context's.
#pragma once

#include "krel_noncopyable.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::EventHistory {
class Storage;
}

namespace Rurezizer::CallRecordingsUploader {

class Agent : krel::noncopyable {
public:
    // How far back a check looks for recordings, in seconds (ten days).
    static constexpr std::int64_t lookBackSeconds = 864000;

    Agent(krel::string url, krel::string method, krel::string contentType, krel::string customHeaders,
          krel::string authUsername, krel::string authPassword, std::int64_t timeout);
    virtual ~Agent();

    // One housekeeping look: nothing when the store's change counter equals the one seen last (or
    // there is no store); otherwise the counter is noted and the check counts as made.
    virtual void checkForUploads(EventHistory::Storage* storage);

    const krel::string& url() const noexcept { return _url; }
    const krel::string& method() const noexcept { return _method; }
    const krel::string& contentType() const noexcept { return _contentType; }
    const krel::string& customHeaders() const noexcept { return _customHeaders; }
    const krel::string& authUsername() const noexcept { return _authUsername; }
    const krel::string& authPassword() const noexcept { return _authPassword; }
    std::int64_t timeout() const noexcept { return _timeout; }
    // Checks that went past the change counter.
    std::int32_t checksMade() const noexcept { return _checksMade; }

private:
    krel::string _url;
    krel::string _method;
    krel::string _contentType;
    krel::string _customHeaders;
    krel::string _authUsername;
    krel::string _authPassword;
    std::int64_t _timeout;
    std::int32_t _lastChangeCount = 0;
    std::int32_t _checksMade = 0;
};

} // namespace Rurezizer::CallRecordingsUploader
