/*
 * Owns the running transfers in a vector sorted by the address of their history event, with one
 * transfer for each event. A transfer enters through addTransfer or, once the policy lets it
 * proceed, through handleIncomingTransfer; both prepare its messages, insert it and post the
 * changed message. The loop later runs these messages, which prepare their successors before
 * calling the observers. A transfer found in a final state after such a call is removed. The lock
 * covers changes to the vector, while transfers are destroyed outside it.
 */
#include "shared/FileTransfer/FileTransferRepository.h"

#include <functional>
#include <utility>

#include "shared/SoftphoneContext.h"

namespace FileTransfer {

namespace {

using Rurezizer::EventHistory::FileTransferEvent;

// std::less gives a total order even for pointers to unrelated objects, which the built-in < does
// not promise; the binary search depends on it.
bool before(const FileTransferEvent* a, const FileTransferEvent* b) noexcept {
    return std::less<const FileTransferEvent*>()(a, b);
}

Call::RejectReason askContext(const Repository::EventPointer& event) {
    if (Rurezizer::Context* context = Rurezizer::Context::currentOrNull())
        return context->screenIncomingCall(Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::Event>(event));
    return Call::RejectReason();
}

} // namespace

Repository::Repository(krel::shared_ptr<krel::message::dispatcher> dispatcher, IncomingSource source,
                       IncomingPolicy policy)
    : _incomingSource(std::move(source)), _incomingPolicy(std::move(policy)),
      _changedMessage(std::move(dispatcher)) {
    // With a default in place, handleIncomingTransfer can call the policy unchecked. The source
    // gets no default and is tested there instead.
    if (!_incomingPolicy)
        _incomingPolicy = IncomingPolicy(&askContext);
    prepareChangedMessage();
}

Repository::~Repository() {
    // The message and the two callbacks go first, so nothing can call into the repository or its
    // observers while the transfers are torn down.
    _changedMessage.reset();
    _onStateChanged = EventCallback();
    _onProgress = EventCallback();
    // The last first; each transfer goes (cancelling its messages) before its entry's event reference.
    std::vector<Entry> transfers;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        transfers.swap(_transfers);
    }
    while (!transfers.empty()) {
        transfers.back().transfer.reset();
        transfers.pop_back();
    }
}

void Repository::prepareChangedMessage() {
    if (!_changedMessage.holds())
        _changedMessage = krel::make_message([this] { notifyChanged(); });
}

// Must run before the transfer is inserted, since a post with no prepared message is dropped.
void Repository::prepareMessages(Base& transfer) {
    // Each message holds its own reference to the event, so a notification still finds the event it
    // was posted for.
    transfer._stateChangedMessage = krel::make_message([this, event = transfer.event()] { notifyStateChanged(event); });
    transfer._progressMessage = krel::make_message([this, event = transfer.event()] { notifyProgress(event); });
}

// Binary search by address. A hit returns the index; a miss returns -first - 1, which is always
// negative and encodes the insertion point: position 0 gives -1 and position 3 gives -4.
std::int32_t Repository::indexOf(const FileTransferEvent* event) const noexcept {
    std::int32_t first = 0;
    std::int32_t count = static_cast<std::int32_t>(_transfers.size());
    while (count > 0) {
        const std::int32_t half = count / 2;
        if (before(_transfers[first + half].event.get(), event)) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    if (first < static_cast<std::int32_t>(_transfers.size()) && _transfers[first].event.get() == event)
        return first;
    return -first - 1;
}

std::unique_ptr<Base> Repository::insert(std::unique_ptr<Base> transfer) {
    const std::lock_guard<std::mutex> guard(_lock);
    const std::int32_t index = indexOf(transfer->event().get());
    if (index >= 0) {
        // The entry keeps its event, which is the same object, and the displaced transfer goes
        // back to the caller to be destroyed after the lock is released.
        std::swap(_transfers[index].transfer, transfer);
        return transfer;
    }
    // The event is copied before the transfer is moved away. -index - 1 undoes the encoding of
    // indexOf: -4 gives position 3, which keeps the vector sorted.
    EventPointer event = transfer->event();
    _transfers.insert(_transfers.begin() + (-index - 1), Entry{std::move(event), std::move(transfer)});
    return nullptr;
}

// A null transfer or one without an event is refused and destroyed, since the event is the key of
// the list.
bool Repository::addTransfer(std::unique_ptr<Base> transfer) {
    if (!transfer || !transfer->event())
        return false;
    prepareMessages(*transfer);
    // Deleted outside the lock: its destruction may write its event.
    std::unique_ptr<Base> replaced = insert(std::move(transfer));
    replaced.reset();
    _changedMessage.post();
    return true;
}

// The returned pointer is not owning: it dangles once the transfer is replaced or removed after
// reaching a final state. Null means no source, no usable offer or a refusal.
Base* Repository::handleIncomingTransfer(krel::array_const_ref<char> accountId) {
    if (!_incomingSource)
        return nullptr;
    std::unique_ptr<Base> transfer = _incomingSource(accountId);
    if (!transfer || !transfer->event())
        return nullptr;
    const Call::RejectReason verdict = _incomingPolicy(transfer->event());
    // A refused offer is never inserted and has no messages prepared, so observers hear nothing of
    // it; it is destroyed on return.
    if (verdict.disposition != Call::RejectReason::proceed) {
        (void)transfer->reject(verdict.disposition == Call::RejectReason::incomingCallsDisabled, verdict.text);
        return nullptr;
    }
    prepareMessages(*transfer);
    // Taken before the move empties the owner. Ringing comes after the insertion, so a state
    // change it posts has both a message and an entry.
    Base* const taken = transfer.get();
    std::unique_ptr<Base> replaced = insert(std::move(transfer));
    replaced.reset();
    _changedMessage.post();
    (void)taken->ring();
    return taken;
}

Base* Repository::find(const FileTransferEvent* event) const noexcept {
    const std::int32_t index = indexOf(event);
    return index >= 0 ? _transfers[index].transfer.get() : nullptr;
}

void Repository::notifyChanged() {
    // Prepared first, so that a change made by a callback is told again.
    prepareChangedMessage();
    _onChanged.invokeAll();
}

void Repository::notifyStateChanged(const EventPointer& event) {
    const std::int32_t index = indexOf(event.get());
    // The entry may have gone between the post and this call; then there is nobody to report on.
    if (index < 0)
        return;
    Base& transfer = *_transfers[index].transfer;
    // Prepared before the observer runs, so that a change the observer causes is posted rather
    // than dropped.
    transfer._stateChangedMessage =
        krel::make_message([this, event = EventPointer(event)] { notifyStateChanged(event); });
    if (_onStateChanged)
        _onStateChanged(event);
    // The observer may have replaced or added transfers: look the entry up again.
    const std::int32_t now = indexOf(event.get());
    // The state is read after the observer has run, so the observer can still find a finished
    // transfer in the list.
    if (now < 0 || !isFinal(_transfers[now].transfer->state()))
        return;
    Entry finished;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        finished = std::move(_transfers[now]);
        _transfers.erase(_transfers.begin() + now);
    }
    // The transfer first (cancelling what it still has queued), then the entry's event reference.
    finished.transfer.reset();
}

void Repository::notifyProgress(const EventPointer& event) {
    const std::int32_t index = indexOf(event.get());
    if (index < 0)
        return;
    // Renewed before the callback, as for state changes; progress never removes a transfer.
    _transfers[index].transfer->_progressMessage =
        krel::make_message([this, event = EventPointer(event)] { notifyProgress(event); });
    if (_onProgress)
        _onProgress(event);
}

} // namespace FileTransfer
