// The incident upload client: an incident consumer that posts the entries its filter accepts to a
// Sentry store endpoint (protocol version 4), one JSON event per entry.
//
// Entries wait in a bounded queue (the config's queue limit) and go out one at a time, oldest first,
// at most `sends_per_minute` starts per minute (retries included). A response without a 5xx status
// (4xx and 3xx included; redirects are not followed) removes the entry. No response at all, or a 5xx,
// sends the same event again after 5, 10, 20 ... seconds, at most 320 seconds apart, while the minute's
// budget lasts. An entry that finds the queue full is dropped and counted under
// "<level name>:<scope path or unknown>@<origin>" (keys equal but for ASCII letter case are one); the
// counts follow, after the next successful send, as a Warning event "Missed incident counts.".
//
// Before an entry is queued it goes through the client's `prepare` hook when one is given: the place
// where the owner masks secrets, so that nothing reaches the wire that the logs would not show. The
// DSN's secret key travels only in the "X-Sentry-Auth" header; the client never logs.
//
// A DSN that does not parse, or whose scheme is neither http nor https, leaves the store URL empty:
// the client then accepts entries and drops them. No failure reaches the caller of consume.
//
// Threads: consume runs on the default loop's thread (the incident dispatcher's); the HTTP
// completions, retries and the minute tick run on the network context's dispatcher, which therefore
// must be that same thread. No locks. Destroying the client cancels its timers and abandons a running
// request; entries still queued are lost.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message.h"
#include "krel_net_http_client.h"
#include "krel_noncopyable.h"
#include "krel_random_fortuna.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"

#include <cstdint>
#include <memory>

namespace krel::network {

class communicator2;

class sentry_client final : public incident::consumer {
    // Debug builds: the thread that first calls an entry point owns the object.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // The parts of "scheme://public:secret@host/path/project".
    struct dsn {
        string public_key;
        string secret_key;
        string scheme;
        string host; // may carry ":port"
        string path; // empty or ending with "/"
        string project_id;

        // Fills the record and answers true, or answers false and leaves it unchanged. The scheme
        // runs up to the first "://", the public key to the next ":", the secret key to the next "@",
        // the host to the next "/"; of the rest, what follows its last "/" is the project id and what
        // precedes it (that "/" included) the path. Every part but the path must be non-empty.
        [[nodiscard]] bool parse(array_const_ref<char> text);
        // The text that parse reads back into the same record.
        string to_text() const;

        friend bool operator==(const dsn& a, const dsn& b) noexcept {
            return a.public_key.view() == b.public_key.view() && a.secret_key.view() == b.secret_key.view() &&
                   a.scheme.view() == b.scheme.view() && a.host.view() == b.host.view() &&
                   a.path.view() == b.path.view() && a.project_id.view() == b.project_id.view();
        }
    };

    struct tag {
        stable_array<char> name;
        stable_array<char> value;
    };

    struct config {
        sentry_client::dsn key;
        string client_name = string("tarvento-sentry-client");
        string platform;
        string server_name;
        string release;
        array<tag> tags;
        std::int32_t queue_limit = 100;
        std::int32_t sends_per_minute = 20;
    };

    // The entry to queue in place of the one delivered (the same one, or a masked copy).
    using prepare_hook = callback<shared_ptr<const incident::entry>(shared_ptr<const incident::entry>)>;

    static constexpr std::int32_t initial_retry_delay_ms = 5000;
    static constexpr std::int32_t max_retry_delay_ms = 320000;
    static constexpr std::int32_t minute_ms = 60000;

    // The store URL of a DSN: "http(s)://host/pathapi/project/store/", or empty when the scheme is
    // neither http nor https (ASCII case ignored), host or project id is empty, or a non-empty path
    // does not end with "/".
    static string store_url(const sentry_client::dsn& key);

    // Over the socket factory, on its dispatcher (which must outlive the client, as must the factory).
    sentry_client(communicator2& network, const config& settings, incident::filter f,
                  prepare_hook prepare = {});
    ~sentry_client() override;

    // incident::consumer
    void consume(shared_ptr<const incident::entry> e) override;

    // State, for diagnostics and tests.
    const string& store_url() const noexcept { return _url; }
    std::int32_t pending_count() const noexcept { return _pending.size(); }
    std::int32_t budget() const noexcept { return _budget; }
    std::int32_t retry_delay_ms() const noexcept { return _retry_delay_ms; }
    // 1 while a request runs, else the HTTP client's state after the last attempt (0 before any).
    std::int32_t last_attempt() const noexcept { return _last_attempt; }
    // The counts of dropped entries not reported yet, by key.
    array<pair<string, std::int32_t>> missed() const;

protected:
    // The flush-done message goes out at once when nothing is pending, else once the queue drains.
    void flushed() override;

private:
    struct missed_order {
        int operator()(array_const_ref<char> a, array_const_ref<char> b) const noexcept;
    };

    sentry_client(shared_ptr<message::dispatcher> timers, const config& settings, incident::filter f,
                  prepare_hook prepare);
    void start_minute_tick();
    void prepare_event();
    void send();
    void completed();
    void schedule_retry();
    void on_minute();
    void count_missed(const incident::entry& e);
    void report_missed();

    config _config;
    prepare_hook _prepare;
    string _url;
    random::uniform::generator _random;
    std::int32_t _last_attempt = 0;
    array<shared_ptr<const incident::entry>> _pending; // newest first
    string _body;
    std::unique_ptr<http::client> _http;
    http::response_body _response;
    // Retries and the minute tick; after the HTTP client so that they are cancelled before it goes.
    message::source _timers;
    std::int32_t _budget;
    bool _running = false;
    bool _flush_waiting = false;
    array_map<string, std::int32_t, missed_order> _missed;
    std::int32_t _retry_delay_ms = initial_retry_delay_ms;
};

} // namespace krel::network
