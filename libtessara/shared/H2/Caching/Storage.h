// The HTTP response cache's entries on disk: one encrypted body file per cached response and one
// encrypted index ("_index") holding every stored record's keys, last access time, status line and
// headers. It matches records by cache key and vary key, streams bodies in and out, and keeps the
// total body size under its limit by evicting the least recently accessed bodies. Freshness and
// what may be cached are the cache agent's (Cache.h).
//
// Replacing a body never touches the stored one until the new one is complete: beginStore writes a
// new file, and only a commit after the writer finished swaps it in together with its head. A
// transfer that fails or is cancelled leaves the stored record, head and body, as it was.
//
// Body files: 16 random bytes, then the body enciphered in counter mode under a key of its own,
// HMAC-SHA-256 of the storage key over those bytes, so that no two files share a keystream.
//
// Failures come back as empty results only; nothing throws and nothing is logged. Thread: the one
// that runs the sessions' messages; no locks. A body may be read through an Entry, and a writer may
// live on, after the storage is gone.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_net_http_headers.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_serializer.h"
#include "krel_string.h"
#include "krel_uuid.h"

namespace Rurezizer::Keychain {
class KeychainService;
}

namespace Rurezizer::H2::Caching {

// A stored response as load hands it out: the body positioned at its start.
struct Entry {
    krel::string version;
    krel::string code;
    krel::string phrase;
    krel::network::http::header_list headers;
    krel::deserializer2 body;
};

class Storage {
    // Debug builds: bound to the thread that first uses the storage. Declared first, so it is there
    // for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // The size limit the session factory gives its storage.
    static constexpr std::uint64_t defaultSizeLimit = 268'435'456;

    struct Record {
        krel::uuid id;
        krel::string cacheKey;
        krel::string varyKey;
        bool stored = false; // a complete body file exists; only stored records match and are saved
        std::uint64_t bodySize = 0;
        std::int32_t lastAccessedAt = 0; // seconds since 1970
        krel::string version;
        krel::string code;
        krel::string phrase;
        krel::network::http::header_list headers;
    };

    // The body sink beginStore hands out. Bytes go to a new file beside the stored body; finish
    // closes it and makes it ready for commit. A writer destroyed unfinished, or one that met a
    // write error, removes its file and is never committed.
    class BodyWriter final : public krel::serializer {
    public:
        struct Staged;
        explicit BodyWriter(std::shared_ptr<Staged> staged);
        ~BodyWriter() override;
        BodyWriter(const BodyWriter&) = delete;
        BodyWriter& operator=(const BodyWriter&) = delete;

        // Every byte or none: a failed write spoils the body (0 is returned then).
        std::int32_t write(krel::array_const_ref<unsigned char> bytes) override;
        krel::optional<std::int64_t> remaining_size() override { return nullptr; }
        krel::seekable* as_seekable() override { return nullptr; }
        // Flushes and closes the file; false when any write failed (the file is gone then).
        bool finish();

    private:
        std::shared_ptr<Staged> _staged;
    };

    // Creates the folder, reads the index and removes every file the index does not name. The key is
    // copied and the caller's bytes wiped. Never fails: an unusable folder fails every later write.
    Storage(std::uint64_t sizeLimit, krel::filesystem2::path folder, krel::array_ref<unsigned char> key);
    // The storage the session factory makes: the key chain's key for this cache (UseCase H2Cache,
    // made on first use) over the folder the path service gives. The key chain's
    // KeyGenerationException and KeyRetrievalException pass through.
    static std::unique_ptr<Storage> create(Keychain::KeychainService& keychain, krel::filesystem2::path folder,
                                           std::uint64_t sizeLimit = defaultSizeLimit);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // The id of the first stored record with this cache key whose vary key the request matches, or
    // of a new pending record; empty when the index cannot be saved.
    krel::optional<krel::uuid> findOrCreate(krel::array_const_ref<char> cacheKey,
                                            const krel::network::http::header_list& requestHeaders);
    // The stored response; none when the record is not stored or its body cannot be opened.
    krel::optional<Entry> load(const krel::uuid& id);
    // A writer for a new body with this head; none when the record is unknown or no file can be made.
    std::unique_ptr<BodyWriter> beginStore(const krel::uuid& id, const krel::network::http::header_list& requestHeaders,
                                           krel::string version, krel::string code, krel::string phrase,
                                           krel::network::http::header_list headers);
    // Merges a 304's headers into the stored head (replacing the first of a name, else appending).
    void refresh(const krel::uuid& id, const krel::network::http::header_list& requestHeaders,
                 const krel::network::http::header_list& headers);
    // Swaps in the last finished body with its head, or drops a record that has none; then evicts.
    void commit(const krel::uuid& id);

    // SHA-256 over the request's lines of the headers the response's "Vary" names, as 64 hex
    // digits; empty for "Vary: *".
    static krel::string computeVaryKey(const krel::network::http::header_list& requestHeaders,
                                       const krel::network::http::header_list& responseHeaders);

    // The index's plain text: the stored records, in order.
    static krel::string formatIndex(krel::array_const_ref<Record> records);
    // The records an index text holds, by the reading rules; every one stored. `bodyExists` (null:
    // always) tells whether a record's body file is there and gives its size.
    using BodyProbe = krel::optional<std::uint64_t> (*)(const krel::uuid& id, void* context);
    static krel::array<Record> parseIndex(krel::array_const_ref<char> text, BodyProbe probe = nullptr,
                                          void* context = nullptr);

    const krel::array<Record>& records() const noexcept { return _records; }
    const krel::filesystem2::path& folder() const noexcept { return _folder; }

private:
    struct Pending;

    Record* find(const krel::uuid& id);
    Pending* pendingOf(const krel::uuid& id);
    krel::string bodyPath(const krel::uuid& id) const;
    void loadIndex();
    [[nodiscard]] bool saveIndex();
    bool evict();
    void dropUnknownFiles();

    std::uint64_t _sizeLimit;
    krel::filesystem2::path _folder;
    krel::array<unsigned char> _key;
    krel::array<Record> _records;
    // Bodies being written, by record; several transfers of one record may run at once.
    krel::array<std::unique_ptr<Pending>> _pending;
};

} // namespace Rurezizer::H2::Caching
