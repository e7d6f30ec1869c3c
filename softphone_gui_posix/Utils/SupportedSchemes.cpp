/*
 * Turns a small XML document into three lists of scheme names and answers lookups against them.
 * The shared instance passes the bytes of the built-in resource to the same constructor that
 * accepts any document, so both go through one parsing path. After construction the const queries
 * only read the lists.
 */
#include "Utils/SupportedSchemes.h"

#include "krel_xml_tree.h"

#include <QFile>
#include <QString>

#include <string_view>

namespace {

constexpr char schemeDocument[] = ":/Schemes/Resources/Xml/supportedSchemes.xml";

QString textOf(const krel::stable_array<char>& text) {
    return QString::fromUtf8(text.data(), text.size());
}

bool isType(const krel::stable_array<char>& type, std::string_view name) {
    // Built from pointer and length, so the comparison does not rely on a terminating zero.
    return std::string_view(type.data(), static_cast<std::size_t>(type.size())) == name;
}

QByteArray resourceDocument() {
    QFile file(QString::fromLatin1(schemeDocument));
    // A failed open becomes an empty array, which the constructor turns into empty lists.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

const SupportedSchemes& SupportedSchemes::instance() {
    // A function-local static is initialised once, even if two threads make the first call
    // together.
    static const SupportedSchemes schemes(resourceDocument());
    return schemes;
}

SupportedSchemes::SupportedSchemes(const QByteArray& document) {
    krel::xml::tree root;
    // The emptiness test comes first, so the parser is never handed an empty range.
    if (document.isEmpty() || !root.parse(krel::array_const_ref<char>(
                                  document.constData(), static_cast<std::int32_t>(document.size()))))
        return;
    for (const krel::xml::tree& entry : root.nodes) {
        const krel::stable_array<char>& type = entry.attributes.value_of("type");
        QStringList* list = isType(type, "call")           ? &_call
                            : isType(type, "provisioning") ? &_provisioning
                            : isType(type, "command")      ? &_command
                                                           : nullptr;
        if (list)
            list->append(textOf(entry.attributes.value_of("value")));
    }
}

QStringList SupportedSchemes::getAllSchemes() const {
    return _call + _provisioning + _command;
}

krel::array<krel::string> SupportedSchemes::getProvisioningSchemeStrings() const {
    krel::array<krel::string> out;
    for (const QString& scheme : _provisioning) {
        // The named array keeps the bytes alive while the string is built from a pointer into
        // them.
        const QByteArray utf8 = scheme.toUtf8();
        out.push_back(krel::string(krel::array_const_ref<char>(utf8.constData(), static_cast<std::int32_t>(utf8.size()))));
    }
    return out;
}

bool SupportedSchemes::isCallScheme(const QString& scheme) const {
    return _call.contains(scheme, Qt::CaseInsensitive);
}

bool SupportedSchemes::isProvisioningScheme(const QString& scheme) const {
    return _provisioning.contains(scheme, Qt::CaseInsensitive);
}
