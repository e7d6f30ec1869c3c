// A rule set bound to a data file with a read-only defaults file beside it. Created unloaded with no
// rules; the owner calls load on first use. Only reading is here: the owners that seed and edit the
// data file write it themselves for now.
//
// Thread: the main thread; file reads block the caller.
#pragma once

#include "krel_filesystem_path.h"
#include "krel_xml_tree.h"
#include "shared/NumberRewriting/NumberRewriter.h"

namespace NumberRewriting {

class PersistentRewriter : public Rewriter {
public:
    PersistentRewriter(krel::filesystem2::path dataFile, krel::filesystem2::path defaultsFile);
    ~PersistentRewriter() override = default;

    // Reads the data file and takes its rules. A data file that cannot be read leaves the document
    // as it was (no rules on first use): the defaults are only for a file that is there but not
    // well-formed, so that a damaged file does not leave the user without the shipped rules.
    void load();
    bool loaded() const noexcept { return _loaded; }
    // The rule set as last read, rooted at "rewriting" until a file gave another root.
    const krel::xml::tree& document() const noexcept { return _document; }

private:
    krel::filesystem2::path _dataFile;
    krel::filesystem2::path _defaultsFile;
    krel::xml::tree _document{krel::stable_array<char>("rewriting")};
    bool _loaded = false;
};

} // namespace NumberRewriting
