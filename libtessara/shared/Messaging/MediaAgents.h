// The media-transfer agents an account's registration agent keeps for message attachments, and the
// records they report through: the least the agents need until the attachment layer gives them
// their bodies.
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace Rurezizer::EventHistory { class Event; }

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

    // ---- history changes the agents collection passes on to the account's media agents
    virtual void historyAttachmentRemoved(const Rurezizer::EventHistory::Event&, std::uint32_t attachmentId) {}
    virtual void historyEventRemoved(const Rurezizer::EventHistory::Event&) {}
};
} // namespace MediaUpload

namespace MediaDownload {
class Agent {
public:
    virtual ~Agent() = default;

    // ---- history changes the agents collection passes on to the account's media agents
    virtual void historyAttachmentRemoved(const Rurezizer::EventHistory::Event&, std::uint32_t attachmentId) {}
    virtual void historyEventRemoved(const Rurezizer::EventHistory::Event&) {}
};
} // namespace MediaDownload

} // namespace Rurezizer::Messaging
