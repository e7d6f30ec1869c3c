#include "shared/CallRecordingsUploader/Agent.h"

#include "shared/EventHistory/EventHistoryStorage.h"

#include <utility>

namespace Rurezizer::CallRecordingsUploader {

Agent::Agent(krel::string url, krel::string method, krel::string contentType, krel::string customHeaders,
             krel::string authUsername, krel::string authPassword, std::int64_t timeout)
    : _url(std::move(url)), _method(std::move(method)), _contentType(std::move(contentType)),
      _customHeaders(std::move(customHeaders)), _authUsername(std::move(authUsername)),
      _authPassword(std::move(authPassword)), _timeout(timeout) {}

Agent::~Agent() = default;

void Agent::checkForUploads(EventHistory::Storage* storage) {
    // The store starts counting at 1, so the first look always goes through.
    if (!storage || storage->changeCount == _lastChangeCount)
        return;
    _lastChangeCount = storage->changeCount;
    ++_checksMade;
}

} // namespace Rurezizer::CallRecordingsUploader
