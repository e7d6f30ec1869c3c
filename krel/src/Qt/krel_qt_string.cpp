#include "Qt/krel_qt_string.h"

namespace krel::qt {

QString to_qstring(krel::string_ref text) {
    return QString::fromUtf8(text.data(), text.size());
}

krel::string to_string(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return krel::string(krel::string_ref(utf8.constData(), static_cast<std::int32_t>(utf8.size())));
}

} // namespace krel::qt
