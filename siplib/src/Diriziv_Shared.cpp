#include "Diriziv_Shared.h"

#include <algorithm>
#include <utility>

namespace Diriziv::Private {

namespace {

// The cancel object of an `add` handle: it holds the shared state, so the list outlives it.
struct Registration {
    Registration(krel::shared_ptr<Shared> s, Call<Sip>* c, void (*r)(Shared&, Call<Sip>*) noexcept)
        : shared(std::move(s)), call(c), remove(r) {}
    ~Registration() { remove(*shared, call); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    krel::shared_ptr<Shared> shared;
    Call<Sip>* call;
    void (*remove)(Shared&, Call<Sip>*) noexcept;
};

} // namespace

Shared::Shared(krel::network::communicator2* communicator, ::Sip::global_info& global,
               krel::shared_ptr<Rtp::SharedContext> media)
    : _communicator(communicator), _global(global), _media(std::move(media)) {}

krel::handle2 Shared::add(const krel::shared_ptr<Shared>& shared, Call<Sip>& call) {
    KREL_ASSERT_SEQUENCE(shared->_sequence);
    shared->_sipCalls.push_back(&call);
    return krel::handle2(krel::make_shared<Registration>(
        shared, &call, [](Shared& s, Call<Sip>* c) noexcept { s.remove(c); }));
}

void Shared::remove(Call<Sip>* call) noexcept {
    const auto it = std::find(_sipCalls.begin(), _sipCalls.end(), call);
    if (it != _sipCalls.end())
        _sipCalls.erase(it);
}

} // namespace Diriziv::Private
