// The certificate exceptions (in memory and in their encrypted file), the chain fingerprint, the
// verifier's synchronous and pooled checks, and the verifier service over them. No network: the
// platform check is scripted; the TLS suite (certificate_tls_test.cpp) uses real servers.
#include "shared/Net/Impl/CertificateVerifierServiceImpl.h"

#include "certificate_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "sdk_test_support.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/Net/CertificateVerifierFactoryService.h"
#include "shared/Net/Impl/CertificateVerifierFactoryServiceImpl_Empty.h"
#include "shared/Security/Certificates/DummyVerifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using cert_test::Chain;
using cert_test::FixedKeys;
using cert_test::listed;
using cert_test::named;
using cert_test::ScriptedVerifier;
using cert_test::str;
using Security::Certificates::VerifierBase;
using storage_test::kstring;

krel::string_ref ref(const std::string& s) {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A data folder, its path service and a key store, shared by verifiers made one after another (a
// restart is a new verifier over the same folder).
struct Store {
    storage_test::TempFolder folder;
    krel::shared_ptr<orm_test::FolderPathService> paths = krel::make_shared<orm_test::FolderPathService>(folder.text());
    krel::shared_ptr<FixedKeys> keys = krel::make_shared<FixedKeys>(cert_test::testKey);

    std::unique_ptr<ScriptedVerifier> verifier() {
        return std::make_unique<ScriptedVerifier>(krel::weak_ptr<Rurezizer::Filesystem::PathService>(paths),
                                                  krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keys));
    }
    std::string file() const { return folder / "ssl.exceptions"; }
};

// ---- fingerprints and the map

TEST(CertificateFingerprint, HashesEveryCertificateInOrderEachFollowedByAColon) {
    struct {
        std::vector<std::string> chain;
        const char* sha1; // of the certificates joined with ":" after each (Python's hashlib)
    } cases[] = {
        {{"A", "B"}, "391e4b5c18653ad04e9224324ac5ae78f72360f1"},
        {{"B", "A"}, "7459ea4a82e7e07336379d5e14d9eabf91f6c6c8"},
        {{"AB"}, "fb357c5a97041347ee7c552844e80649a6ae0819"},
        {{}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sha1);
        EXPECT_EQ(str(VerifierBase::chainFingerprint(Chain(c.chain).view()).view()), c.sha1);
    }
}

TEST(CertificateExceptions, HostsFoldToLowerCaseAndListsStaySortedWithoutDuplicates) {
    Store s;
    auto v = s.verifier();
    v->addException("Example.COM", "bb");
    v->addException("example.com", "aa");
    v->addException("EXAMPLE.com", "bb");
    v->addException("other.test", "cc");
    EXPECT_EQ(listed(v->exceptions()), "example.com=aa,bb;other.test=cc;");
    EXPECT_TRUE(v->hasException("eXample.Com", "aa"));
    // Fingerprints compare exactly.
    EXPECT_FALSE(v->hasException("example.com", "AA"));

    v->removeException("example.com", "zz");
    EXPECT_EQ(listed(v->exceptions()), "example.com=aa,bb;other.test=cc;");
    v->removeException("EXAMPLE.COM", "aa");
    v->removeException("example.com", "bb");
    EXPECT_EQ(listed(v->exceptions()), "other.test=cc;");
    v->removeAllExceptions("Other.Test");
    EXPECT_TRUE(v->exceptions().empty());
}

// ---- the file

TEST(CertificateExceptionsFile, SealedUnderTheCertificateKeyAndReadBackAfterARestart) {
    Store s;
    {
        auto v = s.verifier();
        ASSERT_TRUE(v->saveExceptions());
        EXPECT_EQ(readAll(s.file()).size(), 28u);
        EXPECT_EQ(s.keys->lastUseCase, Rurezizer::Keychain::UseCase::Kind::Certificate);
        v->addException("b.test", "f2");
        v->addException("b.test", "f1");
        v->addException("a.test", "f3");
        ASSERT_TRUE(v->saveExceptions());
    }
    struct stat st {};
    ASSERT_EQ(::stat(s.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Python reads the layout: ciphertext, 16-byte tag, 12-byte nonce, AES-GCM without associated data.
    const std::string script = s.folder / "open.py";
    storage_test::writeFile(script, "import sys\n"
                                    "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                                    "d = open(sys.argv[1], 'rb').read()\n"
                                    "body, nonce = d[:-12], d[-12:]\n"
                                    "sys.stdout.write(AESGCM(sys.argv[2].encode()).decrypt(nonce, body, None).decode())\n");
    int status = -1;
    const std::string plain =
        storage_test::run("/usr/bin/python3 " + script + " " + s.file() + " " + cert_test::testKey, status);
    ASSERT_EQ(status, 0) << plain;
    EXPECT_EQ(plain, "a.test=f3\nb.test=f1,f2\n");

    auto restarted = s.verifier();
    restarted->addException("c.test", "f4");
    ASSERT_TRUE(restarted->loadExceptions());
    // Loading adds to what memory holds.
    EXPECT_EQ(listed(restarted->exceptions()), "a.test=f3;b.test=f1,f2;c.test=f4;");
}

TEST(CertificateExceptionsFile, WeReadWhatPythonSealsWithBlanksTrimmedAndBadLinesSkipped) {
    Store s;
    const std::string script = s.folder / "seal.py";
    storage_test::writeFile(script,
                            "import os, sys\n"
                            "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                            "text = b' Host.A = fp1 , fp2 \\nnoequals\\n\\na=b=c\\nCAPS=x\\nempty=\\n'\n"
                            "nonce = os.urandom(12)\n"
                            "open(sys.argv[1], 'wb').write(AESGCM(sys.argv[2].encode()).encrypt(nonce, text, None) + nonce)\n");
    int status = -1;
    const std::string out = storage_test::run("/usr/bin/python3 " + script + " " + s.file() + " " + cert_test::testKey, status);
    ASSERT_EQ(status, 0) << out;
    auto v = s.verifier();
    ASSERT_TRUE(v->loadExceptions());
    EXPECT_EQ(listed(v->exceptions()), "CAPS=x;Host.A=fp1,fp2;");
    // A host stored in capitals is kept as written and never matches a (lower-cased) look-up.
    EXPECT_FALSE(v->hasException("CAPS", "x"));
    EXPECT_FALSE(v->hasException("host.a", "fp1"));
}

TEST(CertificateExceptionsFile, ShortForeignOrDamagedFilesLoadAsNoExceptions) {
    Store s;
    {
        auto v = s.verifier();
        v->addException("a.test", "f1");
        ASSERT_TRUE(v->saveExceptions());
    }
    const std::string sealed = readAll(s.file());
    std::string tampered = sealed;
    tampered[0] = static_cast<char>(tampered[0] ^ 1);
    struct {
        const char* what;
        std::string bytes;
        std::string key;
    } cases[] = {
        {"empty", "", cert_test::testKey},
        {"27 bytes", std::string(27, 'x'), cert_test::testKey},
        {"another key", sealed, "fedcba9876543210"},
        {"a changed byte", tampered, cert_test::testKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage_test::writeFile(s.file(), c.bytes);
        s.keys->key = c.key;
        auto v = s.verifier();
        EXPECT_TRUE(v->loadExceptions());
        EXPECT_TRUE(v->exceptions().empty());
    }
    std::filesystem::remove(s.file());
    s.keys->key = cert_test::testKey;
    EXPECT_FALSE(s.verifier()->loadExceptions());
}

TEST(CertificateExceptionsFile, WithoutAUsableKeyNothingIsReadOrWritten) {
    Store s;
    {
        auto v = s.verifier();
        v->addException("a.test", "f1");
        ASSERT_TRUE(v->saveExceptions());
    }
    const std::string before = readAll(s.file());
    for (const std::string& key : {std::string(), std::string("short"), std::string(20, 'k')}) {
        SCOPED_TRACE(key.size());
        s.keys->key = key;
        auto v = s.verifier();
        v->addException("b.test", "f2");
        EXPECT_FALSE(v->saveExceptions());
        EXPECT_EQ(readAll(s.file()), before);
        EXPECT_FALSE(v->loadExceptions());
        EXPECT_EQ(listed(v->exceptions()), "b.test=f2;");
    }
}

TEST(CertificateExceptionsFile, ASaveReplacesTheFileInsteadOfWritingIntoIt) {
    Store s;
    auto v = s.verifier();
    v->addException("a.test", "f1");
    ASSERT_TRUE(v->saveExceptions());
    // A second name for the old file: written in place, it would change too.
    const std::string old = s.folder / "old";
    ASSERT_EQ(::link(s.file().c_str(), old.c_str()), 0);
    const std::string before = readAll(old);
    v->addException("b.test", "f2");
    ASSERT_TRUE(v->saveExceptions());
    EXPECT_EQ(readAll(old), before);
    EXPECT_NE(readAll(s.file()), before);
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(s.folder.path()))
        entries += e.path().filename() == "ssl.exceptions" || e.path().filename() == "old" ? 0 : 1;
    EXPECT_EQ(entries, 0) << "a temporary file was left behind";
}

TEST(CertificateExceptionsFile, PlainTextRoundTrips) {
    // The seeds of the fuzz target: every line form the reader meets.
    const char* texts[] = {"a.test=f1,f2\nb.test=f3\n", " Host.A = fp1 , fp2 \n", "a=b=c\nnoequals\n\n",
                           "x=,,y,\n", "=f\n", ""};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        record_fuzz_seed("cert_exceptions_fuzz", std::string_view(text));
        Security::Certificates::ExceptionMap first;
        VerifierBase::parseExceptions(krel::string_ref(text), first);
        const krel::string written = VerifierBase::formatExceptions(first);
        Security::Certificates::ExceptionMap second;
        VerifierBase::parseExceptions(written.view(), second);
        EXPECT_EQ(listed(second), listed(first));
    }
}

// ---- checks

TEST(CertificateVerifierChecks, AnExceptionAcceptsWithoutThePlatformAndARefusalIsReported) {
    Store s;
    auto v = s.verifier();
    std::vector<std::string> failures;
    v->setFailureCallback([&](krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) {
        failures.push_back(str(host) + " " + str(fingerprint));
    });
    const Chain chain({"leaf", "ca"});
    const std::string fp = str(VerifierBase::chainFingerprint(chain.view()).view());

    EXPECT_FALSE(v->verifySync(named("Server.Test"), chain.view()));
    ASSERT_EQ(failures.size(), 1u);
    // Reported with the host as the address gives it.
    EXPECT_EQ(failures[0], "Server.Test " + fp);

    v->addException("server.test", ref(fp));
    EXPECT_TRUE(v->verifySync(named("SERVER.test"), chain.view()));
    EXPECT_EQ(v->calls, 1);

    v->accept = true;
    EXPECT_TRUE(v->verifySync(named("other.test"), chain.view()));
    EXPECT_EQ(failures.size(), 1u);
    // A numeric peer is named by its address text.
    krel::network::address numeric;
    numeric.ipv4 = 0x7F000001;
    EXPECT_TRUE(v->verifySync(numeric, chain.view()));
    EXPECT_EQ(v->lastHost, "127.0.0.1");
}

// An operation as a TLS socket hands it over; the record shows the verdict once completed.
struct Operation {
    Operation(const std::string& host, const std::vector<std::string>& chain, bool wantsClientCertificate) {
        record = krel::make_shared<krel::network::certificate_async_operation::info>();
        record->endpoints.remote = named(host);
        auto certificates = krel::make_shared<krel::array<krel::string>>();
        for (const std::string& c : chain)
            certificates->push_back(kstring(c));
        record->chain = certificates;
        record->client_certificate_requested = wantsClientCertificate;
        record->trusted = true; // so that a rejection shows
    }
    krel::network::certificate_async_operation take() { return krel::network::certificate_async_operation(record); }
    krel::shared_ptr<krel::network::certificate_async_operation::info> record;
};

TEST(CertificateVerifierChecks, PooledChecksCompleteTheOperationThenReportRefusals) {
    krel::message_pump pump;
    Store s;
    auto v = s.verifier();
    std::vector<std::string> events;
    v->setFailureCallback([&](krel::array_const_ref<char> host, krel::array_const_ref<char>) {
        events.push_back("failure " + str(host));
    });
    int asked = 0;
    auto identity = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
    const Security::Certificates::ClientCertificateSource source([&](const krel::network::address&) {
        ++asked;
        return Security::Certificates::ClientCertificate(identity);
    });

    // An exception: completed within the call, accepted, and no certificate although one was asked for.
    Operation excepted("server.test", {"leaf"}, true);
    v->addException("server.test", VerifierBase::chainFingerprint(Chain({"leaf"}).view()).view());
    v->verifyAsync(excepted.take(), source);
    EXPECT_TRUE(excepted.record->trusted);
    EXPECT_FALSE(excepted.record->client_certificate);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(v->calls, 0);

    v->accept = true;
    Operation accepted("server.test", {"other"}, true);
    v->verifyAsync(accepted.take(), source);
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(pump.run_until([&] { return v->runningChecks() == 0; }, 5000));
    EXPECT_TRUE(accepted.record->trusted);
    EXPECT_EQ(accepted.record->client_certificate.get(), identity.get());
    EXPECT_TRUE(events.empty());

    v->accept = false;
    Operation refused("Server.Test", {"other"}, false);
    v->verifyAsync(refused.take(), source);
    EXPECT_TRUE(events.empty()) << "reported before the operation was completed";
    ASSERT_TRUE(pump.run_until([&] { return v->runningChecks() == 0; }, 5000));
    EXPECT_FALSE(refused.record->trusted);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(events, std::vector<std::string>{"failure Server.Test"});

    // A verifier that goes while its check waits reports nothing, and the operation is refused.
    Operation orphan("server.test", {"other"}, false);
    v->accept = true;
    v->verifyAsync(orphan.take(), source);
    v.reset();
    pump.run_for(50);
    EXPECT_FALSE(orphan.record->trusted);
    EXPECT_EQ(events.size(), 1u);
}

// ---- the service

class ScriptedFactory final : public Rurezizer::Net::CertificateVerifierFactoryService, public krel::service_base {
public:
    explicit ScriptedFactory(Store* store) : store(store) {}
    krel::auto_ptr<VerifierBase> createVerifier() override {
        if (!store)
            return {};
        auto made = store->verifier();
        last = made.get();
        return krel::auto_ptr<VerifierBase>(made.release());
    }
    Store* store;
    ScriptedVerifier* last = nullptr;
};

struct ServiceFixture {
    explicit ServiceFixture(bool withFactory = true)
        : factory(krel::make_shared<ScriptedFactory>(withFactory ? &store : nullptr)) {}
    std::unique_ptr<Rurezizer::Net::CertificateVerifierServiceImpl> start() {
        auto service = std::make_unique<Rurezizer::Net::CertificateVerifierServiceImpl>(
            krel::weak_ptr<Rurezizer::Account::AccountService>(),
            krel::weak_ptr<Rurezizer::Net::CertificateVerifierFactoryService>(factory),
            krel::weak_ptr<Events::SdkBus>(bus));
        service->services_started();
        return service;
    }
    krel::message_pump pump;
    Store store;
    krel::shared_ptr<ScriptedFactory> factory;
    krel::shared_ptr<Events::BusImpl> bus = krel::make_shared<Events::BusImpl>();
};

TEST(CertificateVerifierService, EveryChangeIsSavedAndAnnouncedAfterTheCallReturns) {
    ServiceFixture f;
    auto service = f.start();
    int changes = 0;
    krel::handle2 subscription = service->subscribeToExceptionChanges([&] { ++changes; });
    int lateChanges = 0;
    krel::handle2 released = service->subscribeToExceptionChanges([&] { ++lateChanges; });

    service->addCertificateException("Server.Test", "f1");
    EXPECT_EQ(changes, 0);
    released = krel::handle2();
    service->addCertificateException("server.test", "f1");
    // Removing what is not there still saves and announces.
    service->removeCertificateException("server.test", "zz");
    f.pump.run_until_idle();
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(lateChanges, 0);
    EXPECT_EQ(listed(service->getCertificateExceptions()), "server.test=f1;");
    EXPECT_TRUE(service->hasCertificateException("SERVER.TEST", "f1"));

    const Chain chain({"leaf"});
    service->addCertificateExceptionForChain("chain.test", chain.view());
    EXPECT_TRUE(service->hasCertificateExceptionForChain("chain.test", chain.view()));
    service->removeCertificateExceptionForChain("chain.test", chain.view());
    service->removeAllCertificateExceptionsForHost("Server.Test");
    f.pump.run_until_idle();
    EXPECT_EQ(changes, 6);
    EXPECT_TRUE(service->getCertificateExceptions().empty());

    // The file followed every change: a restart finds what the last change left.
    service->addCertificateException("kept.test", "f9");
    service.reset();
    auto restarted = f.start();
    EXPECT_EQ(listed(restarted->getCertificateExceptions()), "kept.test=f9;");
}

TEST(CertificateVerifierService, RefusedChainsReachTheFailureListenersWithTheHostAsGiven) {
    ServiceFixture f;
    auto service = f.start();
    std::vector<std::string> failures;
    krel::handle2 a = service->subscribeToVerificationFailures(
        [&](krel::array_const_ref<char> host, krel::array_const_ref<char> fp) { failures.push_back("a " + str(host) + " " + str(fp)); });
    krel::handle2 b = service->subscribeToVerificationFailures(
        [&](krel::array_const_ref<char> host, krel::array_const_ref<char>) { failures.push_back("b " + str(host)); });
    const Chain chain({"leaf", "ca"});
    EXPECT_FALSE(service->verifyChain(named("Server.Test"), chain.view()));
    EXPECT_TRUE(failures.empty());
    f.pump.run_until_idle();
    const std::string fp = str(VerifierBase::chainFingerprint(chain.view()).view());
    EXPECT_EQ(failures, (std::vector<std::string>{"a Server.Test " + fp, "b Server.Test"}));

    // The user's decision comes back as an exception; the same chain passes then, silently.
    service->addCertificateExceptionForChain("server.test", chain.view());
    EXPECT_TRUE(service->verifyChain(named("server.test"), chain.view()));
    f.pump.run_until_idle();
    EXPECT_EQ(failures.size(), 2u);
}

TEST(CertificateVerifierService, AResetOrRestoreReloadsTheFileAndClearsWhenItIsGone) {
    ServiceFixture f;
    auto service = f.start();
    service->addCertificateException("a.test", "f1");
    // A second writer of the file (a restore) adds a host.
    {
        auto other = f.store.verifier();
        other->addException("b.test", "f2");
        ASSERT_TRUE(other->saveExceptions());
    }
    Events::SdkEvent restored(Events::Event::RestoreSuccess{});
    f.bus->post(std::move(restored));
    EXPECT_EQ(listed(service->getCertificateExceptions()), "a.test=f1;b.test=f2;");

    std::filesystem::remove(f.store.file());
    Events::SdkEvent reset(Events::Event::ResetFinished{});
    f.bus->post(std::move(reset));
    EXPECT_TRUE(service->getCertificateExceptions().empty());
}

TEST(CertificateVerifierService, AFactoryThatMakesNoVerifierFailsTheStart) {
    ServiceFixture f(false);
    EXPECT_EQ(sdk_test::raised([&] { f.start(); }), "Certificate verifier factory returned null.");
}

TEST(StandByVerifier, TrustsOnlyTheExceptionsOfTheRun) {
    krel::message_pump pump;
    Store s;
    auto factory = krel::make_shared<Rurezizer::Net::CertificateVerifierFactoryServiceImpl_Empty>(
        krel::weak_ptr<Rurezizer::Filesystem::PathService>(s.paths),
        krel::weak_ptr<Rurezizer::Keychain::KeychainService>(s.keys));
    auto bus = krel::make_shared<Events::BusImpl>();
    auto start = [&] {
        auto service = std::make_unique<Rurezizer::Net::CertificateVerifierServiceImpl>(
            krel::weak_ptr<Rurezizer::Account::AccountService>(),
            krel::weak_ptr<Rurezizer::Net::CertificateVerifierFactoryService>(factory), krel::weak_ptr<Events::SdkBus>(bus));
        service->services_started();
        return service;
    };
    const Chain chain({"leaf"});
    auto service = start();
    EXPECT_FALSE(service->verifyChain(named("server.test"), chain.view()));
    service->addCertificateExceptionForChain("server.test", chain.view());
    EXPECT_TRUE(service->verifyChain(named("server.test"), chain.view()));
    // A reset keeps them: they never were anywhere a reset removes.
    Events::SdkEvent reset(Events::Event::ResetFinished{});
    bus->post(std::move(reset));
    EXPECT_TRUE(service->verifyChain(named("server.test"), chain.view()));
    EXPECT_FALSE(std::filesystem::exists(s.file()));
    pump.run_until_idle();

    service = start();
    EXPECT_FALSE(service->verifyChain(named("server.test"), chain.view()));
}

} // namespace
