/*
 * Checks the ML-KEM module against ACVP and Wycheproof vectors, then against keys, ciphertexts and
 * parameters built in place. Vector fields are decoded from hex, packed into key objects without
 * validation, and run through wrappers that copy the results out of their buffers for comparison.
 * In the expected results, 0 means success, 1 an unknown parameter set, 2 unusable private key
 * material or seed, and 3 an unusable ciphertext, encapsulation key or message. Many inputs are
 * also recorded as seeds for mlkem_fuzz. The last test marks the secret parts of a key and
 * decapsulates under memcheck.
 */
#include "crypto_test_support.h"
#include "fuzz_seed_support.h"

#include "krel_hash_shake.h"
#include "krel_ml_kem.h"
#include "memcheck_test_support.h"

#include <nlohmann/json.hpp>

#include <fstream>

using namespace krel_test;
namespace ml_kem = krel::public_key_cryptography::ml_kem;

namespace {

using krel::array_const_ref;

// Ties a parameter set to the two spellings the vectors use: `name` must equal the "parameterSet"
// text of a group exactly, and `wycheproof` goes into the file name.
struct set_info {
    ml_kem::parameter_set set;
    const char* name;
    const char* wycheproof; // the number in the Wycheproof file names
};
constexpr set_info all_sets[] = {
    {ml_kem::parameter_sets::ml_kem_512, "ML-KEM-512", "512"},
    {ml_kem::parameter_sets::ml_kem_768, "ML-KEM-768", "768"},
    {ml_kem::parameter_sets::ml_kem_1024, "ML-KEM-1024", "1024"},
};

// Linear search by exact name. A name that is not in the table records a failure but does not stop
// the test, and the caller gets `unknown`, which the module refuses with code 1 instead of
// computing with the wrong sizes.
ml_kem::parameter_set set_named(const std::string& name) {
    for (const auto& s : all_sets)
        if (name == s.name)
            return s.set;
    ADD_FAILURE() << "unknown parameter set " << name;
    return ml_kem::parameter_sets::unknown;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and do
// not compile in a function that returns one. If the lookup fails, the caller gets the zeroed `p`
// along with the recorded failure.
ml_kem::parameters params_of(ml_kem::parameter_set set) {
    ml_kem::parameters p{};
    EXPECT_TRUE(ml_kem::parameters_of(set, p));
    return p;
}

// Concatenation, used to join d and z and to build fuzz inputs. The left operand is taken by
// value, so the caller's own bytes are not altered and `x + x` works, since `b` then refers to the
// original and not to the copy being grown.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// This buffer type can be read directly; the overload below is for the kind that has to be
// unlocked first.
bytes to_bytes(const krel::sensitive_pod_buffer<unsigned char>& b) {
    return bytes(b.begin(), b.end());
}
// The reference is not const because reading means unlocking the buffer for a while. The returned
// copy is built before `u` is destroyed, so the bytes are read while still unlocked and the buffer
// is locked again by the time the caller has them.
bytes to_bytes(krel::protected_buffer& b) {
    krel::protected_buffer::scoped_unlock u(b);
    return bytes(u.bytes().begin(), u.bytes().end());
}

// Callers index "testGroups" on a const document, where nlohmann's operator[] requires the key to
// exist. A file that cannot be opened therefore yields an object with an empty group list: the
// loops run zero times, and the counts checked at the end of each test fail as well.
nlohmann::json load_json(const std::filesystem::path& file) {
    std::ifstream in(file);
    EXPECT_TRUE(in) << "missing vector file " << file;
    if (!in)
        return nlohmann::json::object({{"testGroups", nlohmann::json::array()}});
    return nlohmann::json::parse(in);
}

// An absent or null field gives empty bytes, so a caller can read ek, dk and c for each case even
// when its group does not carry them all. `contains` has to come first, since operator[] on a
// const object may not be used with a missing key.
bytes hex_field(const nlohmann::json& j, const char* name) {
    if (!j.contains(name) || j[name].is_null())
        return {};
    return from_hex(j[name].get<std::string>());
}

// Copies set and bytes in without checking that they fit together, so that malformed keys reach
// the module and it is the module that refuses them.
ml_kem::public_key public_key_of(ml_kem::parameter_set set, const bytes& ek) {
    ml_kem::public_key key;
    key.set = set;
    key.encapsulation_key.assign(view(ek));
    return key;
}

// A key holding only the expanded decapsulation key, or only the seed.
ml_kem::private_key key_from_dk(ml_kem::parameter_set set, const bytes& dk) {
    // The seed stays empty, so decapsulation has nothing but `dk` to work from. The length is not
    // checked here; tests pass short, long and corrupted keys on purpose.
    ml_kem::private_key key;
    key.set = set;
    key.decapsulation_key.assign(view(dk));
    return key;
}
// With the decapsulation key left empty, decapsulation can only succeed by expanding the key from
// the seed itself. Seeds of the wrong length are let through for the module to refuse.
ml_kem::private_key key_from_seed_only(ml_kem::parameter_set set, const bytes& seed) {
    ml_kem::private_key key;
    key.set = set;
    key.seed.assign(view(seed));
    return key;
}

// Outcome of one call in plain bytes. The outputs are kept beside the code so that a test can also
// check that a refused call produced nothing.
struct encapsulation {
    ml_kem::result code;
    bytes ciphertext;
    bytes secret;
};
// Encapsulates with the given message `m` instead of a random one, which makes ciphertext and
// secret repeatable and so comparable with vectors. Both outputs start empty, so after a refusal
// the returned fields are empty unless the module wrote to them.
encapsulation encapsulate(ml_kem::parameter_set set, const bytes& ek, const bytes& m) {
    krel::sensitive_pod_buffer<unsigned char> c;
    krel::protected_buffer k;
    const auto code = ml_kem::encapsulate_with_message(public_key_of(set, ek), view(m), c, k);
    // Checked before to_bytes unlocks `k`, so it shows the state in which the module itself left
    // the buffer, after a refusal as well as after success.
    EXPECT_TRUE(k.is_locked());
    return {code, to_bytes(c), to_bytes(k)};
}

// As for encapsulation: `secret` starts empty, and the tests expect it to stay so when `code` is
// not 0.
struct decapsulation {
    ml_kem::result code;
    bytes secret;
};
// Runs one decapsulation into a fresh buffer. The lock checks on the output and on both secret
// parts of the key sit here so that the tests going through this wrapper repeat them, on the
// refusal paths too.
decapsulation decapsulate(const ml_kem::private_key& key, const bytes& c) {
    krel::protected_buffer k;
    const auto code = ml_kem::decapsulate(key, view(c), k);
    EXPECT_TRUE(k.is_locked());
    // Decapsulation has to open one of these to read the key, and it must have closed it again
    // whatever code it returns.
    EXPECT_TRUE(key.decapsulation_key.is_locked());
    EXPECT_TRUE(key.seed.is_locked());
    return {code, to_bytes(k)};
}

// J(z ‖ c), the secret a rejected ciphertext yields, computed apart from the module.
bytes rejection_secret(const bytes& dk, const bytes& c) {
    // z is the last 32 bytes of the expanded key, so `dk` must hold at least 32 bytes; callers
    // pass keys of full length. z is absorbed before the ciphertext, and 32 bytes are squeezed,
    // the length of a shared secret.
    krel::hash::sha3_shake256::computer j;
    j.update(dk.data() + dk.size() - 32, 32);
    j.update(c.data(), c.size());
    bytes out(32);
    j.squeeze(out.data(), out.size());
    return out;
}

// `kind` starts with an underscore and carries the extension: "768" with "_test.json" gives
// mlkem_768_test.json. The first piece is made a std::string because two plain C strings cannot be
// added.
std::filesystem::path wycheproof_file(const set_info& s, const char* kind) {
    return shared_vectors() / "wycheproof" / (std::string("mlkem_") + s.wycheproof + kind);
}

// ---- ACVP

// Also with the portable SHAKE and scalar decompression forced: the results never depend on the form
// the processor allows.
TEST(ml_kem_acvp, key_generation) {
    // Loaded once, outside the lambda, so that the code paths all work through the same parsed
    // vectors.
    const auto doc = load_json(shared_vectors() / "acvp/ML-KEM-keyGen-FIPS203/internalProjection.json");
    on_each_code_path([&](code_path) {
        // Declared inside the lambda, so the count starts from zero on each code path and the
        // total below holds for one pass.
        int checked = 0;
        for (const auto& group : doc["testGroups"]) {
            const auto set = set_named(group["parameterSet"]);
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(t["tcId"].get<int>());
                // The module takes the seed as one string, d first and then z; the other order
                // would give a different key.
                const bytes seed = hex_field(t, "d") + hex_field(t, "z");
                ml_kem::private_key key;
                // A fatal assertion leaves only the lambda here, not the test body, so the rest of
                // this pass is skipped, including the count at its end.
                ASSERT_EQ(ml_kem::generate_key_from_seed(key, set, view(seed)), 0);
                EXPECT_EQ(key.set, set);
                EXPECT_EQ(to_hex(to_bytes(key.encapsulation_key)), to_hex(hex_field(t, "ek")));
                EXPECT_EQ(to_hex(to_bytes(key.decapsulation_key)), to_hex(hex_field(t, "dk")));
                // The key keeps the seed it was made from, next to the expanded form, so that it
                // can be stored or used as a seed later.
                EXPECT_EQ(to_bytes(key.seed), seed);
                EXPECT_TRUE(key.decapsulation_key.is_locked());
                EXPECT_TRUE(key.seed.is_locked());
                // The recorded input is a prefix built from the operation and the parameter set,
                // followed by the seed and 32 constant bytes.
                record_fuzz_seed("mlkem_fuzz",
                                 fuzz_prefix(fuzz_seed::mlkem_seed, static_cast<unsigned char>(set)),
                                 seed + bytes(32, 0x5a));
                ++checked;
            }
        }
        // Guards against a pass that succeeds because the loops saw too few cases, or none.
        EXPECT_EQ(checked, 75);
    });
}

// On every code path too, since decryption decompresses eight coefficients at once where it may.
TEST(ml_kem_acvp, encapsulation_decapsulation_and_key_checks) {
    const auto doc = load_json(shared_vectors() / "acvp/ML-KEM-encapDecap-FIPS203/internalProjection.json");
    on_each_code_path([&](code_path) {
        // Counts the cases per function. operator[] starts a new entry at 0, so a function that
        // does not occur compares as 0 in the totals below and fails there.
        std::map<std::string, int> checked;
        for (const auto& group : doc["testGroups"]) {
            const auto set = set_named(group["parameterSet"]);
            const std::string function = group["function"];
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(t["tcId"].get<int>());
                SCOPED_TRACE(t.value("reason", ""));
                // Groups carry different fields; those missing here come back empty and are not
                // used by the branch that runs.
                const bytes ek = hex_field(t, "ek"), dk = hex_field(t, "dk"), c = hex_field(t, "c");
                if (function == "encapsulation") {
                    // The vector's fixed message makes the result deterministic, so the ciphertext
                    // can be compared byte for byte and not merely decapsulated again.
                    const auto e = encapsulate(set, ek, hex_field(t, "m"));
                    ASSERT_EQ(e.code, 0);
                    EXPECT_EQ(to_hex(e.ciphertext), to_hex(c));
                    EXPECT_EQ(to_hex(e.secret), to_hex(hex_field(t, "k")));
                    // These cases carry the matching dk too, so the vector's ciphertext is also
                    // taken back to the same secret. It uses `c` from the file, not the one
                    // computed above, which keeps the two directions independent.
                    const auto d = decapsulate(key_from_dk(set, dk), c);
                    EXPECT_EQ(d.code, 0);
                    EXPECT_EQ(to_hex(d.secret), to_hex(hex_field(t, "k")));
                    record_fuzz_seed(
                        "mlkem_fuzz",
                        fuzz_prefix(fuzz_seed::mlkem_encapsulate, static_cast<unsigned char>(set)),
                        ek + hex_field(t, "m"));
                } else if (function == "decapsulation") {
                    // Both genuine and modified ciphertexts decapsulate; the modified ones to J(z ‖ c).
                    const auto d = decapsulate(key_from_dk(set, dk), c);
                    // A modified ciphertext also returns 0: ML-KEM rejects implicitly, handing
                    // back a pseudorandom secret instead of an error, so the code alone does not
                    // tell the two cases apart.
                    EXPECT_EQ(d.code, 0);
                    EXPECT_EQ(to_hex(d.secret), to_hex(hex_field(t, "k")));
                    // Genuine means that the reason begins with "valid". Testing merely whether
                    // the word occurs would go wrong on a text such as "invalid", which contains
                    // it at position 2.
                    const bool genuine = t["reason"].get<std::string>().find("valid") == 0;
                    // Checks both directions: a modified ciphertext must give the rejection
                    // secret, and a genuine one must not.
                    EXPECT_EQ(d.secret == rejection_secret(dk, c), !genuine);
                    record_fuzz_seed(
                        "mlkem_fuzz",
                        fuzz_prefix(fuzz_seed::mlkem_decapsulate, static_cast<unsigned char>(set)), dk + c);
                } else if (function == "decapsulationKeyCheck") {
                    const bool passed = t["testPassed"].get<bool>();
                    // This function reports a bad private key as 2, whereas
                    // check_encapsulation_key reports a bad public key as 3.
                    EXPECT_EQ(ml_kem::check_decapsulation_key(set, view(dk)), passed ? 0 : 2);
                    // A key that fails the check is refused by decapsulation too.
                    const auto d =
                        decapsulate(key_from_dk(set, dk), bytes(params_of(set).ciphertext_size, 0));
                    // The all-zero ciphertext has the right length for the set, so a length
                    // refusal (3) cannot hide the verdict on the key. With a good key it is simply
                    // an ordinary ciphertext and the call returns 0.
                    EXPECT_EQ(d.code, passed ? 0 : 2);
                    record_fuzz_seed(
                        "mlkem_fuzz",
                        fuzz_prefix(fuzz_seed::mlkem_decapsulate, static_cast<unsigned char>(set)),
                        dk + bytes(params_of(set).ciphertext_size, 0));
                } else if (function == "encapsulationKeyCheck") {
                    const bool passed = t["testPassed"].get<bool>();
                    EXPECT_EQ(ml_kem::check_encapsulation_key(set, view(ek)), passed ? 0 : 3);
                    // The 32-byte message has the right length, so a code of 3 can only come from
                    // the key. This shows that encapsulation applies the check itself and does not
                    // rely on the caller having done so.
                    EXPECT_EQ(encapsulate(set, ek, bytes(32, 7)).code, passed ? 0 : 3);
                    record_fuzz_seed(
                        "mlkem_fuzz",
                        fuzz_prefix(fuzz_seed::mlkem_encapsulate, static_cast<unsigned char>(set)),
                        ek + bytes(32, 7));
                } else {
                    // A group of an unfamiliar kind must not be passed over silently. It is
                    // counted under its own name, so the four totals below are not affected.
                    ADD_FAILURE() << "unknown function " << function;
                }
                ++checked[function];
            }
        }
        EXPECT_EQ(checked["encapsulation"], 75);
        EXPECT_EQ(checked["decapsulation"], 30);
        EXPECT_EQ(checked["decapsulationKeyCheck"], 30);
        EXPECT_EQ(checked["encapsulationKeyCheck"], 30);
    });
}

// ---- Wycheproof

TEST(ml_kem_wycheproof, key_generation_from_seed) {
    for (const auto& s : all_sets) {
        SCOPED_TRACE(s.name);
        const auto doc = load_json(wycheproof_file(s, "_keygen_seed_test.json"));
        int checked = 0;
        for (const auto& group : doc["testGroups"]) {
            // The set comes from the file name; a group for another set would otherwise be run
            // with the wrong sizes.
            ASSERT_EQ(set_named(group["parameterSet"]), s.set);
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(t["tcId"].get<int>());
                // This test handles successful generation alone, so a case marked otherwise stops
                // it instead of being misread.
                ASSERT_EQ(t["result"], "valid");
                ml_kem::private_key key;
                ASSERT_EQ(ml_kem::generate_key_from_seed(key, s.set, view(hex_field(t, "seed"))), 0);
                EXPECT_EQ(to_hex(to_bytes(key.encapsulation_key)), to_hex(hex_field(t, "ek")));
                EXPECT_EQ(to_hex(to_bytes(key.decapsulation_key)), to_hex(hex_field(t, "dk")));
                ++checked;
            }
        }
        // A file without "numberOfTests" gives -1, which no count can equal. A missing file, with
        // zero cases run, therefore fails here and does not pass as 0 == 0.
        EXPECT_EQ(checked, doc.value("numberOfTests", -1));
    }
}

// Key generation from a seed, then decapsulation by the full key and by the seed alone. Invalid cases
// are seeds or ciphertexts of the wrong length.
TEST(ml_kem_wycheproof, seed_and_decapsulation) {
    for (const auto& s : all_sets) {
        SCOPED_TRACE(s.name);
        const auto p = params_of(s.set);
        const auto doc = load_json(wycheproof_file(s, "_test.json"));
        int checked = 0;
        for (const auto& group : doc["testGroups"]) {
            ASSERT_EQ(set_named(group["parameterSet"]), s.set);
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(t["tcId"].get<int>());
                SCOPED_TRACE(t.value("comment", ""));
                const bytes seed = hex_field(t, "seed"), c = hex_field(t, "c");
                ml_kem::private_key key;
                // Both results are only stored at this point, because whether they should succeed
                // depends on the case and is decided below.
                const auto generated = ml_kem::generate_key_from_seed(key, s.set, view(seed));
                const auto seed_only = decapsulate(key_from_seed_only(s.set, seed), c);
                record_fuzz_seed("mlkem_fuzz",
                                 fuzz_prefix(fuzz_seed::mlkem_seed, static_cast<unsigned char>(s.set)),
                                 seed + bytes(32, 0x42) + c);
                ++checked;
                if (t["result"] == "valid") {
                    ASSERT_EQ(generated, 0);
                    EXPECT_EQ(to_hex(to_bytes(key.encapsulation_key)), to_hex(hex_field(t, "ek")));
                    // The same ciphertext through the generated key, which holds both forms. It
                    // must agree with the result from the seed alone above.
                    const auto full = decapsulate(key, c);
                    EXPECT_EQ(full.code, 0);
                    EXPECT_EQ(to_hex(full.secret), to_hex(hex_field(t, "K")));
                    EXPECT_EQ(seed_only.code, 0);
                    EXPECT_EQ(to_hex(seed_only.secret), to_hex(hex_field(t, "K")));
                    continue;
                }
                ASSERT_EQ(t["result"], "invalid");
                // An invalid case has a wrong seed length or a wrong ciphertext length, possibly
                // both. The seed decides the branch because a bad one means there is no generated
                // key to test with.
                if (static_cast<std::int32_t>(seed.size()) != ml_kem::seed_size) {
                    EXPECT_EQ(generated, 2);
                    EXPECT_EQ(key.set, ml_kem::parameter_sets::unknown); // untouched
                    // The ciphertext length is judged before the key. With a short seed and a
                    // 1088-byte ciphertext for ML-KEM-768 the code is 2; if the ciphertext length
                    // is wrong as well, it is 3.
                    EXPECT_EQ(seed_only.code,
                              c.size() == static_cast<std::size_t>(p.ciphertext_size) ? 2 : 3);
                } else {
                    // With a seed of the right length, the ciphertext length is the one remaining
                    // reason for an invalid case. Generation must then succeed, and the refusal
                    // has to come from decapsulation, with either form of the key.
                    ASSERT_NE(c.size(), static_cast<std::size_t>(p.ciphertext_size));
                    ASSERT_EQ(generated, 0);
                    EXPECT_EQ(decapsulate(key, c).code, 3);
                    EXPECT_EQ(seed_only.code, 3);
                }
                EXPECT_TRUE(seed_only.secret.empty());
            }
        }
        EXPECT_EQ(checked, doc.value("numberOfTests", -1));
    }
}

// Encapsulation from a fixed message; invalid cases are keys of the wrong length or with a coefficient
// of q or more, which the modulus check refuses before anything is computed.
TEST(ml_kem_wycheproof, encapsulation) {
    for (const auto& s : all_sets) {
        SCOPED_TRACE(s.name);
        const auto doc = load_json(wycheproof_file(s, "_encaps_test.json"));
        int checked = 0;
        for (const auto& group : doc["testGroups"]) {
            ASSERT_EQ(set_named(group["parameterSet"]), s.set);
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(t["tcId"].get<int>());
                SCOPED_TRACE(t.value("comment", ""));
                const bytes ek = hex_field(t, "ek"), m = hex_field(t, "m");
                const auto e = encapsulate(s.set, ek, m);
                record_fuzz_seed("mlkem_fuzz",
                                 fuzz_prefix(fuzz_seed::mlkem_encapsulate, static_cast<unsigned char>(s.set)),
                                 ek + m);
                ++checked;
                if (t["result"] == "valid") {
                    // Fatal, because after a refusal the comparisons below would only repeat the
                    // same failure with empty values.
                    ASSERT_EQ(e.code, 0);
                    EXPECT_EQ(to_hex(e.ciphertext), to_hex(hex_field(t, "c")));
                    EXPECT_EQ(to_hex(e.secret), to_hex(hex_field(t, "K")));
                    EXPECT_EQ(ml_kem::check_encapsulation_key(s.set, view(ek)), 0);
                } else {
                    ASSERT_EQ(t["result"], "invalid");
                    EXPECT_EQ(e.code, 3);
                    EXPECT_TRUE(e.ciphertext.empty());
                    EXPECT_TRUE(e.secret.empty());
                    // This check sees nothing but `ek`, so its 3 confirms that the case is invalid
                    // because of the key and not because of the message.
                    EXPECT_EQ(ml_kem::check_encapsulation_key(s.set, view(ek)), 3);
                }
            }
        }
        EXPECT_EQ(checked, doc.value("numberOfTests", -1));
    }
}

// Decapsulation with an expanded key: wrong lengths, keys whose hash or embedded ek is corrupted, and
// ciphertexts whose re-encryption must be compared in full.
TEST(ml_kem_wycheproof, expanded_key_decapsulation) {
    for (const auto& s : all_sets) {
        SCOPED_TRACE(s.name);
        const auto p = params_of(s.set);
        const auto doc = load_json(wycheproof_file(s, "_semi_expanded_decaps_test.json"));
        int checked = 0;
        for (const auto& group : doc["testGroups"]) {
            ASSERT_EQ(set_named(group["parameterSet"]), s.set);
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(t["tcId"].get<int>());
                SCOPED_TRACE(t.value("comment", ""));
                const bytes dk = hex_field(t, "dk"), c = hex_field(t, "c");
                // No seed is supplied, so the module has to judge the expanded key as it stands
                // and cannot rebuild it.
                const auto d = decapsulate(key_from_dk(s.set, dk), c);
                record_fuzz_seed("mlkem_fuzz",
                                 fuzz_prefix(fuzz_seed::mlkem_decapsulate, static_cast<unsigned char>(s.set)),
                                 dk + c);
                ++checked;
                if (t["result"] == "valid") {
                    EXPECT_EQ(d.code, 0);
                    EXPECT_EQ(to_hex(d.secret), to_hex(hex_field(t, "K")));
                    continue;
                }
                ASSERT_EQ(t["result"], "invalid");
                EXPECT_TRUE(d.secret.empty());
                const auto flags = t["flags"].get<std::vector<std::string>>();
                // The flag selects the expected code, so there must be exactly one; with two, the
                // case could call for 2 and 3 at once.
                ASSERT_EQ(flags.size(), 1u);
                if (flags[0] == "IncorrectCiphertextLength") {
                    EXPECT_NE(c.size(), static_cast<std::size_t>(p.ciphertext_size));
                    EXPECT_EQ(d.code, 3);
                } else {
                    // Any flag other than the ciphertext length is taken as a fault in the key.
                    // The separate key check must reach the same verdict as decapsulation did.
                    EXPECT_EQ(d.code, 2);
                    EXPECT_EQ(ml_kem::check_decapsulation_key(s.set, view(dk)), 2);
                }
            }
        }
        EXPECT_EQ(checked, doc.value("numberOfTests", -1));
    }
}

// ---- Behaviour around the algorithms

TEST(ml_kem, parameter_table) {
    struct row {
        ml_kem::parameter_set set;
        ml_kem::parameters p;
    };
    // The sets are written as bare numbers, which pins their values along with the table. The last
    // three columns follow from the others: for set 2, with k = 3, du = 10 and dv = 4, ek is 384·3
    // + 32 = 1184 bytes, dk is 768·3 + 96 = 2400 and the ciphertext is 32·(10·3 + 4) = 1088.
    const row rows[] = {
        {1, {2, 3, 2, 10, 4, 800, 1632, 768}},
        {2, {3, 2, 2, 10, 4, 1184, 2400, 1088}},
        {3, {4, 2, 2, 11, 5, 1568, 3168, 1568}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.set);
        ml_kem::parameters p{};
        ASSERT_TRUE(ml_kem::parameters_of(r.set, p));
        // Compares the eight fields in one go. Should the struct ever gain padding, this could
        // fail although the fields agree, since padding bytes have no defined value.
        EXPECT_EQ(std::memcmp(&p, &r.p, sizeof p), 0);
        EXPECT_TRUE(p.is_valid());
    }
    // Filled with a value that no valid row has for k, so that a refused lookup which still wrote
    // to its output would show.
    ml_kem::parameters untouched{9, 9, 9, 9, 9, 9, 9, 9};
    // 0 and 4 lie just outside the valid range of 1 to 3 on either side; -1 covers negative
    // numbers.
    for (const ml_kem::parameter_set unknown : {0, 4, -1}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(ml_kem::parameters_of(unknown, untouched));
        EXPECT_EQ(untouched.k, 9);
    }
    // Each field out of range, and sizes that disagree with the rest.
    struct broken {
        const char* what;
        void (*change)(ml_kem::parameters&);
    };
    // Each row spoils one field of a valid table. eta1 and eta2 enter none of the size formulas,
    // so those two rows must be refused for the value itself, while the three size rows leave the
    // other fields valid and break only the relation between them.
    const broken cases[] = {
        {"k 0", [](ml_kem::parameters& p) { p.k = 0; }},
        {"k 5", [](ml_kem::parameters& p) { p.k = 5; }},
        {"eta1 1", [](ml_kem::parameters& p) { p.eta1 = 1; }},
        {"eta2 4", [](ml_kem::parameters& p) { p.eta2 = 4; }},
        {"du 0", [](ml_kem::parameters& p) { p.du = 0; }},
        {"dv 13", [](ml_kem::parameters& p) { p.dv = 13; }},
        {"ek size", [](ml_kem::parameters& p) { ++p.encapsulation_key_size; }},
        {"dk size", [](ml_kem::parameters& p) { --p.decapsulation_key_size; }},
        {"ciphertext size", [](ml_kem::parameters& p) { p.ciphertext_size += 32; }},
    };
    for (const auto& b : cases) {
        SCOPED_TRACE(b.what);
        // A fresh copy for each case, so that one change does not carry over and make the next
        // case fail for the wrong reason.
        auto p = params_of(2);
        b.change(p);
        EXPECT_FALSE(p.is_valid());
    }
}

// Decompress_d(y) = round(q y / 2^d), halves rounded up, for every y of every width, on the portable path
// and, where the processor allows it, the vector path. A rounding slip here hardly ever changes a
// shared secret, so the key-level vectors cannot be relied on to show it.
TEST(ml_kem, decompression_rounds_to_nearest) {
    // The vector form may only be called where the processor has the instructions it uses;
    // elsewhere the portable form alone is tested.
    const bool vector = krel::cpu::supports(krel::cpu::avx2_requirement);
    for (int d = 1; d <= 12; ++d) {
        SCOPED_TRACE(d);
        // decompress works on 256 coefficients at a time, so the 2^d inputs are fed in blocks: 16
        // blocks for d = 12, and a single one for d = 8 or less.
        for (std::uint32_t first = 0; first < (1u << d); first += 256) {
            std::uint32_t scalar[256], wide[256], expected[256];
            for (std::uint32_t i = 0; i < 256; ++i) {
                // For d below 8 there are fewer than 256 distinct inputs, and the mask repeats
                // them to fill the block: d = 1 gives 0, 1, 0, 1 and so on. Without it, values
                // wider than d bits would be passed in.
                const std::uint32_t y = (first + i) & ((1u << d) - 1);
                // Two copies of the same input, because decompress overwrites its array and each
                // form needs an untouched one.
                scalar[i] = wide[i] = y;
                // q y / 2^d rounded: the integer part, plus one when the remainder is at least half.
                const std::uint64_t product = std::uint64_t{3329} * y;
                // Bit d - 1 of the product is the top bit of the remainder, set exactly when the
                // remainder is at least half of 2^d. For d = 1, y = 1 the product is 3329: 1664
                // plus a set bit gives 1665, since 1664.5 rounds up. For d = 4, y = 1 it is 208
                // plus 0, since 208.06 rounds down.
                expected[i] = static_cast<std::uint32_t>((product >> d) + ((product >> (d - 1)) & 1));
            }
            ml_kem::detail::decompress(scalar, d, false);
            EXPECT_EQ(std::memcmp(scalar, expected, sizeof expected), 0);
            if (vector) {
                ml_kem::detail::decompress(wide, d, true);
                EXPECT_EQ(std::memcmp(wide, expected, sizeof expected), 0);
            }
        }
    }
}

// The keys come from a valid ML-KEM-768 key and the seed, message and ciphertext have the right
// lengths, so the set number is the one thing left to refuse, and code 1 must win in each
// operation.
TEST(ml_kem, unknown_parameter_set_refused_by_every_operation) {
    ml_kem::private_key good;
    ASSERT_EQ(ml_kem::generate_key(good, 2), 0);
    const bytes ek = to_bytes(good.encapsulation_key);
    const bytes dk = to_bytes(good.decapsulation_key);
    for (const ml_kem::parameter_set unknown : {0, 4}) {
        SCOPED_TRACE(unknown);
        ml_kem::private_key key;
        EXPECT_EQ(ml_kem::generate_key(key, unknown), 1);
        EXPECT_EQ(ml_kem::generate_key_from_seed(key, unknown, view(bytes(64, 1))), 1);
        // A refused generation must leave the new key in its default state, with set 0 and no key
        // bytes.
        EXPECT_EQ(key.set, 0);
        EXPECT_TRUE(key.encapsulation_key.empty());
        krel::sensitive_pod_buffer<unsigned char> c;
        krel::protected_buffer k;
        EXPECT_EQ(ml_kem::encapsulate(public_key_of(unknown, ek), c, k), 1);
        EXPECT_EQ(encapsulate(unknown, ek, bytes(32, 1)).code, 1);
        EXPECT_EQ(decapsulate(key_from_dk(unknown, dk), bytes(1088, 0)).code, 1);
        EXPECT_EQ(ml_kem::check_encapsulation_key(unknown, view(ek)), 1);
        EXPECT_EQ(ml_kem::check_decapsulation_key(unknown, view(dk)), 1);
    }
}

// Fresh random keys and messages for every set: what one side encapsulates, the other decapsulates,
// from the full key and from the seed alone; a changed ciphertext gives the rejection secret.
TEST(ml_kem, random_round_trips) {
    for (const auto& s : all_sets) {
        SCOPED_TRACE(s.name);
        const auto p = params_of(s.set);
        // Keys and messages are random, so several rounds cover different values on each run; the
        // expected results come from the exchange itself, not from constants.
        for (int round = 0; round < 3; ++round) {
            ml_kem::private_key key;
            ASSERT_EQ(ml_kem::generate_key(key, s.set), 0);
            EXPECT_EQ(key.set, s.set);
            EXPECT_EQ(key.encapsulation_key.size(), p.encapsulation_key_size);
            const bytes dk = to_bytes(key.decapsulation_key);
            const bytes seed = to_bytes(key.seed);
            ASSERT_EQ(dk.size(), static_cast<std::size_t>(p.decapsulation_key_size));
            ASSERT_EQ(seed.size(), 64u);
            // The seed regenerates the same key.
            ml_kem::private_key again;
            ASSERT_EQ(ml_kem::generate_key_from_seed(again, s.set, view(seed)), 0);
            EXPECT_EQ(to_bytes(again.decapsulation_key), dk);

            ml_kem::public_key peer;
            peer.set = s.set;
            // The peer is given only the public part, so encapsulation cannot draw on anything
            // secret from `key`.
            peer.encapsulation_key = key.encapsulation_key;
            krel::sensitive_pod_buffer<unsigned char> c;
            krel::protected_buffer shared;
            ASSERT_EQ(ml_kem::encapsulate(peer, c, shared), 0);
            EXPECT_TRUE(shared.is_locked());
            ASSERT_EQ(c.size(), p.ciphertext_size);
            // The sender's secret, copied out as the reference for both decapsulations and for the
            // rejection cases below.
            const bytes sent = to_bytes(shared);
            ASSERT_EQ(sent.size(), 32u);

            const bytes ciphertext = to_bytes(c);
            const auto full = decapsulate(key, ciphertext);
            EXPECT_EQ(full.code, 0);
            EXPECT_EQ(full.secret, sent);
            const auto from_seed = decapsulate(key_from_seed_only(s.set, seed), ciphertext);
            EXPECT_EQ(from_seed.code, 0);
            EXPECT_EQ(from_seed.secret, sent);

            // A flip in the first byte, the last byte, and a byte of the v part.
            for (const std::size_t at :
                 {std::size_t{0}, ciphertext.size() - 1, static_cast<std::size_t>(32 * p.du * p.k + 3)}) {
                SCOPED_TRACE(at);
                bytes changed = ciphertext;
                // The ciphertext is u, of 32·du·k bytes, followed by v. For ML-KEM-768 u ends at
                // 32·10·3 = 960, so the positions are 0 in u, 963 in v and 1087, the last byte of
                // v. One flipped bit must be enough to make the re-encryption differ.
                changed[at] ^= 0x01;
                const auto rejected = decapsulate(key, changed);
                EXPECT_EQ(rejected.code, 0);
                EXPECT_NE(rejected.secret, sent);
                // Code 0 and a different secret are not enough: the secret must be exactly the
                // hash of z and the changed ciphertext, here taken from the test's own
                // computation.
                EXPECT_EQ(rejected.secret, rejection_secret(dk, changed));
            }
        }
    }
}

// The modulus check on ML-KEM-768 encapsulation keys: lengths, and a coefficient of q or more at the
// first and the last position of the encoded vector; q - 1 is still accepted.
TEST(ml_kem, encapsulation_key_checks) {
    ml_kem::private_key key;
    // A fixed seed, so that the same key and the same neighbouring coefficients are used on each
    // run.
    ASSERT_EQ(ml_kem::generate_key_from_seed(key, 2, view(bytes(64, 0x11))), 0);
    const bytes ek = to_bytes(key.encapsulation_key);
    // Sets the 12-bit coefficient at `index` of the encoded vector.
    auto with_coefficient = [&](std::size_t index, unsigned value) {
        bytes b = ek;
        // Two 12-bit coefficients share three bytes, and integer division finds the group: index
        // 767 gives 383·3 = 1149, so it ends at byte 1151, the last one before the 32 bytes that
        // close the key.
        const std::size_t at = index / 2 * 3;
        if (index % 2 == 0) {
            // The even coefficient has its low eight bits in the first byte and its top four in
            // the low half of the second. 3329 is 0xD01, so the bytes become 0x01 and a low half
            // of 0xD. The mask keeps the neighbour's half.
            b[at] = static_cast<unsigned char>(value);
            b[at + 1] = static_cast<unsigned char>((b[at + 1] & 0xF0) | (value >> 8));
        } else {
            // The odd coefficient starts in the high half of the middle byte. For 3329 that half
            // becomes 0x1 and the third byte 0xD0, while the low half, which belongs to the even
            // neighbour, is kept.
            b[at + 1] = static_cast<unsigned char>((b[at + 1] & 0x0F) | ((value & 0x0F) << 4));
            b[at + 2] = static_cast<unsigned char>(value >> 4);
        }
        return b;
    };
    // k = 3 polynomials of 256 coefficients each, so the last index is 767.
    const std::size_t last = 3 * 256 - 1;
    struct row {
        const char* what;
        bytes ek;
        ml_kem::result expected;
    };
    // 3328 and 3329 are the values on either side of the limit, and 4095 is the largest that 12
    // bits can hold. The first and last positions show that the check covers the whole vector, and
    // the second coefficient exercises the odd half of a byte group.
    const row rows[] = {
        {"as generated", ek, 0},
        {"1183 bytes", bytes(ek.begin(), ek.end() - 1), 3},
        {"1185 bytes", ek + bytes{0}, 3},
        {"empty", {}, 3},
        {"first coefficient q - 1", with_coefficient(0, 3328), 0},
        {"first coefficient q", with_coefficient(0, 3329), 3},
        {"second coefficient 4095", with_coefficient(1, 4095), 3},
        {"last coefficient q", with_coefficient(last, 3329), 3},
        {"last coefficient q - 1", with_coefficient(last, 3328), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ml_kem::check_encapsulation_key(2, view(r.ek)), r.expected);
        krel::sensitive_pod_buffer<unsigned char> c;
        // Both outputs are filled beforehand with marker bytes, so that a refusal which cleared or
        // partly wrote them can be told from one that left them alone.
        c.assign(view(bytes{1, 2, 3}));
        krel::protected_buffer k;
        k.assign(view(bytes{4, 5}));
        EXPECT_EQ(ml_kem::encapsulate(public_key_of(2, r.ek), c, k), r.expected);
        if (r.expected != 0) {
            // A refusal leaves the outputs as they were.
            EXPECT_EQ(to_bytes(c), (bytes{1, 2, 3}));
            EXPECT_EQ(to_bytes(k), (bytes{4, 5}));
        }
        record_fuzz_seed("mlkem_fuzz", fuzz_prefix(fuzz_seed::mlkem_encapsulate, 2), r.ek + bytes(32, 3));
    }
    // The key is valid here, so the message length alone causes the refusal; it shares code 3 with
    // a bad key.
    EXPECT_EQ(encapsulate(2, ek, bytes(31, 0)).code, 3);
    EXPECT_EQ(encapsulate(2, ek, bytes(33, 0)).code, 3);
}

// What decapsulation makes of private keys with missing, mis-sized or inconsistent material.
TEST(ml_kem, private_key_forms) {
    const bytes seed(64, 0x23);
    ml_kem::private_key reference;
    ASSERT_EQ(ml_kem::generate_key_from_seed(reference, 2, view(seed)), 0);
    const bytes dk = to_bytes(reference.decapsulation_key);
    const auto p = params_of(2);
    // Layout of the 2400-byte key: dk_PKE in bytes 0 to 1151, ek from 1152 to 2335, h from 2336 to
    // 2367 and z from 2368 to 2399. The offsets in the rows below rest on this.
    const std::size_t pke = 384 * 3, ek_end = pke + 1184;
    // Flips the top bit of one byte in a copy of the good key and keeps the length, so a refusal
    // must come from the content.
    auto changed = [&](std::size_t at) {
        bytes b = dk;
        b[at] ^= 0x80;
        return b;
    };
    // dk_PKE with its first coefficient set to 4095: out of range, though ek and h still agree.
    bytes dk_pke_out_of_range = dk;
    // The first coefficient is byte 0 plus the low half of byte 1; setting all twelve bits gives
    // 4095, above the largest allowed value of 3328. The high half of byte 1 belongs to the second
    // coefficient and is left alone.
    dk_pke_out_of_range[0] = 0xFF;
    dk_pke_out_of_range[1] |= 0x0F;

    struct row {
        const char* what;
        bytes dk;
        bytes seed;
        ml_kem::result expected;
    };
    // An expanded key that is present is the one that counts: one byte short, it is refused even
    // beside a good seed, so the seed serves only when the expanded key is empty. Changing h or
    // the embedded ek alone breaks the match between them, which is what gets those rows refused.
    const row rows[] = {
        {"expanded key only", dk, {}, 0},
        {"seed only", {}, seed, 0},
        {"both", dk, seed, 0},
        {"neither", {}, {}, 2},
        {"seed of 63 bytes", {}, bytes(63, 0x23), 2},
        {"seed of 65 bytes", {}, bytes(65, 0x23), 2},
        {"expanded key one byte short, beside a good seed", bytes(dk.begin(), dk.end() - 1), seed, 2},
        {"expanded key one byte long", dk + bytes{0}, {}, 2},
        {"stored h changed", changed(ek_end + 5), {}, 2},
        {"embedded ek changed", changed(pke + 7), {}, 2},
        {"embedded ek out of range",
         [&] {
             // The same change as for dk_PKE above, applied to the first coefficient of the
             // embedded ek.
             bytes b = dk;
             b[pke] = 0xFF;
             b[pke + 1] |= 0x0F;
             return b;
         }(),
         {},
         2},
        {"dk_PKE out of range", dk_pke_out_of_range, {}, 2},
        // z only feeds the rejection secret; a changed z still decapsulates genuine ciphertexts.
        {"z changed", changed(dk.size() - 1), {}, 0},
    };
    // One ciphertext made for the reference key serves all rows, so the accepted forms must all
    // arrive at the same secret.
    krel::sensitive_pod_buffer<unsigned char> c;
    krel::protected_buffer expected_secret;
    ASSERT_EQ(
        ml_kem::encapsulate(public_key_of(2, to_bytes(reference.encapsulation_key)), c, expected_secret), 0);
    const bytes ciphertext = to_bytes(c);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ml_kem::private_key key;
        key.set = 2;
        key.decapsulation_key.assign(view(r.dk));
        key.seed.assign(view(r.seed));
        krel::protected_buffer secret;
        // A marker byte, to show that a refusal leaves the output as it was.
        secret.assign(view(bytes{9}));
        EXPECT_EQ(ml_kem::decapsulate(key, view(ciphertext), secret), r.expected);
        if (r.expected == 0) {
            EXPECT_EQ(to_bytes(secret), to_bytes(expected_secret));
        } else {
            EXPECT_EQ(to_bytes(secret), bytes{9});
        }
        // Only rows with a full-length expanded key are compared. In the seed-only rows the
        // expected code speaks of the seed, and it says nothing about the empty `dk` that the
        // check would be given.
        if (r.dk.size() == static_cast<std::size_t>(p.decapsulation_key_size)) {
            EXPECT_EQ(ml_kem::check_decapsulation_key(2, view(r.dk)), r.expected);
        }
        if (!r.dk.empty())
            record_fuzz_seed("mlkem_fuzz", fuzz_prefix(fuzz_seed::mlkem_decapsulate, 2), r.dk + ciphertext);
    }
    // Ciphertexts one byte short or long are refused before the key is looked at.
    for (const std::size_t size : {ciphertext.size() - 1, ciphertext.size() + 1, std::size_t{0}}) {
        SCOPED_TRACE(size);
        bytes c2 = ciphertext;
        // Growing by one appends a zero byte and shrinking drops the last one, so the remaining
        // content is genuine and only the length is wrong.
        c2.resize(size);
        EXPECT_EQ(decapsulate(reference, c2).code, 3);
    }
}

// Copying must duplicate the key material: changing one key may not reach another, whether the
// copy was made by construction or by assignment.
TEST(ml_kem, copies_are_independent) {
    ml_kem::private_key original;
    ASSERT_EQ(ml_kem::generate_key_from_seed(original, 2, view(bytes(64, 0x31))), 0);
    ml_kem::private_key copy(original);
    EXPECT_EQ(copy.set, 2);
    EXPECT_EQ(to_bytes(copy.encapsulation_key), to_bytes(original.encapsulation_key));
    EXPECT_EQ(to_bytes(copy.decapsulation_key), to_bytes(original.decapsulation_key));
    EXPECT_EQ(to_bytes(copy.seed), bytes(64, 0x31));
    // Copying involves the protected parts of both keys, and neither may be left open afterwards.
    EXPECT_TRUE(copy.decapsulation_key.is_locked());
    EXPECT_TRUE(original.seed.is_locked());
    // Each buffer has its own cipher key, so the stored forms differ.
    EXPECT_NE(
        bytes(copy.seed.stored_bytes_for_test().begin(), copy.seed.stored_bytes_for_test().end()),
        bytes(original.seed.stored_bytes_for_test().begin(), original.seed.stored_bytes_for_test().end()));

    ml_kem::private_key assigned;
    assigned = copy;
    // Replacing the copy leaves the original and the assigned key as they were.
    ASSERT_EQ(ml_kem::generate_key_from_seed(copy, 1, view(bytes(64, 0x32))), 0);
    // Encapsulated for the original key after `copy` has been replaced. Had the buffers been
    // shared, the new ML-KEM-512 material would have reached the other two keys and they could no
    // longer recover this secret.
    const auto c = encapsulate(2, to_bytes(original.encapsulation_key), bytes(32, 9));
    ASSERT_EQ(c.code, 0);
    EXPECT_EQ(decapsulate(original, c.ciphertext).secret, c.secret);
    EXPECT_EQ(decapsulate(assigned, c.ciphertext).secret, c.secret);
    EXPECT_EQ(copy.set, 1);
}

// A key starts with valid material, two generations fail on it in different ways, and then each
// part is compared with what it held before.
TEST(ml_kem, failed_generation_leaves_key_unchanged) {
    ml_kem::private_key key;
    ASSERT_EQ(ml_kem::generate_key_from_seed(key, 1, view(bytes(64, 5))), 0);
    const bytes ek = to_bytes(key.encapsulation_key);
    const bytes dk = to_bytes(key.decapsulation_key);
    // The set is valid and differs from the current one, and only the seed length is wrong. An
    // implementation that stored the set before checking the seed would show up in `key.set`
    // below.
    EXPECT_EQ(ml_kem::generate_key_from_seed(key, 2, view(bytes(32, 5))), 2);
    EXPECT_EQ(ml_kem::generate_key(key, 7), 1);
    EXPECT_EQ(key.set, 1);
    EXPECT_EQ(to_bytes(key.encapsulation_key), ek);
    EXPECT_EQ(to_bytes(key.decapsulation_key), dk);
    EXPECT_EQ(to_bytes(key.seed), bytes(64, 5));
    // A successful generation replaces every part, also with a different set.
    ASSERT_EQ(ml_kem::generate_key(key, 3), 0);
    EXPECT_EQ(key.set, 3);
    // 384·4 + 32 = 1568 bytes, the size for set 3; set 1 had 800.
    EXPECT_EQ(key.encapsulation_key.size(), 1568);
    EXPECT_NE(to_bytes(key.seed), bytes(64, 5));
}

} // namespace

// Decapsulation takes no branch and no memory index on the secret half of the decapsulation key (dk_PKE
// and z), for a genuine ciphertext and for one that takes the implicit-rejection path: which of the two
// a ciphertext is must not show either.
TEST(ml_kem_constant_time, decapsulation_takes_no_branch_on_the_secret_key) {
    krel_test::check_under_memcheck([] {
        for (const auto& s : all_sets) {
            SCOPED_TRACE(s.name);
            ml_kem::private_key key;
            ASSERT_EQ(ml_kem::generate_key(key, s.set), 0);
            key.seed.assign(array_const_ref<unsigned char>()); // decapsulate from dk alone
            ml_kem::public_key peer;
            peer.set = s.set;
            peer.encapsulation_key = key.encapsulation_key;
            krel::sensitive_pod_buffer<unsigned char> c;
            krel::protected_buffer sent;
            ASSERT_EQ(ml_kem::encapsulate(peer, c, sent), 0);
            // The reference values are taken before anything is marked secret, so comparing
            // against them later involves no marked bytes on this side.
            const bytes expected = to_bytes(sent);
            bytes tampered = to_bytes(c);
            tampered[5] ^= 0x10;
            // Obtained from an ordinary run on the unmarked key, for the rejection path.
            const bytes rejected = decapsulate(key, tampered).secret;
            {
                // dk = dk_PKE ‖ ek ‖ H(ek) ‖ z: ek and its hash are public.
                krel::protected_buffer::scoped_unlock unlocked(key.decapsulation_key);
                // The parts can only be marked in their plain form, so the key is unlocked for
                // this block. The block ends before decapsulation, which therefore receives the
                // key locked as usual.
                auto& dk = unlocked.bytes();
                const std::size_t ek = static_cast<std::size_t>(key.encapsulation_key.size());
                // 64 is the hash of ek plus z, 32 bytes each. For ML-KEM-768, 2400 - 1184 - 64 =
                // 1152 bytes of dk_PKE.
                const std::size_t pke = static_cast<std::size_t>(dk.size()) - ek - 64;
                krel_test::mark_secret(dk.data(), pke);
                // z is marked as well because the rejection secret is derived from it. The bytes
                // between the two marked ranges, ek and its hash, stay unmarked.
                krel_test::mark_secret(dk.data() + dk.size() - 32, 32);
            }
            const bytes genuine = to_bytes(c);
            for (const bool is_genuine : {true, false}) {
                krel::protected_buffer shared;
                const auto code = ml_kem::decapsulate(key, view(is_genuine ? genuine : tampered), shared);
                EXPECT_EQ(code, 0);
                krel::protected_buffer::scoped_unlock out(shared);
                // The shared secret is computed from marked bytes, and comparing it would itself
                // branch on them. It is declared public first, while unlocked, so that a report
                // can only come from the decapsulation and not from this check.
                krel_test::mark_public(out.bytes().data(), static_cast<std::size_t>(out.bytes().size()));
                // The results are compared as well, so that the run is known to have taken the
                // intended path for each of the two ciphertexts.
                EXPECT_EQ(bytes(out.bytes().begin(), out.bytes().end()), is_genuine ? expected : rejected);
            }
        }
    });
}
