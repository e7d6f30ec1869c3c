#pragma once

// What remote SIP addresses support: the parameters of the Contact in their answer to an OPTIONS of
// ours (RFC 3261 section 11), or of the Contact of an OPTIONS they sent us, kept per address text.
//
// `query` sends an OPTIONS to the address; at most `maxRunning` run at once and the rest wait in
// arrival order. Every change of an entry's status caused by a query is recorded in the changed list
// and announced through the owner's message; the owner then takes the list. Entries learnt from
// `setCapabilities` change silently. A failed or refused OPTIONS keeps what was known before (Stale).
//
// Bound: anyone can send us an OPTIONS under any identity, so the cache holds at most `maxPeers`
// entries; past that the entry updated longest ago that no query waits for is forgotten first. When
// every entry waits for a query, what `setCapabilities` brings for a new address is dropped; the
// owner's own queries are always taken.
//
// Completion of a request reaches this object through a posted message, and the next queued request
// starts only from another posted message, never from inside a response handler.
//
// Thread: the engine's dispatcher; nothing is locked. Destroying the object cancels the requests in
// flight and everything it posted.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "Sip_ArrivalQueue.h"
#include "krel_array.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Sip {

class Shared;

class PeerCapabilities {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum class Status : std::int32_t {
        Unknown = 0,     // no entry (only ever returned by `status`)
        Querying = 1,    // a query waits or runs
        Available = 2,   // the last answer or set list had at least one parameter
        Unavailable = 3, // unparsable address, empty answer or list, or a failure with nothing known
        Stale = 4,       // the last query failed; the capabilities from before are kept
    };
    // Contact parameters as name/value pairs, in the order they were written; an empty value stands
    // for a parameter without "=".
    using Capabilities = krel::xml::attribute_list;

    static constexpr std::int32_t maxRunning = 2;
    static constexpr std::int32_t maxPeers = 1024;

    // Holds a counted reference to the engine until destroyed.
    explicit PeerCapabilities(Shared& engine);
    ~PeerCapabilities();
    PeerCapabilities(const PeerCapabilities&) = delete;
    PeerCapabilities& operator=(const PeerCapabilities&) = delete;

    // Queues an OPTIONS to the address unless one already waits or runs for it; the entry becomes
    // Querying at once (keeping what it knew) and starts when a request slot is free.
    void query(krel::array_const_ref<char> address);
    // The entry's status for the exact address text; Unknown without one.
    Status status(krel::array_const_ref<char> address) const;
    // The entry's capabilities, or an empty list. Valid until the next call that changes this object.
    const Capabilities& capabilities(krel::array_const_ref<char> address) const;
    // Replaces `out` by the address of every entry, in byte order of the texts.
    void knownAddresses(krel::array<krel::string>& out) const;
    // Replaces `out` by the addresses whose entry changed since the last take, in the order they
    // changed (an address that changed twice is there twice), and empties the internal list.
    void takeChangedAddresses(krel::array<krel::string>& out);
    // Installs the message posted at the next change of an entry, replacing (and cancelling) an earlier
    // one. It is posted once: the owner takes the changes and installs it again. Changes made while
    // none is installed wait in the list for the owner's next take.
    void notifyChanged(krel::auto_ptr<krel::message> notice);
    // Removes the installed message and cancels a posted copy.
    void cancelChanged();
    // Stores capabilities learnt elsewhere, exchanging them with `list`. An entry that waits for a
    // query stays Querying (the answer overwrites what is set now); any other becomes Available or
    // Unavailable by the list. No change is announced.
    void setCapabilities(krel::array_const_ref<char> address, Capabilities& list);

    // ---- for diagnostics and tests
    std::int32_t size() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_cache.size());
    }
    std::int32_t runningCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_running.size());
    }
    std::int32_t queuedCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _queue.size();
    }

private:
    class Request;

    struct EngineReference {
        explicit EngineReference(Shared& e);
        ~EngineReference();
        EngineReference(const EngineReference&) = delete;
        EngineReference& operator=(const EngineReference&) = delete;
        Shared* engine;
    };

    struct Entry {
        Status status = Status::Unavailable;
        Capabilities capabilities;
        // Performance-counter time of the last update.
        std::int64_t updated = 0;
        // The entry's place in `_ages`.
        std::list<const std::string*>::iterator age;
    };
    using Cache = std::map<std::string, Entry, std::less<>>;

    Entry* find(krel::array_const_ref<char> address);
    const Entry* find(krel::array_const_ref<char> address) const;
    // A new entry, forgetting one first when the cache is full; null when it is full of entries that
    // wait for queries and `mayExceed` is false.
    Entry* add(krel::array_const_ref<char> address, Status status, bool mayExceed);
    // Marks the entry updated now: it becomes the last to be forgotten.
    void touch(Entry& entry);
    void startQueued();
    void startRequest(const krel::string& address);
    krel::auto_ptr<krel::message> completionMessage(const krel::string& address);
    void requestFinished(const krel::string& address);
    void changed(const krel::string& address);

    // Members in dependency order: everything below uses the engine, the requests outlive nothing
    // they post to.
    EngineReference _engine;
    std::map<std::string, std::unique_ptr<Request>, std::less<>> _running;
    Cache _cache;
    // Every entry's key, updated longest ago first.
    std::list<const std::string*> _ages;
    ArrivalQueue<krel::string> _queue;
    krel::message::holder _changedNotice;
    krel::array<krel::string> _changed;
    Capabilities _none;
    krel::message::source _source;
};

} // namespace Sip
