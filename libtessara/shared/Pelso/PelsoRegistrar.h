// An account's settings handed to the Pelso relay by one HTTP POST: a flat form of named fields
// computed from the account, a few shared preferences and SDK services, with a checksum over the
// fields (the same checksum the relay agent's UDP messages carry, so that the relay can tell whether
// the document it holds is current).
//
// The body is "data[name]=value" pairs, percent-encoded, in the order of the field table, then the
// checksum. A relay on this machine (local relay) is reached over plain HTTP; with a local protection
// key the body goes sealed (AES-128-GCM, raw-key container) under the protected content type, and when
// sealing fails nothing is sent: the body holds the SIP password and must never go out in the clear
// under a content type that promises protection. Without a key the local post is plain text on the
// loopback interface, kept for local relays that have no key, and logged as a Warning. Any other
// relay is reached over HTTPS.
//
// The checksum is the SHA-1 of "name=value:" over the present fields but appid and version, as 40
// upper-case hexadecimal digits. The sealed client certificate's container has fresh random salts on
// every sealing, so the checksum takes that field's value in its clear form: an unchanged account
// keeps its checksum, and the relay, which opens the container with the proxy password, recomputes it.
//
// `Inputs` is everything besides the account that a document depends on; `Inputs::current()` reads it
// from the SDK (runtime and locale services, the do-not-disturb plan, the shared keys, the context's
// relay key). The operations without an `Inputs` read it each time.
//
// A registrar carries at most one post: a new post replaces the client, the completion and
// `postedChecksum`; destroying the registrar ends its request and no completion follows.
//
// Thread: the main thread that carries the core message loop (the HTTP client's dispatcher); no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_net_http_client.h"
#include "krel_net_tls_options.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/OfficeHours/DndDataManager.h"
#include "shared/Registrator/Account.h"

namespace krel::network {
class communicator2;
}

namespace Rurezizer::Pelso {

class Registrar {
public:
    struct Inputs {
        // RuntimeInfoService: the application identifier and version; the device tag, none when the
        // service is not available.
        krel::string appId;
        krel::string version;
        krel::optional<krel::string> deviceTag;
        // LocaleService: the current language; empty without one.
        krel::string language;
        // Shared keys.
        bool immediateDnd = false;
        bool vmcheck = false;
        bool showMissedCallNotifications = true;
        bool forwardingEnabled = false;
        krel::string forwardingNumber;
        krel::string activationCode;
        std::int32_t localPelsoHttpListeningPort = 5000;
        // The local relay's protection key (decoded); empty when none is set.
        krel::array<unsigned char> localProtectionKey;
        // The local time zone's offset from UTC now, in minutes.
        std::int32_t utcOffsetMinutes = 0;
        // The plan the do-not-disturb service holds; none without the service or a plan.
        krel::optional<DndDataManager> dndPlan;
        // The TLS options of the context's network communicator.
        krel::network::tls_options tlsOptions;
        // The account's file ringtones of kind "call" and "text" (the last file entry); none when the
        // account has no file ringtone of that kind.
        krel::optional<krel::string> callRingtone;
        krel::optional<krel::string> textRingtone;

        // From the SDK's services as they are now, for the account's ringtones.
        static Inputs current(const Registrator::Account& account);
    };

    using Completion = krel::callback<void(bool)>;

    struct Field {
        const char* name;
        // None: the field is absent (from the body and the checksum).
        krel::optional<krel::string> (*serialize)(const Registrator::Account&, const Inputs&, bool forChecksum);
        bool excludedFromChecksum;
    };
    static constexpr std::int32_t fieldCount = 66;
    static const Field fields[fieldCount];

    // Posts through HTTP clients on the communicator, which must outlive the registrar. `options` are
    // the clients' request options.
    explicit Registrar(krel::network::communicator2& communicator, krel::network::http::client_options options = {});
    ~Registrar();
    Registrar(const Registrar&) = delete;
    Registrar& operator=(const Registrar&) = delete;

    // Starts the POST; true when the HTTP request was started. The completion is called at most once,
    // later, with true exactly when the relay answered status "200"; after a false return never.
    [[nodiscard]] bool post(const Registrator::Account& account, Completion completion);
    [[nodiscard]] bool post(const Registrator::Account& account, const Inputs& inputs, Completion completion);

    static krel::string checksum(const Registrator::Account& account);
    static krel::string checksum(const Registrator::Account& account, const Inputs& inputs);
    // The body exactly as a post would send it; empty when it would have to be sealed and sealing
    // failed (nothing would be sent).
    static krel::string formData(const Registrator::Account& account);
    static krel::string formData(const Registrator::Account& account, const Inputs& inputs);

    // The form with the checksum; sealed with `key` when it is not empty. None when sealing fails.
    static krel::optional<krel::string> buildForm(const Registrator::Account& account, const Inputs& inputs,
                                                  const krel::string& checksum, krel::array_const_ref<unsigned char> key);
    // "&" unless the body is empty, then data[name] and the value, both percent-encoded.
    static void appendFormField(krel::string& body, krel::string_ref name, krel::string_ref value);
    // Keeps ASCII letters, digits and -_.!~*'():@; every other byte becomes %XX (upper case).
    static void appendPercentEncoded(krel::string& out, krel::string_ref text);

    const krel::string& postedChecksum() const noexcept { return _postedChecksum; }
    const krel::error_stack& errors() const noexcept { return _errors; }

private:
    void onPostFinished(krel::network::http::client& client);

    krel::network::communicator2& _communicator;
    krel::network::http::client_options _options;
    // The request's body, kept for the client while it runs.
    krel::network::http::request_body _body;
    Completion _completion;
    krel::string _postedChecksum;
    krel::error_stack _errors;
    // Last: destroyed first, so its request ends before the rest goes.
    std::unique_ptr<krel::network::http::client> _client;
};

} // namespace Rurezizer::Pelso
