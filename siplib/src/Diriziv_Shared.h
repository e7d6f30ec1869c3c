#pragma once

// The state all Diriziv objects of one engine share: the live calls (in order of creation), the
// engine-wide services handed to every account's SIP engine, the media context of all RTP sessions,
// and the running number of the sessions the calls create.
//
// Held through krel::shared_ptr by the engine, every user agent and user-agent core, and every call
// registered with `add` (its handle holds a reference).
//
// The signalling tags: `Diriziv::Sip` and `Diriziv::Xmpp` name the signalling of a call or user agent
// (`Diriziv::Call<Sip>`). Inside namespace Diriziv the SIP layer's names are therefore written
// `::Sip::...`.
//
// Thread: the engine's message loop; nothing is locked.

#include <cstdint>
#include <vector>

#include "Rtp_SessionShared.h"
#include "krel_handle.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "sip/sip_transport.h"

namespace krel::network {
class communicator2;
} // namespace krel::network

namespace Diriziv {

struct Sip;
struct Xmpp;
template <class Signalling> class Call;
template <class Signalling> class UserAgentCore;
template <class Signalling> class UserAgent;

namespace Private {

class Shared {
    // Debug builds: the thread that first calls an entry point owns the object.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // `global` outlives the shared state (the application keeps it); `communicator` may be null (the
    // engines then use their own); `media` is required.
    Shared(krel::network::communicator2* communicator, ::Sip::global_info& global,
           krel::shared_ptr<Rtp::SharedContext> media);
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    krel::network::communicator2* communicator() const noexcept { return _communicator; }
    ::Sip::global_info& global() const noexcept { return _global; }
    const krel::shared_ptr<Rtp::SharedContext>& media() const noexcept { return _media; }

    // The number for the next RTP session of any call; each call advances it.
    std::uint32_t takeSessionNumber() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _sessionNumber++;
    }

    // Appends the call to the list. Releasing the handle removes it (the others keep their order) and
    // drops the handle's reference on `shared`.
    [[nodiscard]] static krel::handle2 add(const krel::shared_ptr<Shared>& shared, Call<Sip>& call);
    const std::vector<Call<Sip>*>& sipCalls() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _sipCalls;
    }
    // Both call lists; the XMPP list is not built yet and is always empty.
    std::int32_t activeCallCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_sipCalls.size());
    }

private:
    void remove(Call<Sip>* call) noexcept;

    krel::network::communicator2* _communicator;
    ::Sip::global_info& _global;
    krel::shared_ptr<Rtp::SharedContext> _media;
    std::uint32_t _sessionNumber = 0;
    std::vector<Call<Sip>*> _sipCalls;
};

} // namespace Private
} // namespace Diriziv
