// Ends the process. The SDK's terminator exits at once; a richer front end registers its own
// under this interface first.
#pragma once

namespace Rurezizer::Lifecycle {

class TerminatorService {
public:
    virtual ~TerminatorService() = default;

    // Does not return.
    [[noreturn]] virtual void killProcess() = 0;

protected:
    TerminatorService() = default;
    TerminatorService(const TerminatorService&) = default;
    TerminatorService& operator=(const TerminatorService&) = default;
};

} // namespace Rurezizer::Lifecycle
