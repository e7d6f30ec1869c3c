#include "shared/NumberRewriting/PersistentRewriter.h"

#include "krel_file_contents.h"
#include "krel_incident.h"

#include <utility>

namespace NumberRewriting {

namespace {

krel::xml::tree emptyRuleSet() { return krel::xml::tree(krel::stable_array<char>("rewriting")); }

} // namespace

class PersistentRewriter::Document final : public Rurezizer::Storage::Typed<krel::xml::tree> {
public:
    explicit Document(krel::filesystem2::path file) : Typed(std::move(file)) { tree = emptyRuleSet(); }

    // Lays another document in place without making the file writable: the damaged data file stays
    // as it is until the rules are stored on purpose.
    void replaceInMemory(krel::xml::tree&& other) { tree = std::move(other); }
};

PersistentRewriter::PersistentRewriter(krel::filesystem2::path dataFile, krel::filesystem2::path defaultsFile)
    : _document(std::make_unique<Document>(std::move(dataFile))), _defaultsFile(std::move(defaultsFile)) {}

PersistentRewriter::~PersistentRewriter() = default;

const krel::xml::tree& PersistentRewriter::document() const noexcept { return _document->document(); }

const krel::filesystem2::path& PersistentRewriter::dataFile() const noexcept { return _document->filePath(); }

void PersistentRewriter::load() {
    // The flags, not the result, tell what happened: after an earlier good load a failing one still
    // answers true (the document stays usable).
    (void)_document->load();
    _unreadable = _document->readError() != 0;
    if (_document->hasParseFailed()) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message("NumberRewriting::PersistentRewriter::load\nThe rule file is not well-formed XML; using the "
                        "defaults until the rules are saved");
            log.add_field("Path", _document->filePath().to_string());
        }
        krel::string text;
        krel::xml::tree defaults;
        if (!krel::file_contents::load(_defaultsFile.to_string().view(), text) || !defaults.parse(text.view()))
            defaults = emptyRuleSet();
        _document->replaceInMemory(std::move(defaults));
    }
    _loaded = true;
    loadFromXml(_document->document());
}

bool PersistentRewriter::replaceRules(const krel::xml::tree& ruleSet) {
    loadFromXml(ruleSet);
    return store();
}

bool PersistentRewriter::save() { return store(); }

bool PersistentRewriter::store() {
    krel::xml::tree written = _document->document();
    saveToXml(written);
    if (_unreadable) {
        // The file holds rules nobody has seen: keep them until a load reads them.
        _document->replaceInMemory(std::move(written));
        return false;
    }
    _document->setTree(std::move(written));
    return _document->save();
}

} // namespace NumberRewriting
