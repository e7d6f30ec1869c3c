// The certificate verifier without a TLS peer: the exceptions file (Python's cryptography reads what
// we write and writes what we read), the exceptions in memory, the checks at once and on the worker
// pool through a scripted platform judgement, the service's listeners and reset handling, and the
// client-certificate choice over scripted accounts.
#include "shared/Net/Impl/CertificateVerifierServiceImpl.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/Net/Impl/CertificateVerifierFactoryServiceImpl_Empty.h"
#include "shared/Security/Certificates/DummyVerifier.h"
#include "shared/Security/Certificates/VerifierBase.h"

#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "keychain_test_support.h"
#include "certificate_test_support.h"
#include "orm_test_support.h"

#include "krel_message_pump.h"
#include "krel_message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Security::Certificates::VerifierBase;
using Rurezizer::Keychain::Key;
using Rurezizer::Keychain::UseCase;

std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
// Most callers pass a literal, which makes a temporary string. The view is then good only for the
// call it is written in.
krel::array_const_ref<char> ref(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// 16 bytes make this an AES-128 key. testKeyHex is the same key for the Python scripts, so the two
// have to change together.
const unsigned char testKeyBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const char testKeyHex[] = "00112233445566778899aabbccddeeff";

Key testKey() {
    return Key(krel::array_const_ref<unsigned char>(testKeyBytes, 16));
}

using ExceptionMap = std::map<std::string, std::vector<std::string>>;

// Copies the exceptions into standard containers that gtest can compare and print. The order of
// each list is kept, so comparisons also check the sorting. A host with an empty list leaves no
// trace here, which is why tests for emptiness ask exceptions().empty() instead.
ExceptionMap plain(const VerifierBase::Exceptions& e) {
    ExceptionMap out;
    for (const auto& [host, list] : e)
        for (const krel::string& f : list)
            out[str(host.view())].push_back(str(f.view()));
    return out;
}

// A verifier whose platform judgement is scripted: it answers `platformAnswer`, counts its calls,
// notes whether it ran off the test's thread and, while `hold` is set, waits inside the judgement.
class ScriptedVerifier final : public VerifierBase {
public:
    using VerifierBase::VerifierBase;
    // The checks have to end here, while the override and the atomics below still exist. A worker
    // may be inside verifyWithPlatform, and by the time the base destructor runs this part of the
    // object is gone.
    ~ScriptedVerifier() override { finishChecks(); }

    // These are atomic because the worker and the test's thread both use them.
    std::atomic<bool> platformAnswer{false};
    std::atomic<int> platformCalls{0};
    std::atomic<bool> ranOffThread{false};
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};
    // Set at construction, so "off the thread" means off the thread that made the verifier.
    std::thread::id owner = std::this_thread::get_id();

protected:
    bool verifyWithPlatform(const krel::network::address&, krel::array_const_ref<char>, Chain,
                            krel::array_const_ref<char>) override {
        ++platformCalls;
        ranOffThread = std::this_thread::get_id() != owner;
        // Raised after the call is counted and its thread noted, and before the wait. A test that
        // sees it knows that the judgement is under way and, with `hold` set, that it stays there.
        inside = true;
        while (hold)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return platformAnswer;
    }
};

struct Folder {
    krel_test::temp_folder dir;
    std::string file() const { return dir.path(VerifierBase::fileName); }
};

// The folder comes first because the path service is built from its path. The keychain's callback
// holds `this`, so a fixture must not be copied or moved.
struct Fixture {
    Folder folder;
    krel::shared_ptr<orm_test::FolderPathService> paths =
        krel::make_shared<orm_test::FolderPathService>(folder.dir.path(""));
    // Every key request is also checked for its use case. Tests that replace this function give up
    // that check.
    std::function<Key(const UseCase&)> keyFunction = [](const UseCase& u) {
        EXPECT_EQ(u.kind(), UseCase::Kind::Certificate);
        return testKey();
    };
    // The callback looks keyFunction up on each request, so a test can save under one key, swap
    // the function and load under another.
    krel::shared_ptr<keychain_test::ScriptedKeychain> keys =
        krel::make_shared<keychain_test::ScriptedKeychain>([this](const UseCase& u) { return keyFunction(u); });

    // The verifier gets only weak pointers. The fixture holds the owning ones and has to stay
    // alive while the verifier loads or saves.
    std::unique_ptr<ScriptedVerifier> make() {
        return std::make_unique<ScriptedVerifier>(krel::weak_ptr<Rurezizer::Filesystem::PathService>(paths),
                                                  krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keys));
    }
};

// The PID in the name keeps test processes running side by side apart. Error output is merged into
// the result, so a failed script shows its traceback in the message, and a stray warning would
// break an exact comparison.
std::string python(const std::string& script) {
    const std::string path = "/tmp/certificate_verifier_test_" + std::to_string(::getpid()) + ".py";
    krel_test::write_file(path, script);
    const krel_test::command_result r = krel_test::run_command("/usr/bin/python3 " + path + " 2>&1");
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

const char pythonHeader[] = "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                            "import sys, os\n";

// An independent AES-GCM implementation checks both directions. A change of the file layout that
// our own reader and writer agree on would still fail here.
TEST(CertificateExceptionsFile, PythonReadsWhatWeWriteAndWeReadWhatPythonWrites) {
    Fixture f;
    {
        auto v = f.make();
        // Both spellings end up under one lower-case host, and "bb" before "aa" comes out sorted:
        // the text becomes sip.example.com=aa,bb.
        v->addException(ref("Sip.Example.COM"), ref("bb"));
        v->addException(ref("sip.example.com"), ref("aa"));
        v->addException(ref("10.0.0.1"), ref("cc"));
        ASSERT_TRUE(v->saveExceptions());
    }
    struct stat st {};
    ASSERT_EQ(::stat(f.folder.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string expected = "10.0.0.1=cc\nsip.example.com=aa,bb\n";
    // The file is as long as its text plus a 16-byte tag and a 12-byte nonce: 34 + 28 = 62 bytes
    // here. The script gets n = 34 from that, takes the nonce from byte 50 on and hands the
    // ciphertext and tag together to decrypt, as AESGCM expects.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), expected.size() + 28);
    // Layout: ciphertext, tag, nonce.
    const std::string read = python(std::string(pythonHeader) + "d = open('" + f.folder.file() +
                                    "', 'rb').read()\n"
                                    "n = len(d) - 28\n"
                                    "sys.stdout.write(AESGCM(bytes.fromhex('" + testKeyHex +
                                    "')).decrypt(d[n+16:], d[:n] + d[n:n+16], None).decode())\n");
    EXPECT_EQ(read, expected);

    // Python's file, with the white space and odd lines a hand-edited text may hold.
    const std::string text = "  Host.A = f2 , f1 ,f1\n\nno-equals\na=b=c\nhost.b=f3\n";
    // encrypt returns the ciphertext with the tag at its end, so appending the nonce gives the
    // layout our reader expects.
    python(std::string(pythonHeader) + "nonce = os.urandom(12)\n"
           "ct = AESGCM(bytes.fromhex('" + testKeyHex + "')).encrypt(nonce, " + "b'''" + text + "''', None)\n"
           "open('" + f.folder.file() + "', 'wb').write(ct + nonce)\n");
    auto v = f.make();
    v->addException(ref("kept"), ref("f0"));
    // The first line is trimmed, sorted and freed of its duplicate: " f2 , f1 ,f1" becomes f1, f2.
    // The blank line, the line without "=" and "a=b=c" with two of them are skipped, and the lines
    // after them are still read.
    ASSERT_TRUE(v->loadExceptions());
    // Loading adds; hosts from the file keep their case, so a capitalised one never matches.
    EXPECT_EQ(plain(v->exceptions()),
              (ExceptionMap{{"Host.A", {"f1", "f2"}}, {"host.b", {"f3"}}, {"kept", {"f0"}}}));
    // The host asked for is lower-cased before the lookup, so neither "host.a" nor "Host.A" can
    // find the stored "Host.A". "HOST.B" does find "host.b". Fingerprints are compared as they
    // are, so "F3" is not "f3".
    EXPECT_FALSE(v->hasException(ref("host.a"), ref("f1")));
    EXPECT_TRUE(v->hasException(ref("HOST.B"), ref("f3")));
    EXPECT_FALSE(v->hasException(ref("host.b"), ref("F3")));
}

// True from loadExceptions does not mean that something was read. An empty file, a short one and
// one that does not decrypt all answer true and add nothing. False means there was no file or no
// usable key.
TEST(CertificateExceptionsFile, UnreadableShortOrForeignFilesAndUnusableKeys) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> prepare; // writes the file and scripts the key
        bool loads;                            // what loadExceptions answers
    };
    // 27 bytes is one less than the 28 that tag and nonce take, so such a file cannot hold even an
    // empty text.
    const Case cases[] = {
        {"no file", [](Fixture&) {}, false},
        {"empty file", [](Fixture& f) { krel_test::write_file(f.folder.file(), ""); }, true},
        {"27 bytes", [](Fixture& f) { krel_test::write_file(f.folder.file(), std::string(27, 'x')); }, true},
        {"written under another key",
         [](Fixture& f) {
             // The file is first saved under the normal key, and the key is swapped afterwards. An
             // ASSERT in here leaves only this lambda, and the loop below goes on with the case.
             auto v = f.make();
             v->addException(ref("h"), ref("f"));
             ASSERT_TRUE(v->saveExceptions());
             f.keyFunction = [](const UseCase&) {
                 Key k = testKey();
                 // One flipped bit keeps the key a valid size, so decryption is tried and fails at
                 // the tag. Compare the next case, where the key cannot be used at all and the
                 // answer is false.
                 k.data()[0] ^= 1;
                 return k;
             };
         },
         true},
        {"a key of no AES size",
         [](Fixture& f) {
             auto v = f.make();
             v->addException(ref("h"), ref("f"));
             ASSERT_TRUE(v->saveExceptions());
             f.keyFunction = [](const UseCase&) {
                 // AES takes keys of 16, 24 or 32 bytes.
                 static const unsigned char five[5] = {1, 2, 3, 4, 5};
                 return Key(krel::array_const_ref<unsigned char>(five, 5));
             };
         },
         false},
        {"no key",
         [](Fixture& f) {
             auto v = f.make();
             v->addException(ref("h"), ref("f"));
             ASSERT_TRUE(v->saveExceptions());
             f.keyFunction = [](const UseCase&) { return Key(); };
         },
         false},
        {"a key chain that raises",
         [](Fixture& f) {
             auto v = f.make();
             v->addException(ref("h"), ref("f"));
             ASSERT_TRUE(v->saveExceptions());
             f.keyFunction = [](const UseCase&) -> Key {
                 // The exception has to be caught inside the verifier: loading and saving both
                 // answer false, and nothing may reach the caller.
                 throw Rurezizer::Keychain::KeyRetrievalException(krel::string("locked"));
             };
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a folder and a key function of its own, so no case sees another's file or
        // key.
        Fixture f;
        c.prepare(f);
        // Taken after prepare and before the load, to compare the file byte for byte later. It is
        // empty for "no file", which keeps that case out of the block below.
        const std::string before = krel_test::read_file(f.folder.file());
        auto v = f.make();
        // Something is in memory before the load, so the check below would notice a load that
        // clears first and then fails.
        v->addException(ref("mine"), ref("m"));
        EXPECT_EQ(v->loadExceptions(), c.loads);
        // Nothing readable is added, and nothing in memory is lost.
        EXPECT_EQ(plain(v->exceptions()), (ExceptionMap{{"mine", {"m"}}}));
        if (!c.loads && !before.empty()) {
            // An unusable key never overwrites a file it could not have read.
            EXPECT_FALSE(v->saveExceptions());
            EXPECT_EQ(krel_test::read_file(f.folder.file()), before);
        }
    }
}

TEST(CertificateExceptionsFile, NoExceptionsMakeTheSmallestFileAndTextRoundTrips) {
    Fixture f;
    auto v = f.make();
    ASSERT_TRUE(v->saveExceptions());
    // With no text to encrypt, only the tag and nonce remain: 0 + 28 bytes.
    EXPECT_EQ(krel_test::read_file(f.folder.file()).size(), 28u);
    // No temporary is left beside it.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.folder.dir.path("")))
        entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1u);

    // The inputs are not in the form the writer produces, so the text itself cannot be compared.
    // Instead, what was parsed once has to survive being written and parsed again.
    const char* texts[] = {"a=1,2\nb=3\n", " x = y , z \n=q\nz=\n", "a=b=c\n\n\nno\n"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        record_fuzz_seed("cert_exceptions_fuzz", t);
        VerifierBase::Exceptions once;
        VerifierBase::parseExceptionsText(krel::string_ref(t), once);
        VerifierBase::Exceptions twice;
        // The string that exceptionsText returns lives until the end of this statement, which is
        // long enough for its view.
        VerifierBase::parseExceptionsText(VerifierBase::exceptionsText(once).view(), twice);
        // plain() leaves out hosts without fingerprints, so this compares only the exceptions that
        // count.
        EXPECT_EQ(plain(once), plain(twice));
    }
}

// The host is lower-cased on adding as well as on removing, so any spelling reaches the same list.
TEST(CertificateExceptions, HostsAreLowerCasedListsStaySortedAndEmptyHostsGo) {
    Fixture f;
    auto v = f.make();
    v->addException(ref("A.Example"), ref("f2"));
    v->addException(ref("a.example"), ref("f1"));
    // f2 is already there under another spelling of the host, so the list stays at f1, f2.
    v->addException(ref("a.EXAMPLE"), ref("f2"));
    EXPECT_EQ(plain(v->exceptions()), (ExceptionMap{{"a.example", {"f1", "f2"}}}));
    v->removeException(ref("A.EXAMPLE"), ref("absent"));
    EXPECT_EQ(plain(v->exceptions()), (ExceptionMap{{"a.example", {"f1", "f2"}}}));
    v->removeException(ref("a.example"), ref("f1"));
    // Removing the last fingerprint has to take the host out too. An empty list left behind would
    // show in exceptions().empty(), though plain() would hide it.
    v->removeException(ref("a.example"), ref("f2"));
    EXPECT_TRUE(v->exceptions().empty());
    v->addException(ref("b"), ref("f"));
    v->removeAllExceptions(ref("B"));
    EXPECT_TRUE(v->exceptions().empty());
}

// The expected values are fixed text because saved exceptions are found by this fingerprint. If
// its calculation changed, exceptions already on disk would no longer match their chains.
TEST(CertificateFingerprint, ShaOneOverEveryCertificateEachFollowedByAColon) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    const std::uint8_t one[] = {1, 2};
    const std::uint8_t two[] = {3};
    const std::uint8_t joined[] = {1, 2, 3};
    using Ref = krel::array_const_ref<std::uint8_t>;
    const Ref single[] = {Ref(abc, 3)};
    const Ref ab[] = {Ref(one, 2), Ref(two, 1)};
    const Ref ba[] = {Ref(two, 1), Ref(one, 2)};
    // The same three bytes as `ab`, but as one certificate. Without something to mark the end of
    // each certificate, {1, 2}, {3} and {1, 2, 3} would give the hash identical input and so one
    // fingerprint.
    const Ref concatenated[] = {Ref(joined, 3)};
    EXPECT_EQ(str(VerifierBase::chainFingerprint(VerifierBase::Chain(single, 1)).view()),
              "7fe0b7d5db5df8356de40b0fc54884846a66d386");
    const std::string fab = str(VerifierBase::chainFingerprint(VerifierBase::Chain(ab, 2)).view());
    EXPECT_EQ(fab, "19402013ea2c11b7da421c3eb6e9090c45fea071");
    // The order of the chain counts as well.
    EXPECT_NE(fab, str(VerifierBase::chainFingerprint(VerifierBase::Chain(ba, 2)).view()));
    EXPECT_NE(fab, str(VerifierBase::chainFingerprint(VerifierBase::Chain(concatenated, 1)).view()));
}

// ---- checks

const std::uint8_t leafBytes[] = {0x30, 0x03, 0x02, 0x01, 0x01};

// Stands in for a certificate check as the network layer would hand it over: `pending` and take()
// share one record, and the verifier's answer comes back through the record's completion.
struct Operation {
    krel::shared_ptr<krel::network::certificate_async_operation::info> record;
    krel::network::pending_certificate_operation pending;
    bool completed = false;
    bool trusted = false;
    VerifierBase::ClientCertificate offered;

    // The completion holds `this`, so an Operation has to stay where it is until it has completed.
    explicit Operation(const char* host, bool wantsCertificate) {
        record = krel::make_shared<krel::network::certificate_async_operation::info>();
        krel::network::address peer;
        peer.host = krel::string(host);
        peer.ipv4 = 0x7F000001;
        record->endpoints.remote = peer;
        auto chain = krel::make_shared<krel::array<krel::string>>();
        // The same bytes as in leafChain(), so an exception for that chain's fingerprint also fits
        // this operation.
        chain->push_back(krel::string(krel::array_const_ref<char>(reinterpret_cast<const char*>(leafBytes), 5)));
        record->chain = chain;
        record->client_certificate_requested = wantsCertificate;
        // The completion is bound to the message loop context of the thread that builds the
        // operation. The tests therefore create it after their pump, and have to run the pump to
        // see the result.
        record->completion_context = krel::message_loop::owner_context();
        record->completion = krel::callback<void(krel::shared_ptr<krel::network::certificate_async_operation::info>)>(
            [this](krel::shared_ptr<krel::network::certificate_async_operation::info> r) {
                completed = true;
                trusted = r->trusted;
                offered = r->client_certificate;
            });
        pending.assign(record);
    }
    krel::network::certificate_async_operation take() { return krel::network::certificate_async_operation(record); }
};

// Chain only refers to its elements, so the array is static to remain valid after the return.
VerifierBase::Chain leafChain() {
    static const krel::array_const_ref<std::uint8_t> one[] = {krel::array_const_ref<std::uint8_t>(leafBytes, 5)};
    return VerifierBase::Chain(one, 1);
}

// The content does not matter: the tests only ask whether a certificate was offered or not.
VerifierBase::ClientCertificate someCertificate() {
    auto pem = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
    pem->entries.push_back({krel::string("CERTIFICATE"), krel::string("x")});
    return VerifierBase::ClientCertificate(pem);
}

// The pump is declared before the verifier and so outlives it, which leaves a message loop in
// place while the verifier finishes its checks.
struct CheckFixture : Fixture {
    krel::message_pump pump;
    std::unique_ptr<ScriptedVerifier> verifier = make();
    std::vector<std::pair<std::string, std::string>> failures;
    int sourceCalls = 0;

    CheckFixture() {
        verifier->setFailureCallback(VerifierBase::FailureCallback(
            [this](krel::array_const_ref<char> h, krel::array_const_ref<char> fp) {
                failures.emplace_back(str(h), str(fp));
            },
            KREL_LOCATION));
    }
    // This source has a certificate for every address. When an operation ends without one, it was
    // the verifier that did not ask or did not pass it on.
    VerifierBase::ClientCertificateSource source() {
        return VerifierBase::ClientCertificateSource(
            [this](const krel::network::address&) {
                ++sourceCalls;
                return someCertificate();
            },
            KREL_LOCATION);
    }
};

TEST(CertificateChecks, AnExceptionAcceptsWithoutThePlatformAndWithoutAClientCertificate) {
    CheckFixture f;
    // Kept in a variable because the next line takes a view of it.
    const krel::string fp = VerifierBase::chainFingerprint(leafChain());
    f.verifier->addException(ref("server.test"), fp.view());
    krel::network::address peer;
    peer.host = krel::string("Server.Test");
    EXPECT_TRUE(f.verifier->verifySync(peer, leafChain()));

    // This operation asks for a client certificate, yet none is offered and the source is not
    // called: a matching exception settles the check before the source or the platform comes in.
    // The stored "server.test" also fits "SERVER.test".
    Operation op("SERVER.test", true);
    f.verifier->verifyAsync(op.take(), f.source());
    // The answer comes through the message loop even when no platform check is needed.
    ASSERT_TRUE(f.pump.run_until([&] { return op.completed; }, 10000));
    EXPECT_TRUE(op.trusted);
    EXPECT_EQ(op.offered.get(), nullptr);
    EXPECT_EQ(f.sourceCalls, 0);
    EXPECT_EQ(f.verifier->platformCalls, 0);
    EXPECT_TRUE(f.failures.empty());
}

TEST(CertificateChecks, ThePlatformJudgesOffThreadAndARefusalIsReportedAfterTheOperationCompletes) {
    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted);
        CheckFixture f;
        f.verifier->platformAnswer = accepted;
        Operation op("Server.Test", true);
        std::vector<std::string> order;
        // Replaces the completion that Operation set, so that it and the failure callback write
        // into one list and their order can be compared. This has to happen before take() hands
        // the record on.
        op.record->completion = krel::callback<void(krel::shared_ptr<krel::network::certificate_async_operation::info>)>(
            [&](krel::shared_ptr<krel::network::certificate_async_operation::info> r) {
                op.completed = true;
                op.trusted = r->trusted;
                op.offered = r->client_certificate;
                order.push_back("completed");
            });
        f.verifier->setFailureCallback(VerifierBase::FailureCallback(
            [&](krel::array_const_ref<char> h, krel::array_const_ref<char>) { order.push_back("failure " + str(h)); },
            KREL_LOCATION));
        f.verifier->verifyAsync(op.take(), f.source());
        EXPECT_EQ(f.sourceCalls, 1); // asked on this thread, before the check starts
        // Waiting for the completion alone would not do: a refusal is reported after it, and the
        // list might still lack its second entry.
        ASSERT_TRUE(f.pump.run_until([&] { return f.verifier->runningChecks() == 0 && op.completed; }, 10000));
        EXPECT_TRUE(f.verifier->ranOffThread);
        EXPECT_EQ(op.trusted, accepted);
        // Only an accepted chain is checked for the offered certificate. No failure may follow it,
        // so the list holds the completion alone.
        if (accepted) {
            ASSERT_NE(op.offered.get(), nullptr);
            EXPECT_EQ(order, (std::vector<std::string>{"completed"}));
        } else {
            EXPECT_EQ(order, (std::vector<std::string>{"completed", "failure Server.Test"}));
        }
    }
    // At once, the refusal reaches the callback with the host in the address's case.
    CheckFixture f;
    krel::network::address peer;
    peer.host = krel::string("MiXed.Test");
    // No pumping is needed here, as verifySync calls the failure callback before it returns. The
    // scripted platform refuses by default.
    EXPECT_FALSE(f.verifier->verifySync(peer, leafChain()));
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_EQ(f.failures[0].first, "MiXed.Test");
    EXPECT_EQ(f.failures[0].second, str(VerifierBase::chainFingerprint(leafChain()).view()));
}

TEST(CertificateChecks, DestroyingTheVerifierMidCheckWaitsForItAndDropsTheResult) {
    CheckFixture f;
    // Set before the check starts, so the worker cannot slip through the judgement.
    f.verifier->hold = true;
    Operation op("server.test", false);
    f.verifier->verifyAsync(op.take(), f.source());
    // Only once the worker is inside does the destructor have something to wait for.
    ASSERT_TRUE(f.pump.run_until([&] { return f.verifier->inside.load(); }, 10000));
    // Another thread has to clear `hold`, because reset() blocks this one. The 20 ms give reset()
    // time to start waiting. The raw pointer stays valid until `hold` is cleared, since the
    // destructor cannot finish before that, and the thread does not touch the verifier afterwards.
    std::thread release([v = f.verifier.get()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        v->hold = false;
    });
    f.verifier.reset(); // waits for the check inside the platform judgement
    release.join();
    // The verifier is already gone, but the operation must not be left hanging: it completes as
    // not trusted, and no failure is reported.
    f.pump.run_until([&] { return op.completed; }, 10000);
    EXPECT_TRUE(op.completed);
    EXPECT_FALSE(op.trusted);
    EXPECT_TRUE(f.failures.empty());
}

// ---- the service

using certificate_test::FakeAccounts;
using certificate_test::registerFake;

// Hands the service whichever verifier a test wants. `make` has to be set before the service asks
// for one, since calling an empty std::function throws.
class FakeFactory final : public Rurezizer::Net::CertificateVerifierFactoryService, public krel::service_base {
public:
    std::function<krel::auto_ptr<VerifierBase>()> make;
    krel::auto_ptr<VerifierBase> createVerifier() override { return make(); }
};

struct ServiceFixture : Fixture {
    krel::message_pump pump;
    krel::shared_ptr<FakeFactory> factory = krel::make_shared<FakeFactory>();
    krel::shared_ptr<FakeAccounts> accounts = krel::make_shared<FakeAccounts>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<Rurezizer::Net::CertificateVerifierService> service;
    krel::shared_ptr<Events::SdkBus> bus;
    // Not owned: the verifier belongs to whoever took it from the factory, so this is usable only
    // while the service lives. It stays null when a test sets a `make` of its own.
    ScriptedVerifier* current = nullptr;
    int verifiersMade = 0;

    void start() {
        // A `make` set before start() is kept. That is how tests bring in a null or a stand-by
        // verifier.
        if (!factory->make)
            factory->make = [this] {
                ++verifiersMade;
                auto v = make();
                current = v.get();
                return krel::auto_ptr<VerifierBase>(v.release());
            };
        krel::service_collection bundle;
        Rurezizer::Net::CertificateVerifierServiceImpl::registerService(bundle);
        Events::BusImpl::registerService(bundle);
        registerFake<FakeFactory, Rurezizer::Net::CertificateVerifierFactoryService>(bundle, factory);
        registerFake<FakeAccounts, Rurezizer::Account::AccountService>(bundle, accounts);
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        // The real service and bus are wired to the fake factory and accounts here. A service that
        // cannot start throws from start(), before `service` and `bus` are set.
        locator->acquire_dependencies();
        service = locator->resolve<Rurezizer::Net::CertificateVerifierService>().lock();
        bus = locator->resolve<Events::SdkBus>().lock();
    }
    // The fixture's own references go first and then the locator, so the services can really end.
    // Work they had posted is run last, while the pump still exists.
    ~ServiceFixture() {
        service.reset();
        bus.reset();
        locator.reset();
        pump.run_until_idle();
    }
};

TEST(CertificateVerifierService, ChangesAreSavedEachTimeAndAnnouncedAfterTheCall) {
    ServiceFixture f;
    f.start();
    int changes = 0;
    int lateChanges = 0;
    // A subscription lasts as long as its handle.
    krel::handle2 listener = f.service->subscribeToExceptionChanges(krel::callback<void()>([&] { ++changes; }));
    krel::handle2 released = f.service->subscribeToExceptionChanges(krel::callback<void()>([&] { ++lateChanges; }));
    f.service->addCertificateException(ref("Host.Example"), ref("f1"));
    EXPECT_EQ(changes, 0); // posted, not called from inside
    // Released after the change was posted but before it is delivered. This listener must hear
    // nothing, so lateChanges stays 0.
    released.reset();
    f.pump.run_until_idle();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(lateChanges, 0);
    const std::string afterFirst = krel_test::read_file(f.folder.file());
    // "host.example=f1" and its line end are 16 bytes, so the file has 44. It was written by the
    // call itself, without a save asked for.
    EXPECT_EQ(afterFirst.size(), std::string("host.example=f1\n").size() + 28);

    // The same exception again, and a removal of one never added: saved and announced all the same.
    f.service->addCertificateException(ref("host.example"), ref("f1"));
    f.service->removeCertificateException(ref("host.example"), ref("absent"));
    f.pump.run_until_idle();
    // One announcement from before and one for each of the two calls: they are not merged, and not
    // left out when nothing changed.
    EXPECT_EQ(changes, 3);
    EXPECT_NE(krel_test::read_file(f.folder.file()), afterFirst); // a fresh nonce each save
    EXPECT_TRUE(f.service->hasCertificateException(ref("HOST.example"), ref("f1")));
    EXPECT_EQ(plain(f.service->getCertificateExceptions()), (ExceptionMap{{"host.example", {"f1"}}}));

    // The chain variants work on the chain's fingerprint, and the host's case does not matter to
    // them either.
    f.service->addCertificateExceptionForChain(ref("chain.example"), leafChain());
    EXPECT_TRUE(f.service->hasCertificateExceptionForChain(ref("Chain.Example"), leafChain()));
    f.service->removeCertificateExceptionForChain(ref("chain.example"), leafChain());
    // Takes the one host that is left, in yet another spelling, so nothing remains.
    f.service->removeAllCertificateExceptionsForHost(ref("HOST.EXAMPLE"));
    EXPECT_TRUE(f.service->getCertificateExceptions().empty());
}

TEST(CertificateVerifierService, ARefusedChainReachesEveryFailureListenerWithTheHostAsGiven) {
    ServiceFixture f;
    f.start();
    std::vector<std::string> heard;
    krel::handle2 a = f.service->subscribeToVerificationFailures(
        Rurezizer::Net::CertificateVerifierService::FailureListener(
            [&](krel::array_const_ref<char> h, krel::array_const_ref<char>) { heard.push_back("a " + str(h)); }));
    krel::handle2 b = f.service->subscribeToVerificationFailures(
        Rurezizer::Net::CertificateVerifierService::FailureListener(
            [&](krel::array_const_ref<char> h, krel::array_const_ref<char> fp) {
                heard.push_back("b " + str(h) + " " + str(fp));
            }));
    krel::network::address peer;
    peer.host = krel::string("Refused.Example");
    EXPECT_FALSE(f.service->verifyChain(peer, leafChain()));
    // The answer is returned at once, but the listeners are called only from the message loop.
    EXPECT_TRUE(heard.empty());
    f.pump.run_until_idle();
    const std::string fp = str(VerifierBase::chainFingerprint(leafChain()).view());
    // Both listeners are called, in the order in which they subscribed, with the host in the case
    // the address had.
    EXPECT_EQ(heard, (std::vector<std::string>{"a Refused.Example", "b Refused.Example " + fp}));
    // Accepted chains produce no event.
    f.current->platformAnswer = true;
    EXPECT_TRUE(f.service->verifyChain(peer, leafChain()));
    f.pump.run_until_idle();
    EXPECT_EQ(heard.size(), 2u);
}

TEST(CertificateVerifierService, ResetsAndRestoresReadTheFileAgainAndClearWhenItIsGone) {
    using Rurezizer::Reset::ResetMode;
    using Rurezizer::Reset::ResetReason;
    ServiceFixture f;
    f.start();
    f.service->addCertificateException(ref("kept"), ref("k"));
    // Added to the verifier directly, past the service, so it is not saved. That tells apart what
    // comes from memory and what from the file.
    f.current->addException(ref("memory.only"), ref("m")); // not in the file
    // The initial downloader's clean-up changes nothing.
    f.bus->post(Events::SdkEvent(Events::Event::ResetFinished{ResetMode::reset(), ResetReason::InitialDownloaderPreCleanup()}));
    // The pump is not run between the post and this check: the bus reaches the service within
    // post().
    EXPECT_EQ(plain(f.service->getCertificateExceptions()), (ExceptionMap{{"kept", {"k"}}, {"memory.only", {"m"}}}));
    // Loading adds, so with the file there memory keeps what it had.
    f.bus->post(Events::SdkEvent(Events::Event::RestoreSuccess{}));
    EXPECT_EQ(plain(f.service->getCertificateExceptions()), (ExceptionMap{{"kept", {"k"}}, {"memory.only", {"m"}}}));
    for (const ResetMode& mode : {ResetMode::reset(), ResetMode::logout()}) {
        // Each pass starts from an exception that is both in memory and on disk, because the pass
        // before has cleared everything.
        f.service->addCertificateException(ref("kept"), ref("k"));
        std::remove(f.folder.file().c_str());
        // With the file removed just before, there is nothing to load again, and memory has to be
        // cleared too. Otherwise exceptions would outlive the reset or logout that deleted them.
        f.bus->post(Events::SdkEvent(Events::Event::ResetFinished{mode, ResetReason::RegularAppStart()}));
        EXPECT_TRUE(f.service->getCertificateExceptions().empty());
    }
    f.service->addCertificateException(ref("kept"), ref("k"));
    std::remove(f.folder.file().c_str());
    // A restore follows the same rule: with a file it adds, without one it clears.
    f.bus->post(Events::SdkEvent(Events::Event::RestoreSuccess{}));
    EXPECT_TRUE(f.service->getCertificateExceptions().empty());
}

TEST(CertificateVerifierService, StartingWithoutAVerifierFails) {
    ServiceFixture f;
    f.factory->make = [] { return krel::auto_ptr<VerifierBase>(); };
    // Caught by hand rather than with EXPECT_THROW, so that the message can be checked. Only a
    // part of it is searched for, as the exception's text may hold more.
    try {
        f.start();
        FAIL() << "started without a verifier";
    } catch (const krel::exception& e) {
        EXPECT_NE(str(e.to_string().view()).find("Certificate verifier factory returned null."), std::string::npos)
            << str(e.to_string().view());
    }
}

TEST(CertificateVerifierService, TheStandByVerifierAcceptsOnlyThisRunsExceptions) {
    {
        ServiceFixture f;
        auto standBy = krel::make_shared<Rurezizer::Net::CertificateVerifierFactoryServiceImpl_Empty>();
        // The factory is captured by reference and used during start(), so it is declared outside.
        // `current` stays null in this test.
        f.factory->make = [&] { return standBy->createVerifier(); };
        f.start();
        krel::network::address peer;
        peer.host = krel::string("standby.example");
        EXPECT_TRUE(f.service->getCertificateExceptions().empty());
        // There is no platform judgement behind this verifier: without an exception it refuses.
        EXPECT_FALSE(f.service->verifyChain(peer, leafChain()));
        f.service->addCertificateExceptionForChain(peer.host.view(), leafChain());
        EXPECT_TRUE(f.service->verifyChain(peer, leafChain()));
        // Nothing is written; a reset keeps what this run accepted.
        EXPECT_FALSE(krel_test::file_exists(f.folder.file()));
        // No file exists at this point. The scripted verifier loses its exceptions in that
        // situation, while this one keeps them.
        f.bus->post(Events::SdkEvent(Events::Event::ResetFinished{}));
        EXPECT_TRUE(f.service->verifyChain(peer, leafChain()));
    }
}

// ---- the client certificate

std::string certs(const std::string& entries) {
    return "<clientCertificates>" + entries + "</clientCertificates>";
}
// Nothing is escaped, so host and text have to be valid inside XML as they stand.
std::string entry(const std::string& host, const std::string& text) {
    return "<certificate host=\"" + host + "\">" + text + "</certificate>";
}
// A PEM text whose one block's label names the certificate, so the answer shows which was chosen.
std::string pem(const std::string& name) {
    // The label is not a usual PEM label, but decoding keeps it as it is, and so the answer can be
    // traced back to its entry.
    return "-----BEGIN " + name + "-----\nAAAA\n-----END " + name + "-----\n";
}

// Each case builds accounts, asks for one peer and names the certificate that has to win.
// Competing entries carry different labels, so a wrong choice shows which rule let it through.
TEST(ClientCertificateChoice, ListsThenServerAddressesInTheOrderOfTheRules) {
    struct Case {
        const char* what;
        // Both parts are raw XML: the attributes of the account element and what stands inside it.
        std::vector<std::pair<std::string, std::string>> accounts; // attributes, children
        const char* peer;                                           // host name, or an address
        const char* chosen;                                         // the block's label; "" none
    };
    // Some cases hold more than their title says. In the second, account b is enabled but has
    // import="1", and it is passed over as well, so C wins. Among the malformed patterns, the last
    // one is well formed but has no certificate text, which also counts as no match. The proxy and
    // host cases show that a port in the account, such as :5061, is ignored and that case does not
    // matter. "*.example.com" covers sip.example.com, but neither example.com nor
    // a.sip.example.com.
    const Case cases[] = {
        {"the default account's list, host in capitals",
         {{"id=\"a\"", certs(entry("SIP.Example.com", pem("A")))}, {"id=\"b\"", certs(entry("sip.example.com", pem("B")))}},
         "sip.example.com", "A"},
        {"a disabled default account is passed over everywhere",
         {{"id=\"a\" disabled=\"1\"", certs(entry("sip.example.com", pem("A"))) + "<host>sip.example.com</host><clientCertificate>" + pem("A2") + "</clientCertificate>"},
          {"id=\"b\" import=\"1\"", certs(entry("sip.example.com", pem("B")))},
          {"id=\"c\"", certs(entry("sip.example.com", pem("C")))}},
         "sip.example.com", "C"},
        {"an exact entry wins over an earlier pattern",
         {{"id=\"a\"", certs(entry("*.example.com", pem("P")) + entry("sip.example.com", pem("E")))}},
         "sip.example.com", "E"},
        {"a pattern covers one more label",
         {{"id=\"a\"", certs(entry("*.example.com", pem("P")))}}, "sip.example.com", "P"},
        {"not the domain itself", {{"id=\"a\"", certs(entry("*.example.com", pem("P")))}}, "example.com", ""},
        {"not two more labels", {{"id=\"a\"", certs(entry("*.example.com", pem("P")))}}, "a.sip.example.com", ""},
        {"malformed patterns match nothing",
         {{"id=\"a\"", certs(entry("*.", pem("1")) + entry("*.com", pem("2")) + entry("*.example.com.", pem("3")) +
                             entry("*.example..com", pem("4")) + entry("*.*.example.com", pem("5")) +
                             entry("*.example.com", ""))}},
         "sip.example.com", ""},
        {"an outbound proxy counts only while enabled",
         {{"id=\"a\" type=\"sip\"", "<outboundProxy_host>proxy.example:5061</outboundProxy_host><outboundProxy_enabled>0</outboundProxy_enabled><clientCertificate>" + pem("OFF") + "</clientCertificate>"},
          {"id=\"b\"", "<outboundProxy_host>Proxy.Example</outboundProxy_host><outboundProxy_enabled>1</outboundProxy_enabled><clientCertificate>" + pem("ON") + "</clientCertificate>"}},
         "proxy.example", "ON"},
        {"gsm and unknown types are never chosen by address",
         {{"id=\"g\" type=\"gsm\"", "<host>sip.example.com</host><clientCertificate>" + pem("G") + "</clientCertificate>"},
          {"id=\"u\" type=\"fax\"", "<host>sip.example.com</host><clientCertificate>" + pem("U") + "</clientCertificate>"},
          {"id=\"x\" type=\"xmpp\"", "<proxy>sip.example.com:5222</proxy><clientCertificate>" + pem("X") + "</clientCertificate>"}},
         "sip.example.com", "X"},
        {"a match without a certificate does not end the search",
         {{"id=\"a\"", "<host>sip.example.com</host>"},
          {"id=\"b\"", "<host>sip.example.com</host><clientCertificate>" + pem("B") + "</clientCertificate>"}},
         "sip.example.com", "B"},
        {"a peer by IPv6 address",
         {{"id=\"a\"", "<host>[2001:db8::1]:5061</host><clientCertificate>" + pem("V6") + "</clientCertificate>"}},
         "[2001:db8::1]", "V6"},
        {"a peer by IPv4 address, in a list",
         {{"id=\"a\"", certs(entry("192.0.2.7", pem("V4")))}}, "192.0.2.7", "V4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new service for each case, with the accounts in place before it starts.
        ServiceFixture f;
        for (const auto& [attributes, children] : c.accounts)
            f.accounts->add(attributes, children);
        f.start();
        const krel::network::address peer = krel::network::address::parse(krel::string_ref(c.peer), 0, false);
        const auto chosen = f.service->getClientCertificate(peer);
        // No match has to be a null pointer, not a certificate without entries.
        if (std::string(c.chosen).empty()) {
            EXPECT_EQ(chosen.get(), nullptr);
            continue;
        }
        ASSERT_NE(chosen.get(), nullptr);
        // Checked before the entry is read. A failed ASSERT leaves the whole test, so the cases
        // after it do not run.
        ASSERT_EQ(chosen->entries.size(), 1);
        EXPECT_EQ(str(chosen->entries[0].label.view()), c.chosen);
    }
    // No account service at all.
    Rurezizer::Net::CertificateVerifierServiceMixin orphan;
    // Without accounts to search, the choice has to answer null instead of failing.
    EXPECT_EQ(orphan.chooseClientCertificate(krel::network::address::parse(krel::string_ref("a.b"), 0, false)).get(),
              nullptr);
}

// An entry with text that cannot be decoded still ends the search, whereas an entry with no text
// counts as no match. Callers may therefore get a certificate that is not null and yet has no
// entries, so a null check alone does not tell them that there is something to send.
TEST(ClientCertificateChoice, AnEntryThatIsNoPemStillAnswersWithAnEmptyCertificate) {
    ServiceFixture f;
    f.accounts->add("id=\"a\"", certs(entry("sip.example.com", "not pem")));
    f.start();
    const auto chosen =
        f.service->getClientCertificate(krel::network::address::parse(krel::string_ref("sip.example.com"), 0, false));
    ASSERT_NE(chosen.get(), nullptr);
    EXPECT_TRUE(chosen->entries.empty());
}

} // namespace
