// Repository operations whose bodies join with later work: each answers the neutral value of an
// unknown call or group and changes nothing. Replace a line here when its operation is built.
#include "shared/Call/Impl/CallRepositoryImpl.h"

// Music-on-hold sources are passed on and dropped here.
#include "Rtp_Audio.h"

namespace Call {

void RepositoryImpl::detachCall(Base&) {}

} // namespace Call
