/*
 * Keeps cached HTTP responses as one enciphered file per body plus an enciphered index, with the
 * same records held in memory in _records. A new response goes through findOrCreate for an id,
 * beginStore for a writer, the writer's finish, and then commit, which moves the file into place,
 * takes over its head, evicts and saves the index. Until that commit the new head and file path
 * live in a Staged object, shared by the writer and the _pending list. load and refresh work on
 * records that are already there. At construction the index is read first, because the cleanup of
 * leftover files decides by the records it yields.
 */
#include "shared/H2/Caching/Storage.h"

#include "shared/H2/Caching/HeaderListPieces.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "krel_crypto_bytes.h"
#include "krel_encrypted_file_contents.h"
#include "krel_encrypting_serializer.h"
#include "krel_exception.h"
#include "krel_file.h"
#include "krel_folder.h"
#include "krel_hash_hmac.h"
#include "krel_hash_sha2.h"
#include "krel_hex.h"
#include "krel_json2.h"
#include "krel_json2_writer.h"
#include "krel_mime.h"
#include "krel_random_fortuna.h"
#include "krel_time.h"
#include "shared/Keychain/KeychainService.h"

namespace Rurezizer::H2::Caching {

namespace fs = krel::filesystem2;
namespace http = krel::network::http;
namespace json2 = krel::json2;

namespace {

// The salt stands unenciphered at the head of each body file. beginStore writes it and load reads
// it back, so both must agree on this length or existing bodies decipher to garbage.
constexpr std::int32_t saltSize = 16;
constexpr char indexName[] = "_index";
constexpr char partSuffix[] = ".part";

using Sha256 = krel::hash::sha256::computer_optimized;
using HmacSha256 = krel::hash::hmac::computer<Sha256>;

// Derives the key of one body file as HMAC-SHA-256, keyed with the storage key, over the label and
// then the file's salt. Writing and reading both come through here, so a change to the label, the
// order or the salt makes stored bodies unreadable.
krel::array<unsigned char> bodyKey(krel::array_const_ref<unsigned char> storageKey,
                                   krel::array_const_ref<unsigned char> salt) {
    HmacSha256 mac(storageKey);
    // The label is hashed without its terminating zero, so 13 bytes go in ahead of the salt.
    static constexpr unsigned char label[] = "h2 cache body";
    mac.update(label, sizeof label - 1);
    mac.update(salt.data(), static_cast<std::size_t>(salt.size()));
    krel::array<unsigned char> key;
    key.resize(32);
    mac.finish(key.data());
    return key;
}

// Seconds since 1970, held at 2147483647 once the clock passes the 32-bit range. Access times
// therefore never turn negative, which parseIndex would refuse.
std::int32_t nowSeconds() {
    const std::int64_t now = krel::time::now_seconds64().value;
    return now > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                          : static_cast<std::int32_t>(now);
}

krel::string idText(const krel::uuid& id) {
    krel::string text;
    krel::uuid::to_string(text, id);
    return text;
}

// Gives two hex digits per byte, so 4 bytes become 8 digits. The buffer holds 16 bytes, and a
// caller must not ask for more.
krel::string randomHex(std::int32_t bytes) {
    unsigned char raw[16];
    krel::random::secure_bytes(raw, static_cast<std::size_t>(bytes));
    krel::string text;
    krel::hex::append_encoded(text, krel::array_const_ref<unsigned char>(raw, bytes), true);
    return text;
}

// Replaces the first header of each given name (case ignored) or appends it.
void mergeHeaders(http::header_list& into, const http::header_list& from) {
    for (const auto& h : from)
        http::set_nocase(into, h.first, h.second);
}

// Empty when the size cannot be had, which callers take as "no body here". For a body file the
// figure includes the salt, so the size limit is measured in bytes on disk.
std::optional<std::uint64_t> fileSize(krel::string_ref path) {
    const auto size = fs::file_size(path);
    if (size.code != fs::size_result::success)
        return std::nullopt;
    return static_cast<std::uint64_t>(size.size);
}

// A body file opened for reading: the salt read, the rest deciphered.
class BodySource final : public krel::deserializer {
public:
    // Takes over a handle that must already stand just past the salt, since whatever is read from
    // here on is deciphered as body.
    BodySource(fs::file::file_handle file, krel::array_const_ref<unsigned char> key)
        : _cipher(krel::deserializer2::make<fs::file::deserializer_<fs::file::file_handle>>(std::move(file)), key) {}
    std::int32_t read(krel::array_ref<unsigned char> buffer) override { return _cipher.read(buffer); }
    krel::optional<std::int64_t> remaining_size() override { return _cipher.remaining_size(); }
    // Seeking would move over the salt; readers only rewind, which positions past it.
    krel::seekable* as_seekable() override { return nullptr; }

private:
    krel::decrypting_deserializer _cipher;
};

} // namespace

// What one running transfer writes: shared between its writer and the storage, so that either may
// go first.
struct Storage::BodyWriter::Staged {
    krel::string path; // the new body file
    // The new response's head waits here and reaches the record only in commit, so the stored head
    // keeps matching the stored body while this transfer runs.
    krel::string version, code, phrase;
    http::header_list headers;
    krel::string varyKey;
    fs::file::file_handle handle;
    // Over the handle above, which it borrows: it goes first.
    std::unique_ptr<krel::encrypting_serializer> file;
    // A write went wrong and no more bytes are taken. The file itself stays until finish or the
    // writer's destructor discards it.
    bool failed = false;
    // The file is complete and closed, and now belongs to commit, which renames or deletes it.
    // This flag and abandoned are never both set.
    bool finished = false;
    // The file has been discarded. The entry in _pending is only a leftover, which the next
    // beginStore, or a commit of the same id, takes out.
    bool abandoned = false;

    // The serializer goes before the handle it borrows, and the handle is closed before the
    // delete, as Windows by default refuses to delete a file that is still open.
    void discard() {
        file.reset();
        handle.reset();
        fs::delete_file(path);
        abandoned = true;
    }
};

// The transfers begun for one record, oldest first. commit relies on that order to find the
// newest.
struct Storage::Pending {
    krel::uuid id;
    krel::array<std::shared_ptr<BodyWriter::Staged>> transfers;
};

Storage::BodyWriter::BodyWriter(std::shared_ptr<Staged> staged) : _staged(std::move(staged)) {}

// Dropping the writer is how a transfer is cancelled. A finished file is left alone, because
// commit may come after the writer is gone.
Storage::BodyWriter::~BodyWriter() {
    if (!_staged->finished && !_staged->abandoned)
        _staged->discard();
}

std::int32_t Storage::BodyWriter::write(krel::array_const_ref<unsigned char> bytes) {
    Staged& s = *_staged;
    if (s.failed || s.finished || s.abandoned || !s.file)
        return 0;
    try {
        // A short write counts as a failure too. The bytes that did arrive would leave a gap
        // before the next write, so the whole body is given up.
        if (s.file->write(bytes) == bytes.size())
            return bytes.size();
    } catch (const krel::exception&) {
        // A full disk or a vanished folder: the caller's copy is unaffected, this one is lost.
    }
    s.failed = true;
    return 0;
}

// May be called again: after a success it keeps returning true, after a discard it keeps returning
// false. On success both serializer and handle are closed, so that commit can rename the file.
bool Storage::BodyWriter::finish() {
    Staged& s = *_staged;
    if (s.finished)
        return true;
    if (s.abandoned)
        return false;
    if (!s.failed) {
        try {
            // The body is renamed over the stored one at commit: it must be on the disk first.
            fs::file::flush(s.handle);
        } catch (const krel::exception&) {
            s.failed = true;
        }
    }
    if (s.failed) {
        s.discard();
        return false;
    }
    s.file.reset();
    s.handle.reset();
    s.finished = true;
    return true;
}

Storage::Storage(std::uint64_t sizeLimit, fs::path folder, krel::array_ref<unsigned char> key)
    : _sizeLimit(sizeLimit), _folder(std::move(folder)), _key(key) {
    // The member already holds its own copy by now, so wiping the caller's bytes does not touch
    // the key in use.
    krel::hidden::bytes::wipe(key.data(), static_cast<std::size_t>(key.size()));
    (void)fs::create_directories(_folder);
    // Must run before dropUnknownFiles, which keeps only bodies whose id is in _records. When the
    // index cannot be read the records are empty, and the old body files are removed with it.
    loadIndex();
    dropUnknownFiles();
}

std::unique_ptr<Storage> Storage::create(Keychain::KeychainService& keychain, fs::path folder, std::uint64_t sizeLimit) {
    Keychain::Key key = keychain.getKey(Keychain::UseCase(Keychain::UseCase::Kind::H2Cache));
    // A mutable copy is made because the constructor wipes the bytes it is given.
    krel::array<unsigned char> bytes(key.view());
    return std::make_unique<Storage>(sizeLimit, std::move(folder), bytes.mutable_view());
}

Storage::~Storage() {
    // Writers still streaming keep their own state; they are simply never committed.
}

// The pointer leads into _records, so adding or erasing a record makes it invalid. Look it up
// again after such a change.
Storage::Record* Storage::find(const krel::uuid& id) {
    for (auto& r : _records)
        if (r.id == id)
            return &r;
    return nullptr;
}

// Each Pending is held by its own unique_ptr, so the pointer survives growth of the list and ends
// only when that entry is erased.
Storage::Pending* Storage::pendingOf(const krel::uuid& id) {
    for (auto& p : _pending)
        if (p->id == id)
            return p.get();
    return nullptr;
}

// The file name is the bare id with no suffix, which lets dropUnknownFiles parse it back and look
// the record up.
krel::string Storage::bodyPath(const krel::uuid& id) const {
    return (_folder / idText(id)).to_string();
}

// Hashes a "Name: value" line for each request header that the response's Vary names, in Vary
// order. For "Vary: Accept, Foo" and a request with only "Accept: text/html", the input is
// "Accept: text/html\r\n". Without any Vary the input is empty, so every request gets the same
// digest. The request's own spelling of the name is hashed, so "accept" and "Accept" give
// different keys.
krel::string Storage::computeVaryKey(const http::header_list& requestHeaders, const http::header_list& responseHeaders) {
    Sha256 sha;
    auto feed = [&](krel::string_ref t) { sha.update(reinterpret_cast<const unsigned char*>(t.data()), t.size()); };
    for (const auto& h : responseHeaders) {
        if (!krel::equals_nocase(h.first, "Vary"))
            continue;
        const krel::string_ref value = h.second;
        if (value == krel::string_ref("*"))
            return {};
        // Names between commas outside quotes; a backslash keeps a quote from ending its stretch.
        krel::array<krel::string_ref> names;
        // Names are collected before any is hashed, so a Vary value with an empty name contributes
        // nothing at all rather than the part before the gap. "Accept," has an empty last piece
        // and is passed over whole.
        bool emptyName = false;
        for (const krel::string_ref piece : headerListPieces(value)) {
            std::int32_t eq = 0;
            // Only the part before an equals sign is the name, so "Accept=x" is looked up as
            // "Accept".
            while (eq < piece.size() && piece[eq] != '=')
                ++eq;
            const krel::string_ref name = krel::trim_left(krel::trim_right(piece.sub(0, eq)));
            if (name.empty()) {
                emptyName = true;
                break;
            }
            names.push_back(name);
        }
        if (emptyName)
            continue;
        for (const auto& name : names) {
            const std::int32_t at = http::find_key_nocase(requestHeaders, name);
            // An index equal to the list's size means the request lacks the header. It adds no
            // line, which keeps it distinct from a header sent with an empty value.
            if (at == requestHeaders.size())
                continue;
            feed(requestHeaders[at].first);
            feed(": ");
            feed(requestHeaders[at].second);
            feed("\r\n");
        }
    }
    unsigned char digest[32];
    sha.finish(digest);
    krel::string text;
    krel::hex::append_encoded(text, krel::array_const_ref<unsigned char>(digest, 32), true);
    return text;
}

// Only stored records match, so two equal requests that both miss get separate ids and do not
// share a transfer. A new record stays in memory until commit either stores it or drops it, so
// each id handed out for a new record needs a commit.
krel::optional<krel::uuid> Storage::findOrCreate(krel::array_const_ref<char> cacheKey,
                                                 const http::header_list& requestHeaders) {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (const auto& r : _records)
        if (r.stored && r.cacheKey.view() == cacheKey && r.varyKey.view() == computeVaryKey(requestHeaders, r.headers).view())
            return r.id;
    Record fresh;
    fresh.id = krel::uuid::random();
    fresh.cacheKey = krel::string(cacheKey);
    fresh.lastAccessedAt = nowSeconds();
    _records.push_back(std::move(fresh));
    // The new record is not in the saved text, because formatIndex leaves out unstored ones. The
    // save shows whether the index can be written at all, and if not the record is taken back.
    if (!saveIndex()) {
        _records.pop_back();
        return {};
    }
    return _records.back().id;
}

krel::optional<Entry> Storage::load(const krel::uuid& id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Record* r = find(id);
    if (!r || !r->stored)
        return {};
    fs::file::file_handle file = fs::file::open(bodyPath(id), fs::file::open_existing | fs::file::access_read);
    if (!file.valid())
        return {};
    unsigned char salt[saltSize];
    try {
        // Reading the salt also moves the handle to the first body byte, where BodySource expects
        // it. A file shorter than the salt gives no entry.
        if (fs::file::read(file, salt, saltSize) != saltSize)
            return {};
    } catch (const krel::exception&) {
        return {};
    }
    auto key = bodyKey(_key, krel::array_const_ref<unsigned char>(salt, saltSize));
    Entry e;
    e.version = r->version;
    e.code = r->code;
    e.phrase = r->phrase;
    e.headers = r->headers;
    e.body = krel::deserializer2(krel::auto_ptr<krel::deserializer>(new BodySource(std::move(file), key)));
    // The access time, which decides the order of eviction, moves only once the body could be
    // opened. If the save fails the entry is still good, and only the newer time may be missing
    // from disk.
    r->lastAccessedAt = nowSeconds();
    (void)saveIndex();
    return e;
}

std::unique_ptr<Storage::BodyWriter> Storage::beginStore(const krel::uuid& id, const http::header_list& requestHeaders,
                                                         krel::string version, krel::string code,
                                                         krel::string phrase, http::header_list headers) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!find(id))
        return nullptr;
    // A file of its own per transfer: the stored body stays whole until this one is complete, and
    // two transfers of one record never write into each other. The name is no record id, so a file
    // left by a crash goes at the next start.
    auto staged = std::make_shared<BodyWriter::Staged>();
    staged->path = [&] {
        krel::string name = idText(id);
        name.push_back('.');
        // The random part gives each transfer its own name, the id followed by a dot, 8 hex digits
        // and ".part". Should a name still repeat, create_new makes the open fail instead of
        // overwriting the other file.
        name.append(randomHex(4).view());
        name.append(krel::array_const_ref<char>(partSuffix));
        return (_folder / name).to_string();
    }();
    staged->handle = fs::file::open(staged->path, fs::file::create_new | fs::file::access_write);
    if (!staged->handle.valid())
        return nullptr;
    unsigned char salt[saltSize];
    krel::random::secure_bytes(salt, saltSize);
    const auto key = bodyKey(_key, krel::array_const_ref<unsigned char>(salt, saltSize));
    try {
        // The salt goes in before the serializer exists, so it stays readable and the enciphered
        // body starts right behind it.
        fs::file::write(staged->handle, salt, saltSize);
    } catch (const krel::exception&) {
        staged->handle.reset();
        fs::delete_file(staged->path);
        return nullptr;
    }
    staged->file = std::make_unique<krel::encrypting_serializer>(
        krel::serializer2::make<fs::file::serializer_<fs::file::file_handle&>>(staged->handle), key);
    // Must come before the headers are moved into staged two steps further down, as the key is
    // computed from their Vary.
    staged->varyKey = computeVaryKey(requestHeaders, headers);
    staged->version = std::move(version);
    staged->code = std::move(code);
    staged->phrase = std::move(phrase);
    staged->headers = std::move(headers);
    // Transfers cut off since (their files already gone) are forgotten here, so that requests
    // cancelled without a commit do not pile up.
    for (std::int32_t i = _pending.size() - 1; i >= 0; --i) {
        auto& transfers = _pending[i]->transfers;
        for (std::int32_t k = transfers.size() - 1; k >= 0; --k)
            if (transfers[k]->abandoned)
                transfers.erase(k, 1);
        if (transfers.empty())
            _pending.erase(i, 1);
    }
    // Looked up only after the sweep, which may have erased this very record's Pending.
    Pending* p = pendingOf(id);
    if (!p) {
        _pending.push_back(std::make_unique<Pending>());
        p = _pending.back().get();
        p->id = id;
    }
    p->transfers.push_back(staged);
    return std::make_unique<BodyWriter>(std::move(staged));
}

void Storage::refresh(const krel::uuid& id, const http::header_list& requestHeaders, const http::header_list& headers) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Record* r = find(id);
    if (!r)
        return;
    // A full copy, put back if the index cannot be saved, so that memory does not run ahead of the
    // disk.
    Record before = *r;
    mergeHeaders(r->headers, headers);
    // The merged headers may bring a new Vary, so the key is computed again from the merged list
    // and not from the 304's headers alone.
    r->varyKey = computeVaryKey(requestHeaders, r->headers);
    if (!saveIndex())
        *find(id) = std::move(before);
}

void Storage::commit(const krel::uuid& id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    bool seen = false;
    // The newest finished transfer wins; older finished ones are superseded, unfinished ones run on.
    std::shared_ptr<BodyWriter::Staged> winner;
    for (std::int32_t i = 0; i < _pending.size(); ++i) {
        if (_pending[i]->id != id)
            continue;
        auto& transfers = _pending[i]->transfers;
        // Walks from the newest transfer to the oldest. With A finished, B finished and C still
        // running, C stays, B wins and A's file is deleted; A and B then both leave the list.
        for (std::int32_t k = transfers.size() - 1; k >= 0; --k) {
            auto& t = transfers[k];
            if (t->finished && !winner)
                winner = t;
            else if (t->finished)
                fs::delete_file(t->path);
            if (t->finished || t->abandoned)
                transfers.erase(k, 1);
        }
        if (transfers.empty())
            _pending.erase(i, 1);
        break;
    }
    if (winner) {
        // The record may have gone while the body streamed, evicted or dropped by an earlier
        // commit. The finished file then has no owner and is deleted.
        if (Record* r = find(id)) {
            // The head is taken over only after the rename succeeded. If it fails, the new file is
            // deleted and the record keeps the head and body it had.
            if (fs::move_file(winner->path, bodyPath(id), true) == fs::file_operation_result::success) {
                r->version = std::move(winner->version);
                r->code = std::move(winner->code);
                r->phrase = std::move(winner->phrase);
                r->headers = std::move(winner->headers);
                r->varyKey = std::move(winner->varyKey);
            } else {
                fs::delete_file(winner->path);
            }
        } else {
            fs::delete_file(winner->path);
        }
    }
    for (std::int32_t i = 0; i < _records.size();) {
        Record& r = _records[i];
        if (r.id != id) {
            ++i;
            continue;
        }
        seen = true;
        // A record fresh from findOrCreate has an empty version until a body wins, so it counts as
        // having none and is dropped. One that was stored before keeps its place as long as its
        // file is still there, even when this commit had no winner.
        const auto size = r.version.empty() ? std::nullopt : fileSize(bodyPath(id));
        if (size) {
            r.bodySize = *size;
            r.stored = true;
            ++i;
        } else {
            _records.erase(i, 1);
        }
    }
    // Runs after the sizes are updated, so the body just committed counts, and may itself be
    // evicted.
    const bool evicted = evict();
    if ((seen || evicted) && !saveIndex()) {
        _records.clear();
        loadIndex();
    }
}

// Deletes bodies, least recently accessed first, until the total is strictly below the limit. With
// a limit of 100 and bodies of 40, 30 and 50 from oldest to newest, the total is 120; deleting the
// 40 leaves 80 and ends the run. A total of exactly 100 also evicts. True means the limit was
// reached, even if no file could be deleted.
bool Storage::evict() {
    std::uint64_t total = 0;
    for (const auto& r : _records)
        total += r.bodySize;
    if (total < _sizeLimit)
        return false;
    // Sorting a copy leaves the records in their own order, which findOrCreate searches and the
    // index keeps, and lets the loop erase from _records while it walks. Records with equal times
    // go in list order.
    krel::array<Record> byAge = _records;
    std::stable_sort(byAge.begin(), byAge.end(),
                     [](const Record& a, const Record& b) { return a.lastAccessedAt < b.lastAccessedAt; });
    for (const auto& candidate : byAge) {
        if (total < _sizeLimit)
            break;
        // A record whose file cannot be deleted stays listed and counted, and the next oldest is
        // tried instead.
        if (fs::delete_file(bodyPath(candidate.id)) != fs::delete_result::success)
            continue;
        total -= candidate.bodySize;
        for (std::int32_t i = 0; i < _records.size(); ++i)
            if (_records[i].id == candidate.id) {
                _records.erase(i, 1);
                break;
            }
    }
    return true;
}

// Neither the stored flag nor the body size is written. parseIndex sets the first and takes the
// second from the file itself.
krel::string Storage::formatIndex(krel::array_const_ref<Record> records) {
    krel::array<json2::object> list;
    auto key = [](const char* k) { return krel::stable_array<char>(krel::array_const_ref<char>(k)); };
    for (const auto& r : records) {
        if (!r.stored)
            continue;
        json2::dictionary d;
        d.set(key("cacheKey"), json2::object(r.cacheKey.view()));
        krel::array<json2::object> headers;
        for (const auto& h : r.headers) {
            // Each header is a dictionary of its own inside an array, which keeps their order and
            // lets a name occur more than once, as Set-Cookie may.
            json2::dictionary one;
            one.set(krel::stable_array<char>(h.first.view()), json2::object(h.second.view()));
            headers.push_back(json2::object(std::move(one)));
        }
        d.set(key("headers"), json2::object(std::move(headers)));
        d.set(key("id"), json2::object(idText(r.id).view()));
        d.set(key("lastAccessedAt"), json2::object(r.lastAccessedAt));
        json2::dictionary status;
        status.set(key("code"), json2::object(r.code.view()));
        status.set(key("phrase"), json2::object(r.phrase.view()));
        status.set(key("version"), json2::object(r.version.view()));
        d.set(key("statusLine"), json2::object(std::move(status)));
        d.set(key("varyKey"), json2::object(r.varyKey.view()));
        list.push_back(json2::object(std::move(d)));
    }
    krel::string text;
    json2::format(text, json2::object(std::move(list)), json2::format_options());
    return text;
}

// A malformed record is skipped and the rest are still read; text that is not a JSON array gives
// no records. Without a probe the body sizes are 0.
krel::array<Storage::Record> Storage::parseIndex(krel::array_const_ref<char> text, BodyProbe probe, void* context) {
    krel::array<Record> out;
    json2::object root;
    if (!json2::object::parse(root, text) || !root.is_array())
        return out;
    auto member = [](const json2::dictionary& d, const char* k) {
        return d.find(krel::stable_array<char>(krel::array_const_ref<char>(k)));
    };
    // The pointer leads into the parsed tree, so it is valid only while root lives. The texts are
    // copied into the record for that reason.
    auto text_of = [](const json2::object* o) -> const krel::stable_array<char>* {
        return o && o->is_string() ? &o->get<krel::stable_array<char>>() : nullptr;
    };
    for (const auto& element : root.get<krel::array<json2::object>>()) {
        if (!element.is_dict())
            continue;
        const auto& d = element.get<json2::dictionary>();
        Record r;
        const auto* id = text_of(member(d, "id"));
        if (!id || !krel::uuid::parse(id->view(), r.id))
            continue;
        const auto* cacheKey = text_of(member(d, "cacheKey"));
        const auto* varyKey = text_of(member(d, "varyKey"));
        const json2::object* last = member(d, "lastAccessedAt");
        const json2::object* status = member(d, "statusLine");
        const json2::object* headers = member(d, "headers");
        // An empty cache key is refused, but an empty vary key is allowed, as that is what "Vary:
        // *" produces.
        if (!cacheKey || cacheKey->view().empty() || !varyKey || !last || !last->is_int() ||
            last->get<std::int64_t>() < 0 || last->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max() ||
            !status || !status->is_dict() || !headers || !headers->is_array())
            continue;
        const auto& s = status->get<json2::dictionary>();
        const auto* version = text_of(member(s, "version"));
        const auto* code = text_of(member(s, "code"));
        const auto* phrase = text_of(member(s, "phrase"));
        if (!version || !code || !phrase)
            continue;
        std::uint64_t size = 0;
        if (probe) {
            // Asked only after the record's fields have passed, so the disk is not touched for
            // entries that are refused anyway. A record whose body has vanished is left out here.
            const auto measured = probe(r.id, context);
            if (!measured)
                continue;
            size = *measured;
        }
        r.cacheKey = krel::string(cacheKey->view());
        r.varyKey = krel::string(varyKey->view());
        // 32 bits, as the index has always stored it; a time past that range is refused above
        // rather than wrapped into a negative one.
        r.lastAccessedAt = static_cast<std::int32_t>(last->get<std::int64_t>());
        r.version = krel::string(version->view());
        r.code = krel::string(code->view());
        r.phrase = krel::string(phrase->view());
        for (const auto& h : headers->get<krel::array<json2::object>>()) {
            if (!h.is_dict())
                continue;
            for (const auto& m : h.get<json2::dictionary>())
                if (m.second.is_string())
                    r.headers.push_back({krel::string(m.first.view()),
                                         krel::string(m.second.get<krel::stable_array<char>>().view())});
        }
        r.stored = true;
        r.bodySize = size;
        out.push_back(std::move(r));
    }
    return out;
}

void Storage::loadIndex() {
    krel::string text;
    const krel::string path = (_folder / indexName).to_string();
    if (!krel::file_contents::load_encrypted(path, _key, text)) {
        _records.clear();
        return;
    }
    // The probe is a plain function pointer and cannot capture, so the storage travels through the
    // context argument.
    struct Probe {
        static krel::optional<std::uint64_t> size(const krel::uuid& id, void* self) {
            const auto s = fileSize(static_cast<Storage*>(self)->bodyPath(id));
            return s ? krel::optional<std::uint64_t>(*s) : krel::optional<std::uint64_t>();
        }
    };
    _records = parseIndex(text, &Probe::size, this);
}

// Writes the whole index anew each time, stored records only. The caller has to act on a false
// result, since memory then differs from the disk.
bool Storage::saveIndex() {
    const krel::string text = formatIndex(_records);
    return krel::file_contents::atomic_save_encrypted(
        (_folder / indexName).to_string(), _key,
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

void Storage::dropUnknownFiles() {
    for (const auto& e : fs::folder::list(_folder)) {
        // Subfolders are left alone; apart from the index, a file stays only if its whole name
        // parses as the id of a loaded record.
        if (e.kind == fs::folder::entry::folder)
            continue;
        if (krel::equals_nocase(e.name, indexName))
            continue;
        krel::uuid id;
        if (krel::uuid::parse(e.name, id) && find(id))
            continue;
        fs::delete_file((_folder / e.name).to_string());
    }
}

} // namespace Rurezizer::H2::Caching
