// The cookie jar service: the jar kept in the encrypted file "cookie_jar" of the data folder (the
// core library's encrypted whole-file format, under the key chain's CookieJar key, replaced atomically
// with mode 0600), loaded lazily, saved after every change the jar reports and emptied just before an
// application reset.
//
// Loading: a missing, undecryptable or unreadable file leaves an empty jar, without a message, which
// the next save overwrites; cookies that have expired are dropped as the file is read. Without a key
// (the key chain cannot give one, or gives an empty one) nothing is read and nothing is written: an
// empty key would leave the cookies no better than plain text.
//
// Registered (by the SDK module) under Net::CookieJarService in the ContextFree stage.
//
// Thread: the main thread; the jar's change notice is a message on the main loop that finds the
// service through a weak reference, so a save never runs inside the jar's own update.
#pragma once

#include <memory>

#include "krel_handle.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Keychain/UseCase.h"
#include "shared/Net/CookieJarService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

namespace Rurezizer::Net {

class CookieJarServiceImpl final : public CookieJarService,
                                   public krel::enable_handle2_disposer,
                                   public krel::enable_shared_from_this<CookieJarServiceImpl> {
public:
    CookieJarServiceImpl();
    ~CookieJarServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // CookieJarService
    krel::network::http::cookies* getGlobalCookieJar() override;
    void addCookies(const krel::network::http::cookies& cookies) override;
    void clearCookies() override;

    // The jar, made and loaded first when there is none yet (whatever the preference says).
    krel::network::http::cookies& getOrLoadGlobalCookieJar();
    // Run by the jar's change message: arms the next one, then saves.
    void onCookiesChanged();

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    bool enabled() const;
    void armChangeMessage();
    void load();
    void save();

    [[no_unique_address]] krel::sequence_checker _sequence;
    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<Filesystem::PathService> _paths;
    krel::weak_ptr<Keychain::KeychainService> _keychain;
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>> _keys;
    std::unique_ptr<krel::network::http::cookies> _jar;
};

} // namespace Rurezizer::Net
