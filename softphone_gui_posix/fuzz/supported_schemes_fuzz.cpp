// libFuzzer target: the URL-scheme document. Property: the lists read from any document, written back
// as a document of their own (values escaped), read back alike, list by list; membership answers
// follow the lists. Seeds: the tables of softphone_gui_posix/tests/supported_schemes_test.cpp.
#include "Utils/SupportedSchemes.h"

#include "fuzz_support.h"

#include <QByteArray>
#include <QString>

namespace {

// Works on UTF-8 bytes: the bytes of a multi-byte character are all 0x80 or above, so none is
// mistaken for markup. Each input byte is looked at once, so the '&' of an entity is not escaped
// again: a<b becomes a&lt;b.
QByteArray escaped(const QString& text) {
    QByteArray out;
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Tells whether the values can survive an XML attribute. Control characters are either forbidden
// there or, like tab and newline, read back as spaces. Any surrogate is refused, even in a valid
// pair, so characters beyond U+FFFF skip the round trip.
bool plain(const QStringList& values) {
    for (const QString& value : values)
        for (const QChar c : value)
            if (c.unicode() < 0x20 || c.isSurrogate() || c == QChar(0xFFFD) || c == QChar(0xFFFE) || c == QChar(0xFFFF))
                return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const SupportedSchemes read(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    const QStringList call = read.getCallSchemes();
    const QStringList provisioning = read.getProvisioningSchemes();
    for (const QString& scheme : call)
        FUZZ_CHECK(read.isCallScheme(scheme));
    FUZZ_CHECK(read.getProvisioningSchemeStrings().size() == provisioning.size());
    const QStringList all = read.getAllSchemes();
    FUZZ_CHECK(all.mid(0, call.size()) == call);
    // The command schemes are taken as what follows the other two lists: with two call and one
    // provisioning scheme they start at index 3.
    const QStringList command = all.mid(call.size() + provisioning.size());
    // The checks above hold for any document; those below need values that can be written back.
    if (!plain(all))
        return 0;

    QByteArray document = "<schemes>";
    const std::pair<const char*, const QStringList*> lists[] = {
        {"call", &call}, {"provisioning", &provisioning}, {"command", &command}};
    for (const auto& [type, values] : lists)
        for (const QString& value : *values)
            document += QByteArray("<scheme type=\"") + type + "\" value=\"" + escaped(value) + "\"/>";
    document += "</schemes>";
    const SupportedSchemes again(document);
    FUZZ_CHECK(again.getCallSchemes() == call);
    FUZZ_CHECK(again.getProvisioningSchemes() == provisioning);
    FUZZ_CHECK(again.getAllSchemes() == all);
    return 0;
}
