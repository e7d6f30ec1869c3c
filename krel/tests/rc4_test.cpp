// The RC4 cipher against RFC 6229's keystreams and openssl, and the properties the TLS record layer
// leans on: the keystream runs on across calls, and decrypting is encrypting again.

#include "krel_rc4.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "crypto_test_support.h"
#include "krel_exception.h"

namespace {

using namespace krel_test;

// Builds a state at the start of the keystream for this key. The tests call it again with the same
// key whenever they need to begin that keystream afresh.
krel::rc4 keyed(const bytes& key) {
    krel::rc4 state;
    krel::rc4::initialize(state, key.data(), static_cast<std::uint32_t>(key.size()));
    return state;
}

// Works in place on the half-open slice from from to to and moves the state on by as many bytes.
// Equal bounds make a call of length 0.
void run(krel::rc4& state, bytes& data, std::size_t from, std::size_t to) {
    krel::rc4::process(state, data.data() + from, static_cast<std::uint32_t>(to - from));
}

// Compares the whole object byte by byte, so the permutation and both indexes are covered at once.
// This relies on the type having no padding, whose bytes could differ between equal states.
bool same_state(const krel::rc4& a, const krel::rc4& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// RFC 6229 section 2: the keystream of each key at offsets 0, 16, 240, 256, ..., 4080, 4096 (pairs of
// 16 bytes around each multiple of 256 from 256 on, and 0 and 16).
constexpr std::size_t rfc6229_offsets[18] = {0,    16,   240,  256,  496,  512,  752,  768,  1008,
                                            1024, 1520, 1536, 2032, 2048, 3056, 3072, 4080, 4096};

// One key in hex and its keystream samples. Entry k of stream is the 16 bytes, written as 32 hex
// digits, that begin at rfc6229_offsets[k], so the two arrays must keep the same order and length.
struct rfc6229_key {
    const char* key;
    const char* stream[18];
};

// Keys of 5, 7, 8, 10, 16, 24 and 32 bytes, that is 40 to 256 bits. Each is the sequence 01, 02,
// 03 and so on up to its length.
const rfc6229_key rfc6229_keys[] = {
    {"0102030405",
     {"b2396305f03dc027ccc3524a0a1118a8",
      "6982944f18fc82d589c403a47a0d0919",
      "28cb1132c96ce286421dcaadb8b69eae",
      "1cfcf62b03eddb641d77dfcf7f8d8c93",
      "42b7d0cdd918a8a33dd51781c81f4041",
      "6459844432a7da923cfb3eb4980661f6",
      "ec10327bde2beefd18f9277680457e22",
      "eb62638d4f0ba1fe9fca20e05bf8ff2b",
      "45129048e6a0ed0b56b490338f078da5",
      "30abbcc7c20b01609f23ee2d5f6bb7df",
      "3294f744d8f9790507e70f62e5bbceea",
      "d8729db41882259bee4f825325f5a130",
      "1eb14a0c13b3bf47fa2a0ba93ad45b8b",
      "cc582f8ba9f265e2b1be9112e975d2d7",
      "f2e30f9bd102ecbf75aaade9bc35c43c",
      "ec0e11c479dc329dc8da7968fe965681",
      "068326a2118416d21f9d04b2cd1ca050",
      "ff25b58995996707e51fbdf08b34d875"}},
    {"01020304050607",
     {"293f02d47f37c9b633f2af5285feb46b",
      "e620f1390d19bd84e2e0fd752031afc1",
      "914f02531c9218810df60f67e338154c",
      "d0fdb583073ce85ab83917740ec011d5",
      "75f81411e871cffa70b90c74c592e454",
      "0bb87202938dad609e87a5a1b079e5e4",
      "c2911246b612e7e7b903dfeda1dad866",
      "32828f91502b6291368de8081de36fc2",
      "f3b9a7e3b297bf9ad804512f9063eff1",
      "8ecb67a9ba1f55a5a067e2b026a3676f",
      "d2aa902bd42d0d7cfd340cd45810529f",
      "78b272c96e42eab4c60bd914e39d06e3",
      "f4332fd31a079396ee3cee3f2a4ff049",
      "05459781d41fda7f30c1be7e1246c623",
      "adfd3868b8e51485d5e610017e3dd609",
      "ad26581c0c5be45f4cea01db2f3805d5",
      "f3172ceffc3b3d997c85ccd5af1a950c",
      "e74b0b9731227fd37c0ec08a47ddd8b8"}},
    {"0102030405060708",
     {"97ab8a1bf0afb96132f2f67258da15a8",
      "8263efdb45c4a18684ef87e6b19e5b09",
      "9636ebc9841926f4f7d1f362bddf6e18",
      "d0a990ff2c05fef5b90373c9ff4b870a",
      "73239f1db7f41d80b643c0c52518ec63",
      "163b319923a6bdb4527c626126703c0f",
      "49d6c8af0f97144a87df21d91472f966",
      "44173a103b6616c5d5ad1cee40c863d0",
      "273c9c4b27f322e4e716ef53a47de7a4",
      "c6d0e7b226259fa9023490b26167ad1d",
      "1fe8986713f07c3d9ae1c163ff8cf9d3",
      "8369e1a965610be887fbd0c79162aafb",
      "0a0127abb44484b9fbef5abcae1b579f",
      "c2cdadc6402e8ee866e1f37bdb47e42c",
      "26b51ea37df8e1d6f76fc3b66a7429b3",
      "bc7683205d4f443dc1f29dda3315c87b",
      "d5fa5a3469d29aaaf83d23589db8c85b",
      "3fb46e2c8f0f068edce8cdcd7dfc5862"}},
    {"0102030405060708090a",
     {"ede3b04643e586cc907dc21851709902",
      "03516ba78f413beb223aa5d4d2df6711",
      "3cfd6cb58ee0fdde640176ad0000044d",
      "48532b21fb6079c9114c0ffd9c04a1ad",
      "3e8cea98017109979084b1ef92f99d86",
      "e20fb49bdb337ee48b8d8dc0f4afeffe",
      "5c2521eacd7966f15e056544bea0d315",
      "e067a7031931a246a6c3875d2f678acb",
      "a64f70af88ae56b6f87581c0e23e6b08",
      "f449031de312814ec6f319291f4a0516",
      "bdae85924b3cb1d0a2e33a30c6d79599",
      "8a0feddbac865a09bcd127fb562ed60a",
      "b55a0a5b51a12a8be34899c3e047511a",
      "d9a09cea3ce75fe39698070317a71339",
      "552225ed1177f44584ac8cfa6c4eb5fc",
      "7e82cbabfc95381b080998442129c2f8",
      "1f135ed14ce60a91369d2322bef25e3c",
      "08b6be45124a43e2eb77953f84dc8553"}},
    {"0102030405060708090a0b0c0d0e0f10",
     {"9ac7cc9a609d1ef7b2932899cde41b97",
      "5248c4959014126a6e8a84f11d1a9e1c",
      "065902e4b620f6cc36c8589f66432f2b",
      "d39d566bc6bce3010768151549f3873f",
      "b6d1e6c4a5e4771cad79538df295fb11",
      "c68c1d5c559a974123df1dbc52a43b89",
      "c5ecf88de897fd57fed301701b82a259",
      "eccbe13de1fcc91c11a0b26c0bc8fa4d",
      "e7a72574f8782ae26aabcf9ebcd66065",
      "bdf0324e6083dcc6d3cedd3ca8c53c16",
      "b40110c4190b5622a96116b0017ed297",
      "ffa0b514647ec04f6306b892ae661181",
      "d03d1bc03cd33d70dff9fa5d71963ebd",
      "8a44126411eaa78bd51e8d87a8879bf5",
      "fabeb76028ade2d0e48722e46c4615a3",
      "c05d88abd50357f935a63c59ee537623",
      "ff38265c1642c1abe8d3c2fe5e572bf8",
      "a36a4c301ae8ac13610ccbc12256cacc"}},
    {"0102030405060708090a0b0c0d0e0f101112131415161718",
     {"0595e57fe5f0bb3c706edac8a4b2db11",
      "dfde31344a1af769c74f070aee9e2326",
      "b06b9b1e195d13d8f4a7995c4553ac05",
      "6bd2378ec341c9a42f37ba79f88a32ff",
      "e70bce1df7645adb5d2c4130215c3522",
      "9a5730c7fcb4c9af51ffda89c7f1ad22",
      "0485055fd4f6f0d963ef5ab9a5476982",
      "591fc66bcda10e452b03d4551f6b62ac",
      "2753cc83988afa3e1688a1d3b42c9a02",
      "93610d523d1d3f0062b3c2a3bbc7c7f0",
      "96c248610aadedfeaf8978c03de8205a",
      "0e317b3d1c73b9e9a4688f296d133a19",
      "bdf0e6c3cca5b5b9d533b69c56ada120",
      "88a218b6e2ece1e6246d44c759d19b10",
      "6866397e95c140534f94263421006e40",
      "32cb0a1e9542c6b3b8b398abc3b0f1d5",
      "29a0b8aed54a132324c62e423f54b4c8",
      "3cb0f3b5020a98b82af9fe154484a168"}},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
     {"eaa6bd25880bf93d3f5d1e4ca2611d91",
      "cfa45c9f7e714b54bdfa80027cb14380",
      "114ae344ded71b35f2e60febad727fd8",
      "02e1e7056b0f623900496422943e97b6",
      "91cb93c787964e10d9527d999c6f936b",
      "49b18b42f8e8367cbeb5ef104ba1c7cd",
      "87084b3ba700bade955610672745b374",
      "e7a7b9e9ec540d5ff43bdb12792d1b35",
      "c799b596738f6b018c76c74b1759bd90",
      "7fec5bfd9f9b89ce6548309092d7e958",
      "40f250b26d1f096a4afd4c340a588815",
      "3e34135c79db010200767651cf263073",
      "f656abccf88dd827027b2ce917d464ec",
      "18b62503bfbc077fbabb98f20d98ab34",
      "8aed95ee5b0dcbfbef4eb21d3a3f52f9",
      "625a1ab00ee39a5327346bddb01a9c18",
      "a13a7c79c7e119b5ab0296ab28c300b9",
      "f3e4c0a2e02d1d01f7f0a74618af2b48"}},
};

TEST(Rc4, Rfc6229Keystreams) {
    for (const rfc6229_key& c : rfc6229_keys) {
        const bytes key = from_hex(c.key);
        SCOPED_TRACE(testing::Message() << key.size() * 8 << "-bit key " << c.key);
        // Zero data turns into the keystream itself. Taken in uneven calls, so that every offset lies
        // in the middle of one call or across two.
        bytes stream(4112, 0);
        // The buffer holds 4112 bytes because the last sample starts at 4096 and is 16 long.
        krel::rc4 state = keyed(key);
        // The position moves by the old step before the step grows, so the calls begin at 0, 1, 5,
        // 18, 58, 179, 543 and 1636, and the last is cut to the end of the buffer. The sample at
        // 16, for example, is split by the call that begins at 18. One state serves all the calls,
        // so a keystream that restarted or skipped at a boundary would show up here.
        for (std::size_t at = 0, step = 1; at < stream.size(); at += step, step = step * 3 + 1)
            run(state, stream, at, std::min(stream.size(), at + step));
        for (int k = 0; k < 18; ++k) {
            // Names the offset in a failure, which tells an error in the key schedule, wrong from
            // offset 0, from one that sets in later in the stream.
            SCOPED_TRACE(rfc6229_offsets[k]);
            EXPECT_EQ(to_hex(stream.data() + rfc6229_offsets[k], 16), c.stream[k]);
        }
    }
}

// Cuts the same text at each possible place, and checks the output, the final state and the way
// back.
TEST(Rc4, SplitCallsMatchOneCallAndDecryptionIsEncryption) {
    const bytes key = from_hex("0102030405060708090a0b0c0d0e0f10");
    bytes plain(37);
    // The bytes run from 3 to 255 in steps of 7, so no two are alike and a shifted or repeated
    // piece cannot pass unnoticed.
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i * 7 + 3);
    bytes whole = plain;
    krel::rc4 one = keyed(key);
    run(one, whole, 0, whole.size());
    // Guards the comparisons below: a cipher that changed nothing would satisfy all of them.
    ASSERT_NE(whole, plain);
    // Both ends are included, so a split of 0 makes the first call empty and a split of 37 the
    // second.
    for (std::size_t split = 0; split <= plain.size(); ++split) {
        SCOPED_TRACE(split);
        bytes data = plain;
        krel::rc4 two = keyed(key);
        run(two, data, 0, split);
        run(two, data, split, data.size());
        EXPECT_EQ(data, whole);
        // Equal output alone would not show this: with equal states, any further data is encrypted
        // alike too.
        EXPECT_TRUE(same_state(one, two)) << "both end in the same state";

        // A state keyed the same way turns the output back into the input, in any split too.
        krel::rc4 back = keyed(key);
        // Cuts at the mirrored place, so a text encrypted as 5 + 32 bytes is decrypted as 32 + 5.
        // The two sides need not agree on how the data was divided, just on the total order of the
        // bytes.
        run(back, data, 0, data.size() - split);
        run(back, data, data.size() - split, data.size());
        EXPECT_EQ(data, plain);
    }
}

TEST(Rc4, KeyScheduleEdges) {
    // A one-byte key is repeated over the whole schedule: it equals the same byte written out 256 times
    // (and any length that divides 256, with the byte repeated).
    const bytes one = {0x2a};
    for (std::size_t length : {2u, 16u, 256u}) {
        SCOPED_TRACE(length);
        EXPECT_TRUE(same_state(keyed(one), keyed(bytes(length, 0x2a))));
    }
    // A different byte must give a different state, or the equalities above would prove nothing.
    EXPECT_FALSE(same_state(keyed(one), keyed(bytes{0x2b})));
    // The schedule leaves both generator indexes at 0.
    const krel::rc4 fresh = keyed(one);
    EXPECT_EQ(fresh.i, 0);
    EXPECT_EQ(fresh.j, 0);

    // A zero-length call changes neither the permutation nor the indexes, also in mid-stream.
    krel::rc4 state = keyed(from_hex("0102030405"));
    bytes some(5, 0);
    run(state, some, 0, some.size());
    // Taken after five bytes, when the indexes have moved away from their starting values and a
    // call that reset them would be noticed.
    const krel::rc4 before = state;
    // With a length of 0 the data pointer is not read, so null is accepted.
    krel::rc4::process(state, nullptr, 0);
    krel::rc4::process(state, some.data(), 0);
    EXPECT_TRUE(same_state(state, before));
    // Checked after the empty calls, so it also shows that the one given this buffer left its
    // bytes alone.
    EXPECT_EQ(to_hex(some), "b2396305f0");

    // An empty key is a caller's mistake, and the state is left as it was.
    krel::rc4 untouched = before;
    // The key pointer is valid here, so it is the length of 0 that is refused. The exception has
    // to come before the first write to the state for the next check to hold.
    EXPECT_THROW(krel::rc4::initialize(untouched, some.data(), 0), krel::general_exception);
    EXPECT_TRUE(same_state(untouched, before));
}

// openssl enc as a second implementation over a longer random buffer and a 128-bit key, the length the
// record layer uses. RC4 lives in openssl's legacy provider; without it the test is skipped.
TEST(Rc4, AgreesWithOpenssl) {
    // A missing program is no fault of the cipher, so the test is skipped and does not fail.
    if (access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "openssl is not installed";
    temp_folder folder;
    ASSERT_TRUE(folder.valid());
    // The sequence of mt19937 for a given seed is fixed by the C++ standard, so the key and the
    // data are the same on each run.
    std::mt19937 rng(6229);
    bytes key(16), data(100003);
    for (auto& b : key)
        b = static_cast<unsigned char>(rng());
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    // The plain text must be written before the loop at the end, which encrypts data in place. The
    // bytes go through std::string with both iterators, so zero bytes do not cut it short.
    ASSERT_TRUE(write_file(folder.path("plain"), std::string(data.begin(), data.end())));
    // -K passes the key itself in hex, so no password derivation comes in between. The default
    // provider is named as well because openssl no longer loads it by itself once a provider is
    // given explicitly. Error output is dropped so that it does not mix with the cipher text.
    const command_result theirs =
        run_command("/usr/bin/openssl enc -rc4 -K " + to_hex(key) + " -nosalt -provider legacy -provider default -in " +
                    shell_quote(folder.path("plain")) + " 2>/dev/null");
    if (theirs.status != 0)
        GTEST_SKIP() << "openssl has no RC4 here (its legacy provider is missing)";
    // A stream cipher adds no padding, so the output is exactly as long as the input.
    ASSERT_EQ(theirs.output.size(), data.size());
    // The calls start at 0, 1, 8, 27, 70 and so on, with steps that roughly double. One state
    // carries the keystream across them, while openssl handles its own buffering, so agreement
    // does not depend on how either side divides the data.
    krel::rc4 state = keyed(key);
    // Uneven record-sized pieces, as the record layer hands them over.
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 2 + 5)
        run(state, data, at, std::min(data.size(), at + step));
    EXPECT_EQ(to_hex(data), to_hex(bytes(theirs.output.begin(), theirs.output.end())));
}

} // namespace
