#pragma once

// The media feature tags (RFC 3840) that peers announced in the Contact of their requests, by the
// peer's identity as URI text. Any peer can send an OPTIONS under any identity, so the record is
// bounded: past `maxPeers` identities, the one stored longest ago is forgotten first.
//
// Thread: the engine's dispatcher; nothing is locked.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "krel_sequence_checker.h"
#include "krel_string.h"
#include "sip/sip_feature_tags.h"

namespace Sip {

class PeerCapabilities {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    static constexpr std::int32_t maxPeers = 1024;

    // Replaces what was known of the peer; the peer becomes the most recently stored.
    void store(krel::array_const_ref<char> peer, const feature_set& tags);
    // The tags last stored for the peer (exact text), or null.
    const feature_set* find(krel::array_const_ref<char> peer) const;
    std::int32_t size() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_byPeer.size());
    }

private:
    struct Entry {
        feature_set tags;
        std::list<std::string>::iterator age;
    };
    // Oldest first.
    std::list<std::string> _ages;
    std::map<std::string, Entry, std::less<>> _byPeer;
};

} // namespace Sip
