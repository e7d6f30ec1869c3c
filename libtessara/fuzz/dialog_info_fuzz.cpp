// libFuzzer target: the body of a dialog-info NOTIFY (RFC 4235) as the busy-lamp field reads it.
//
// Input: the body. A body starting with "--" is taken as multipart/related with the boundary that
// follows up to the first line end; any other as application/dialog-info+xml. Properties:
//  - an oversized body gives no document;
//  - every report read has its dialogs sorted by id without duplicates, each with an id, no more
//    than the bound;
//  - the report written back as an element reads back as the same report, and again from the
//    element's text when that text parses;
//  - the state and direction words written for a report read back as the same values.
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/Registrator/BusyLampField/BusyLampField.h"

namespace {

using fuzz::view;
namespace Blf = Rurezizer::BusyLampField;

krel::stable_array<char> text(std::string_view t) {
    return krel::stable_array<char>(t);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(Blf::maxBodyBytes) + 16)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    krel::xml::tree contentType(text("Content-Type"));
    if (body.starts_with("--")) {
        const std::size_t end = body.find_first_of("\r\n");
        const std::string_view boundary =
            body.substr(2, end == std::string_view::npos ? body.size() - 2 : end - 2);
        contentType.attributes.set(text("type"), text("multipart/related"));
        contentType.add_node(text("Params")).attributes.set(text("boundary"), text(boundary));
    } else {
        contentType.attributes.set(text("type"), text("application/dialog-info+xml"));
    }
    std::vector<krel::string> problems;
    const std::vector<krel::xml::tree> documents = Blf::dialogInfoDocuments(
        contentType, krel::string_ref(body.data(), static_cast<std::int32_t>(body.size())), problems);
    if (size > static_cast<std::size_t>(Blf::maxBodyBytes))
        FUZZ_CHECK(documents.empty());

    for (const krel::xml::tree& document : documents) {
        Blf::DialogInfo info;
        krel::string why;
        if (!Blf::readDialogInfo(document, krel::string_ref("acc"), info, why)) {
            FUZZ_CHECK(!why.empty());
            continue;
        }
        FUZZ_CHECK(info.dialogs.size() <= static_cast<std::size_t>(Blf::maxDialogs));
        for (std::size_t i = 0; i < info.dialogs.size(); ++i) {
            FUZZ_CHECK(!info.dialogs[i].id.empty());
            if (i > 0)
                FUZZ_CHECK(view(info.dialogs[i - 1].id.view()) < view(info.dialogs[i].id.view()));
            const Blf::Dialog& d = info.dialogs[i];
            if (d.state != Blf::DialogState::None)
                FUZZ_CHECK(Blf::parseDialogState(Blf::dialogStateName(d.state)) == d.state);
            if (d.direction != Blf::DialogDirection::None)
                FUZZ_CHECK(Blf::parseDialogDirection(Blf::dialogDirectionName(d.direction)) == d.direction);
        }

        const krel::xml::tree written = Blf::writeDialogInfo(info);
        Blf::DialogInfo again;
        FUZZ_CHECK(Blf::readDialogInfo(written, krel::string_ref("acc"), again, why));
        FUZZ_CHECK(again == info);

        const krel::string xml = krel::xml::to_string(written);
        krel::xml::tree reparsed;
        if (reparsed.parse(xml.view())) {
            reparsed.normalize_namespaces();
            Blf::DialogInfo fromText;
            FUZZ_CHECK(Blf::readDialogInfo(reparsed, krel::string_ref("acc"), fromText, why));
            FUZZ_CHECK(fromText == info);
        }
    }
    return 0;
}
