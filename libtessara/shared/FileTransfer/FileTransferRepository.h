// The SDK context's registry of running file transfers, one per event, which turns the transfers'
// deferred notifications into the observers' calls: onStateChanged and onProgress with the event,
// and the onChanged list after transfers were added (several additions in a row are told once).
//
// Outgoing transfers come in through addTransfer; incoming ones are asked of the account's
// registration agent by handleIncomingTransfer, screened by the incoming-call policy and either
// answered with a rejection (and dropped) or taken in and rung.
//
// A transfer whose state is final when its state notification runs is told to the observer and then
// dropped: the repository deletes it (cancelling its queued messages) and lets go of its event, so a
// finished transfer holds neither its files nor its event until the context ends.
//
// The list is kept sorted by the address of the event object, for binary-search look-ups; a mutex
// guards its changes (look-ups run on the loop's thread, which is the only one that changes it).
//
// Thread: the core message loop's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "krel_callback.h"
#include "krel_message.h"
#include "shared/Call/RejectReason.h"
#include "shared/FileTransfer/FileTransferBase.h"
#include "shared/WeakCallbackList.h"

namespace FileTransfer {

class Repository {
public:
    using EventPointer = Base::EventPointer;
    using EventCallback = krel::callback<void(const EventPointer&)>;
    using ChangedCallbacks = Rurezizer::WeakCallbackList<void()>;
    // The pending incoming transfer of the account's registration agent, or none.
    using IncomingSource = krel::callback<std::unique_ptr<Base>(krel::array_const_ref<char> accountId)>;
    // The incoming-call policy, asked about the transfer's event.
    using IncomingPolicy = krel::callback<Call::RejectReason(const EventPointer&)>;

    // A null dispatcher means the default message loop. Without a policy the context's incoming-call
    // policy is asked (every offer passes when there is no context); without a source there is no
    // registration agent to ask and no incoming transfer is made.
    explicit Repository(krel::shared_ptr<krel::message::dispatcher> dispatcher = {}, IncomingSource source = {},
                        IncomingPolicy policy = {});
    Repository(const Repository&) = delete;
    Repository& operator=(const Repository&) = delete;
    // Deletes every transfer, the last first, each releasing its event.
    virtual ~Repository();

    // Takes the transfer in (one without an event is refused: false); a transfer registered before
    // for the same event is replaced and deleted.
    bool addTransfer(std::unique_ptr<Base> transfer);
    // The account's pending incoming transfer, taken in and rung; none when the agent has none or the
    // policy rejected it (the offer is then rejected and dropped at once). The repository owns it.
    Base* handleIncomingTransfer(krel::array_const_ref<char> accountId);

    // --- observers ---
    void setOnStateChanged(EventCallback callback) { _onStateChanged = std::move(callback); }
    void setOnProgress(EventCallback callback) { _onProgress = std::move(callback); }
    // Releasing the handle ends the registration.
    [[nodiscard]] ChangedCallbacks::Handle addOnChanged(krel::callback<void()> callback) {
        return _onChanged.add(std::move(callback));
    }

    // The registered transfer of the event, or null; the repository keeps it.
    Base* find(const Rurezizer::EventHistory::FileTransferEvent* event) const noexcept;
    std::int32_t transferCount() const noexcept { return static_cast<std::int32_t>(_transfers.size()); }

    // --- targets of the posted messages ---
    void notifyChanged();
    void notifyStateChanged(const EventPointer& event);
    void notifyProgress(const EventPointer& event);

private:
    struct Entry {
        EventPointer event;
        std::unique_ptr<Base> transfer;
    };

    // Prepares (replacing) the transfer's two messages.
    void prepareMessages(Base& transfer);
    // Under the lock; the replaced transfer is handed back to be deleted outside it.
    std::unique_ptr<Base> insert(std::unique_ptr<Base> transfer);
    std::int32_t indexOf(const Rurezizer::EventHistory::FileTransferEvent* event) const noexcept;
    void prepareChangedMessage();

    IncomingSource _incomingSource;
    IncomingPolicy _incomingPolicy;
    // Guards changes of _transfers.
    std::mutex _lock;
    std::vector<Entry> _transfers;
    EventCallback _onStateChanged;
    EventCallback _onProgress;
    ChangedCallbacks _onChanged;
    // Last: destroying it first cancels a pending notification before anything it reaches goes.
    krel::message::holder _changedMessage;
};

} // namespace FileTransfer
