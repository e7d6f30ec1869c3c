// Helpers of the web-engine tests: waiting on the engine's signals, a page of a test profile whose
// scripts report through the document title, a content URI service of the test's own, and a desktop
// opener that records what it was handed.
#pragma once

#include "Utils/SystemOpener.h"
#include "krel_handle.h"
#include "krel_serializer.h"
#include "shared/Content/ContentURIService.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace web_test {

// Runs the event loop until the condition holds; false when it still does not after a minute, which
// only a fault makes happen (the engine answers in well under a second).
inline bool waitUntil(const std::function<bool()>& condition) {
    const QDeadlineTimer deadline(60000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// The desktop opener of a test: records every address, answers as told.
class RecordingOpener final : public SystemOpener {
public:
    explicit RecordingOpener(bool answer = true) : _answer(answer) {}
    bool openUrl(const QUrl& url) override {
        opened.push_back(url);
        return _answer;
    }
    std::vector<QUrl> opened;

private:
    bool _answer;
};

// A content URI service over a table of items: a URI of the table is answered from the event loop,
// one not in it with nothing; a URI in `held` gets no answer until the test releases it, and what
// became of its handle is recorded.
class TableContent final : public Rurezizer::Content::ContentURIService {
public:
    std::map<std::string, std::string> items;
    std::vector<std::string> held;
    std::vector<std::string> asked;
    int cancelled = 0;
    std::vector<krel::one_shot_callback<void(krel::deserializer2)>> pending;

    bool isContentUri(krel::array_const_ref<char>) override { return true; }
    krel::optional<krel::string> createContentUri(krel::array_const_ref<char>,
                                                  krel::array_const_ref<krel::string>) override {
        return {};
    }
    // The handler must never ask for providers kept from outside URIs.
    int nativeAsked = 0;
    krel::handle2 resolveNativeContentUri(krel::array_const_ref<char> uri,
                                          krel::one_shot_callback<void(krel::deserializer2)> completion) override {
        ++nativeAsked;
        return resolveContentUri(uri, std::move(completion));
    }
    krel::handle2 resolveContentUri(krel::array_const_ref<char> uri,
                                    krel::one_shot_callback<void(krel::deserializer2)> completion) override {
        const std::string text(uri.data(), static_cast<std::size_t>(uri.size()));
        asked.push_back(text);
        auto alive = std::make_shared<bool>(true);
        if (std::find(held.begin(), held.end(), text) != held.end()) {
            pending.push_back(std::move(completion));
            return krel::make_handle2([this, alive] {
                *alive = false;
                ++cancelled;
            });
        }
        auto shared = std::make_shared<krel::one_shot_callback<void(krel::deserializer2)>>(std::move(completion));
        const auto found = items.find(text);
        const std::string body = found == items.end() ? std::string() : found->second;
        const bool known = found != items.end();
        QTimer::singleShot(0, [shared, alive, body, known] {
            if (!*alive)
                return;
            if (!known) {
                (*shared)(krel::deserializer2());
                return;
            }
            krel::array<unsigned char> bytes;
            bytes.append(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(body.data()),
                                                               static_cast<std::int32_t>(body.size())));
            (*shared)(krel::deserializer2::make<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(std::move(bytes)));
        });
        return krel::make_handle2([this, alive] {
            if (*alive)
                ++cancelled;
            *alive = false;
        });
    }
};

// A page of its own off-the-record profile, whose scripts end by setting the document title.
class TestPage {
public:
    TestPage() : profile(std::make_unique<QWebEngineProfile>()), page(std::make_unique<QWebEnginePage>(profile.get())) {
        QObject::connect(page.get(), &QWebEnginePage::loadFinished, [this](bool ok) { loads.push_back(ok); });
        QObject::connect(page.get(), &QWebEnginePage::titleChanged, [this](const QString& t) { title = t; });
    }
    ~TestPage() {
        page.reset();
        profile.reset();
    }

    // Loads the HTML as a document of the base URL's origin and waits until it has loaded.
    bool show(const QString& html, const QUrl& base) {
        const std::size_t before = loads.size();
        page->setHtml(html, base);
        return waitUntil([&] { return loads.size() > before; }) && loads.back();
    }
    // Runs the script and waits until the title is the text it ends in (any text but the one before).
    QString titleAfter(const QString& script) {
        const QString before = title;
        page->runJavaScript(script);
        waitUntil([&] { return title != before && !title.isEmpty(); });
        return title;
    }

    std::unique_ptr<QWebEngineProfile> profile;
    std::unique_ptr<QWebEnginePage> page;
    std::vector<bool> loads;
    QString title;
};

} // namespace web_test
