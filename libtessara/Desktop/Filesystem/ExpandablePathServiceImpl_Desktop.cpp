/*
 * Adds the desktop's folder placeholders to the shared expansion service. Resolving dependencies
 * stores a weak reference to the desktop path service, and service start registers callbacks that
 * lock it each time they run. Folders are therefore looked up at expansion time, not remembered
 * from start-up.
 */
#include "Desktop/Filesystem/ExpandablePathServiceImpl_Desktop.h"

namespace Rurezizer::Filesystem {

void ExpandablePathServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ExpandablePathServiceImpl_Desktop, ExpandablePathService>([] {
        return krel::shared_ptr<krel::service_base>(krel::make_shared<ExpandablePathServiceImpl_Desktop>());
    }));
}

void ExpandablePathServiceImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    ExpandablePathServiceImpl::acquire_dependencies(resolver);
    _desktopPaths = resolver->resolve<PathService_Desktop>();
}

void ExpandablePathServiceImpl_Desktop::services_started() {
    ExpandablePathServiceImpl::services_started();
    // Builds a callback from a pointer to a path service method. The method pointer is captured by
    // value because it is a parameter that is gone once folderText returns; the captured this
    // means the callbacks must not outlive the service.
    const auto folderText = [this](krel::filesystem2::path (PathService_Desktop::*folder)()) {
        return Expansion([this, folder](krel::string_ref, const krel::array<krel::string>&) -> krel::string {
            const krel::shared_ptr<PathService_Desktop> paths = _desktopPaths.lock();
            return paths ? ((*paths).*folder)().to_string() : krel::string();
        });
    };
    (void)registerExpansion("shared", folderText(&PathService_Desktop::sharedPath));
    (void)registerExpansion("downloads", folderText(&PathService_Desktop::attachmentsPath));
    (void)registerExpansion(
        "recording", Expansion([this](krel::string_ref, const krel::array<krel::string>& arguments) -> krel::string {
            const krel::shared_ptr<PathService_Desktop> paths = _desktopPaths.lock();
            if (!paths)
                return {};
            // This lookup creates the recordings folder if it is missing, so even expanding the
            // placeholder can touch the disk.
            krel::filesystem2::path folder = paths->callRecordingsPath();
            // The emptiness test must come first, as the placeholder may be written without
            // arguments. "recording(internal)" gives callRecordings/internal.wav, while
            // "recording(external)" or "recording(Internal)" gives just the folder.
            if (!arguments.empty() && arguments[0] == krel::string_ref("internal"))
                folder.push_segment("internal.wav");
            return folder.to_string();
        }));
}

} // namespace Rurezizer::Filesystem
