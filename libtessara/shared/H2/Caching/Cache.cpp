/*
 * Carries one exchange's caching state from call to call. lookup picks the storage id, then either
 * hands back a finished response or wraps the request's sink in one that feeds the caller and a
 * storage writer. onResponseHead decides whether that writer is opened, the stored entry is
 * refreshed or nothing is kept; onResponseDone closes the copy, unwraps the caller's sink and
 * commits. When lookup leaves _id, _pending and _writeThrough empty, the two later calls touch
 * neither storage nor sink. The agent and its sink point at each other, so whichever goes first
 * has to clear the other's pointer.
 */
#include "shared/H2/Caching/Cache.h"

#include "shared/H2/Caching/HeaderListPieces.h"

#include <limits>

#include "krel_hash_sha2.h"
#include "krel_hex.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_mime.h"
#include "krel_net_http_cookies.h"
#include "krel_net_http_request.h"
#include "krel_time.h"
#include "krel_time_format.h"
#include "krel_url.h"

namespace Rurezizer::H2::Caching {

namespace http = krel::network::http;

namespace {

constexpr std::int32_t copyPiece = 4096;

bool is(krel::array_const_ref<char> a, const char* b) { return a == krel::array_const_ref<char>(b); }

// Collects the body for a request that asked for it in memory, with the client's own limit for
// bodies it holds.
class MemorySink final : public krel::serializer {
public:
    // A limit of 0 or below means no limit, which is how stored bodies are read back.
    explicit MemorySink(std::int64_t limit) : _limit(limit) {}
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        // A piece that would pass the limit is refused whole: with a limit of 100 and 90 bytes
        // held, a write of 20 returns 0 and the 90 stay.
        if (_limit > 0 && _bytes.size() + static_cast<std::int64_t>(bytes.size()) > _limit)
            return 0;
        _bytes.append(bytes);
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    krel::seekable* as_seekable() override { return nullptr; }
    krel::array<unsigned char> take() { return std::move(_bytes); }

private:
    std::int64_t _limit;
    krel::array<unsigned char> _bytes;
};

// An HTTP date in GMT as seconds since 1970.
krel::optional<std::int64_t> httpDate(krel::array_const_ref<char> text) {
    krel::time::parts p;
    int zone = 0;
    // Only a zone offset of zero is accepted, since the calendar fields are converted below
    // without any correction for a zone.
    if (!krel::time::parse_rfc1123(text, p, zone) || zone != 0)
        return {};
    // Fields that parse as text may still name no real date; the conversion then throws, and the
    // caller sees the same empty result as for unreadable text.
    try {
        return krel::time::seconds64_from_calendar(p).value;
    } catch (const krel::exception&) {
        return {};
    }
}

// Values are ignored, so a directive counts with or without one: no-cache="Set-Cookie" is treated
// as a plain no-cache.
bool hasDirective(const krel::array<Cache::Directive>& list, const char* name) {
    for (const auto& d : list)
        if (krel::equals_nocase(d.name, name))
            return true;
    return false;
}

const krel::string* header(const http::header_list& headers, const char* name) {
    return http::find_value_nocase(headers, krel::array_const_ref<char>(name));
}

// Walks the whole list because Vary may occur more than once, and a "*" in a later one counts as
// much as in the first.
bool varyStar(const http::header_list& headers) {
    for (const auto& h : headers)
        if (krel::equals_nocase(h.first, "Vary") && is(h.second, "*"))
            return true;
    return false;
}

krel::string statusText(const StatusLine& s) {
    krel::string t;
    t.append(s.version.view());
    t.push_back(' ');
    t.append(s.code.view());
    t.push_back(' ');
    t.append(s.reason.view());
    return t;
}

// Copies from the reader's current position, so callers seek to the start first. A count of 0 or
// less ends the copy; 10000 bytes pass as 4096, 4096 and 1808 when each read fills the buffer.
void copyBody(krel::deserializer2& from, krel::serializer& to) {
    unsigned char piece[copyPiece];
    for (;;) {
        const std::int32_t n = from.read(krel::array_ref<unsigned char>(piece, copyPiece));
        if (n <= 0)
            return;
        to.write(krel::array_const_ref<unsigned char>(piece, n));
    }
}

} // namespace

// Sits in the request's response sink: every byte goes to the caller's sink (or the memory sink)
// first and decides the write's result; the cache's copy follows and never disturbs it. Bytes that
// arrive before the response head is known are held (up to maxEarlyBytes) until it says whether the
// response is stored.
class Cache::DuplicatingSerializer final : public krel::serializer, public krel::seekable {
public:
    // `collecting` may be true only when `primary` is a MemorySink, because takeCollected casts to
    // that type without a check.
    DuplicatingSerializer(Cache* owner, std::unique_ptr<krel::serializer> primary, bool collecting)
        : _owner(owner), _primary(std::move(primary)), _collecting(collecting) {}
    ~DuplicatingSerializer() override {
        _secondary.reset();
        _primary.reset();
        if (_owner)
            _owner->_writeThrough = nullptr;
    }

    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        const std::int32_t n = _primary ? _primary->write(bytes) : 0;
        // Only the bytes the caller's sink took are copied. If it takes 60 of 100, the other 40
        // reach the copy when they are offered again, so nothing is stored twice.
        if (n > 0)
            copy(bytes.sub(0, n));
        return n;
    }
    krel::optional<std::int64_t> remaining_size() override {
        return _primary ? _primary->remaining_size() : krel::optional<std::int64_t>();
    }
    // Hands out this object and not the primary's own seekable, so that every move passes through
    // spoil. The seek methods use the primary's seekable unchecked and rely on this test having
    // been made.
    krel::seekable* as_seekable() override { return _primary && _primary->as_seekable() ? this : nullptr; }

    // A sink that moves makes the copy a different body: it is given up.
    std::int64_t seek_to(std::int64_t position) override {
        spoil();
        return _primary->as_seekable()->seek_to(position);
    }
    std::int64_t seek_by(std::int64_t offset) override {
        spoil();
        return _primary->as_seekable()->seek_by(offset);
    }
    std::int64_t seek_from_end(std::int64_t offset) override {
        spoil();
        return _primary->as_seekable()->seek_from_end(offset);
    }

    // The response is stored: the held bytes go first. False (the writer dropped) when the copy
    // can no longer be whole.
    bool attach(std::unique_ptr<Storage::BodyWriter> writer) {
        // A second writer is refused as well, since bytes already sent to the first would be
        // absent from it; spoil then drops both copies.
        if (_spoiled || _overflowed || _secondary) {
            spoil();
            return false;
        }
        _secondary = std::move(writer);
        // The held bytes must reach the writer before any later write does, or the stored body
        // would be out of order.
        if (!_early.empty())
            _secondary->write(_early.view());
        _early.clear();
        return true;
    }
    // This head is not stored; a later one (after an authentication round) may be.
    void notStoring() { _early.clear(); }
    // The exchange ended well: closes the copy; true when it is complete on disk.
    bool finishCopy() {
        // From here on copy ignores further bytes, while the caller's sink still receives them.
        _done = true;
        _early.clear();
        if (!_secondary)
            return false;
        // The writer must be finished before it is destroyed; one that is destroyed unfinished
        // removes its file.
        const bool ok = !_spoiled && _secondary->finish();
        _secondary.reset();
        return ok;
    }

    bool collecting() const noexcept { return _collecting; }
    krel::array<unsigned char> takeCollected() {
        return _collecting && _primary ? static_cast<MemorySink&>(*_primary).take() : krel::array<unsigned char>();
    }
    // Leaves this sink without a primary, after which each write returns 0.
    std::unique_ptr<krel::serializer> releasePrimary() { return std::move(_primary); }
    void detach() noexcept { _owner = nullptr; }

private:
    // A byte takes one of three ways: straight to the writer once one is attached, into the early
    // buffer before that, or nowhere once the copy is done, spoiled or overflowed.
    void copy(krel::array_const_ref<unsigned char> bytes) {
        if (_done || _spoiled)
            return;
        if (_secondary) {
            _secondary->write(bytes);
            return;
        }
        if (_overflowed)
            return;
        // Exactly 1048576 bytes may be held. With 1048000 held, a piece of 600 makes 1048600, so
        // the whole buffer is dropped and not just the piece: a body with a gap must not be
        // stored.
        if (_early.size() + static_cast<std::int64_t>(bytes.size()) > maxEarlyBytes) {
            _overflowed = true;
            _early.clear();
            return;
        }
        _early.append(bytes);
    }
    void spoil() {
        _spoiled = true;
        _secondary.reset(); // an unfinished writer removes its file
        _early.clear();
    }

    // Null once detached; the destructor then leaves the agent alone, which may no longer exist.
    Cache* _owner;
    std::unique_ptr<krel::serializer> _primary;
    // Set from attach until finishCopy or spoil.
    std::unique_ptr<Storage::BodyWriter> _secondary;
    krel::array<unsigned char> _early;
    bool _collecting;
    // Never cleared, so that attach refuses a copy whose beginning has been thrown away.
    bool _overflowed = false;
    bool _spoiled = false;
    bool _done = false;
};

namespace {

// Log entries at their level with the connection as origin when the options ask for cache logging;
// otherwise only for consumers that ask for every entry.
struct CacheLog {
    bool logging;
    // A reference to the agent's own label, so a CacheLog must not outlive the call that builds
    // it.
    const krel::string& label;

    krel::incident::custom at(krel::incident::level level, const krel::location& where) const {
        auto s = krel::incident::log_at_level(logging ? level : krel::incident::level::request_only, where);
        if (s && logging)
            s.get()->origin = label;
        return s;
    }
};

} // namespace

Cache::Cache(const Options& options) : _logging(options.cacheLogging) {}

// The sink belongs to the request or response and may live longer than the agent; without the
// detach its destructor would write to a dead object.
Cache::~Cache() { detachWriteThrough(); }

// Breaks the link in both directions and destroys nothing: the sink goes on serving the caller.
void Cache::detachWriteThrough() {
    if (_writeThrough)
        _writeThrough->detach();
    _writeThrough = nullptr;
}

// Clears whatever the previous exchange left behind; one that ended in errors still has its _id
// and _requestHeaders.
void Cache::prepare(Storage* storage, krel::array_const_ref<char> label) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _storage = storage;
    _label = krel::string(label);
    detachWriteThrough();
    _pending.reset();
    _requestHeaders.clear();
    _id.reset();
}

// For example, "max-age=60, no-store," gives max-age with value 60 and no-store with an empty
// value. One nameless piece, as in "a,,b", voids the whole list, and the callers each choose what
// that means.
krel::optional<krel::array<Cache::Directive>> Cache::parseDirectives(krel::array_const_ref<char> value) {
    krel::array<Directive> out;
    const krel::array<krel::string_ref> pieces = headerListPieces(value);
    for (std::int32_t k = 0; k < pieces.size(); ++k) {
        const krel::string_ref piece = pieces[k];
        // A trailing comma (and an empty value) leave one empty piece at the end: no directive.
        if (k + 1 == pieces.size() && krel::trim_left(piece).empty())
            break;
        // Only the first "=" splits, so "x=a=b" has the name x and the value a=b. Without any "="
        // the value stays empty, just as for "x=".
        std::int32_t eq = 0;
        while (eq < piece.size() && piece[eq] != '=')
            ++eq;
        Directive d;
        d.name = krel::string(krel::trim_left(krel::trim_right(piece.sub(0, eq))));
        if (eq < piece.size())
            d.value = krel::string(krel::trim_left(krel::trim_right(piece.sub(eq + 1))));
        if (d.name.empty())
            return {};
        out.push_back(std::move(d));
    }
    return out;
}

// Hashes the parts in a fixed order with a zero byte after each, so that "ab" then "c" and "a"
// then "bc" give different keys. Changing the order or the separators makes existing entries
// unreachable.
krel::string Cache::computeCacheKey(const Interceptors::RunningRequest& running) {
    krel::hash::sha256::computer_optimized sha;
    auto feed = [&](krel::array_const_ref<char> t) {
        sha.update(reinterpret_cast<const unsigned char*>(t.data()), static_cast<std::size_t>(t.size()));
    };
    const unsigned char zero = 0;
    auto end = [&] { sha.update(&zero, 1); };
    const Request& request = running.request;
    krel::string url;
    krel::url::to_string(url, request.url);
    feed(url);
    end();
    for (const char* name : {"Authorization", "Accept", "Accept-Language"}) {
        if (const krel::string* v = header(request.headers, name))
            feed(*v);
        // The separator is fed even for an absent header, so that an Accept value cannot be taken
        // for an Authorization value. Absent and empty headers therefore give the same key.
        end();
    }
    if (running.cookieJar) {
        krel::array<http::cookies::cookie> cookies;
        // The empty path becomes "/" for the cookie match alone; the URL was hashed as it stands.
        const krel::array_const_ref<char> path =
            request.url.path.empty() ? krel::array_const_ref<char>("/") : request.url.path.view();
        running.cookieJar->matching_cookies(cookies, request.url.scheme, request.url.host, path);
        for (const auto& c : cookies) {
            feed(c.name);
            feed("=");
            feed(c.value);
            feed(";");
        }
    }
    end();
    // The single sign-on token is added by an interceptor under a header the request names; two
    // users' tokens must never share an entry.
    if (const krel::string* tokenHeader = Request::findMetadata(request.metadata, "SSOHeaderName")) {
        // The leading marker and the header's name go in even when no token is found, which keeps
        // such a request apart from one that names no header. The token must already be among the
        // request's headers when the key is computed.
        feed("\x01");
        feed(*tokenHeader);
        end();
        if (const krel::string* token = http::find_value_nocase(request.headers, *tokenHeader))
            feed(*token);
        end();
    }
    unsigned char digest[32];
    sha.finish(digest);
    krel::string text;
    // The 32 digest bytes become 64 hex digits.
    krel::hex::append_encoded(text, krel::array_const_ref<unsigned char>(digest, 32), true);
    return text;
}

// Refuses any status outside the list, such as 301 or 500.
bool Cache::isStorable(krel::array_const_ref<char> code, const http::header_list& headers, bool revalidating) {
    bool known = false;
    for (const char* c : {"200", "202", "203", "204", "207", "404", "410", "429"})
        known = known || is(code, c);
    if (!known && !(revalidating && is(code, "304")))
        return false;
    if (const krel::string* cc = header(headers, "Cache-Control")) {
        const auto list = parseDirectives(*cc);
        // A Cache-Control that cannot be parsed counts as no-store, since the directive might be
        // hidden in it.
        if (!list || hasDirective(*list, "no-store"))
            return false;
    }
    return !varyStar(headers);
}

bool Cache::isOnlyIfCached(const http::header_list& requestHeaders) {
    const krel::string* cc = header(requestHeaders, "Cache-Control");
    if (!cc)
        return false;
    const auto list = parseDirectives(*cc);
    // An unreadable list counts as no such directive, so the request may still use the network.
    return list && hasDirective(*list, "only-if-cached");
}

// Works in three stages: find the age, apply the caps by status, then test Cache-Control, Expires
// or the estimate. A present but unreadable value gives false, which costs a revalidation and not
// a wrong answer.
bool Cache::isFresh(krel::array_const_ref<char> code, const http::header_list& headers, std::int64_t now) {
    if (const krel::string* pragma = header(headers, "Pragma"); pragma && krel::equals_nocase(*pragma, "no-cache"))
        return false;
    if (varyStar(headers))
        return false;
    // The first source present decides: Age, then the time since Last-Modified, then the time
    // since Date.
    krel::optional<std::int64_t> age;
    if (const krel::string* a = header(headers, "Age")) {
        std::int64_t v = 0;
        krel::array_const_ref<char> rest;
        // The number must fill the whole value: "60s" leaves a rest and is refused, as is a
        // negative age.
        if (!krel::parse_decimal_integer(v, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max(), *a, &rest) ||
            !rest.empty() || v < 0)
            return false;
        age = v;
    } else if (const krel::string* lm = header(headers, "Last-Modified")) {
        const auto t = httpDate(*lm);
        if (!t || now - *t < 0)
            return false;
        age = now - *t;
    }
    bool heuristic = false;
    std::int64_t date = 0;
    if (const krel::string* d = header(headers, "Date")) {
        const auto t = httpDate(*d);
        if (!t)
            return false;
        date = *t;
        if (!age) {
            if (now - date < 0)
                return false;
            age = now - date;
        }
        heuristic = date > 0;
    }
    // Never fresh in the second of its own Date.
    if (!age || *age <= 0)
        return false;
    // These two caps hold whatever lifetime the headers grant: a 404 or 410 aged 300 seconds
    // passes and one aged 301 does not; for 429 the edge is 5.
    if ((is(code, "404") || is(code, "410")) && *age > 300)
        return false;
    if (is(code, "429") && *age > 5)
        return false;
    if (const krel::string* cc = header(headers, "Cache-Control")) {
        // Any Cache-Control turns the estimate at the end off, even one without max-age.
        heuristic = false;
        const auto list = parseDirectives(*cc);
        if (!list || hasDirective(*list, "no-cache"))
            return false;
        for (const auto& d : *list)
            if (krel::equals_nocase(d.name, "max-age")) {
                std::int64_t maxAge = 0;
                krel::array_const_ref<char> rest;
                // The limit is inclusive: with max-age=60 an age of 60 passes and 61 fails. A
                // missing or unreadable number fails too.
                if (d.value.empty() ||
                    !krel::parse_decimal_integer(maxAge, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max(), d.value, &rest) ||
                    !rest.empty() || maxAge < 0 || maxAge < *age)
                    return false;
                // The first max-age decides; repeated ones are not looked at.
                break;
            }
    }
    // Tested even after max-age has passed, so both must agree. "Expires: 0" is no date and
    // therefore means stale.
    if (const krel::string* e = header(headers, "Expires")) {
        const auto t = httpDate(*e);
        if (!t || *t == 0 || *t < now)
            return false;
    }
    // Without Cache-Control an answer stays fresh for a tenth of its age. Last modified 1000
    // seconds ago and dated 50 seconds ago, it passes as 50 < 100; dated 100 seconds ago, it
    // fails.
    if (heuristic)
        return now - date < *age / 10;
    return true;
}

// Null means that the request goes to the network, with or without the copying sink in place.
krel::auto_ptr<Response> Cache::lookup(Interceptors::RunningRequest& running) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_storage)
        return {};
    detachWriteThrough();
    _pending.reset();
    _requestHeaders.clear();
    _id.reset();
    const CacheLog log{_logging, _label};
    Request& request = running.request;
    // Only a plain GET for a whole resource is handled. Anything else returns with its sink
    // untouched and _id empty, so nothing is stored for it later.
    if (request.method != Request::Method::Get ||
        !(is(request.url.scheme, "https") || is(request.url.scheme, "http")) || request.bodySource ||
        header(request.headers, "Range")) {
        if (auto s = log.at(krel::incident::level::debug, KREL_LOCATION))
            s.message("Not caching request");
        return {};
    }
    const auto id = _storage->findOrCreate(computeCacheKey(running), request.headers);
    if (!id) {
        if (auto s = log.at(krel::incident::level::error, KREL_LOCATION))
            s.message("Cache storage failure");
        return {};
    }
    _id = *id;
    auto entry = _storage->load(*id);
    bool fresh = false;
    if (entry) {
        fresh = isFresh(entry->code, entry->headers, krel::time::now_seconds64().value);
    } else if (isOnlyIfCached(request.headers)) {
        if (auto s = log.at(krel::incident::level::info, KREL_LOCATION))
            s.message("Cache miss; Returning 504 for only-if-cached");
        krel::auto_ptr<Response> r(new Response());
        r->label = running.label;
        // Moved, not copied: the running request has no timing left after this.
        r->timing = std::move(running.timing);
        r->statusLine = StatusLine{krel::string("HTTP/1.1"), krel::string("504"), krel::string("Gateway Timeout")};
        r->cookieJar = running.cookieJar;
        // The caller's sink goes back to it inside the response, with nothing written to it.
        if (request.responseSink) {
            r->body.sunk = 1;
            r->body.sink = std::move(request.responseSink);
        }
        // With no id left, onResponseDone has nothing to commit for this answer.
        _id.reset();
        return r;
    }
    if (auto s = log.at(krel::incident::level::debug, KREL_LOCATION)) {
        s.message("Cache hit");
        krel::string idText;
        krel::uuid::to_string(idText, *id);
        s.add_field("Cache ID", idText);
        s.add_field("Fresh", fresh ? "1" : "0");
    }
    if (fresh) {
        _id.reset();
        return responseFromEntry(running, std::move(*entry));
    }
    // Saved before the conditional headers are added below, so that the storage is given the
    // headers as the caller sent them.
    _requestHeaders = request.headers;
    const bool collecting = !request.responseSink;
    std::unique_ptr<krel::serializer> primary =
        collecting ? std::make_unique<MemorySink>(http::client_options().max_body_bytes) : std::move(request.responseSink);
    auto dup = std::make_unique<DuplicatingSerializer>(this, std::move(primary), collecting);
    // The raw pointer has to be taken before ownership moves into the request.
    _writeThrough = dup.get();
    request.responseSink = std::move(dup);
    if (entry) {
        if (auto s = log.at(krel::incident::level::debug, KREL_LOCATION))
            s.message("Cache miss; Revalidating");
        // Both validators are sent when the entry has both. An entry with neither is asked for
        // without conditions.
        if (const krel::string* etag = header(entry->headers, "ETag"))
            http::set_nocase(request.headers, "If-None-Match", *etag);
        if (const krel::string* lm = header(entry->headers, "Last-Modified"))
            http::set_nocase(request.headers, "If-Modified-Since", *lm);
        // Comes after the validators are read, as they point into the entry's headers. A set
        // _pending is also what makes isStorable accept a 304.
        _pending = std::move(entry);
    } else if (auto s = log.at(krel::incident::level::debug, KREL_LOCATION)) {
        s.message("Cache miss");
    }
    return {};
}

krel::auto_ptr<Response> Cache::responseFromEntry(Interceptors::RunningRequest& running, Entry entry) {
    krel::auto_ptr<Response> r(new Response());
    r->label = running.label;
    r->timing = std::move(running.timing);
    r->statusLine = StatusLine{std::move(entry.version), std::move(entry.code), std::move(entry.phrase)};
    r->headers = std::move(entry.headers);
    r->cookieJar = running.cookieJar;
    // The reader's position is not assumed to be at the start.
    if (auto* s = entry.body.as_seekable())
        s->seek_to(0);
    if (running.request.responseSink) {
        r->body.sunk = 1;
        // The sink moves into the response first, so the body is written through the response's
        // pointer; the request's is empty by then.
        r->body.sink = std::move(running.request.responseSink);
        copyBody(entry.body, *r->body.sink);
    } else {
        MemorySink memory(0);
        copyBody(entry.body, memory);
        r->body.bytes = memory.take();
    }
    return r;
}

// May run more than once in an exchange: a 401 head is turned down with notStoring, and the 200
// after the authentication round can still open a writer.
void Cache::onResponseHead(const StatusLine& status, const http::header_list& headers) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_writeThrough || !_storage || !_id)
        return;
    const CacheLog log{_logging, _label};
    if (!isStorable(status.code, headers, _pending.has_value())) {
        if (auto s = log.at(krel::incident::level::debug, KREL_LOCATION)) {
            s.message("Not storing response");
            s.add_field("Status", statusText(status));
        }
        _writeThrough->notStoring();
        return;
    }
    if (_pending && is(status.code, "304")) {
        if (auto s = log.at(krel::incident::level::debug, KREL_LOCATION))
            s.message("Not modified");
        // Only the headers a 304 may update, spelt exactly so.
        http::header_list kept;
        for (const auto& h : headers)
            for (const char* name : {"Cache-Control", "Content-Location", "Date", "ETag", "Expires", "Vary"})
                if (is(h.first, name)) {
                    kept.push_back(h);
                    break;
                }
        // The storage and the entry in memory get the same headers, so the answer built in
        // onResponseDone matches what is stored.
        _storage->refresh(*_id, _requestHeaders, kept);
        for (const auto& h : kept)
            http::set_nocase(_pending->headers, h.first, h.second);
        _writeThrough->notStoring();
        return;
    }
    if (auto s = log.at(krel::incident::level::debug, KREL_LOCATION)) {
        s.message("Storing response");
        s.add_field("Status", statusText(status));
    }
    // A full response replaces the stored one, so the old entry and its reader are given up before
    // the new body is begun.
    _pending.reset();
    auto writer = _storage->beginStore(*_id, _requestHeaders, status.version, status.code, status.reason, headers);
    if (writer)
        _writeThrough->attach(std::move(writer));
    else
        _writeThrough->notStoring();
}

// The headers already include those updated by the 304. `sunk` and `sink` must be back in the
// caller's form by now, since they choose where the body goes.
void Cache::replaceWithEntry(Response& response, Entry& entry) {
    response.statusLine = StatusLine{entry.version, entry.code, entry.phrase};
    response.headers = entry.headers;
    if (auto* s = entry.body.as_seekable())
        s->seek_to(0);
    if (response.body.sunk == 0 || !response.body.sink) {
        MemorySink memory(0);
        copyBody(entry.body, memory);
        response.body.bytes = memory.take();
    } else {
        copyBody(entry.body, *response.body.sink);
    }
    // The stored body's reader is released here, before onResponseDone commits.
    entry.body = krel::deserializer2();
}

void Cache::onResponseDone(Response& response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The copy is not finished: the sink stays with its holder, and an unfinished writer discards
    // its file when the sink goes.
    if (!response.errors.empty()) {
        detachWriteThrough();
        _pending.reset();
        return;
    }
    if (DuplicatingSerializer* dup = _writeThrough) {
        dup->finishCopy();
        // The caller gets its body as it asked for it: in memory, or in its own sink.
        if (response.body.sink.get() == dup) {
            if (dup->collecting()) {
                response.body.bytes = dup->takeCollected();
                response.body.sunk = 0;
                // `dup` dangles after this line; its destructor has also cleared _writeThrough.
                response.body.sink.reset(); // the duplicator goes; it detaches itself
            } else {
                detachWriteThrough();
                // The caller's sink is taken out before the assignment below destroys the wrapper
                // around it.
                auto primary = dup->releasePrimary();
                response.body.sink = std::move(primary);
            }
        } else {
            detachWriteThrough();
        }
    }
    // Has to follow the unwrapping above, so that the stored body goes to the caller's own sink or
    // memory and not through the copying sink.
    if (_pending && is(response.statusLine.code, "304"))
        replaceWithEntry(response, *_pending);
    // An entry still pending here was met by another status, such as 500; the caller gets that
    // response as it came.
    _pending.reset();
    if (_storage && _id)
        _storage->commit(*_id);
    _id.reset();
}

} // namespace Rurezizer::H2::Caching
