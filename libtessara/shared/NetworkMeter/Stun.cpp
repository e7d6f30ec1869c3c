/*
 * Measures a network path by sending paced STUN binding requests to one server and timing the
 * answers. Stun holds the settings, the last result and the listeners, while a Job owns the socket
 * and counters of a single measurement. Stun::start opens a job; connecting triggers the first
 * request, each request schedules the next, and the last schedules the finish, which comes earlier
 * if everything is answered or reading fails. The job's result goes to onJobResult, which stores
 * it and posts it to the listeners. An open job socket is what counts as running.
 */
#include "shared/NetworkMeter/Stun.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "krel_net_communicator2.h"
#include "krel_net_interface.h"
#include "krel_net_stun.h"
#include "krel_time.h"

namespace Rurezizer::NetworkMeter {

namespace {

constexpr std::int32_t datagramSize = 1500;

// Monotonic, so a change of the wall clock cannot distort a round trip; these readings are only
// ever subtracted from one another.
std::int64_t nowUs() { return krel::time::current_clock().monotonic_ns() / 1000; }

// A port alone is no destination: an address holding just port 3478 fails here, yet isEmpty does
// not call it empty either.
bool hasDestination(const krel::network::address& a) {
    return !a.host.empty() || a.ipv4 != 0 || a.has_ipv6();
}

bool isEmpty(const krel::network::address& a) { return !hasDestination(a) && a.port == 0; }

// Microseconds to whole milliseconds, halves away from zero.
std::int32_t roundedMs(double us) { return static_cast<std::int32_t>(std::lround(us / 1000.0)); }

} // namespace

// One measurement over its own socket. The paced sends and the graceful finish are messages of its
// own sources, so that finishing, as well as destroying the job, cancels whatever is still queued:
// a job reports at most once.
class Stun::Job {
public:
    using Result = JobResult;
    using ResultCallback = krel::callback<void(const Result&)>;

    Job(krel::network::communicator2& communicator, ResultCallback done)
        : _communicator(communicator), _done(std::move(done)), _sends(communicator.dispatcher()),
          _finishes(communicator.dispatcher()) {}
    // Closes the socket without calling _done, which is how Stun::stop ends a measurement with no
    // result.
    ~Job() { closeSocket(); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    bool isOpen() const noexcept { return _socket >= 0; }
    void failRead() {
        if (isOpen())
            readFailed();
    }

    bool open(const Settings& settings, const krel::network::address& local) {
        krel::network::datagram_socket_options options;
        _socket = _communicator.create_socket(options);
        if (_socket < 0)
            return false;
        // Needs a packet count of at least 1, which Stun::start checks. A time of 1000 and a count
        // of 20 give a 50 ms gap; the integer division drops any remainder.
        _gapMs = settings.time / settings.packetCount;
        _gracefulMs = settings.gracefulTime;
        _total = settings.packetCount;
        _remaining = settings.packetCount;
        _connectivityType = 0;
        // Set before connect, which would otherwise settle the local end by itself.
        if (!isEmpty(local))
            _communicator.set_local_address(_socket, local);
        if (!_communicator.connect(_socket, settings.server,
                                   krel::callback<void(int)>([this](int) { onConnected(); }))) {
            // Closing here makes isRunning false again, so a refused start leaves the meter ready
            // for another try.
            closeSocket();
            return false;
        }
        return true;
    }

    Progress progress() const {
        Progress p;
        p.sent = _sent;
        p.answered = _answered;
        p.datagramsRead = _datagramsRead;
        return p;
    }

private:
    struct Sample {
        unsigned char id[16] = {};
        std::int64_t sentUs = 0;
        // 0 while unanswered.
        std::int64_t answeredUs = 0;
    };

    void onConnected() {
        // A connection that failed still runs the measurement: its requests go nowhere and it
        // reports full loss.
        _connectivityType = findConnectivityType();
        // Reading is armed before the first request leaves, so its answer finds a reader waiting.
        armRead();
        sendOne();
    }

    std::int32_t findConnectivityType() const {
        krel::network::address local;
        // The local address is asked for after connecting, when the socket has one. Each look-up
        // that fails yields 0, the value for no known interface.
        if (!_communicator.get_local_host(_socket, local))
            return 0;
        const auto& detector = _communicator.interface_detector();
        if (!detector)
            return 0;
        krel::network::interface_snapshot snapshot;
        detector->do_get_all_interfaces(snapshot);
        const krel::network::network_interface* found = krel::network::find_interface_by_address(snapshot, local);
        if (found == nullptr)
            return 0;
        // A tunnel counts as the network that carries it.
        const krel::network::interface_kind kind =
            found->underlying_kind != krel::network::interface_kind::unspecified ? found->underlying_kind
                                                                                 : found->kind;
        return kind == krel::network::interface_kind::cellular ? 1 : 2;
    }

    void armRead() {
        if (isOpen())
            _communicator.want_read(_socket, krel::callback<void(int)>([this](int) { onReadable(); }));
    }

    void sendOne() {
        if (!isOpen())
            return;
        namespace stun = krel::network::stun;
        stun::message request;
        request.message_class = stun::message_class::request;
        request.method = stun::method::binding;
        stun::new_transaction_id(request);
        Sample sample;
        // The cookie's 4 bytes and the transaction id's 12 form the 16-byte key that onDatagram
        // rebuilds from an answer.
        std::memcpy(sample.id, request.magic_cookie, 4);
        std::memcpy(sample.id + 4, request.transaction_id, 12);
        sample.sentUs = nowUs();
        // Recorded before the write, so a request that fails to leave still has a sample and shows
        // up as unanswered.
        _samples.push_back(sample);
        krel::array<char> wire;
        stun::encode(request, wire, true);
        // A request that does not leave counts as unanswered; the measurement goes on.
        (void)_communicator.write(_socket, krel::array_const_ref<unsigned char>(
                                               reinterpret_cast<const unsigned char*>(wire.data()), wire.size()));
        ++_sent;
        // With a count of 3 and a gap of 100 ms, requests leave at about 0, 100 and 200 ms; the
        // third brings _remaining to 0 and posts the finish, _gracefulMs later, to give late
        // answers time.
        if (--_remaining < 1)
            _finishes.post_delayed(krel::make_message([this] { finish(); }), _gracefulMs);
        else
            _sends.post_delayed(krel::make_message([this] { sendOne(); }), _gapMs);
    }

    void onReadable() {
        if (!isOpen())
            return;
        bool failed = false;
        unsigned char buffer[datagramSize];
        // Drains the socket until read returns 0, because reading is armed again only after the
        // loop.
        for (;;) {
            const std::int32_t got = _communicator.read(_socket, krel::array_ref<unsigned char>(buffer, datagramSize));
            if (got < 0) {
                failed = true;
                break;
            }
            if (got == 0)
                break;
            ++_datagramsRead;
            onDatagram(buffer, got, nowUs());
        }
        // A socket that left Connected (an error, the interface constraint) will read nothing more.
        if (!failed && _communicator.get_state(_socket) != krel::network::socket::state::connected)
            failed = true;
        if (failed) {
            readFailed();
            return;
        }
        // Both conditions are needed: with 1 of 20 requests sent and answered, the counts already
        // match, but _remaining is 19 and the measurement must go on.
        if (_remaining < 1 && _answered == _samples.size()) {
            finish();
            return;
        }
        armRead();
    }

    // The measurement ends at once, counting nothing as answered.
    void readFailed() {
        // With no samples left, finish reports 0 received out of the planned total, which
        // onJobResult turns into 100 percent loss.
        _samples.clear();
        _answered = 0;
        finish();
    }

    void onDatagram(const unsigned char* data, std::int32_t size, std::int64_t at) {
        namespace stun = krel::network::stun;
        stun::message answer;
        krel::array<char> integrityInput;
        // Datagrams that do not decode as STUN are dropped here, though progress has already
        // counted them as read.
        if (!stun::decode(answer, integrityInput, reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)))
            return;
        unsigned char id[16];
        std::memcpy(id, answer.magic_cookie, 4);
        std::memcpy(id + 4, answer.transaction_id, 12);
        // Searches from the newest sample back to index 0; an answer whose id matches none is
        // ignored.
        for (std::int32_t i = _samples.size(); i-- > 0;) {
            Sample& sample = _samples[i];
            if (std::memcmp(sample.id, id, sizeof id) != 0)
                continue;
            // Only the first answer to a request raises the count, so duplicates cannot push
            // _answered past the number of samples and spoil the early finish.
            if (sample.answeredUs == 0)
                ++_answered;
            // A clock reading of 0 would read as unanswered.
            sample.answeredUs = at != 0 ? at : 1;
            return;
        }
    }

    void finish() {
        // Both sources: a send still queued after a failure would otherwise run on the closed
        // socket and its last one would finish the job a second time.
        _finishes.cancel_all();
        _sends.cancel_all();
        closeSocket();
        _remaining = 0;
        Result result;
        // The planned count, not the number sent so far, so a measurement cut short is still
        // judged against all its requests.
        result.sent = _total;
        result.connectivityType = _connectivityType;
        double sum = 0;
        for (const Sample& s : _samples)
            if (s.answeredUs != 0) {
                ++result.received;
                sum += static_cast<double>(s.answeredUs - s.sentUs);
            }
        // Guards both divisions. Round trips of 20000 and 30000 microseconds give a mean of 25000
        // and squares summing to 50000000; halved and rooted that is 5000, so 25 ms and 5 ms are
        // reported.
        if (result.received > 0) {
            const double mean = sum / result.received;
            double squares = 0;
            for (const Sample& s : _samples)
                if (s.answeredUs != 0) {
                    const double d = static_cast<double>(s.answeredUs - s.sentUs) - mean;
                    squares += d * d;
                }
            result.average = roundedMs(mean);
            result.jitter = roundedMs(std::sqrt(squares / result.received));
        }
        _samples.clear();
        // The callback may destroy this job (a listener's new start runs later, but the owner may
        // replace the job from inside): nothing of the job is touched after it.
        ResultCallback done = _done;
        done(result);
    }

    void closeSocket() {
        if (_socket >= 0)
            _communicator.close(_socket);
        // The value isOpen tests; it makes a second close do nothing and turns late calls of
        // sendOne and onReadable into no-ops.
        _socket = -1;
    }

    krel::network::communicator2& _communicator;
    ResultCallback _done;
    std::int32_t _socket = -1;
    std::int32_t _gapMs = 0;
    std::int32_t _gracefulMs = 0;
    std::int32_t _total = 0;
    std::int32_t _remaining = 0;
    krel::array<Sample> _samples;
    std::int32_t _connectivityType = 0;
    std::int32_t _sent = 0;
    std::int32_t _answered = 0;
    std::int32_t _datagramsRead = 0;
    // Declared last: cancelled first, so no queued message reaches a half-destroyed job.
    krel::message::source _sends;
    krel::message::source _finishes;
};

krel::network::address Stun::parseServer(krel::array_const_ref<char> text) {
    return krel::network::address::parse(text, defaultPort, false);
}

Stun::Stun(krel::network::communicator2& communicator, krel::array_const_ref<char> defaultHost)
    : _communicator(communicator), _deliveries(communicator.dispatcher()),
      _automaticStart(communicator.dispatcher()) {
    _settings.server = parseServer(defaultHost);
    armAutomaticStart();
}

Stun::~Stun() {
    // Queued messages and the job's callback capture this, so all of them have to go before the
    // members do.
    _deliveries.cancel_all();
    _automaticStart.cancel_all();
    _job.reset();
}

bool Stun::start() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (isRunning())
        return false;
    // No division by a count below 1, and no traffic to a server nobody named.
    if (_settings.packetCount < 1 || !hasDestination(_settings.server))
        return false;
    // Replaces the previous, finished job, which was kept until now so that progress could still
    // report its counts.
    _job = std::make_unique<Job>(_communicator,
                                 Job::ResultCallback([this](const JobResult& result) { onJobResult(result); }));
    return _job->open(_settings, _localAddress);
}

bool Stun::isRunning() const { return _job && _job->isOpen(); }

void Stun::stop() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Safe to call with no job. The last measurement stays, and a result already posted still
    // reaches the listeners.
    _job.reset();
}

krel::optional<NetworkConditions> Stun::lastMeasurement() const { return _lastMeasurement; }

void Stun::setLocalAddress(const krel::network::address& local) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _localAddress = local;
}

void Stun::applySettings(const Settings& settings) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A running job keeps the pacing and server it was opened with; the new settings count from
    // the next start.
    _settings = settings;
    _lastMeasurement = krel::optional<NetworkConditions>();
    armAutomaticStart();
}

void Stun::failReadOfRunningJob() {
    if (_job)
        _job->failRead();
}

Stun::Progress Stun::progress() const { return _job ? _job->progress() : Progress(); }

void Stun::armAutomaticStart() {
    // Cancelling first leaves at most one start pending, so new settings replace the earlier
    // delay. The message starts one measurement and does not post itself again.
    _automaticStart.cancel_all();
    if (_settings.checkInterval >= 1)
        _automaticStart.post_delayed(krel::make_message([this] { (void)start(); }), _settings.checkInterval);
}

void Stun::onJobResult(const JobResult& result) {
    NetworkConditions measured;
    // With 3 sent and 2 received, 200 / 3 truncates to 66 and the loss is 34.
    measured.packetLossPercentage = result.sent > 0 ? 100 - result.received * 100 / result.sent : 100;
    measured.roundtripMean = result.average;
    measured.roundtripStdDev = result.jitter;
    measured.connectivityType = result.connectivityType;
    _lastMeasurement = measured;
    // This runs inside the job's finish, so listeners are called from a later message, where they
    // may start a new measurement. The message carries its own copy, which later settings cannot
    // clear.
    _deliveries.post(krel::make_message([this, measured] { notifyListeners(krel::optional<NetworkConditions>(measured)); }));
}

} // namespace Rurezizer::NetworkMeter
