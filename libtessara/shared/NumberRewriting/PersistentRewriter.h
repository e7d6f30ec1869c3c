// A rule set bound to a data file with a read-only defaults file beside it. Created unloaded with no
// rules; the owner calls load on first use, and writes the rules back with replaceRules or save. The
// defaults file is never written.
//
// The data file is an XML document (Rurezizer::Storage::Typed) rooted at "rewriting", replaced
// atomically when written. A data file that is not there gives no rules (the defaults are for a file
// that is there but not well-formed, so that a damaged file does not leave the user without the
// shipped rules). A data file that is there but cannot be read (no permission, an I/O error) also
// gives no rules, and is never written over: replaceRules and save refuse until a later load reads it,
// so that a passing read failure cannot cost the user the rules kept in it.
//
// Thread: the main thread; file reads and writes block the caller.
#pragma once

#include "krel_filesystem_path.h"
#include "krel_xml_tree.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Storage/TypedStorage.h"

namespace NumberRewriting {

class PersistentRewriter : public Rewriter {
public:
    PersistentRewriter(krel::filesystem2::path dataFile, krel::filesystem2::path defaultsFile);
    ~PersistentRewriter() override;

    // Reads the data file (or, when it does not parse, the defaults file) and takes its rules. When
    // the defaults do not parse either, the document is an empty rule set.
    void load();
    // Takes the rules of the element, stores them in the document and writes the data file. Whether
    // the file was written; the rules and the document are updated either way.
    [[nodiscard]] bool replaceRules(const krel::xml::tree& ruleSet);
    // Stores the current rules (as edited through rules()) in the document and writes the data file.
    [[nodiscard]] bool save();

    // The user's file of these rules.
    const krel::filesystem2::path& dataFile() const noexcept;
    // Whether load ran once.
    bool loaded() const noexcept { return _loaded; }
    // The rule set as last read or written, rooted at "rewriting" until a file gave another root.
    const krel::xml::tree& document() const noexcept;

private:
    class Document;

    bool store();

    std::unique_ptr<Document> _document;
    krel::filesystem2::path _defaultsFile;
    bool _loaded = false;
    // The last load found a data file it could not read.
    bool _unreadable = false;
};

} // namespace NumberRewriting
