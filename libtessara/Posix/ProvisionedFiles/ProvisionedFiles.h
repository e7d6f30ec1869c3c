// Files that provisioning places below the data folder's "provisioned" folder, such as the call
// handler's "scripts/autoCall.lua", looked up by their relative name.
//
// Thread: any thread that may use the service holder.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"

namespace Rurezizer::ProvisionedFiles {

// The full path of the provisioned file of that name (UTF-8; "/" inside it names subfolders) when the
// path names a regular file (links followed; a FIFO or device is not one), else the empty path: a missing name, a folder of that
// name and an unreadable path all give it, and nothing is reported. A name that climbs out of the
// provisioned folder ("..", a leading "/") gives the empty path as well, since the name may come from
// a provisioning document. A missing path service raises as the service holder does.
krel::filesystem2::path filePath(krel::array_const_ref<char> name);

} // namespace Rurezizer::ProvisionedFiles
