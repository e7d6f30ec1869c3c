// JSON values between the library's model and Qt's: kinds both ways, the integer that comes back a
// double, byte-wise key order, nesting, and a round trip of documents that both readers parse.
#include "Utils/JsonConversion.h"

#include "Qt/krel_qt_string.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// A failed parse is recorded with the text that caused it but does not stop the test. The caller
// still gets the object, in whatever state the parser left it.
krel::json::object parsed(const char* text) {
    krel::json::object value;
    EXPECT_TRUE(krel::json::object::parse(value, krel::string_ref(text))) << text;
    return value;
}

// Takes the keys in the order the dict iterates them and does not sort, so comparing the result
// also checks the order of the dict.
std::vector<std::string> keys(const krel::json::dict& dict) {
    std::vector<std::string> out;
    for (const auto& member : dict)
        out.emplace_back(member.first.data(), std::size_t(member.first.size()));
    return out;
}

TEST(JsonConversion, KindsGoAcrossAndIntegersComeBackAsDoubles) {
    krel::json::object five;
    five.set_int(5);
    const QJsonValue qt = JsonConversion::toQJsonValue(five);
    // Qt has one number type, so isDouble() holds for the integer 5 as well. With the kind gone at
    // this point, the way back can only give double_kind with 5.0.
    ASSERT_TRUE(qt.isDouble());
    EXPECT_EQ(qt.toInteger(), 5);
    const krel::json::object back = JsonConversion::fromQJsonValue(qt);
    EXPECT_EQ(back.get_kind(), krel::json::double_kind);
    EXPECT_EQ(back.to_double(), 5.0);

    const struct {
        QJsonValue qt;
        krel::json::kind kind;
    } cases[] = {
        {QJsonValue(true), krel::json::bool_kind},       {QJsonValue(2.5), krel::json::double_kind},
        {QJsonValue("text"), krel::json::string_kind},   {QJsonValue(QJsonArray()), krel::json::array_kind},
        {QJsonValue(QJsonObject()), krel::json::dict_kind}, {QJsonValue(QJsonValue::Null), krel::json::null_kind},
        {QJsonValue(QJsonValue::Undefined), krel::json::null_kind},
    };
    // Null and Undefined are separate types in Qt but share null_kind here, so that difference
    // does not survive a conversion.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.qt.type()));
        EXPECT_EQ(JsonConversion::fromQJsonValue(c.qt).get_kind(), c.kind);
    }
    EXPECT_TRUE(JsonConversion::fromQJsonValue(QJsonValue(QJsonArray())).array_if()->empty());
    EXPECT_TRUE(JsonConversion::fromQJsonObject(QJsonObject()).empty());
}

TEST(JsonConversion, KeysSortByTheirBytes) {
    QJsonObject object;
    // These two bytes are one non-ASCII letter in UTF-8. Its first byte, 0xC3, is above 'b'
    // (0x62), so the key belongs last; compared as signed chars it would be negative and come
    // first. "a" precedes "ab" as its prefix.
    object.insert(QString::fromUtf8("\xC3\xA4"), 3);
    object.insert("b", 2);
    object.insert("a", 1);
    object.insert("ab", 4);
    EXPECT_EQ(keys(JsonConversion::fromQJsonObject(object)), (std::vector<std::string>{"a", "ab", "b", "\xC3\xA4"}));
}

TEST(JsonConversion, NestedDocumentsRoundTrip) {
    const char* documents[] = {
        R"({"a": [1, [2, {"b": null}], "x\u00e9"], "c": {"d": {"e": [true, false]}}, "f": -0.125})",
        R"([])",
        R"({"": {"": [[[]]]}})",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const krel::json::object library = parsed(text);
        const QJsonValue qt = JsonConversion::toQJsonValue(library);
        const QJsonDocument expected = QJsonDocument::fromJson(QByteArray(text));
        if (expected.isObject())
            EXPECT_EQ(qt.toObject(), expected.object());
        else
            EXPECT_EQ(qt.toArray(), expected.array());
        // Back again: what Qt reads the same way, numbers as doubles on both sides.
        EXPECT_EQ(JsonConversion::toQJsonValue(JsonConversion::fromQJsonValue(qt)), qt);
    }
}

} // namespace
