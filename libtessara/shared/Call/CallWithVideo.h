// What the video screens need of a call: the context object its media session was made with.
#pragma once

namespace Call {

class CallWithVideo {
public:
    virtual ~CallWithVideo() = default;
    // The media context (`Rtp::SharedContext`) the call's media session was made with; null while
    // the call has no media session.
    virtual void* mediaSessionContext() const = 0;
};

} // namespace Call
