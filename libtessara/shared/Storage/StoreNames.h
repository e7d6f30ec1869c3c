// The table, column and value names of the SDK's SQLite stores, grouped by the store that owns them,
// for the code that builds their SQL and maps their rows. Compile-time texts: no static initialiser
// is needed, so they are valid from the first instruction of the process.
//
// Equal texts of different stores ("bucket", "duration", "timestamp") are separate constants: a store
// renaming its column must not rename another's.
#pragma once

#include <string_view>

namespace Rurezizer::StoreNames {

// SQLite's own schema table, as every object-mapping query reads it.
namespace SchemaTable {
inline constexpr std::string_view table = "sqlite_master";
inline constexpr std::string_view type = "type";
inline constexpr std::string_view name = "name";
inline constexpr std::string_view tblName = "tbl_name";
inline constexpr std::string_view rootpage = "rootpage";
inline constexpr std::string_view sql = "sql";
inline constexpr std::string_view columns[] = {type, name, tblName, rootpage, sql};
} // namespace SchemaTable

// The schema-version column of the object mapping's migration record.
namespace SchemaVersion {
inline constexpr std::string_view version = "version";
}

// The blob store's record of each stored file.
namespace BlobRecord {
inline constexpr std::string_view bucket = "bucket";
inline constexpr std::string_view sha256 = "sha256";
inline constexpr std::string_view localName = "local_name";
inline constexpr std::string_view originalName = "original_name";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view mimeType = "mime_type";
inline constexpr std::string_view created = "created";
inline constexpr std::string_view columns[] = {bucket, sha256, localName, originalName, size, mimeType, created};
} // namespace BlobRecord

// The blob store's key and value table, and the encryption mode it keeps there.
namespace BlobMetaData {
inline constexpr std::string_view key = "key";
inline constexpr std::string_view value = "value";
inline constexpr std::string_view columns[] = {key, value};
inline constexpr std::string_view encryptionModeKey = "encryption_mode";
inline constexpr std::string_view encryptionModeDbOnly = "db_only";
inline constexpr std::string_view encryptionModeFull = "full";
} // namespace BlobMetaData

// The avatar details of the CardDAV contact source.
namespace AvatarDetails {
inline constexpr std::string_view bucket = "bucket";
inline constexpr std::string_view imageType = "image_type";
inline constexpr std::string_view avatarId = "avatar_id";
inline constexpr std::string_view avatarUrl = "avatar_url";
inline constexpr std::string_view contactId = "contact_id";
inline constexpr std::string_view columns[] = {bucket, imageType, avatarId, avatarUrl, contactId};
} // namespace AvatarDetails

// The chunks the blob chunk assembler puts together.
namespace BlobChunk {
inline constexpr std::string_view id = "id";
inline constexpr std::string_view index = "index";
inline constexpr std::string_view bucket = "bucket";
inline constexpr std::string_view columns[] = {id, index, bucket};
} // namespace BlobChunk

// The server call log: its entities (table names, and the keys of the paging-key table), the paging
// keys, calls and voicemails.
namespace CallLog {
inline constexpr std::string_view callEntity = "Call";
inline constexpr std::string_view voiceMailEntity = "VoiceMail";
namespace PagingKey {
inline constexpr std::string_view table = "table";
inline constexpr std::string_view key = "key";
inline constexpr std::string_view columns[] = {table, key};
} // namespace PagingKey
namespace Call {
inline constexpr std::string_view id = "id";
inline constexpr std::string_view timestamp = "timestamp";
inline constexpr std::string_view remoteUri = "remoteUri";
inline constexpr std::string_view localUri = "localUri";
inline constexpr std::string_view direction = "direction";
inline constexpr std::string_view result = "result";
inline constexpr std::string_view duration = "duration";
inline constexpr std::string_view remotePartyName = "remotePartyName";
inline constexpr std::string_view recordingDownloadUrl = "recordingDownloadUrl";
inline constexpr std::string_view columns[] = {id,       timestamp, remoteUri,       localUri,           direction,
                                               result,   duration,  remotePartyName, recordingDownloadUrl};
} // namespace Call
namespace VoiceMail {
inline constexpr std::string_view duration = "duration";
inline constexpr std::string_view mediaFileUrl = "mediaFileUrl";
inline constexpr std::string_view fromUri = "fromUri";
inline constexpr std::string_view transcription = "transcription";
inline constexpr std::string_view hasVideo = "hasVideo";
inline constexpr std::string_view isRead = "isRead";
inline constexpr std::string_view deletionUrl = "deletionUrl";
inline constexpr std::string_view fromName = "fromName";
inline constexpr std::string_view markAsReadUrl = "markAsReadUrl";
inline constexpr std::string_view columns[] = {duration, mediaFileUrl, fromUri,  transcription, hasVideo,
                                               isRead,   deletionUrl,  fromName, markAsReadUrl};
} // namespace VoiceMail
// Media downloaded for the call log.
namespace DownloadedMedia {
inline constexpr std::string_view mediaType = "media_type";
inline constexpr std::string_view identifier = "identifier";
inline constexpr std::string_view url = "url";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view timestamp = "timestamp";
inline constexpr std::string_view bucket = "bucket";
inline constexpr std::string_view columns[] = {mediaType, identifier, url, status, timestamp, bucket};
} // namespace DownloadedMedia
} // namespace CallLog

// Backups: the fields of a backup record and the columns of the backed-up files, in write order.
namespace Backup {
inline constexpr std::string_view storageType = "storageType";
inline constexpr std::string_view storageData = "storageData";
namespace Files {
inline constexpr std::string_view expansion = "expansion";
inline constexpr std::string_view path = "path";
inline constexpr std::string_view fileData = "fileData";
inline constexpr std::string_view lastModified = "lastModified";
inline constexpr std::string_view metadata = "metadata";
inline constexpr std::string_view columns[] = {expansion, path, fileData, lastModified, metadata};
} // namespace Files
} // namespace Backup

} // namespace Rurezizer::StoreNames
