#include "krel_net_sentry_client.h"

#include "krel_formatter.h"

#include "krel_json.h"
#include "krel_json_parser.h"
#include "krel_net_communicator2.h"
#include "krel_time.h"
#include "krel_time_format.h"

#include <algorithm>
#include <utility>

namespace krel::network {

namespace {

// Finds `needle` in `text` from `from` on; -1 when absent.
std::int32_t find(array_const_ref<char> text, array_const_ref<char> needle, std::int32_t from = 0) noexcept {
    if (needle.empty())
        return from;
    for (std::int32_t i = from; i + needle.size() <= text.size(); ++i)
        if (text.sub(i, needle.size()) == needle)
            return i;
    return -1;
}

char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

const char* sentry_level(std::int32_t level) noexcept {
    switch (level) {
    case static_cast<std::int32_t>(incident::level::debug):
        return "debug";
    case static_cast<std::int32_t>(incident::level::info):
        return "info";
    case static_cast<std::int32_t>(incident::level::warning):
        return "warning";
    case static_cast<std::int32_t>(incident::level::error):
        return "error";
    default:
        return "fatal";
    }
}

string scope_path(const incident::entry& e) {
    string out;
    if (e.scope)
        e.scope->append_path(out);
    else
        out = "unknown";
    return out;
}

json::object text_value(array_const_ref<char> text) {
    return json::object(text);
}

} // namespace

// --- dsn ---

bool sentry_client::dsn::parse(array_const_ref<char> text) {
    if (text.size() < 3)
        return false;
    const std::int32_t scheme_end = find(text, "://");
    if (scheme_end < 0)
        return false;
    const std::int32_t public_start = scheme_end + 3;
    const std::int32_t public_end = find(text, ":", public_start);
    if (public_end < 0)
        return false;
    const std::int32_t secret_end = find(text, "@", public_end + 1);
    if (secret_end < 0)
        return false;
    const std::int32_t host_end = find(text, "/", secret_end + 1);
    if (host_end < 0)
        return false;
    const array_const_ref<char> rest = text.sub(host_end + 1);
    std::int32_t last_slash = -1;
    for (std::int32_t i = rest.size() - 1; i >= 0; --i)
        if (rest[i] == '/') {
            last_slash = i;
            break;
        }
    dsn parsed;
    parsed.scheme = text.sub(0, scheme_end);
    parsed.public_key = text.sub(public_start, public_end - public_start);
    parsed.secret_key = text.sub(public_end + 1, secret_end - public_end - 1);
    parsed.host = text.sub(secret_end + 1, host_end - secret_end - 1);
    parsed.path = rest.sub(0, last_slash + 1);
    parsed.project_id = rest.sub(last_slash + 1);
    if (parsed.public_key.empty() || parsed.secret_key.empty() || parsed.scheme.empty() ||
        parsed.host.empty() || parsed.project_id.empty())
        return false;
    *this = std::move(parsed);
    return true;
}

string sentry_client::dsn::to_text() const {
    return string::format("%{}://%{}:%{}@%{}/%{}%{}", scheme, public_key, secret_key, host, path, project_id);
}

string sentry_client::store_url(const sentry_client::dsn& key) {
    string url;
    if (equals_nocase(key.scheme, "https"))
        url = "https://";
    else if (equals_nocase(key.scheme, "http"))
        url = "http://";
    else
        return {};
    if (key.host.empty() || key.project_id.empty() || (!key.path.empty() && key.path.back() != '/'))
        return {};
    format(url, "%{}/%{}api/%{}/store/", key.host, key.path, key.project_id);
    return url;
}

// Keys compare as the lowered ASCII bytes read as signed 8-bit values, the shorter first on an equal
// prefix: the order in which the counts are reported.
int sentry_client::missed_order::operator()(array_const_ref<char> a, array_const_ref<char> b) const noexcept {
    const std::int32_t n = std::min(a.size(), b.size());
    for (std::int32_t i = 0; i < n; ++i) {
        const auto x = static_cast<signed char>(ascii_lower(a[i]));
        const auto y = static_cast<signed char>(ascii_lower(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// --- construction ---

sentry_client::sentry_client(shared_ptr<message::dispatcher> timers, const config& settings,
                             incident::filter f, prepare_hook prepare)
    : consumer(std::move(f)), _config(settings), _prepare(std::move(prepare)), _url(store_url(settings.key)),
      _timers(std::move(timers)), _budget(settings.sends_per_minute) {}

sentry_client::sentry_client(communicator2& network, const config& settings, incident::filter f,
                             prepare_hook prepare)
    : sentry_client(network.dispatcher(), settings, std::move(f), std::move(prepare)) {
    _http = std::make_unique<http::client>(network, nullptr, http::client_options(), array_const_ref<char>());
    start_minute_tick();
}

sentry_client::~sentry_client() {
    _missed.clear();
    _timers.cancel_all();
    _http.reset();
}

void sentry_client::start_minute_tick() {
    _timers.post_repeating(make_message([this] { on_minute(); }), minute_ms);
}

array<pair<string, std::int32_t>> sentry_client::missed() const {
    array<pair<string, std::int32_t>> out;
    for (const auto& m : _missed)
        out.push_back({m.first, m.second});
    return out;
}

// --- queue ---

void sentry_client::consume(shared_ptr<const incident::entry> e) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_url.empty() || !e)
        return;
    if (_pending.size() >= _config.queue_limit) {
        count_missed(*e);
        return;
    }
    if (_prepare) {
        e = _prepare(std::move(e));
        if (!e)
            return;
    }
    const bool start_now = _pending.empty() && _budget > 0;
    _pending.insert(0, std::move(e));
    if (start_now) {
        prepare_event();
        send();
    }
}

void sentry_client::count_missed(const incident::entry& e) {
    string key;
    format(key, "%{}:%{}@%{}", incident::level_name(e.level), scope_path(e), e.origin);
    ++_missed[std::move(key)];
}

void sentry_client::flushed() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_pending.empty()) {
        _flush_waiting = false;
        consumer::flushed();
    } else {
        _flush_waiting = true;
    }
}

// --- the event ---

void sentry_client::prepare_event() {
    const incident::entry& e = *_pending.back();

    unsigned char id[16];
    for (int word = 0; word < 4; ++word) {
        const std::uint32_t v = _random.next();
        for (int b = 0; b < 4; ++b)
            id[word * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    id[7] = static_cast<unsigned char>((id[7] & 0x0b) | 0x04);
    id[8] = static_cast<unsigned char>((id[8] & 0x02) | 0x01);
    string event_id;
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char b : id) {
        event_id += digits[b >> 4];
        event_id += digits[b & 15];
    }

    string when;
    time::format_iso8601(when, time::calendar_from_timestamp(time::timestamp{e.timestamp}), 5);
    if (!when.empty() && when.back() == 'Z')
        when.pop_back();

    json::dict event;
    event.insert_or_assign("event_id", text_value(event_id));
    event.insert_or_assign("message", text_value(e.message));
    event.insert_or_assign("timestamp", text_value(when));
    event.insert_or_assign("level", text_value(sentry_level(e.level)));
    event.insert_or_assign("logger", text_value(_config.client_name));
    event.insert_or_assign("culprit", text_value(e.origin));
    if (!_config.platform.empty())
        event.insert_or_assign("platform", text_value(_config.platform));
    if (!_config.server_name.empty())
        event.insert_or_assign("server_name", text_value(_config.server_name));
    if (!_config.release.empty())
        event.insert_or_assign("release", text_value(_config.release));
    if (!_config.tags.empty()) {
        json::object tags;
        tags.set_kind(json::dict_kind);
        for (const tag& t : _config.tags)
            tags.as_dict().insert_or_assign(t.name.view(), text_value(t.value.view()));
        event.insert_or_assign("tags", std::move(tags));
    }
    json::object extra;
    extra.set_kind(json::dict_kind);
    extra.as_dict().insert_or_assign("Incident Scope", text_value(scope_path(e)));
    for (const auto* node : e.data)
        extra.as_dict().insert_or_assign(node->key.view(), text_value(node->value.view()));
    event.insert_or_assign("extra", std::move(extra));

    _body = json::format(event, "   ");
}

void sentry_client::send() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto state = static_cast<std::int32_t>(_http->state());
    if (state != static_cast<std::int32_t>(http::client_state::ready) &&
        state != static_cast<std::int32_t>(http::client_state::done))
        _http->set_options(http::client_options());

    string auth;
    format(auth,
           "Sentry sentry_version=4, sentry_client=%{}/1.0, sentry_timestamp=%{}, sentry_key=%{}, "
           "sentry_secret=%{}",
           _config.client_name, time::now_seconds64().value, _config.key.public_key, _config.key.secret_key);
    http::header_list headers;
    headers.push_back({string("X-Sentry-Auth"), std::move(auth)});
    http::request_body body;
    body.text = _body;
    _response = http::response_body();
    const bool started = _http->start("POST", _url, headers, body, _response,
                                      callback<void(http::client&)>([this](http::client&) { completed(); }));
    if (started) {
        _running = true;
        _last_attempt = 1;
        --_budget;
    } else {
        _last_attempt = static_cast<std::int32_t>(_http->state());
        schedule_retry();
    }
}

void sentry_client::completed() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _running = false;
    const auto state = _http->state();
    _last_attempt = static_cast<std::int32_t>(state);
    const string& status = _http->get_response().status_code;
    if (state != http::client_state::done || status.empty() || status[0] == '5') {
        schedule_retry();
        return;
    }
    _retry_delay_ms = initial_retry_delay_ms;
    if (!_pending.empty())
        _pending.pop_back();
    if (!_missed.empty())
        report_missed();
    if (!_pending.empty()) {
        if (_budget >= 1) {
            prepare_event();
            send();
        }
        // Otherwise the minute tick sends it.
        return;
    }
    if (_flush_waiting) {
        _flush_waiting = false;
        completion_holder().post();
    }
}

void sentry_client::report_missed() {
    auto report = make_shared<incident::entry>();
    const location here = KREL_LOCATION;
    report->origin = incident::hidden::origin_text(here);
    report->where = here;
    report->timestamp = time::now().value;
    report->level = static_cast<std::int32_t>(incident::level::warning);
    report->message = "Missed incident counts.";
    for (const auto& m : _missed) {
        string count;
        format(count, "%{}", m.second);
        report->data.set(stable_array<char>(m.first.view()), stable_array<char>(count.view()));
    }
    _missed.clear();
    _pending.insert(0, shared_ptr<const incident::entry>(std::move(report)));
}

void sentry_client::schedule_retry() {
    if (_budget < 1) {
        _retry_delay_ms = initial_retry_delay_ms;
        return; // the minute tick sends again
    }
    _timers.post_delayed(make_message([this] { send(); }), _retry_delay_ms);
    _retry_delay_ms = std::min(_retry_delay_ms * 2, max_retry_delay_ms);
}

void sentry_client::on_minute() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool send_now = !_pending.empty() && _budget <= 0 && !_running;
    _budget = _config.sends_per_minute;
    if (send_now) {
        prepare_event();
        send();
    }
}

} // namespace krel::network
