// One XML document kept in one file (Rurezizer::Storage::Typed<krel::xml::tree>) and its encrypted
// variant (Typed<krel::xml::tree>::Aes), the base of the settings file.
//
// Loading reads the whole file, lets the subclass decode the bytes in place (decode), and parses them;
// saving writes the document compact, lets the subclass encode the bytes in place (encode), and
// replaces the file atomically (a temporary file beside it, synced, renamed over it, the folder
// synced), mode 0600. The template itself decodes and encodes nothing.
//
// A file that is not there is no error: the document starts from what the subclass built (created).
// A file that is there but cannot be read (a folder or a file in a folder's place, no permission, an
// I/O error), cannot be decoded or parsed, or whose key could not be had, is never overwritten: until
// a later load succeeds or setTree supplies a document, save refuses and returns false, so that the
// user's file stays byte for byte as it was. A save before any load refuses the same way. A write
// that fails (a full disk) is logged as a Warning with the path and errno.
//
// Key bytes and every buffer that held plaintext are wiped before they are freed.
//
// Thread: the SDK's main thread; no operation runs on two threads at once on one object.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Rurezizer::Storage {

template <class Document>
class Typed;

template <>
class Typed<krel::xml::tree> {
public:
    class Aes;

    // Nothing is read; the document is empty and every flag false.
    explicit Typed(krel::filesystem2::path file);
    Typed(const Typed&) = delete;
    Typed& operator=(const Typed&) = delete;
    virtual ~Typed();

    // Called by load: with true after the file was read and parsed, with false when there was no file.
    virtual void onLoaded(bool fromFile);

    // True when the document is usable afterwards: the file was read and parsed, or there was none
    // (created). On a file that cannot be read or parsed the document keeps what it held and the
    // result is whether it was usable before (false on a first load). Exceptions of the key supplier
    // pass through, with the document unchanged.
    virtual bool load();

    // True when the new file is in place. False, with the file untouched, when the write failed or
    // saving is refused (see the header's text). Exceptions of the key supplier pass through before
    // anything is written.
    virtual bool save();

    // Deletes the file; true only when a file was deleted.
    virtual bool remove();

    // Change the bytes in place before they are written, after they are read. No-ops here.
    virtual void encode(krel::string& bytes);
    virtual void decode(krel::string& bytes);

    // Takes the document over, makes it usable (loaded) and allows saving again; created and
    // parseFailed keep their values.
    void setTree(krel::xml::tree&& document);

    const krel::filesystem2::path& filePath() const noexcept { return path; }
    const krel::xml::tree& document() const noexcept { return tree; }
    bool isLoaded() const noexcept { return loaded; }
    bool isCreated() const noexcept { return created; }
    bool hasParseFailed() const noexcept { return parseFailed; }
    // The last load found a file it could not read (not an absent one); errno of the failure, or 0.
    int readError() const noexcept { return _readError; }
    // save would refuse now.
    bool isSaveRefused() const noexcept { return _saveRefused; }

protected:
    // The subclass reads and changes the document directly; nothing is written until save.
    krel::filesystem2::path path;
    krel::xml::tree tree;
    bool loaded = false;
    bool created = false;
    bool parseFailed = false;

private:
    int _readError = 0;
    // Set from construction until a load succeeds or setTree is called, and again by every load that
    // does not succeed.
    bool _saveRefused = true;
    krel::sequence_checker _sequence;
};

// AES in electronic-codebook mode over the whole file, under a key the subclass supplies anew for every
// encode and decode. The format is fixed by the files already written: ciphertext only, the compact XML
// padded with 0 to 15 spaces to whole 16-byte blocks; reading decrypts every whole block and leaves a
// trailing partial block as read, and the parser stops at the end of the root element.
class Typed<krel::xml::tree>::Aes : public Typed<krel::xml::tree> {
public:
    using Typed<krel::xml::tree>::Typed;

    // Typed<krel::xml::tree>
    void encode(krel::string& bytes) override;
    void decode(krel::string& bytes) override;

    // Fills the buffer with the key: 16, 24 or 32 bytes (any other length raises
    // krel::general_exception from the cipher). Raises when no key can be had.
    virtual void encryptionKey(krel::array<unsigned char>& key) = 0;
};

} // namespace Rurezizer::Storage
