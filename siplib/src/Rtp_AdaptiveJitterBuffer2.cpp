/*
 * Holds received audio packets in sequence order and releases one per playout call, trading delay
 * against gaps. Packets enter through put, which sorts them in, and leave through get, which also
 * says whether to conceal, wait, or play faster or slower. The two sides share the number last
 * accounted for, kept in the current packet or, when there is none, in a released number, and the
 * run of numbers given up as lost. A target delay, moved by update, sets the thresholds for
 * refilling, changing speed and shrinking. Delays and spans are counted in RTP clock units and
 * turned into milliseconds for logs.
 */
#include "Rtp_AdaptiveJitterBuffer2.h"

#include <algorithm>
#include <utility>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_time.h"

namespace Rtp {

namespace {

// Whether `next` carries the audio right after `current` although numbers lie between them: RFC 4733
// telephone events share the stream's SSRC and sequence numbers (section 2.1) and the receive path
// keeps them from the decoder, so a sender that interleaves them with its audio leaves gaps in the
// numbers that lose no audio. Answering Lost for them would conceal a frame per event packet and
// push the playout late.
bool continuesWithoutGap(const AdaptiveJitterBuffer2::Packet& current,
                         const AdaptiveJitterBuffer2::Packet& next) noexcept {
    // A zero duration is refused because it would match any later packet that repeats the
    // timestamp. With packet 20 at timestamp 3200 lasting 160, packet 23 at 3360 follows directly,
    // although 21 and 22 are absent. The signed difference keeps the order right even where the
    // numbers wrap.
    return current.duration > 0 && next.timestamp == current.timestamp + current.duration &&
           static_cast<std::int32_t>(next.sequenceNumber - current.sequenceNumber) > 0;
}

constexpr std::uint32_t DefaultMinDelayMs = 30;
constexpr std::uint32_t DefaultMaxDelayMs = 900;

// The result may point into digits, so the caller's array has to outlive its use. Twelve
// characters hold the ten digits of the largest 32-bit value and the terminator.
const char* bandwidthText(std::uint32_t bandwidth, char (&digits)[12]) noexcept {
    switch (bandwidth) {
    case 8000:
        return "Narrowband";
    case 16000:
        return "Wideband";
    case 48000:
        return "Fullband";
    default:
        break;
    }
    char* p = digits + sizeof(digits) - 1;
    *p = '\0';
    // Digits are written from the end backwards; testing after the first pass makes 0 come out as
    // "0" instead of an empty text.
    do {
        *--p = static_cast<char>('0' + bandwidth % 10);
        bandwidth /= 10;
    } while (bandwidth != 0);
    return p;
}

// Zero and negative settings select the fallback. At 8000 Hz, 30 ms becomes 8000 * 30 / 1000 = 240
// units; the product is formed in 64 bits and capped before narrowing.
std::uint32_t clockUnits(std::uint32_t clockRate, std::int32_t ms, std::uint32_t fallbackMs) noexcept {
    const std::uint64_t m = ms <= 0 ? fallbackMs : static_cast<std::uint64_t>(ms);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(clockRate * m / 1000, 0xFFFFFFFFu));
}

std::int64_t monotonicMilliseconds() noexcept {
    return krel::time::counter_elapsed_ms(krel::time::process_start_counter(), krel::time::performance_counter());
}

// The thresholds of the decisions, in 64 bits so that targets near 2^32 cannot wrap.
std::uint64_t bufferingEnds(std::uint32_t t, std::uint32_t minDelay) noexcept {
    // Refilling stops at three quarters of the target, but not below the minimum: a target of 1980
    // with a minimum of 240 gives 1485. Stopping short of the target leaves room for packets that
    // arrive while playout resumes.
    return std::max<std::uint64_t>(t - t / 4, minDelay);
}
// Together with playSlower this leaves a band of a third on either side of the target where speed
// stays normal. For a target of 1980 the band runs from 1320 to 2640, both ends included.
bool playFaster(std::uint32_t span, std::uint32_t t) noexcept {
    return span > std::uint64_t(t) + t / 3;
}
bool playSlower(std::uint32_t span, std::uint32_t t) noexcept {
    return span < t - t / 3;
}

} // namespace

// Both delays are converted with the clock rate given here, so changing clockRate in the result
// afterwards would leave them in the wrong units.
AdaptiveJitterBuffer2::Parameters AdaptiveJitterBuffer2::Parameters::fromAccountSettings(
    std::uint32_t clockRate, std::uint32_t bandwidth, std::int32_t minDelayMs, std::int32_t maxDelayMs,
    bool legacyShrink) noexcept {
    Parameters p;
    p.clockRate = clockRate;
    p.bandwidth = bandwidth;
    p.minDelay = clockUnits(clockRate, minDelayMs, DefaultMinDelayMs);
    p.maxDelay = clockUnits(clockRate, maxDelayMs, DefaultMaxDelayMs);
    p.shrinkMode = legacyShrink ? 0 : 1;
    return p;
}

const char* AdaptiveJitterBuffer2::playStateName(PlayState state) noexcept {
    switch (state) {
    case PlayState::Normal:
        return "Normal";
    case PlayState::Lost:
        return "Lost";
    case PlayState::Buffering:
        return "Buffering";
    case PlayState::Faster:
        return "Faster";
    case PlayState::Slower:
        return "Slower";
    }
    return "!!!";
}

// Throws on a zero clock rate, since milliseconds and update divide by it.
AdaptiveJitterBuffer2::AdaptiveJitterBuffer2(const Owner& owner, const Parameters& parameters,
                                             PacketStatusCallback packetStatusCallback)
    : _owner(owner), _parameters(parameters), _packetStatusCallback(std::move(packetStatusCallback)) {
    if (_parameters.clockRate == 0)
        krel::throw_general_exception("Invalid clock rate", KREL_LOCATION);
    // A maximum below the minimum would make every threshold below wrap around.
    _parameters.maxDelay = std::max(_parameters.maxDelay, _parameters.minDelay);
    // The first target lies a quarter of the way up the allowed range and holds until update is
    // called. With limits of 240 and 7200 it is 240 + 6960 / 4 = 1980 units, about 247 ms at 8000
    // Hz.
    _targetDelay = _parameters.minDelay + (_parameters.maxDelay - _parameters.minDelay) / 4;
    // The object's address goes into the log origin, so that several buffers of one owner can be
    // told apart.
    _logOrigin = krel::string(owner.jitterBufferLogOrigin());
    krel::append_instance_tag(_logOrigin, "JitterBuffer", reinterpret_cast<std::uintptr_t>(this));

    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
        char digits[12];
        s.message("Rtp::AdaptiveJitterBuffer2::AdaptiveJitterBuffer2");
        s.add_formatted_field("Clock Rate", "%{} Hz", _parameters.clockRate);
        s.add_field("Bandwidth", krel::string_ref(bandwidthText(_parameters.bandwidth, digits)));
        s.add_formatted_field("Min Delay", "%{} ms", milliseconds(_parameters.minDelay));
        s.add_formatted_field("Max Delay", "%{} ms", milliseconds(_parameters.maxDelay));
    }
}

AdaptiveJitterBuffer2::~AdaptiveJitterBuffer2() = default;

// Rounds down, and takes 64 bits so that multiplying by 1000 cannot overflow for any 32-bit span.
std::uint32_t AdaptiveJitterBuffer2::milliseconds(std::uint64_t units) const noexcept {
    return static_cast<std::uint32_t>(units * 1000 / _parameters.clockRate);
}

// Measures from the start of the first packet to the end of the last, so audio missing in between
// counts as held. Packets of 160 units at timestamps 0, 160 and 480 give 640, although their
// durations add up to 480.
std::uint32_t AdaptiveJitterBuffer2::span() const noexcept {
    if (_queue.empty())
        return 0;
    const Packet& first = *_queue.front();
    const Packet& last = *_queue.back();
    std::uint32_t extent = last.timestamp + last.duration - first.timestamp;
    // Serial-number arithmetic: an extent of 2^31 or more means the timestamps ran backwards (a
    // restarted sender clock or a forged packet), which says nothing about the audio held.
    if (extent >= 0x80000000u)
        extent = 0;
    // Repeated or overlapping timestamps would otherwise hide any number of queued packets.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(extent, _queuedDuration),
                                                              0xFFFFFFFFu));
}

// The callback runs in the middle of put or get. While packets are being dropped, the last
// accounted number is not yet updated, so a callback that called back into the buffer would meet
// half-finished state.
void AdaptiveJitterBuffer2::report(std::uint32_t sequenceNumber, PacketStatus status) {
    _packetStatusCallback(*this, sequenceNumber, status);
}

// Accepts null, which lets get pass the current packet without checking it. The record keeps its
// payload storage for put to reuse.
void AdaptiveJitterBuffer2::recycle(PacketPtr packet) {
    if (packet)
        _sparePackets.push_back(std::move(packet));
}

// The queue must not be empty. The duration and byte totals are reduced together with the removal,
// because span and enforceCaps rely on them matching the queue.
AdaptiveJitterBuffer2::PacketPtr AdaptiveJitterBuffer2::removeHead() {
    PacketPtr head = std::move(_queue.front());
    _queue.erase(0, 1);
    _queuedDuration -= head->duration;
    _queuedBytes -= head->payload.size();
    return head;
}

// Gives the highest number already played, concealed or dropped. The output is written even when
// the answer is false, and must not be used then.
bool AdaptiveJitterBuffer2::lastAccounted(std::uint32_t& sequenceNumber) const noexcept {
    if (_currentPacket) {
        sequenceNumber = _currentPacket->sequenceNumber;
        return true;
    }
    sequenceNumber = _releasedSequence;
    return _haveReleasedSequence;
}

// With a current packet the number is stored in that packet, so the record last returned by get
// can change its sequenceNumber during a later put.
void AdaptiveJitterBuffer2::setLastAccounted(std::uint32_t sequenceNumber) noexcept {
    if (_currentPacket) {
        _currentPacket->sequenceNumber = sequenceNumber;
    } else {
        _releasedSequence = sequenceNumber;
        _haveReleasedSequence = true;
    }
}

// Moves the accounted number past the dropped packets so that get does not conceal them. If 10 was
// played and 11 to 13 are dropped, 13 becomes the accounted number and 14 plays next. Clearing the
// lost run makes put refuse late copies of them.
void AdaptiveJitterBuffer2::droppedFront(std::uint32_t lastDropped) noexcept {
    std::uint32_t accounted;
    if (!lastAccounted(accounted) || accounted < lastDropped)
        setLastAccounted(lastDropped);
    _lostSequenceStart = 0;
    _lostSequenceLength = 0;
}

void AdaptiveJitterBuffer2::appendSequenceNumbers(krel::string& out) const {
    for (std::int32_t i = 0; i < _queue.size(); ++i)
        krel::format(out, i == 0 ? "%{}" : ", %{}", _queue[i]->sequenceNumber);
}

// Sequence numbers are compared as plain 32-bit values, so the caller has to pass numbers that
// keep rising past RTP's 16-bit wrap. A number starting again at 0 would be taken for one already
// played.
void AdaptiveJitterBuffer2::put(krel::array_const_ref<std::uint8_t> payload, std::int64_t arrivalTime,
                                std::uint32_t timestamp, std::uint32_t duration, std::uint32_t seq) {
    if (seq % 100 == 0) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
            krel::string seqs;
            appendSequenceNumbers(seqs);
            s.message("Rtp::AdaptiveJitterBuffer2::put\nJitter buffer parameters");
            s.add_formatted_field("Span", "%{} ms", milliseconds(span()));
            s.add_formatted_field("Optimum", "%{} ms", milliseconds(_targetDelay));
            s.add_field("Packet Count", _queue.size());
            s.add_field("Packet Seqs", seqs);
            s.add_formatted_field("Lost Sequence", "%{d},%{d}", _lostSequenceStart, _lostSequenceLength);
        }
    }

    std::uint32_t accounted;
    if (lastAccounted(accounted) && seq <= accounted) {
        // A late packet is welcome if it falls in the run given up as lost. With a run starting at
        // 50 and 3 long, 51 gives a difference of 1 and passes; 49 wraps to a huge value and is
        // discarded.
        if ((_lostSequenceLength == 0 && _lostSequenceStart == 0) || seq - _lostSequenceStart > _lostSequenceLength) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view()))
                s.message("Rtp::AdaptiveJitterBuffer2::put\nGot a packet which has already been played, or is too "
                          "old or weird - ignore.");
            report(seq, PacketStatus::Discarded);
            return;
        }
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view()))
            s.message("Rtp::AdaptiveJitterBuffer2::put\nGot a packet which was already reported as lost. Go back in "
                      "the stream and resume playback at that time");
        // Stepping back to just before this packet makes it the next one due. If 50 to 52 were
        // concealed and 51 arrives, the accounted number returns to 50, get plays 51, and 52 is
        // due again.
        setLastAccounted(seq - 1);
    }

    // The margin above the maximum avoids shrinking for small overshoots. Limits of 240 and 7200
    // give 7200 + 6960 / 8 = 8070.
    const std::uint64_t shrinkAbove =
        std::uint64_t(_parameters.maxDelay) + (_parameters.maxDelay - _parameters.minDelay) / 8;
    // Shrinking goes down to the target and not just below the limit, so it does not recur with
    // the next packet. It happens before the insertion, so the new packet is not among those
    // removed.
    if (span() > shrinkAbove)
        forceShrinkJitterBuffer(_targetDelay);

    PacketPtr record;
    if (_sparePackets.empty()) {
        record = std::make_unique<Packet>();
    } else {
        record = std::move(_sparePackets.back());
        _sparePackets.pop_back();
    }

    // Keeps the queue in ascending order without repeats, which get needs when it compares the
    // front with the number after the current packet. Packets that arrive in order go to the end.
    std::int32_t index = 0;
    while (index < _queue.size() && _queue[index]->sequenceNumber < seq)
        ++index;
    if (index < _queue.size() && _queue[index]->sequenceNumber == seq)
        return; // a duplicate: the record goes with it

    // assign keeps the record's storage when it is large enough, so a steady stream allocates nothing.
    record->payload.assign(payload);
    record->arrivalTime = arrivalTime;
    record->timestamp = timestamp;
    record->duration = duration;
    record->sequenceNumber = seq;
    // The totals change after the duplicate check, so a repeated packet leaves them as they were.
    _queuedDuration += duration;
    _queuedBytes += payload.size();
    _queue.insert(index, std::move(record));

    // Zero means that no packet has arrived yet; the first one is then traced with a difference of
    // 0.
    if (_lastArrivalTime == 0)
        _lastArrivalTime = arrivalTime;
    if (tracing()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view()))
            s.message("Rtp::AdaptiveJitterBuffer2::put: [%{2d}/%{2d}], +%{2d}, %{10d}:%{10d}, b:%{}", index,
                      _queue.size(), (arrivalTime - _lastArrivalTime) / 1000, seq, timestamp, _buffering);
    }
    _lastArrivalTime = arrivalTime;

    enforceCaps();
}

// Limits packet count and payload bytes, which the span cannot do: packets of zero duration
// sharing a timestamp add nothing to it.
void AdaptiveJitterBuffer2::enforceCaps() {
    if (_queue.size() <= MaxQueuedPackets && _queuedBytes <= MaxQueuedBytes)
        return;
    std::int32_t dropped = 0;
    std::uint32_t lastDropped = 0;
    // At least one packet stays, even if it exceeds the byte limit alone, so a single large
    // payload can still be played.
    while (_queue.size() > 1 && (_queue.size() > MaxQueuedPackets || _queuedBytes > MaxQueuedBytes)) {
        PacketPtr head = removeHead();
        lastDropped = head->sequenceNumber;
        report(lastDropped, PacketStatus::Discarded);
        recycle(std::move(head));
        ++dropped;
    }
    // A flood keeps the queue at its cap on every put: the first drop and every hundredth are logged.
    const std::uint32_t before = _capDropCount;
    _capDropCount += static_cast<std::uint32_t>(dropped);
    // Compares whole hundreds before and after, because one call may drop several packets and step
    // over an exact multiple. Going from 98 to 101 logs; from 101 to 102 does not.
    if (before == 0 || before / 100 != _capDropCount / 100) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION, _logOrigin.view())) {
            s.message("Rtp::AdaptiveJitterBuffer2::put\nThe queue is full; dropping the oldest packets.");
            s.add_field("Dropped Packet Count", _capDropCount);
            s.add_field("Packet Count", _queue.size());
        }
    }
    if (dropped > 0)
        droppedFront(lastDropped);
}

// Meant to be called once per frame of playout. The returned packet stays owned by the buffer and
// may be refilled by put once a later get has released it. On null, state tells the caller why
// there is no audio.
const AdaptiveJitterBuffer2::Packet* AdaptiveJitterBuffer2::get(PlayState& state) {
    const std::int64_t now = monotonicMilliseconds();
    // The time between calls appears in the traces alone; no playout decision depends on it.
    if (_lastGetTime == 0)
        _lastGetTime = now;
    const std::int64_t elapsed = now - _lastGetTime;
    _lastGetTime = now;

    // After the end of the stream no more audio is awaited, so an empty queue is not treated as an
    // underrun and does not start refilling. What is still queued is played out without the
    // buffering check below.
    if (_ended && _queue.empty()) {
        state = PlayState::Slower;
        return nullptr;
    }
    state = PlayState::Normal;
    const std::uint32_t t = _targetDelay;
    // Taken before the head is removed, so the speed decision at the end counts the packet being
    // handed out as well.
    const std::uint32_t currentSpan = span();

    auto traceNothing = [&] {
        if (tracing()) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view()))
                s.message("Rtp::AdaptiveJitterBuffer2::get:          +%{2d}, nullptr                b:%{}, h:%{}", elapsed,
                          _buffering, playStateName(state));
        }
    };
    // Lets the current packet go, keeping its number as the last one accounted for.
    auto releaseCurrent = [&] {
        // Without a current packet nothing changes, so repeated calls while refilling keep the
        // number released first.
        if (_currentPacket) {
            _releasedSequence = _currentPacket->sequenceNumber;
            _haveReleasedSequence = true;
            recycle(std::move(_currentPacket));
        }
    };

    if (!_ended && _buffering) {
        // The flag is set when the queue runs empty but cleared at the higher refill threshold.
        // This distance keeps playout from stopping again after each single packet.
        _buffering = currentSpan < bufferingEnds(t, _parameters.minDelay);
        if (_buffering) {
            state = PlayState::Buffering;
            releaseCurrent();
            ++_lostSequenceLength;
            traceNothing();
            return nullptr;
        }
    }

    // An empty queue is an underrun. (A queue of zero-length packets with one timestamp has a span of 0
    // too; it is played rather than held forever.)
    if (_queue.empty()) {
        state = PlayState::Slower;
        _buffering = true;
        // The run starts at the number after the last one played. That packet is then released, so
        // once the queue has refilled, its front plays whatever its number is and the gap is not
        // concealed packet by packet.
        if (_currentPacket) {
            if (_lostSequenceLength == 0)
                _lostSequenceStart = _currentPacket->sequenceNumber + 1;
            ++_lostSequenceLength;
            releaseCurrent();
        }
        traceNothing();
        return nullptr;
    }

    // The current packet is moved forward by one number and one frame per call until the front
    // fits. With 20 at timestamp 3200 lasting 160 and 23 at 3520, the first call reports 21 as
    // Lost and moves the timestamp to 3360. Then 3360 + 160 matches 3520, so the second call plays
    // 23 without concealing 22.
    if (_currentPacket && _queue.front()->sequenceNumber != _currentPacket->sequenceNumber + 1 &&
        !continuesWithoutGap(*_currentPacket, *_queue.front())) {
        state = PlayState::Lost;
        if (_lostSequenceLength == 0)
            _lostSequenceStart = _currentPacket->sequenceNumber + 1;
        ++_lostSequenceLength;
        ++_currentPacket->sequenceNumber;
        // The concealed frame stands in for the lost one, so the next frame of audio follows it.
        _currentPacket->timestamp += _currentPacket->duration;
        report(_currentPacket->sequenceNumber, PacketStatus::Lost);
        // Bounds the concealment before a far jump in numbers. With the current packet gone, the
        // next call has nothing to compare the front with and plays it.
        if (_lostSequenceLength >= MaxLostRun) {
            if (tracing()) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view()))
                    s.message("Rtp::AdaptiveJitterBuffer2::get:          +%{2d}, nullptr              b:%{}, h:%{}, "
                              "Returned 100 lost packets and the jitter buffer is not empty. Possible bug in JB "
                              "logic. Starting over.",
                              elapsed, _buffering, playStateName(state));
            }
            releaseCurrent();
            _lostSequenceStart = 0;
            _lostSequenceLength = 0;
        } else if (tracing()) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view()))
                s.message("Rtp::AdaptiveJitterBuffer2::get:          +%{2d}, nullptr              b:%{}, h:%{}, "
                          "last:%{10d}:%{10d}, have:%{10d}:%{10d}, lostseq:%{10d}+%{}",
                          elapsed, _buffering, playStateName(state), _currentPacket->sequenceNumber,
                          _currentPacket->timestamp, _queue.front()->sequenceNumber, _queue.front()->timestamp,
                          _lostSequenceStart, _lostSequenceLength);
        }
        return nullptr;
    }

    // Playing a packet ends the lost run, so numbers below it that arrive later are discarded by
    // put.
    _lostSequenceStart = 0;
    _lostSequenceLength = 0;
    recycle(std::move(_currentPacket));
    // From here the current packet carries the accounted number again, and the released one would
    // be out of date.
    _haveReleasedSequence = false;
    _currentPacket = removeHead();
    report(_currentPacket->sequenceNumber, PacketStatus::Received);

    // The packet is handed out unchanged; Faster and Slower ask the caller to stretch or squeeze
    // the audio. Outside refilling, this is how the held delay drifts back towards the target.
    if (playFaster(currentSpan, t))
        state = PlayState::Faster;
    else if (playSlower(currentSpan, t))
        state = PlayState::Slower;

    if (tracing()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view()))
            s.message("Rtp::AdaptiveJitterBuffer2::get:          +%{2d}, %{10d}:%{10d}, b:%{}, h:%{}, s:%{d}, o:%{d}",
                      elapsed, _currentPacket->sequenceNumber, _currentPacket->timestamp, _buffering,
                      playStateName(state), milliseconds(currentSpan), milliseconds(t));
    }
    return _currentPacket.get();
}

// Looks at what get would play next without removing, reporting or counting anything. The pointer
// refers to a packet still in the queue, so a put that drops or thins packets can take it away.
const AdaptiveJitterBuffer2::Packet* AdaptiveJitterBuffer2::peek(PlayState& state) const {
    if (_ended && _queue.empty()) {
        state = PlayState::Slower;
        return nullptr;
    }
    state = PlayState::Normal;
    // Uses the flag as get left it and does not test the threshold, so it can answer Buffering
    // when the next get would already play.
    if (!_ended && _buffering) {
        state = PlayState::Buffering;
        return nullptr;
    }
    if (_queue.empty()) {
        state = PlayState::Slower;
        return nullptr;
    }
    // With no current packet, or when the front does not follow it, the answer is null with state
    // Normal; Lost is left to get, which does the accounting.
    if (!_currentPacket || (_queue.front()->sequenceNumber != _currentPacket->sequenceNumber + 1 &&
                            !continuesWithoutGap(*_currentPacket, *_queue.front())))
        return nullptr;
    const std::uint32_t currentSpan = span();
    if (playFaster(currentSpan, _targetDelay))
        state = PlayState::Faster;
    else if (playSlower(currentSpan, _targetDelay))
        state = PlayState::Slower;
    return _queue.front().get();
}

// Sets the target to the given delay plus a margin of a quarter, or 20 ms if that is more. At 8000
// Hz, 100 ms gives 800 + 200 = 1000 units, while 40 ms gives 320 + 160 = 480. The queue itself is
// untouched; later calls of put and get act on the new target.
void AdaptiveJitterBuffer2::update(std::int32_t delayMs) {
    const std::uint32_t rate = _parameters.clockRate;
    std::uint32_t d = delayMs < 0 ? 0u : static_cast<std::uint32_t>(delayMs);
    // Keeps the product of delay and rate within 32 bits, so an extreme delay ends at the maximum
    // instead of wrapping to a small target.
    d = std::min(d, 0xFFFFFFFFu / rate);
    const std::uint32_t samples = static_cast<std::uint32_t>(std::uint64_t(d) * rate / 1000);
    const std::uint32_t margin = std::max(samples / 4, rate / 50);
    const std::uint32_t old = _targetDelay;
    std::uint64_t target = std::min<std::uint64_t>(std::uint64_t(samples) + margin, 0xFFFFFFFFu);
    target = std::min<std::uint64_t>(target, _parameters.maxDelay);
    target = std::max<std::uint64_t>(target, _parameters.minDelay);
    _targetDelay = static_cast<std::uint32_t>(target);
    if (tracing()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view()))
            s.message("Update: %{5d} ms, %{5d}->%{5d}|%{5d} ms", delayMs, milliseconds(old), milliseconds(_targetDelay),
                      milliseconds(margin));
    }
}

// The target matters to frontDrop alone; thin removes a fixed share of the queue.
void AdaptiveJitterBuffer2::forceShrinkJitterBuffer(std::uint32_t target) {
    if (_parameters.shrinkMode == 1)
        frontDrop(target);
    else
        thin();
}

// Cuts the delay at once by discarding the oldest audio in one piece. With packets of 160 units
// and a target of 1980, a queue of 60 is reduced to 12, which span 1920.
void AdaptiveJitterBuffer2::frontDrop(std::uint32_t target) {
    if (_queue.empty() || span() <= target)
        return;
    if (tracing()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
            krel::string seqs;
            appendSequenceNumbers(seqs);
            s.message("Rtp::AdaptiveJitterBuffer2::forceShrinkJitterBuffer");
            s.add_field("Packet Count", _queue.size());
            s.add_field("Packet Seqs", seqs);
            s.add_formatted_field("Target Delay", "%{} ms", milliseconds(target));
            s.add_formatted_field("Span", "%{} ms", milliseconds(span()));
        }
    }
    std::int32_t dropped = 0;
    std::uint32_t lastDropped = 0;
    // Two packets are kept whatever their span, so a jump between their timestamps cannot empty
    // the queue.
    while (_queue.size() > 2 && span() > target) {
        PacketPtr head = removeHead();
        lastDropped = head->sequenceNumber;
        report(lastDropped, PacketStatus::Discarded);
        recycle(std::move(head));
        ++dropped;
    }
    if (tracing()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
            krel::string seqs;
            appendSequenceNumbers(seqs);
            s.message("Rtp::AdaptiveJitterBuffer2::forceShrinkJitterBuffer");
            s.add_field("Dropped Packet Count", dropped);
            s.add_field("Packet Count", _queue.size());
            s.add_field("Packet Seqs", seqs);
            s.add_formatted_field("Target Delay", "%{} ms", milliseconds(target));
            s.add_formatted_field("Span", "%{} ms", milliseconds(span()));
        }
    }
    if (dropped > 0)
        droppedFront(lastDropped);
}

// Removes every third packet beginning with the first, which spreads the cuts over the queue. The
// count is rounded up to match: 6 packets lose 2, 7 lose 3, and a single packet is removed.
void AdaptiveJitterBuffer2::thin() {
    const std::int32_t k = (_queue.size() + 2) / 3;
    if (tracing()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
            krel::string seqs;
            appendSequenceNumbers(seqs);
            s.message("Rtp::AdaptiveJitterBuffer2::forceShrinkJitterBuffer");
            s.add_field("Packet Count", _queue.size());
            s.add_field("Packet Seqs", seqs);
            s.add_field("To Be Removed Count", k);
        }
    }
    if (k == 0)
        return;
    krel::array<PacketPtr> kept;
    kept.reserve(_queue.size() - k);
    std::int32_t removed = 0;
    for (std::int32_t j = 0; j < _queue.size(); ++j) {
        // Moving leaves empty slots in the queue, so nothing in this loop may call span or list
        // the numbers before the swap.
        PacketPtr p = std::move(_queue[j]);
        if (j % 3 == 0) {
            _queuedDuration -= p->duration;
            _queuedBytes -= p->payload.size();
            recycle(std::move(p));
            ++removed;
        } else {
            // Adding the number of removals still to come closes the gaps upwards and leaves the
            // tail in line with packets yet to arrive. From 10 to 15, 10 and 13 go, 11 and 12
            // become 12 and 13, and 14 and 15 keep their numbers.
            p->sequenceNumber += static_cast<std::uint32_t>(k - removed);
            kept.push_back(std::move(p));
        }
    }
    _queue.swap(kept);
    std::uint32_t accounted;
    // The accounted number moves up by the full count so that the new front follows it. In that
    // example 9 becomes 11, and 12 plays without a concealed frame.
    if (lastAccounted(accounted))
        setLastAccounted(accounted + static_cast<std::uint32_t>(k));
}

} // namespace Rtp
