// Fakes around the GUI events service: an application interface that records what it shows (and
// lets the test pick an alert's option), translations over a small table (printf formatting, as the
// real ones), a call repository whose remote-control listeners the test fires, and a certificate
// verifier whose refusals the test reports. The desktop's tests use them too.
#pragma once

#include "krel_printf.h"
#include "krel_shared_ptr.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/Call/CallRepository.h"
#include "shared/Net/CertificateVerifierService.h"
#include "shared/Translations/TranslationsService.h"

#include <map>
#include <string>
#include <vector>

namespace gui_events_test {

// Copies by pointer and size, so the text needs no terminating zero and the result stays valid
// after the viewed text is gone.
inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// Each alert shown is appended to alerts and stays there after it is closed, so a test addresses
// an alert by its position in the order of showing. The handle returned by showAlert clears the
// alert's open flag, openAlerts counts the flags still set, and pick runs an option's action
// without touching the flag.
class RecordingApp final : public Rurezizer::AppInterfaces::AppInterfaceService {
public:
    struct Alert {
        std::string title;
        std::string message;
        std::vector<AlertOption> options;
        // Shared with the handle from showAlert, which holds it only weakly. Copies of an Alert
        // share the same flag, so a copy taken earlier also sees the closing.
        krel::shared_ptr<bool> open;
    };
    std::vector<Alert> alerts;
    std::vector<std::pair<std::string, std::string>> notifications;

    void bringToFront() override {}
    krel::handle2 showAlert(krel::optional<krel::string> title, krel::optional<krel::string> message,
                            krel::optional<AlertOption> first, krel::optional<AlertOption> second,
                            krel::optional<AlertOption> third) override {
        Alert alert;
        // An absent title or message is recorded as "-", which keeps it apart from one that was
        // given but is empty.
        alert.title = title ? str(title->view()) : "-";
        alert.message = message ? str(message->view()) : "-";
        // Options that are absent leave no gap: with first and third given, options holds two
        // entries and the third is at index 1. The loop goes over pointers so that each option can
        // be moved out of its parameter.
        for (krel::optional<AlertOption>* option : {&first, &second, &third})
            if (*option)
                alert.options.push_back(std::move(**option));
        alert.open = krel::make_shared<bool>(true);
        // Has to be taken before alert is moved into the vector, since alert.open no longer refers
        // to the flag after that. Being weak, it lets the handle act after the record is gone:
        // lock then yields null and nothing is written.
        krel::weak_ptr<bool> open(alert.open);
        alerts.push_back(std::move(alert));
        return krel::make_handle2([open] {
            if (const auto flag = open.lock())
                *flag = false;
        });
    }
    krel::handle2 showSelectDialog(krel::string_ref, const krel::array<krel::string>&,
                                   krel::callback<void(std::int32_t)>) override {
        // The callback is dropped, so a selection is never reported to the caller.
        return {};
    }
    krel::handle2 showProgress(krel::string_ref) override { return {}; }
    void showNotification(krel::string_ref title, krel::string_ref text) override {
        notifications.emplace_back(str(title), str(text));
    }
    bool canOpenUrlScheme(krel::string_ref) override { return false; }
    void openUrlInBrowser(const UrlRequest&) override {}
    void openFolder(krel::string_ref) override {}

    // Runs the action of the alert's option with this label, as a click would.
    bool pick(std::size_t alert, const std::string& label) {
        // An alert index out of range throws from at(), while an unknown label just gives false.
        // With duplicate labels the first one is picked.
        for (AlertOption& option : alerts.at(alert).options)
            if (str(option.label.view()) == label) {
                // An option without an action still counts as picked. Returning straight after the
                // action also matters: an action that shows another alert can make the vector
                // reallocate, and the loop must not go on over the old elements.
                if (option.action)
                    option.action();
                return true;
            }
        return false;
    }
    // For example, with two alerts shown and one closed through its handle, alerts.size() is still
    // 2 and this gives 1.
    std::size_t openAlerts() const {
        std::size_t n = 0;
        for (const Alert& a : alerts)
            n += *a.open ? 1 : 0;
        return n;
    }
};

// Lookups by key all end in find, which reads the table the test fills. The translate and
// tryTranslate family then formats the text found; requests, as opposed to keys, get an empty
// result.
class TableTranslations final : public Rurezizer::Translations::TranslationsService {
public:
    std::map<std::string, std::string> table;
    // Set by the test alone; calling errorListener does not raise it.
    std::int32_t errorCount = 0;
    // Holds one listener: a second subscription replaces the first, and the handle of either one
    // clears whatever is held.
    krel::callback<void(const Rurezizer::Translations::GenericTranslationException&)> errorListener;

    // Gives the table's text as it stands, without the printf formatting that tryTranslate
    // applies.
    krel::optional<Text> getTranslation(const Text& key, krel::optional<int>) override { return find(key); }
    krel::optional<Text> getTranslationOfRequest(const Rurezizer::Translations::TranslationRequest&) override {
        return {};
    }
    krel::array<Text> getAvailableLocalizations() override { return {}; }
    Text translateRequest(const Rurezizer::Translations::TranslationRequest&) override { return Text(); }
    Text translate(const Text& key) override { return translate(key, {}); }
    Text translate(const Text& key, const Arguments& arguments) override {
        const krel::optional<Text> found = tryTranslate(key, arguments);
        // A key missing from the table comes back as the text itself, unformatted and with the
        // arguments ignored, so a test can recognise it by its key.
        return found ? *found : key;
    }
    krel::optional<Text> tryTranslateRequest(const Rurezizer::Translations::TranslationRequest&) override {
        return {};
    }
    krel::optional<Text> tryTranslate(const Text& key) override { return tryTranslate(key, {}); }
    krel::optional<Text> tryTranslate(const Text& key, const Arguments& arguments) override {
        const krel::optional<Text> found = find(key);
        if (!found)
            return {};
        // Runs even when there are no arguments, so each table entry used through here is a printf
        // format and has to escape a literal percent sign.
        return Text(krel::format_printf(found->view(), arguments).view());
    }
    // The count is ignored in all four plural methods: 1 and 5 give the same table entry.
    Text translatePlural(const Text& key, int) override { return translate(key); }
    Text translatePlural(const Text& key, int, const Arguments& arguments) override {
        return translate(key, arguments);
    }
    krel::optional<Text> tryTranslatePlural(const Text& key, int) override { return tryTranslate(key); }
    krel::optional<Text> tryTranslatePlural(const Text& key, int, const Arguments& arguments) override {
        return tryTranslate(key, arguments);
    }
    krel::handle2 subscribeForTranslationsChanges(krel::callback<void()>) override { return {}; }
    krel::handle2 subscribeForTranslationErrors(
        krel::callback<void(const Rurezizer::Translations::GenericTranslationException&)> listener) override {
        errorListener = std::move(listener);
        // Writes through this, so the fake has to outlive the handle.
        return krel::make_handle2([this] { errorListener = {}; });
    }
    std::int32_t getTranslationErrorCount() override { return errorCount; }

private:
    krel::optional<Text> find(const Text& key) const {
        const auto at = table.find(str(key.view()));
        // Only a missing key gives an empty optional; an entry whose text is empty is found and
        // returned as an empty text.
        if (at == table.end())
            return {};
        return Text(krel::array_const_ref<char>(at->second.data(), static_cast<std::int32_t>(at->second.size())));
    }
};

// Callbacks are kept per event under the address the subscriber passes as its key. The test picks
// one of the three maps and hands it to fire to simulate that remote-control event.
class RemoteControlCalls final : public Call::Repository {
public:
    std::map<const void*, EventCallback> hold, unhold, answer;

    krel::array<Listed> listCalls() override { return {}; }

    void addRemoteControlHoldCallback(const void* key, EventCallback callback) override {
        // Adding again under the same key replaces the earlier callback, so a subscriber is called
        // once per event. Removing a key that was never added does nothing.
        hold[key] = std::move(callback);
    }
    void removeRemoteControlHoldCallback(const void* key) override { hold.erase(key); }
    void addRemoteControlUnholdCallback(const void* key, EventCallback callback) override {
        unhold[key] = std::move(callback);
    }
    void removeRemoteControlUnholdCallback(const void* key) override { unhold.erase(key); }
    void addRemoteControlAnswerCallback(const void* key, EventCallback callback) override {
        answer[key] = std::move(callback);
    }
    void removeRemoteControlAnswerCallback(const void* key) override { answer.erase(key); }

    // Calls run in the order of the key addresses, not of registration, and each gets a
    // default-built event. A callback must not remove its own key from the map being fired,
    // because the loop still stands on that entry.
    static void fire(std::map<const void*, EventCallback>& listeners) {
        for (auto& [key, callback] : listeners)
            if (callback)
                callback(EventPointer());
    }
};

// A verifier that keeps the exceptions added and lets the test report refusals.
class FakeVerifier final : public Rurezizer::Net::CertificateVerifierService, public virtual krel::service_base {
public:
    std::vector<std::string> exceptions;
    std::vector<FailureListener> listeners;

    // Reports to each listener without looking at exceptions, so a host that already has one is
    // still reported. The views point into the arguments, so a listener that keeps the texts needs
    // its own copies.
    void fail(const std::string& host, const std::string& fingerprint) {
        for (FailureListener& l : listeners)
            if (l)
                l(krel::array_const_ref<char>(host.data(), static_cast<std::int32_t>(host.size())),
                  krel::array_const_ref<char>(fingerprint.data(), static_cast<std::int32_t>(fingerprint.size())));
    }

    ClientCertificate getClientCertificate(const krel::network::address&) override { return {}; }
    bool verifyChain(const krel::network::address&, Chain) override { return false; }
    void verifyChainAsync(krel::network::certificate_async_operation) override {}
    void addCertificateException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) override {
        // Host and fingerprint are joined with "::", so host "a.org" with fingerprint "AB" is
        // recorded as "a.org::AB".
        exceptions.push_back(str(host) + "::" + str(fingerprint));
    }
    void addCertificateExceptionForChain(krel::array_const_ref<char>, Chain) override {}
    void removeCertificateException(krel::array_const_ref<char>, krel::array_const_ref<char>) override {}
    void removeCertificateExceptionForChain(krel::array_const_ref<char>, Chain) override {}
    void removeAllCertificateExceptionsForHost(krel::array_const_ref<char>) override {}
    // Stays false even after addCertificateException; a test checks what was added through
    // exceptions instead.
    bool hasCertificateException(krel::array_const_ref<char>, krel::array_const_ref<char>) override { return false; }
    bool hasCertificateExceptionForChain(krel::array_const_ref<char>, Chain) override { return false; }
    krel::array_map<krel::string, krel::array<krel::string>> getCertificateExceptions() override { return {}; }
    krel::handle2 subscribeToVerificationFailures(FailureListener listener) override {
        listeners.push_back(std::move(listener));
        // The empty handle cannot unsubscribe: the listener stays for the fake's lifetime, and
        // what it captures has to be valid at each later call of fail.
        return {};
    }
    krel::handle2 subscribeToExceptionChanges(ChangeListener) override { return {}; }
};

// The factory captures the shared pointer and returns that same object each time, so the code
// under test and the test work on one instance. The capture also shares ownership, keeping the
// fake alive as long as the registration holds the factory.
template <class Impl, class Interface>
void registerFake(krel::service_collection& bundle, const krel::shared_ptr<Impl>& fake) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [fake] { return krel::shared_ptr<krel::service_base>(fake); }));
}

} // namespace gui_events_test
