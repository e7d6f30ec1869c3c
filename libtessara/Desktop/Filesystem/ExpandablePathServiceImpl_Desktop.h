// The expandable-path service of the desktop: the shared placeholders ("data", "previews") and the
// desktop's own, each expanding to a folder's text and to nothing once the desktop path service is
// gone:
//   "shared"     the shared folder (arguments ignored)
//   "downloads"  the attachments folder (arguments ignored)
//   "recording"  the call-recordings folder; with the first argument exactly "internal", the file
//                internal.wav in it
// Templates such as "%recording(external)%/%{}.wav" expand through the shared engine.
//
// Dependencies: those of the shared service and Rurezizer::Filesystem::PathService_Desktop (kept
// weakly). Registered by the SDK module under ExpandablePathService in the platform step of the
// ContextFree stage, in place of the shared service.
// Thread: one thread at a time.
#pragma once

#include "Desktop/Filesystem/PathService_Desktop.h"
#include "shared/Filesystem/Impl/ExpandablePathServiceImpl.h"

namespace Rurezizer::Filesystem {

class ExpandablePathServiceImpl_Desktop : public ExpandablePathServiceImpl {
public:
    ExpandablePathServiceImpl_Desktop() = default;
    ~ExpandablePathServiceImpl_Desktop() override = default;

    static void registerService(krel::service_collection& bundle);

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    krel::weak_ptr<PathService_Desktop> _desktopPaths;
};

} // namespace Rurezizer::Filesystem
