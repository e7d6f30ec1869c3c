// Ends the process. The SDK's terminator exits at once; a richer front end registers its own
// under this interface first.
#pragma once

namespace Rurezizer::Lifecycle {

class TerminatorService {
public:
    virtual ~TerminatorService() = default;

    // Ends the process at once, without the death loop. The SDK's does not return; a front end with
    // an event loop may end that loop instead and return.
    virtual void killProcess() = 0;

protected:
    TerminatorService() = default;
    TerminatorService(const TerminatorService&) = default;
    TerminatorService& operator=(const TerminatorService&) = default;
};

} // namespace Rurezizer::Lifecycle
