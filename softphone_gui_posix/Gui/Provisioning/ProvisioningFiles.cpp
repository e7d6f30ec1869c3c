/*
 * Locates, reads, replaces and deletes the provisioning document. The paths are worked out afresh
 * on each call, and loading and installing apply the same test: the XML must parse and its root
 * must have a name. Installing makes that test before it opens the target, so a bad document
 * leaves the stored one untouched.
 */
#include "Gui/Provisioning/ProvisioningFiles.h"

#include "Qt/krel_qt_string.h"
#include "shared/Filesystem/PlatformPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace Rurezizer::Provisioning {

namespace {

constexpr char documentName[] = "provisioning.xml";

QString text(const krel::filesystem2::path& path) {
    return krel::qt::to_qstring(path.to_string().view());
}

} // namespace

krel::filesystem2::path storedProvisioningPath() {
    return Filesystem::platformDataPath() / documentName;
}

krel::filesystem2::path downloadedProvisioningPath() {
    return Filesystem::platformTempPath() / documentName;
}

QString storedProvisioningFile() {
    return text(storedProvisioningPath());
}

QString downloadedProvisioningFile() {
    return text(downloadedProvisioningPath());
}

bool hasStoredProvisioning() {
    const QFileInfo info(storedProvisioningFile());
    return info.exists() && info.isFile();
}

krel::optional<krel::xml::tree> loadStoredProvisioning() {
    if (!hasStoredProvisioning())
        return {};
    krel::xml::tree document;
    const krel::string path = storedProvisioningPath().to_string();
    if (!document.load(path.view()) || document.name.empty())
        return {};
    return document;
}

bool removeStoredProvisioning() {
    return QFile::remove(storedProvisioningFile());
}

bool installProvisioning(const QByteArray& document) {
    krel::xml::tree parsed;
    if (!parsed.parse(krel::array_const_ref<char>(document.constData(), static_cast<std::int32_t>(document.size()))) ||
        parsed.name.empty())
        return false;
    QSaveFile file(storedProvisioningFile());
    // With the fallback off, open fails when no temporary file can be made, instead of writing
    // over the stored document in place, where an interrupted write would leave it cut short.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The document carries the accounts' passwords.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    // A short write, say 100 of 200 bytes, returns before commit; the QSaveFile destructor then
    // discards the temporary file and the old document stays.
    if (file.write(document) != document.size())
        return false;
    return file.commit();
}

} // namespace Rurezizer::Provisioning
