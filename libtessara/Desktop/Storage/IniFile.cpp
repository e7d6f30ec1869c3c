#include "Desktop/Storage/IniFile.h"

#include "krel_file_contents.h"

#include "shared/Storage/Posix/StorageFile_Posix.h"

namespace Rurezizer::Storage {

IniFileRead readIniFile(krel::string_ref path) {
    krel::string bytes;
    const posix::ReadResult read = posix::readWholeFile(path, bytes);
    IniFileRead result;
    result.error = read.error;
    switch (read.outcome) {
    case posix::ReadOutcome::read:
        result.outcome = IniFileRead::Outcome::read;
        result.document = IniDocument(bytes.view());
        break;
    case posix::ReadOutcome::absent:
        result.outcome = IniFileRead::Outcome::absent;
        break;
    case posix::ReadOutcome::failed:
        result.outcome = IniFileRead::Outcome::failed;
        break;
    }
    return result;
}

bool saveIniFile(krel::string_ref path, const IniDocument& document) {
    const krel::string& bytes = document.bytes();
    return krel::file_contents::atomic_save(
        path, krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                   bytes.size()));
}

} // namespace Rurezizer::Storage
