// The desktop's INI settings stores over the desktop path service (QSettingsStorageService.h).
//
// Dependency: Filesystem::PathService_Desktop, held weakly.
//
// Thread: the GUI thread.
#pragma once

#include "Services/Storage/QSettingsStorageService.h"

#include "Desktop/Filesystem/PathService_Desktop.h"
#include "krel_shared_ptr.h"

#include <memory>

namespace Rurezizer::Storage {

class QSettingsStorageServiceImpl final : public QSettingsStorageService {
public:
    QSettingsStorageServiceImpl();
    ~QSettingsStorageServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // QSettingsStorageService
    QSettingsStorage& getRegularStorage() override;
    QSettingsStorage& getPersistentStorage() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::shared_ptr<Filesystem::PathService_Desktop> paths() const;

    krel::weak_ptr<Filesystem::PathService_Desktop> _paths;
    std::unique_ptr<QSettingsStorage> _regular;
    std::unique_ptr<QSettingsStorage> _persistent;
};

} // namespace Rurezizer::Storage
