// What the deletion service asks of an account's messaging transport: whether the server deletes
// for the user and for everyone, and the deletion requests it builds and sends. The SDK's transports
// offer none of this yet, so the program's accounts have no deletion transport and every deletion is
// local; tests give their own.
//
// A returned message is a hidden outgoing deletion request whose "messageResult" reaches 8 once sent
// or 4 when sending failed; null when the transport made none.
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "shared/EventHistory/Event.h"

#include <cstdint>

namespace Rurezizer::EventHistory {

class DeletionTransport {
public:
    struct Item {
        EventPointer<MessageEvent> message;
        // 0 stands for the whole message.
        std::uint32_t attachmentId = 0;
        bool forMe = true;
    };

    virtual ~DeletionTransport() = default;

    // The account's "msgLocalDeleteSupported": the server deletes for the user alone.
    virtual bool isLocalDeleteSupported() = 0;
    // The account's "msgRemoteDeleteSupported": the server deletes for every participant.
    virtual bool isRemoteDeleteSupported() = 0;
    virtual EventPointer<MessageEvent> requestMessageDeletion(const krel::array<Item>& items) = 0;
    virtual EventPointer<MessageEvent> requestStreamDeletion(const StreamPointer& stream) = 0;
};

} // namespace Rurezizer::EventHistory
