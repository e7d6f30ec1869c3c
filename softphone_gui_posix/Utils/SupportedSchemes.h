// The URL schemes the program answers to: call schemes (a link that asks it to dial), provisioning
// schemes (a link that carries provisioning data) and command schemes (a link that gives it a command).
// They are read once, on first use, from the resource ":/Schemes/Resources/Xml/supportedSchemes.xml".
//
// The document's root element holds one child per scheme (the children's names are not checked) with
// the attributes "type" and "value". The type is "call", "provisioning" or "command", compared exactly
// (an element of any other type is ignored); the value is the scheme without its colon, empty when the
// attribute is missing. Each list keeps document order and duplicates. A missing resource or a document
// that does not parse leaves every list empty; nothing is logged, and the lists are not read again.
//
// Thread: the GUI thread, which may ask before the application object exists (the installation switches
// do). The lists never change once read.
#pragma once

#include "krel_array.h"
#include "krel_string.h"

#include <QByteArray>
#include <QStringList>

class SupportedSchemes {
public:
    // The program's lists, read from the resource on the first call.
    static const SupportedSchemes& instance();

    // The lists of one scheme document (UTF-8), read by the rules above.
    explicit SupportedSchemes(const QByteArray& document);

    QStringList getCallSchemes() const { return _call; }
    QStringList getProvisioningSchemes() const { return _provisioning; }
    // The provisioning schemes as UTF-8 texts, same order.
    krel::array<krel::string> getProvisioningSchemeStrings() const;
    // The call schemes, then the provisioning schemes, then the command schemes: the order in which the
    // program registers itself as their handler.
    QStringList getAllSchemes() const;

    // The bare scheme (no ":" or "//") equals a call or a provisioning scheme, letter case aside. A
    // command scheme is neither.
    bool isCallScheme(const QString& scheme) const;
    bool isProvisioningScheme(const QString& scheme) const;

private:
    QStringList _call;
    QStringList _provisioning;
    QStringList _command;
};
