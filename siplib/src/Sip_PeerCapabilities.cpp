#include "Sip_PeerCapabilities.h"

#include <string_view>
#include <utility>

#include "Sip_Shared.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "krel_time.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

std::string_view viewOf(text address) {
    return std::string_view(address.data(), static_cast<std::size_t>(address.size()));
}

text statusText(PeerCapabilities::Status status) {
    switch (status) {
    case PeerCapabilities::Status::Unknown: return "Unknown";
    case PeerCapabilities::Status::Querying: return "Querying";
    case PeerCapabilities::Status::Available: return "Available";
    case PeerCapabilities::Status::Unavailable: return "Unavailable";
    case PeerCapabilities::Status::Stale: return "Stale";
    }
    return "!!!";
}

// Only SIP addresses are asked: an OPTIONS to any other scheme would leave through the account's proxy
// for a target no SIP element can reach. A sip or sips address needs a host to name; a telephone
// number is routed by the proxy (RFC 3966).
bool isQueryable(const Uri& target) {
    const text scheme = target.scheme.view();
    if (same_nocase(scheme, "tel"))
        return !target.user.view().empty() || !target.host.view().empty();
    return (scheme.empty() || same_nocase(scheme, "sip") || same_nocase(scheme, "sips")) &&
           !target.host.view().empty();
}

} // namespace

// ---- the engine reference

PeerCapabilities::EngineReference::EngineReference(Shared& e) : engine(&e) {
    engine->addRef();
}

PeerCapabilities::EngineReference::~EngineReference() {
    engine->release();
}

// ---- one OPTIONS

// Sends its OPTIONS at construction; destroying it cancels the request and whatever it posted. Its
// handlers only record the outcome and post the completion message: the owner acts on it in a turn
// of its own, where it may destroy the request.
class PeerCapabilities::Request {
public:
    enum class State : std::int32_t { Running = 0, Answered = 1, Failed = 2 };

    Request(Shared& engine, const Uri& target)
        : _engine(engine), _completion(engine.dispatcher()) {
        Shared& e = *_engine.engine;
        const text scheme = e.sipScheme();
        krel::auto_ptr<tree> request = e.newRequest("OPTIONS");
        tree uri(shared_name("Uri"));
        target.toTree(uri, scheme);
        set_attribute(*request, "uri", e.formatUri(uri).view());
        tree& headers = child_add(*request, "Headers");
        headers.remove_nodes("To");
        target.writeNameAddr(headers.add_node(shared_name("To")), scheme);
        child_add(headers, "Call-ID").data = krel::stable_array<char>(e.newCallId().view());
        _handle = e.writeClientRequest(
            e.currentRouteSet(), std::move(request), [this] { return nextCSeq(); },
            [this](krel::auto_ptr<tree> rq, krel::auto_ptr<tree> rs) { onResponse(std::move(rq), std::move(rs)); },
            [this](krel::shared_ptr<const krel::error_stack> error) { onError(std::move(error)); });
    }

    State state() const noexcept { return _state; }
    const tree* response() const noexcept { return _response.get(); }
    void setCompletion(krel::auto_ptr<krel::message> m) { _completion = std::move(m); }

private:
    // RFC 3261 section 8.1.3.5: a request sent again with credentials after a challenge takes the
    // next CSeq number, so that the server does not take it for a retransmission.
    std::uint32_t nextCSeq() noexcept { return _cseq++; }

    void onResponse(krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
        const text code = attribute(*response, "code");
        if (!code.empty() && code[0] == '1')
            return;
        // The handle's own message is what runs now; letting it go here cancels nothing that runs.
        _handle.reset();
        _response = std::move(response);
        finish(!code.empty() && code[0] == '2' ? State::Answered : State::Failed);
    }

    void onError(krel::shared_ptr<const krel::error_stack> error) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine.engine->correlationId())) {
            s.message("Sip::PeerCapabilities::Request::onError");
            krel::string t;
            if (error)
                error->to_string(t);
            s.add_field("Error", t);
        }
        _handle.reset();
        finish(State::Failed);
    }

    void finish(State state) {
        if (state == _state)
            return;
        _state = state;
        _completion.post(KREL_LOCATION);
    }

    EngineReference _engine;
    State _state = State::Running;
    krel::message::holder _completion;
    krel::auto_ptr<tree> _response;
    std::uint32_t _cseq = 1;
    // Last: destroyed first, so that no handler runs into a half-destroyed request.
    krel::auto_ptr<Shared::ClientRequestId> _handle;
};

// ---- construction

PeerCapabilities::PeerCapabilities(Shared& engine)
    : _engine(engine), _changedNotice(engine.dispatcher()), _source(engine.dispatcher()) {}

PeerCapabilities::~PeerCapabilities() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _source.cancel_all();
    _changedNotice.reset();
    _running.clear();
}

// ---- reading

PeerCapabilities::Entry* PeerCapabilities::find(text address) {
    const auto at = _cache.find(viewOf(address));
    return at == _cache.end() ? nullptr : &at->second;
}

const PeerCapabilities::Entry* PeerCapabilities::find(text address) const {
    const auto at = _cache.find(viewOf(address));
    return at == _cache.end() ? nullptr : &at->second;
}

PeerCapabilities::Status PeerCapabilities::status(text address) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const Entry* entry = find(address);
    return entry ? entry->status : Status::Unknown;
}

const PeerCapabilities::Capabilities& PeerCapabilities::capabilities(text address) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const Entry* entry = find(address);
    return entry ? entry->capabilities : _none;
}

void PeerCapabilities::knownAddresses(krel::array<krel::string>& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::array<krel::string> all;
    all.reserve(static_cast<std::int32_t>(_cache.size()));
    for (const auto& [address, entry] : _cache)
        all.push_back(krel::string(krel::string_ref(address.data(), static_cast<std::int32_t>(address.size()))));
    out = std::move(all);
}

void PeerCapabilities::takeChangedAddresses(krel::array<krel::string>& out) {
    KREL_ASSERT_SEQUENCE(_sequence);
    out = std::move(_changed);
    _changed = krel::array<krel::string>();
}

void PeerCapabilities::notifyChanged(krel::auto_ptr<krel::message> notice) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _changedNotice.reset();
    if (notice)
        notice->stamp_origin(KREL_LOCATION);
    _changedNotice = std::move(notice);
}

void PeerCapabilities::cancelChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _changedNotice.reset();
}

// ---- the cache

PeerCapabilities::Entry* PeerCapabilities::add(text address, Status status, bool mayExceed) {
    if (static_cast<std::int32_t>(_cache.size()) >= maxPeers) {
        auto victim = _ages.begin();
        while (victim != _ages.end() && _cache.find(**victim)->second.status == Status::Querying)
            ++victim;
        if (victim != _ages.end()) {
            const auto at = _cache.find(**victim);
            _ages.erase(victim);
            _cache.erase(at);
        } else if (!mayExceed) {
            return nullptr;
        }
    }
    const auto [at, added] = _cache.emplace(std::string(viewOf(address)), Entry());
    Entry& entry = at->second;
    entry.status = status;
    entry.updated = krel::time::performance_counter();
    entry.age = _ages.insert(_ages.end(), &at->first);
    return &entry;
}

void PeerCapabilities::touch(Entry& entry) {
    entry.updated = krel::time::performance_counter();
    _ages.splice(_ages.end(), _ages, entry.age);
}

void PeerCapabilities::setCapabilities(text address, Capabilities& list) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Entry* entry = find(address);
    if (!entry)
        entry = add(address, Status::Unavailable, false);
    if (!entry) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine.engine->correlationId())) {
            s.message("Sip::PeerCapabilities::setCapabilities\nDropped: every entry waits for a query.");
            s.add_field("Address", address);
        }
        return;
    }
    std::swap(entry->capabilities, list);
    touch(*entry);
    if (entry->status != Status::Querying)
        entry->status = entry->capabilities.empty() ? Status::Unavailable : Status::Available;
}

// ---- queries

void PeerCapabilities::query(text address) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Entry* entry = find(address);
    if (entry && entry->status == Status::Querying)
        return;
    if (entry)
        entry->status = Status::Querying;
    else
        add(address, Status::Querying, true);
    _queue.push(krel::string(address));
    startQueued();
}

void PeerCapabilities::startQueued() {
    while (static_cast<std::int32_t>(_running.size()) < maxRunning && !_queue.empty())
        startRequest(_queue.take());
}

void PeerCapabilities::startRequest(const krel::string& address) {
    Shared& e = *_engine.engine;
    Entry* entry = find(address.view());
    if (!entry)
        return;
    Uri target;
    const bool parsed = e.parseUri(target, address.view()) && isQueryable(target);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, e.correlationId())) {
        s.message("Sip::PeerCapabilities::startRequest");
        s.add_field("Address", address);
        s.add_field("Parsed", text(parsed ? "Yes" : "No"));
    }
    if (!parsed) {
        entry->status = Status::Unavailable;
        changed(address);
        return;
    }
    auto request = std::make_unique<Request>(e, target);
    request->setCompletion(completionMessage(address));
    // Assigning destroys a request stored there before, which cancels it.
    _running[std::string(viewOf(address.view()))] = std::move(request);
}

krel::auto_ptr<krel::message> PeerCapabilities::completionMessage(const krel::string& address) {
    return krel::make_message([this, address] { requestFinished(address); });
}

void PeerCapabilities::requestFinished(const krel::string& address) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto running = _running.find(viewOf(address.view()));
    if (running == _running.end())
        return;
    Request& request = *running->second;
    request.setCompletion(completionMessage(address));
    if (request.state() == Request::State::Running)
        return;
    // A Querying entry is never forgotten, so the entry is there.
    if (Entry* entry = find(address.view())) {
        if (request.state() == Request::State::Answered) {
            const tree& contact = child(child(child(*request.response(), "Headers"), "Contact-List"), "Contact");
            entry->capabilities = child(contact, "Params").attributes;
            touch(*entry);
            entry->status = entry->capabilities.empty() ? Status::Unavailable : Status::Available;
        } else {
            entry->status = entry->capabilities.empty() ? Status::Unavailable : Status::Stale;
        }
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine.engine->correlationId())) {
            s.message("Sip::PeerCapabilities::requestFinished");
            s.add_field("Address", address);
            s.add_field("Status", statusText(entry->status));
            s.add_field("Capabilities", entry->capabilities.size());
        }
    }
    // The message that runs now was posted by this request's holder; it is not the holder's any more,
    // so the request may go.
    _running.erase(running);
    changed(address);
}

void PeerCapabilities::changed(const krel::string& address) {
    _changed.push_back(address);
    // Started from a turn of its own: this may run inside a query or a request's completion.
    _source.post(krel::make_message([this] { startQueued(); }), KREL_LOCATION);
    _changedNotice.post(KREL_LOCATION);
}

} // namespace Sip
