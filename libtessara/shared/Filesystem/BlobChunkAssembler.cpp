#include "shared/Filesystem/BlobChunkAssembler.h"

#include "krel_concatenating_deserializer.h"
#include "krel_exception.h"
#include "krel_result.h"

namespace Rurezizer::Filesystem {

namespace {

using ChunkRow = BlobChunkAssembler::Chunk::Schema;

krel::string uuidText(const krel::uuid& id) {
    krel::string out;
    krel::uuid::to_string(out, id);
    return out;
}

template <class T>
T takeOrRaise(krel::result<T, krel::string>&& result, const char* message, const krel::location& where) {
    return std::move(result.value(message, where));
}

[[noreturn]] void fail(const char* message, const krel::location& where) {
    krel::raise(krel::runtime_exception(message), where);
}

ORM::WhereClause<ChunkRow> chunkOf(const krel::string& id, int index) {
    return ORM::allOf(ORM::equals(&ChunkRow::id, id), ORM::equals(&ChunkRow::index, index));
}

} // namespace

BlobChunkAssembler::BlobChunkAssembler(krel::filesystem2::path root, krel::array_const_ref<unsigned char> key,
                                       krel::weak_ptr<PathService> pathService,
                                       std::uint32_t recreateOnMismatch)
    : BlobStore(std::move(root), key, std::move(pathService),
                Config{EncryptionMode::Full, recreateOnMismatch}),
      _database(getDatabase()) {
    createChunkTable();
}

void BlobChunkAssembler::createChunkTable() {
    auto created = ORM::QueryBuilder()
                       .createTable<ChunkRow>()
                       .createIndex<ChunkRow>(true, &ChunkRow::id, &ChunkRow::index, &ChunkRow::bucket)
                       .execute(*_database);
    (void)takeOrRaise(std::move(created), "Failed to create table", KREL_LOCATION);
}

bool BlobChunkAssembler::addChunk(const krel::uuid& id, int index, krel::deserializer2& bytes) {
    const krel::string idText = uuidText(id);
    const double present =
        takeOrRaise(ORM::fetchAggregate(*_database, ORM::count<ChunkRow>().where(chunkOf(idText, index))),
                    "Failed to select chunk", KREL_LOCATION);
    if (present > 0)
        return false;

    // A failed write raises here, before any row could name the blob.
    const Blob blob = addBlob(krel::array<char16_t>(), bytes);
    ChunkRow row;
    row.id = idText;
    row.index = index;
    row.bucket = uuidText(blob.bucket);
    auto inserted =
        ORM::QueryBuilder().with(ORM::insert(ORM::InsertValues<ChunkRow>().add(row))).execute(*_database);
    if (!inserted) {
        // No row will ever lead a removal of chunks to this blob: it goes now or never.
        try {
            (void)removeBlob(blob.bucket);
        } catch (const krel::exception&) {
            // The insert's failure is the one to report; a blob left behind only takes room.
        }
        (void)takeOrRaise(std::move(inserted), "Failed to insert chunk", KREL_LOCATION);
    }
    return true;
}

krel::optional<krel::deserializer2> BlobChunkAssembler::assemble(const krel::uuid& id, int count) {
    if (count == 0)
        return krel::deserializer2::make<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(
            krel::array<unsigned char>());
    if (count < 0)
        return {};
    const krel::array<ChunkRow> rows =
        takeOrRaise(ORM::fetch(*_database, ORM::select<ChunkRow>()
                                               .where(ORM::equals(&ChunkRow::id, uuidText(id)))
                                               .orderBy(&ChunkRow::index, false)),
                    "Failed to select chunks", KREL_LOCATION);
    // With the rows in index order and one row per index, exactly 0 to count-1 are there when the
    // numbers agree and row j holds index j.
    if (rows.size() != count)
        return {};
    for (std::int32_t j = 0; j < rows.size(); ++j)
        if (rows[j].index.get() != j)
            return {};

    krel::array<krel::deserializer2> pieces;
    pieces.reserve(rows.size());
    for (const ChunkRow& row : rows) {
        krel::uuid bucket;
        if (!krel::uuid::parse(row.bucket.get(), bucket))
            return {};
        krel::optional<krel::deserializer2> opened = openBlob(bucket);
        if (!opened)
            return {};
        pieces.push_back(std::move(*opened));
    }
    return krel::deserializer2::make<krel::concatenating_deserializer>(std::move(pieces));
}

void BlobChunkAssembler::removeRows(const krel::array<ChunkRow>& rows) {
    for (const ChunkRow& row : rows) {
        krel::uuid bucket;
        if (!krel::uuid::parse(row.bucket.get(), bucket))
            fail("Failed to parse bucket", KREL_LOCATION);
        // Removing the blob removes its record, and the cascade the row.
        if (removeBlob(bucket))
            continue;
        // The store knows no such blob (its file went and the look-up dropped the record, which took
        // the row along, or the row never named a stored blob): whatever row is left goes directly, so
        // that the transfer can still be removed.
        auto dropped = ORM::QueryBuilder()
                           .with(ORM::deleteFrom<ChunkRow>()
                                     .where(ORM::allOf(chunkOf(row.id.get(), row.index.get()),
                                                       ORM::equals(&ChunkRow::bucket, row.bucket.get())))
                                     .toQuery())
                           .execute(*_database);
        if (!dropped)
            fail("Failed to remove blob", KREL_LOCATION);
    }
}

bool BlobChunkAssembler::removeChunks(const krel::uuid& id) {
    const krel::string idText = uuidText(id);
    const krel::array<ChunkRow> rows =
        takeOrRaise(ORM::fetch(*_database, ORM::select<ChunkRow>().where(ORM::equals(&ChunkRow::id, idText))),
                    "Failed to select chunks", KREL_LOCATION);
    if (rows.empty())
        return false;
    removeRows(rows);
    const double left = takeOrRaise(
        ORM::fetchAggregate(*_database, ORM::count<ChunkRow>().where(ORM::equals(&ChunkRow::id, idText))),
        "Failed to select chunks", KREL_LOCATION);
    if (left > 0)
        fail("Failed to remove all chunks", KREL_LOCATION);
    return true;
}

void BlobChunkAssembler::removeAllChunks() {
    const krel::array<ChunkRow> rows = takeOrRaise(ORM::fetch(*_database, ORM::select<ChunkRow>()),
                                                   "Failed to select chunks", KREL_LOCATION);
    removeRows(rows);
    const double left = takeOrRaise(ORM::fetchAggregate(*_database, ORM::count<ChunkRow>()),
                                    "Failed to select chunks", KREL_LOCATION);
    if (left > 0)
        fail("Failed to remove all chunks", KREL_LOCATION);
}

} // namespace Rurezizer::Filesystem
