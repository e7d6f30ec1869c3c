// The one-way-audio watch of a call: whether audio flowed in only one direction when the call
// ended. Calls over an engine call carry it so that the repository can install its callback on
// every call; the detection is the one-way-audio feature's and is inert here.
#pragma once

namespace Call {

class CallWithOneWayAudio {
public:
    virtual ~CallWithOneWayAudio() = default;
};

} // namespace Call
