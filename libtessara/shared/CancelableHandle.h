// A handle to a pending operation whose release ends the caller's interest in it: the operation no
// longer calls the caller back. A handle marked for cancellation also stops the operation itself when
// it is released.
//
// Thread: the thread of the operation it refers to.
#pragma once

namespace Rurezizer {

class CancelableHandle {
public:
    virtual ~CancelableHandle();
    CancelableHandle(const CancelableHandle&) = delete;
    CancelableHandle& operator=(const CancelableHandle&) = delete;

    void markForCancellation() noexcept { mMarkedForCancellation = true; }
    bool markedForCancellation() const noexcept { return mMarkedForCancellation; }

protected:
    CancelableHandle() = default;

private:
    bool mMarkedForCancellation = false;
};

} // namespace Rurezizer
