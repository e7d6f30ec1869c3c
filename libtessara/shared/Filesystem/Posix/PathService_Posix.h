// Rurezizer::Filesystem::PathService_Posix: the platform's addition to the desktop path service.
//
// Thread: as the shared path service.
#pragma once

#include "Desktop/Filesystem/PathService_Desktop.h"

namespace Rurezizer::Filesystem {

class PathService_Posix : public virtual PathService_Desktop {
public:
    ~PathService_Posix() override = default;

    // The folder that holds the data root ($XDG_DATA_HOME/<storage>). Not created.
    virtual krel::filesystem2::path storageRootPath() = 0;
};

} // namespace Rurezizer::Filesystem
