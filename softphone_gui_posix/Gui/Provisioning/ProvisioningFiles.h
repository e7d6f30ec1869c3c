// Where the provisioning in force and a downloaded provisioning document live, and the loading and
// removal of the stored one, for the start-up sequence and the provisioning screens.
//
// The stored document is "provisioning.xml" in the SDK's data folder, the downloaded one
// "provisioning.xml" in its temporary folder (both under the user's XDG folders).
//
// Thread: any; nothing here keeps state.
#pragma once

#include "krel_filesystem_path.h"
#include "krel_optional.h"
#include "krel_xml_tree.h"

#include <QString>

namespace Rurezizer::Provisioning {

krel::filesystem2::path storedProvisioningPath();
krel::filesystem2::path downloadedProvisioningPath();

// The same paths as Qt texts.
QString storedProvisioningFile();
QString downloadedProvisioningFile();

// Whether the stored document exists as a regular file (a folder or a link to nothing does not count).
bool hasStoredProvisioning();

// The stored document, parsed; empty when it is missing or not a readable XML document.
krel::optional<krel::xml::tree> loadStoredProvisioning();

// Deletes the stored document; true when it was there and is gone.
bool removeStoredProvisioning();

// Replaces the stored document with the text atomically (temporary file, flush, rename); false when
// the text is not an XML document or the file could not be written.
bool installProvisioning(const QByteArray& document);

} // namespace Rurezizer::Provisioning
