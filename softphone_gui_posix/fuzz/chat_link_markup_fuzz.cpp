// libFuzzer target: a remote chat text turned into a label's rich text. Properties, read back with
// QTextDocument as the label reads it:
//  - only text, anchors and line breaks: no image, table, frame, list or second paragraph;
//  - every anchor's href starts with a scheme the link patterns name (or "www");
//  - a text that does not read as markup shows exactly as it came (line breaks as line separators).
// Seeds: the link tables of the text helpers' tests (softphone_gui_posix/tests/text_utils_test.cpp).
#include "Utils/QWidgetUtils.h"

#include "fuzz_support.h"

#include <QGuiApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

bool allowedHref(const QString& href) {
    for (const char* prefix : {"http://", "https://", "ftp://", "tel:", "sip:", "sips:", "www"})
        if (href.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static int argc = 1;
    static char name[] = "chat_link_markup_fuzz";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static std::unique_ptr<QGuiApplication> application = std::make_unique<QGuiApplication>(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const QString message = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString html = QWidgetUtils::linkifyText(message);
    QTextDocument document;
    document.setHtml(html);
    FUZZ_CHECK(document.rootFrame()->childFrames().isEmpty());
    FUZZ_CHECK(document.blockCount() == 1);
    QString shown;
    for (auto it = document.begin().begin(); !it.atEnd(); ++it) {
        const QTextCharFormat format = it.fragment().charFormat();
        FUZZ_CHECK(!format.isImageFormat());
        if (format.isAnchor()) {
            FUZZ_CHECK(allowedHref(format.anchorHref()));
        }
        shown += it.fragment().text();
    }
    if (!Qt::mightBeRichText(message)) {
        shown.replace(QChar::LineSeparator, QLatin1Char('\n'));
        // HTML folds runs of white space (carriage returns among them) and cannot carry a NUL.
        FUZZ_CHECK(shown.simplified() == message.simplified() || message.contains(QChar(0)));
    }
    return 0;
}
