/*
 * Converts JSON trees between the two libraries by mutual recursion: in each direction the value
 * function picks the target by kind and hands dictionaries to the object function, which calls it
 * back for each member. Nothing is kept between calls, and the recursion goes as deep as the
 * document is nested.
 */
#include "Utils/JsonConversion.h"

#include "Qt/krel_qt_string.h"

#include <QJsonArray>

QJsonObject JsonConversion::toQJsonObject(const krel::json::dict& dict) {
    QJsonObject object;
    for (const auto& member : dict)
        object.insert(krel::qt::to_qstring(member.first.view()), toQJsonValue(member.second));
    return object;
}

QJsonValue JsonConversion::toQJsonValue(const krel::json::object& value) {
    switch (value.get_kind()) {
    case krel::json::string_kind:
        // The switch has settled the kind, so the pointer from string_if, like those of array_if
        // and dict_if below, is dereferenced without a test.
        return QJsonValue(krel::qt::to_qstring(value.string_if()->view()));
    case krel::json::array_kind: {
        QJsonArray array;
        for (const krel::json::object& item : *value.array_if())
            array.append(toQJsonValue(item));
        return array;
    }
    case krel::json::dict_kind:
        return toQJsonObject(*value.dict_if());
    case krel::json::bool_kind:
        return QJsonValue(value.to_bool());
    case krel::json::int_kind:
        return QJsonValue(static_cast<qint64>(value.to_int()));
    case krel::json::double_kind:
        return QJsonValue(value.to_double());
    default:
        return QJsonValue(QJsonValue::Null);
    }
}

krel::json::dict JsonConversion::fromQJsonObject(const QJsonObject& object) {
    krel::json::dict dict;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const krel::string key = krel::qt::to_string(it.key());
        dict.insert_or_assign(key.view(), fromQJsonValue(it.value()));
    }
    return dict;
}

krel::json::object JsonConversion::fromQJsonValue(const QJsonValue& value) {
    krel::json::object out;
    switch (value.type()) {
    case QJsonValue::Bool:
        out.as_bool() = value.toBool();
        break;
    case QJsonValue::Double:
        out.set_double(value.toDouble());
        break;
    case QJsonValue::String:
        out = krel::json::object(krel::qt::to_string(value.toString()));
        break;
    case QJsonValue::Array: {
        // The result becomes an array before any item is added, so an empty [] stays an array and
        // does not turn into null.
        krel::json::array& items = out.as_array();
        for (const QJsonValue& item : value.toArray())
            items.push_back(fromQJsonValue(item));
        break;
    }
    case QJsonValue::Object:
        out.as_dict() = fromQJsonObject(value.toObject());
        break;
    default:
        break;
    }
    return out;
}
