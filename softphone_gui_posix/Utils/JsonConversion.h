// The library's JSON values and Qt's, converted into each other recursively. Qt keeps every number as a
// double, so an integer that goes to Qt comes back as a floating-point number; Undefined reads as null.
// Dictionary keys are kept sorted byte-wise by the library's map, whatever the object's order.
//
// Thread: any; no state.
#pragma once

#include "krel_json.h"

#include <QJsonObject>
#include <QJsonValue>

class JsonConversion {
public:
    static QJsonObject toQJsonObject(const krel::json::dict& dict);
    static QJsonValue toQJsonValue(const krel::json::object& value);
    static krel::json::dict fromQJsonObject(const QJsonObject& object);
    static krel::json::object fromQJsonValue(const QJsonValue& value);
};
