// The media-transfer agents an account's registration agent keeps for message attachments, and the
// records they report through: the least the agents need until the attachment layer gives them
// their bodies.
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace Rurezizer::Messaging {

struct AttachmentProgressInfo {
    krel::string eventId;
    std::int32_t index = 0;
    std::int64_t done = 0;
    std::int64_t total = 0;
};

struct AttachmentInfo {
    krel::string eventId;
    std::int32_t index = 0;
    bool success = false;
};

struct InboundComposingInfo {
    krel::string accountId;
    krel::string remote;
    bool active = false;
};

namespace MediaUpload {
class Agent {
public:
    virtual ~Agent() = default;
    virtual bool isWorkInProgress() { return false; }
};
} // namespace MediaUpload

namespace MediaDownload {
class Agent {
public:
    virtual ~Agent() = default;
};
} // namespace MediaDownload

} // namespace Rurezizer::Messaging
