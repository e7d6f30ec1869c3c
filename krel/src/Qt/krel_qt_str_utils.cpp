#include "Qt/krel_qt_str_utils.h"

#include "krel_translator.h"

#include <QByteArray>
#include <QChar>
#include <QMetaType>
#include <QStringView>

#include <cmath>
#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace krel::qt {

namespace {

// The first surrogate without its partner, or -1. Qt's encoder writes such a code unit as "?".
qsizetype first_unpaired_surrogate(QStringView text) noexcept {
    const char16_t* units = text.utf16();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = units[i];
        if (!QChar::isSurrogate(unit))
            continue;
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(units[i + 1])) {
            ++i;
            continue;
        }
        return i;
    }
    return -1;
}

QByteArray utf8_of(const QString& text) {
    const qsizetype unpaired = first_unpaired_surrogate(text);
    if (unpaired < 0)
        return text.toUtf8();
    QString repaired = text;
    char16_t* units = reinterpret_cast<char16_t*>(repaired.data());
    const qsizetype size = repaired.size();
    for (qsizetype i = unpaired; i < size; ++i) {
        const char16_t unit = units[i];
        if (!QChar::isSurrogate(unit))
            continue;
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(units[i + 1]))
            ++i;
        else
            units[i] = QChar::ReplacementCharacter;
    }
    return repaired.toUtf8();
}

krel::string copy_of(krel::array_const_ref<char> text) { return krel::string(text); }

// Appends the argument as the service takes it; an argument that holds nothing adds nothing.
void append_converted(krel::array<translation::argument>& out, const translation_arg& argument) {
    argument.dispatch([&]<std::size_t I>(const translation_arg_alternatives::alternative<I>& value) {
        using held = translation_arg_alternatives::alternative<I>;
        if constexpr (std::is_same_v<held, QString>)
            out.emplace_back(to_string(value));
        else if constexpr (std::is_same_v<held, krel::string>)
            out.emplace_back(copy_of(value.view()));
        else if constexpr (std::is_same_v<held, krel::array_const_ref<char>>)
            out.emplace_back(copy_of(value));
        else if constexpr (std::is_same_v<held, krel::stable_array<char>>)
            out.emplace_back(copy_of(value.view()));
        else if constexpr (std::is_same_v<held, int>)
            out.emplace_back(std::int32_t{value});
        else if constexpr (std::is_same_v<held, bool>)
            out.emplace_back(std::int32_t{value ? 1 : 0});
        else if constexpr (std::is_same_v<held, double>)
            out.emplace_back(value);
        else if constexpr (std::is_same_v<held, const char*>)
            // A service formatting the text would read through a null address.
            out.emplace_back(value != nullptr ? value : "");
        else
            static_assert(sizeof(held) == 0, "every alternative is converted");
    });
}

template <class Integer> translation_arg integer_argument(Integer value) {
    if (std::in_range<int>(value))
        return translation_arg(static_cast<int>(value));
    // Qt's conversion to int would keep the low 32 bits and show another number.
    return translation_arg(QString::number(value));
}

template <class Integer> int clamped(Integer value) noexcept {
    if (std::cmp_less(value, std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (std::cmp_greater(value, std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

} // namespace

namespace hidden {

std::int32_t checked_length(qsizetype length, std::int32_t limit) {
    if (length > limit)
        throw_capacity_too_large(KREL_LOCATION);
    return static_cast<std::int32_t>(length);
}

} // namespace hidden

QString to_qstring(const krel::stable_array<char>& text) { return to_qstring(text.view()); }

QString to_qstring(krel::array_const_ref<char> text) { return QString::fromUtf8(text.data(), text.size()); }

QString to_qstring(const krel::string& text) { return to_qstring(text.view()); }

QString to_qstring(krel::array_const_ref<char16_t> text) {
    // Not QString::fromUtf16, which takes a leading U+FEFF for a byte-order mark and drops it, and byte-swaps
    // the whole text after a leading U+FFFE.
    return QString(reinterpret_cast<const QChar*>(text.data()), text.size());
}

krel::string to_string(const QString& text) {
    const QByteArray utf8 = utf8_of(text);
    const std::int32_t length = hidden::checked_length(utf8.size(), krel::string::capacity_limit());
    return krel::string(krel::array_const_ref<char>(utf8.constData(), length));
}

krel::array<char16_t> to_wstring(const QString& text) {
    krel::array<char16_t> out;
    if (text.isEmpty())
        return out;
    const std::int32_t length = hidden::checked_length(text.size(), krel::array<char16_t>::capacity_limit());
    out.resize(length);
    std::copy_n(reinterpret_cast<const char16_t*>(text.utf16()), length, out.begin());
    return out;
}

krel::stable_array<char> translate(const QString& key, const krel::array<translation_arg>& arguments,
                                   krel::optional<int> count) {
    const krel::string utf8_key = to_string(key);
    return translate(utf8_key.view(), arguments, count);
}

krel::stable_array<char> translate(krel::array_const_ref<char> key, const krel::array<translation_arg>& arguments,
                                   krel::optional<int> count) {
    const krel::shared_ptr<translation::translator> service = translation::current_translator(KREL_LOCATION);
    if (!service)
        return krel::stable_array<char>(key);

    krel::array<translation::argument> converted;
    converted.reserve(arguments.size());
    for (const translation_arg& argument : arguments)
        append_converted(converted, argument);

    const krel::stable_array<char> shared_key(key);
    if (count)
        return service->translate(shared_key, std::int32_t{*count}, converted);
    return service->translate(shared_key, converted);
}

krel::array<translation_arg> to_translation_args(const QVariantList& list) {
    krel::array<translation_arg> out;
    out.reserve(hidden::checked_length(list.size(), krel::array<translation_arg>::capacity_limit()));
    for (const QVariant& element : list) {
        switch (element.typeId()) {
        case QMetaType::Bool:
            out.emplace_back(element.toBool());
            break;
        case QMetaType::Short:
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
            out.push_back(integer_argument(element.toLongLong()));
            break;
        case QMetaType::UShort:
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            out.push_back(integer_argument(element.toULongLong()));
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            out.emplace_back(element.toDouble());
            break;
        default:
            // A QString is its own conversion.
            out.emplace_back(element.toString());
            break;
        }
    }
    return out;
}

krel::optional<int> to_translation_count(const QVariant& count) {
    if (!count.isValid())
        return {};
    switch (count.typeId()) {
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return clamped(count.toLongLong());
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return clamped(count.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double value = count.toDouble();
        if (std::isnan(value))
            return {};
        if (value <= std::numeric_limits<int>::min())
            return std::numeric_limits<int>::min();
        if (value >= std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
        return static_cast<int>(std::lround(value));
    }
    default: {
        bool converted = false;
        const int value = count.toInt(&converted);
        if (!converted)
            return {};
        return value;
    }
    }
}

} // namespace krel::qt

namespace krel {

stable_array<char> to_upper_shared(stable_array<char>& text) {
    string upper(text.view());
    // Not the C library's toupper: under a single-byte locale it would change bytes of UTF-8 sequences
    // (0xE9 to 0xC9 under Latin-1), and a byte above 0x7F is a negative char it may not be given.
    for (char& byte : upper) {
        if (byte >= 'a' && byte <= 'z')
            byte = static_cast<char>(byte - 'a' + 'A');
    }
    text = stable_array<char>(std::move(upper));
    return text;
}

} // namespace krel
