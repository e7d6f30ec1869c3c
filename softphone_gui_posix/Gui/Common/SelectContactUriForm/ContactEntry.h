// One number or address of a contact as the contact screens hand it around: three texts, the third
// the value itself, and an optional reference to the contact source it came from. A meta-type, so
// that it can travel as a signal argument.
//
// Thread: any; a plain value.
#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

struct ContactEntry {
    struct SourceReference {
        QString id;
        int sourceType = 0;
    };
    QString type;
    QString label;
    QString value;
    std::optional<SourceReference> source;
};

Q_DECLARE_METATYPE(ContactEntry)
