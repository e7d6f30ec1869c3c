// The STUN network meter: one measurement is a burst of STUN Binding requests (RFC 5389, each with
// FINGERPRINT and nothing else) to one server over one connected UDP socket of the communicator,
// paced evenly over the settings' time, followed by a graceful wait for late answers. It yields the
// packet loss, the mean round trip, the jitter (population standard deviation of the round trips)
// and the connectivity type of the local interface the socket left from.
//
// Answers are matched to requests by the 16 bytes of magic cookie and transaction id; an answer that
// matches no request is ignored and a second answer to one request replaces the first one's time.
// The class and attributes of an answer are not looked at.
//
// A measurement reports exactly once (to the listeners, through a message on the meter's loop):
// after the graceful time, as soon as every request is answered, or at once on a read failure (then
// with no answers). `stop`, a new `start` over a finished job and the destructor end a job without a
// report. Round trips are taken on the monotonic clock, in microseconds; they include the loop's
// delay in handling the readable notice.
//
// Refused by `start` (false, nothing reported): a measurement already running, a packet count below
// 1, a server with neither a host name nor a numeric address (the built-in host is empty, so an
// unconfigured meter never sends), no socket, or the communicator refusing the connection.
//
// Thread: the communicator's dispatcher thread (the main loop); no lock. Every message the meter or
// its job posts is cancelled when they go.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "shared/NetworkMeter/NetworkMeter.h"

namespace krel::network {
class communicator2;
}

namespace Rurezizer::NetworkMeter {

class Stun final : public Base {
public:
    static constexpr std::uint16_t defaultPort = 3478;

    struct Settings {
        // Requests in one measurement; below 1 the meter refuses to start.
        std::int32_t packetCount = 25;
        // Milliseconds over which the requests are spread: one every time / packetCount.
        std::int32_t time = 1000;
        // Milliseconds to wait for answers after the last request.
        std::int32_t gracefulTime = 500;
        // From 1: milliseconds after applySettings at which a measurement starts by itself.
        std::int32_t checkInterval = 0;
        krel::network::address server;
    };

    class Job;
    // What a finished job reports. Sent is the packet count; average and jitter are whole
    // milliseconds.
    struct JobResult {
        std::int32_t sent = 0;
        std::int32_t received = 0;
        std::int32_t average = 0;
        std::int32_t jitter = 0;
        std::int32_t connectivityType = 0;
    };

    // "host", "host:port", "a.b.c.d[:port]", "[v6][:port]"; port 3478 when none is written.
    static krel::network::address parseServer(krel::array_const_ref<char> text);

    // The communicator is not owned and outlives the meter. The built-in server is `defaultHost`
    // on port 3478 (empty: no server until settings name one).
    explicit Stun(krel::network::communicator2& communicator, krel::array_const_ref<char> defaultHost = {});
    ~Stun() override;

    // Base
    bool start() override;
    bool isRunning() const override;
    void stop() override;
    krel::optional<NetworkConditions> lastMeasurement() const override;
    void setLocalAddress(const krel::network::address& local) override;

    // Takes the settings for later measurements, forgets the last measurement and re-arms the
    // automatic start (none when the check interval is below 1). A running measurement goes on with
    // the settings it started with.
    void applySettings(const Settings& settings);
    const Settings& settings() const noexcept { return _settings; }

    // How far the current (or last) job got: requests sent, requests answered, datagrams read
    // (matching or not). Zeros without a job.
    struct Progress {
        std::int32_t sent = 0;
        std::int32_t answered = 0;
        std::int32_t datagramsRead = 0;
    };
    Progress progress() const;

private:
    // The test peer provokes a read failure, which a loopback socket does not produce on demand.
    friend class StunTestPeer;
    void failReadOfRunningJob();

    void onJobResult(const JobResult& result);
    void armAutomaticStart();

    // Debug builds: every public entry runs on the thread that made the meter.
    [[no_unique_address]] krel::sequence_checker _sequence{krel::sequence_checker::bind_now};
    krel::network::communicator2& _communicator;
    krel::network::address _localAddress;
    krel::optional<NetworkConditions> _lastMeasurement;
    Settings _settings;
    std::unique_ptr<Job> _job;
    // The deliveries to the listeners, so that none queued runs against a destroyed meter.
    krel::message::source _deliveries;
    krel::message::source _automaticStart;
};

} // namespace Rurezizer::NetworkMeter
