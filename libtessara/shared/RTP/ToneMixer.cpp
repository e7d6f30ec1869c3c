/*
 * Mixes queued tones into audio blocks and ends each by the samples it has delivered. add starts
 * an entry and lists it, mix draws on the entries of the current route, and an entry marks itself
 * Finished at its limit. stop and stopAllBut erase at once, while an entry that ran out stays
 * listed, silent, for purge to remove. One mutex covers both lists and the route, so slow work
 * under it would hold up the audio.
 */
#include "shared/RTP/ToneMixer.h"

#include <algorithm>
#include <utility>

#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"

namespace Rtp::Bridge {

ToneEntry::ToneEntry(std::unique_ptr<ToneGenerator::Base> generator, std::int32_t kind, CallKey call,
                     krel::string routeKey)
    : _generator(std::move(generator)), _call(std::move(call)), _routeKey(std::move(routeKey)), _kind(kind) {}

// Only a New entry starts, so one stopped beforehand stays Finished. Playing implies a generator,
// which is why mixInto uses it without a null check.
void ToneEntry::start() noexcept {
    if (_state != New)
        return;
    _state = _generator ? Playing : Finished;
}

// A duration wins and stands alone; a play length has the fades added, so 200 ms with fades of 10
// and 10 gives 220. Negative fades count as 0.
std::int32_t ToneEntry::limitMs() const noexcept {
    if (durationMs > 0)
        return durationMs;
    if (playLengthMs > 0)
        return playLengthMs + std::max(fadeInMs, 0) + std::max(fadeOutMs, 0);
    return 0;
}

void ToneEntry::mixInto(std::int16_t* samples, std::int32_t count) {
    if (_state != Playing || count <= 0)
        return;
    std::int32_t take = count;
    const std::int32_t limit = limitMs();
    const float rate = _generator->sampleRate();
    std::int64_t limitSamples = -1;
    if (limit > 0 && rate > 0) {
        // Cuts the last block at the limit: 220 ms at 8000 Hz are 1760 samples, so with blocks of
        // 480 the fourth call takes 1760 - 1440 = 320 and finishes the entry. The product is
        // 64-bit so that long limits do not overflow.
        limitSamples = static_cast<std::int64_t>(limit) * static_cast<std::int64_t>(rate) / 1000;
        take = static_cast<std::int32_t>(std::min<std::int64_t>(take, std::max<std::int64_t>(limitSamples - _mixed, 0)));
    }
    if (take > 0)
        _generator->mixInto(samples, take);
    _mixed += take;
    if (limitSamples >= 0 && _mixed >= limitSamples)
        _state = Finished;
}

ToneMixer::ToneMixer(krel::weak_ptr<Call::Repository> repository) : _repository(std::move(repository)) {}

namespace {

bool replacesSameKind(std::int32_t kind) noexcept {
    return (kind >= ToneKind::Trying && kind <= ToneKind::CallWaiting) || kind == ToneKind::ZrtpHandshake;
}

} // namespace

void ToneMixer::add(List list, std::unique_ptr<ToneEntry> entry) {
    if (!entry)
        return;
    // Done before taking the lock, since no other thread can reach the entry until it is listed.
    entry->start();
    const std::lock_guard<std::mutex> held(_lock);
    auto& entries = of(list);
    if (replacesSameKind(entry->kind())) {
        for (auto& queued : entries) {
            const bool sameCall = queued->call() == entry->call();
            // Two empty routes do not count as the same; otherwise a ringback without a route
            // would replace that of another call.
            const bool sameRoute = !entry->routeKey().empty() && queued->routeKey() == entry->routeKey().view();
            if (queued->kind() == entry->kind() && (sameCall || sameRoute)) {
                // The old entry is deleted here without a fade-out. The loop must end now, because
                // entry is null after the move.
                queued = std::move(entry);
                return;
            }
        }
    }
    entries.push_back(std::move(entry));
}

void ToneMixer::stop(List list, const ToneEntry::CallKey& call, std::int32_t kind) {
    const std::lock_guard<std::mutex> held(_lock);
    auto& entries = of(list);
    std::erase_if(entries, [&](const std::unique_ptr<ToneEntry>& entry) {
        if (entry->call() != call || (kind != ToneKind::Any && entry->kind() != kind))
            return false;
        entry->stop();
        return true;
    });
}

void ToneMixer::stopAllBut(List list, const ToneEntry::CallKey& call, std::int32_t spared) {
    const std::lock_guard<std::mutex> held(_lock);
    std::erase_if(of(list), [&](const std::unique_ptr<ToneEntry>& entry) {
        if (entry->call() != call || entry->kind() == spared)
            return false;
        entry->stop();
        return true;
    });
}

// Copies the keys under the lock, asks about them unlocked, then locks again and stops entries by
// key. Entries that mix finished in between do no harm, as the last pass reads the lists afresh.
// Without a repository, finished entries still go.
void ToneMixer::purge() {
    // The calls are asked outside the lock: the repository takes its own.
    std::vector<ToneEntry::CallKey> gone;
    {
        std::vector<ToneEntry::CallKey> keys;
        {
            const std::lock_guard<std::mutex> held(_lock);
            for (const auto* entries : {&_playback, &_capture})
                for (const auto& entry : *entries)
                    // An end-of-call tone belongs to a call that has ended by definition; it ends by
                    // its own length, so the call's state must not cut it off.
                    if (entry->call() && entry->kind() != ToneKind::EndOfCall)
                        keys.push_back(entry->call());
        }
        if (const auto repository = _repository.lock()) {
            for (const auto& key : keys) {
                const Call::Base* call = repository->hasCall(key) ? repository->getCallConst(key) : nullptr;
                if (call == nullptr || Call::isTerminalState(call->state()))
                    gone.push_back(key);
            }
        }
    }
    const std::lock_guard<std::mutex> held(_lock);
    for (auto* entries : {&_playback, &_capture}) {
        // The kind is tested again because an end-of-call tone can share its call with a ringback
        // that put the key into gone.
        for (auto& entry : *entries)
            if (entry->kind() != ToneKind::EndOfCall &&
                std::find(gone.begin(), gone.end(), entry->call()) != gone.end())
                entry->stop();
        std::erase_if(*entries, [](const std::unique_ptr<ToneEntry>& entry) { return entry->finished(); });
    }
}

void ToneMixer::mix(List list, std::int16_t* samples, std::int32_t count) {
    const std::lock_guard<std::mutex> held(_lock);
    // The sample count of an entry passed over here stands still, so the tone resumes where it was
    // when its route becomes current again.
    for (auto& entry : of(list))
        if (entry->routeKey().empty() || entry->routeKey() == _currentRoute.view())
            entry->mixInto(samples, count);
}

void ToneMixer::setCurrentRoute(krel::string routeKey) {
    const std::lock_guard<std::mutex> held(_lock);
    _currentRoute = std::move(routeKey);
}

bool ToneMixer::empty(List list) const {
    const std::lock_guard<std::mutex> held(_lock);
    return of(list).empty();
}

std::vector<ToneMixer::Summary> ToneMixer::entries(List list) const {
    const std::lock_guard<std::mutex> held(_lock);
    std::vector<Summary> out;
    for (const auto& entry : of(list))
        out.push_back(Summary{entry->kind(), entry->call(), entry->routeKey(), entry->state()});
    return out;
}

} // namespace Rtp::Bridge
