// Rurezizer::Filesystem::BlobChunkAssembler: a file that arrives in numbered chunks, kept chunk by
// chunk as blobs of an encrypted blob store (Full mode) and handed out as one stream once chunks 0 to
// count-1 are all there. The table "blob_chunk" in the store's database ties a file's identifier and a
// chunk's index to the chunk blob's bucket; its foreign key cascades, so removing a chunk's blob, by
// whatever way, removes the chunk's row with it, and a file has at most one row per index.
//
// Chunks outlive the assembler: a new one over the same folder finds them. Whether a file is complete
// is worked out anew by every assemble. Hashes, sizes and time-outs are the caller's.
//
// Failures raise: krel::no_value_in_result_exception<krel::string> "Failed to create table", "Failed to
// select chunk", "Failed to insert chunk", "Failed to select chunks" (the SQLite text in the context
// entry "Err: %{}"); krel::runtime_exception "Failed to parse bucket", "Failed to remove blob", "Failed
// to remove all chunks"; ORM::ORMError for a row that lacks a column; the blob store's own errors.
//
// Thread: none of its own; it shares the blob store's database connection and lives on its owner's
// thread, as the store does.
#pragma once

#include "shared/Filesystem/BlobStore.h"
#include "shared/ORM/ORM.h"

#include "krel_optional.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_uuid.h"

#include <cstdint>

namespace Rurezizer::Filesystem {

class BlobChunkAssembler : public BlobStore {
public:
    struct Chunk {
        struct Schema {
            static constexpr krel::meta::string_literal tableName = "blob_chunk";
            static constexpr krel::meta::string_literal tableConstraints =
                "FOREIGN KEY(\"bucket\") REFERENCES blob_record(\"bucket\") ON DELETE CASCADE, "
                "UNIQUE(\"id\", \"index\")";
            ORM::Field<krel::string, "id", "TEXT NOT NULL"> id;
            ORM::Field<int, "index", "INTEGER NOT NULL"> index;
            ORM::Field<krel::string, "bucket", "TEXT NOT NULL"> bucket;
            static constexpr auto columns() {
                return std::tuple(&Schema::id, &Schema::index, &Schema::bucket);
            }
        };
    };

    // Builds the blob store over the root in Full mode with the given recreateOnMismatch, then creates
    // the chunk table and its unique index where they are missing. The key must have 32 bytes.
    BlobChunkAssembler(krel::filesystem2::path root, krel::array_const_ref<unsigned char> key,
                       krel::weak_ptr<PathService> pathService, std::uint32_t recreateOnMismatch);

    // Stores the chunk (the bytes must be seekable; they are read from their start). False, with
    // nothing stored and the bytes unread, when the file already has a chunk of that index. A chunk
    // whose blob could not be written leaves no row; one whose row could not be inserted leaves no
    // blob.
    bool addChunk(const krel::uuid& id, int index, krel::deserializer2& bytes);

    // The whole file when exactly the chunks 0 to count-1 are stored; empty otherwise (also for a
    // negative count). Count 0 gives an empty stream without looking. The stream owns one open blob
    // per chunk, copies nothing and stays valid without the assembler.
    krel::optional<krel::deserializer2> assemble(const krel::uuid& id, int count);

    // Removes every chunk of the file, rows and blob files together. False when it had none.
    bool removeChunks(const krel::uuid& id);

    // The same for every file; an empty table is no error.
    void removeAllChunks();

private:
    void createChunkTable();
    void removeRows(const krel::array<Chunk::Schema>& rows);

    // The base's connection: the base owns and closes it.
    ORM::Database::Db* _database = nullptr;
};

} // namespace Rurezizer::Filesystem
