#pragma once

// Shared by the presence and civic location tests: validation of written documents by xmllint against the
// RFC schemas in data/xsd (presence-documents.xsd gathers them).

#include <string>
#include <unistd.h>

#include "xml_test_support.h"

namespace presence_test {

// Whether xmllint validates the document against the schemas; its complaint goes to `why`.
inline bool schema_valid(const std::string& document, std::string& why) {
    char doc[] = "/tmp/krel_presence_xsd_XXXXXX";
    bool ok = false;
    if (krel::test::write_whole_file(doc, document)) {
        const std::string schema = std::string(KREL_TEST_DATA_DIR) + "/xsd/presence-documents.xsd";
        why = krel::test::run_command(
            "/usr/bin/xmllint --noout --nonet --schema " + schema + " " + doc + " 2>&1", ok);
    }
    unlink(doc);
    return ok;
}

} // namespace presence_test
