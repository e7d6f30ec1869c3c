/*
 * Tests saving and loading of password-encrypted files against the library itself and against
 * separate Python programs. Data saved by the library is loaded back and also decoded by a Python
 * reader; in the other direction a Python writer produces files, some with impossible header
 * fields, for the library to load. Further tests damage or cut stored files and fill a small file
 * system during an atomic save. The fixture gives each test its own folder, and the Python checks
 * are left out when the cryptography module is not available.
 */
#include "krel_encrypted_file_contents.h"

#include "filesystem_test_support.h"
#include "krel_file_contents.h"
#include "python_test_support.h"

#include <gtest/gtest.h>

namespace fc = krel::file_contents;
using krel::array;
using krel::string;
using krel::test::read_file;
using krel::test::temp_folder;
using krel::test::write_file;

namespace {

krel::string_ref kref(const std::string& s) {
    return krel::string_ref(std::string_view(s));
}

// A temporary string may be passed directly to a save or load call, since it lives until that
// call's full expression ends; the result must not be stored beyond that.
krel::array_const_ref<unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::int32_t>(s.size())};
}

std::string text_of(const array<unsigned char>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), static_cast<std::size_t>(a.size()));
}

// Contains a three-byte UTF-8 sequence, so a password changed by a character conversion on either
// side would derive another key. The Python programs receive it in hexadecimal for the same
// reason.
const std::string password = "correct horse \xE2\x9C\x93 battery";

bool have_cryptography() {
    // Runs the import once per process and remembers the answer, because the function is called
    // for each size in the round-trip test.
    static const bool have = [] {
        if (!krel::test::have_python3())
            return false;
        bool ok = false;
        krel::test::run_python3("import cryptography.hazmat.primitives.ciphers\n", "", ok);
        return ok;
    }();
    return have;
}

// An independent reader of the format: prints the data in hexadecimal, or "BAD" and the failed check.
const char* python_reader = R"(
import sys, hashlib, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
password = bytes.fromhex('%PASSWORD%')
blob = open(sys.argv[1], 'rb').read()
def xts(key, tweak, data):
    d = Cipher(algorithms.AES(key), modes.XTS(tweak)).decryptor()
    return d.update(data) + d.finalize()
salt = blob[:64]
key = hashlib.pbkdf2_hmac('sha512', password, salt, 1000, 64)
h = xts(key, bytes(16), blob[64:512])
if zlib.crc32(h[:444]) != int.from_bytes(h[444:448], 'big'): print('BAD header crc'); sys.exit()
if h[:12] != b'Confidential': print('BAD magic'); sys.exit()
if int.from_bytes(h[12:14], 'big') != 1: print('BAD version'); sys.exit()
size = int.from_bytes(h[14:22], 'big', signed=True)
sector = int.from_bytes(h[22:26], 'big', signed=True)
if any(h[26:192]) or any(h[256:444]): print('BAD reserved'); sys.exit()
data_key = h[192:256]
n = (size + 4 + sector - 1) // sector
region = blob[512:512 + n * sector]
if len(region) != n * sector: print('BAD short'); sys.exit()
plain = b''.join(xts(data_key, i.to_bytes(16, 'big'), region[i*sector:(i+1)*sector]) for i in range(n))
if zlib.crc32(plain[:-4]) != int.from_bytes(plain[-4:], 'big'): print('BAD data crc'); sys.exit()
if any(plain[size:-4]): print('BAD padding'); sys.exit()
print('OK ' + plain[:size].hex())
)";

// An independent writer: the data of the input file, encrypted with the given sector size, version
// and declared size, printed in hexadecimal.
const char* python_writer = R"(
import sys, hashlib, zlib, os
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
password = bytes.fromhex('%PASSWORD%')
sector, version, declared = %SECTOR%, %VERSION%, %DECLARED%
data = open(sys.argv[1], 'rb').read()
if declared is None: declared = len(data)
def xts(key, tweak, block):
    e = Cipher(algorithms.AES(key), modes.XTS(tweak)).encryptor()
    return e.update(block) + e.finalize()
salt, data_key = os.urandom(64), os.urandom(64)
h = b'Confidential' + version.to_bytes(2, 'big') + declared.to_bytes(8, 'big', signed=True)
h += sector.to_bytes(4, 'big', signed=True)
h += bytes(256 - 64 - len(h)) + data_key
h += bytes(444 - len(h))
h += zlib.crc32(h).to_bytes(4, 'big')
key = hashlib.pbkdf2_hmac('sha512', password, salt, 1000, 64)
out = salt + xts(key, bytes(16), h)
sector = max(sector, 16)  # a declared size too small for a cipher block still gets a readable region
n = (max(len(data), 0) + 4 + sector - 1) // sector
plain = data + bytes(n * sector - 4 - len(data))
plain += zlib.crc32(plain).to_bytes(4, 'big')
out += b''.join(xts(data_key, i.to_bytes(16, 'big'), plain[i*sector:(i+1)*sector]) for i in range(n))
print(out.hex())
)";

// Each pass searches from the start again, so value must not contain key or the loop would not
// end. The values used here are hexadecimal, numbers or "None", and the keys have percent signs.
std::string with(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

// Returns the first line of the reader's output: "OK " with the data in hexadecimal, or a "BAD"
// line. The script exits normally after a "BAD" line as well, so the caller has to compare the
// text and not rely on the check of ok.
std::string python_read(const std::string& file_bytes) {
    bool ok = false;
    const std::string out = krel::test::run_python3(
        with(python_reader, "%PASSWORD%", krel::test::to_hex(password)), file_bytes, ok);
    EXPECT_TRUE(ok) << out;
    return out.substr(0, out.find('\n'));
}

// Fills in the writer's placeholders and returns the file's bytes. The declared size is pasted in
// as Python source: "None" makes the script use the real length, while "-1" puts a false size in
// the header without changing the data that is encrypted.
std::string python_write(const std::string& data, int sector, int version = 1,
                         const char* declared = "None") {
    std::string program = with(python_writer, "%PASSWORD%", krel::test::to_hex(password));
    program = with(program, "%SECTOR%", std::to_string(sector));
    program = with(program, "%VERSION%", std::to_string(version));
    program = with(program, "%DECLARED%", declared);
    bool ok = false;
    const std::string out = krel::test::run_python3(program, data, ok);
    EXPECT_TRUE(ok) << out;
    return krel::test::from_hex(out.substr(0, out.find('\n')));
}

class EncryptedFileContentsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    bool load(const std::string& name, array<unsigned char>& out, const std::string& pw = password) {
        return fc::load_encrypted(kref(name), bytes_of(pw), out);
    }

    temp_folder dir;
};

} // namespace

TEST_F(EncryptedFileContentsTest, SizesOfTheRegionAndRoundTrips) {
    // A file is 512 bytes of salt and header plus the data and a 4-byte checksum, rounded up to
    // sectors of 512. So 508 bytes fill one sector and give 1024, while 509 need 513 and spill
    // into a second, giving 1536. For 100000 bytes, 100004 round up to 196 sectors.
    struct {
        std::size_t data;
        std::size_t file;
    } cases[] = {{0, 1024},   {1, 1024},    {508, 1024},
                 {509, 1536}, {510, 1536},  {511, 1536},
                 {512, 1536}, {1020, 1536}, {100000, 512 + 196 * 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const std::string name = dir / "secret";
        const std::string data = krel::test::pattern_bytes(c.data, static_cast<std::uint32_t>(c.data));
        ASSERT_TRUE(fc::save_encrypted(kref(name), bytes_of(password), bytes_of(data)));
        const std::string stored = read_file(name);
        EXPECT_EQ(stored.size(), c.file);
        // The search needs a long sample: an empty one would be found in any file, and one or two
        // bytes could turn up in the ciphertext by chance.
        if (c.data >= 64) {
            EXPECT_EQ(stored.find(data.substr(0, 64)), std::string::npos) << "no data in the clear";
        }
        array<unsigned char> back;
        ASSERT_TRUE(load(name, back));
        EXPECT_EQ(text_of(back), data);
        // The overload that loads into a string must give the same bytes, including zeros, hence
        // the explicit length below.
        string text;
        ASSERT_TRUE(fc::load_encrypted(kref(name), bytes_of(password), text));
        EXPECT_EQ(std::string(text.c_str(), static_cast<std::size_t>(text.size())), data);
        // A round trip alone would not notice a mistake made alike in saving and loading; the
        // separate reader does.
        if (have_cryptography()) {
            EXPECT_EQ(python_read(stored), "OK " + krel::test::to_hex(data));
        }
    }
    // The loop saved to the same name each time, so this also covers a file that was replaced and
    // not just created.
    EXPECT_EQ(krel::test::permissions_of(dir / "secret"), 0600u);
}

TEST_F(EncryptedFileContentsTest, ReadsFilesWrittenByAnIndependentWriter) {
    if (!have_cryptography())
        GTEST_SKIP() << "python3-cryptography is not installed";
    // Sector sizes other than the written 512, one of them not a multiple of the block (ciphertext
    // stealing inside every sector).
    for (int sector : {512, 1024, 100, 16}) {
        // With sectors of 100, 95 bytes and the checksum take 99 and leave one byte of padding;
        // with sectors of 16 the same 99 spread over seven sectors. Size 0 still needs a region,
        // to hold the checksum.
        for (std::size_t size : {std::size_t{0}, std::size_t{95}, std::size_t{3000}}) {
            SCOPED_TRACE(std::to_string(sector) + "/" + std::to_string(size));
            const std::string data =
                krel::test::pattern_bytes(size, static_cast<std::uint32_t>(sector + size));
            ASSERT_TRUE(write_file(dir / "p", python_write(data, sector)));
            array<unsigned char> back;
            ASSERT_TRUE(load(dir / "p", back));
            EXPECT_EQ(text_of(back), data);
        }
    }
}

TEST_F(EncryptedFileContentsTest, HeadersWithImpossibleFieldsFail) {
    if (!have_cryptography())
        GTEST_SKIP() << "python3-cryptography is not installed";
    // Each row has one wrong field: an unknown version above or below 1, a negative size, or a
    // sector of 15 bytes, one short of a cipher block.
    struct {
        int sector;
        int version;
        const char* declared;
    } cases[] = {{512, 2, "None"}, {512, 0, "None"}, {512, 1, "-1"}, {15, 1, "None"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sector) + "/" + std::to_string(c.version) + "/" + c.declared);
        // The header's own check is right: only the field is wrong.
        ASSERT_TRUE(write_file(dir / "bad", python_write("some data, long enough for a sector", c.sector,
                                                         c.version, c.declared)));
        array<unsigned char> out;
        // Loading must clear what the array held before, so it starts out filled; an empty one
        // would pass the last check without proving anything.
        out.assign(bytes_of("left over"));
        EXPECT_FALSE(load(dir / "bad", out));
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(EncryptedFileContentsTest, WrongPasswordDamageAndTruncationFail) {
    const std::string name = dir / "secret";
    const std::string data = krel::test::pattern_bytes(2000);
    ASSERT_TRUE(fc::save_encrypted(kref(name), bytes_of(password), bytes_of(data)));
    const std::string stored = read_file(name);
    array<unsigned char> out;
    // Another password derives another key, so the header does not decrypt to something that
    // passes its checks.
    EXPECT_FALSE(load(name, out, "wrong password"));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(load(dir / "missing", out));

    // Cut anywhere before the end of the region.
    for (std::size_t cut : {std::size_t{0}, std::size_t{100}, std::size_t{511}, std::size_t{512},
                            std::size_t{1000}, stored.size() - 1}) {
        SCOPED_TRACE(cut);
        // Cut from the intact copy, not from the previous round's file. The 2000 bytes make a file
        // of 2560: the cuts below 512 fall within the salt and header, 512 leaves no data region,
        // and the last loses one byte of the final sector.
        ASSERT_TRUE(write_file(name, stored.substr(0, cut)));
        EXPECT_FALSE(load(name, out));
        EXPECT_TRUE(out.empty());
    }
    // One changed byte anywhere: the salt, the sealed header, the data, the last sector.
    for (std::size_t at : {std::size_t{3}, std::size_t{100}, std::size_t{600}, stored.size() - 2}) {
        SCOPED_TRACE(at);
        std::string damaged = stored;
        // XTS has no authentication tag, so a changed byte decrypts to a garbled block without an
        // error; the format's checksums are what reveal it. A change in the salt instead yields a
        // different key for the header.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
        ASSERT_TRUE(write_file(name, damaged));
        EXPECT_FALSE(load(name, out));
        EXPECT_TRUE(out.empty());
    }
    // Bytes after the region are ignored.
    ASSERT_TRUE(write_file(name, stored + "trailing bytes"));
    // The header's size and sector size determine where the region ends, so a longer file is no
    // error.
    ASSERT_TRUE(load(name, out));
    EXPECT_EQ(text_of(out), data);
}

TEST_F(EncryptedFileContentsTest, EverySaveUsesFreshKeys) {
    ASSERT_TRUE(fc::save_encrypted(kref(dir / "a"), bytes_of(password), bytes_of("same data")));
    ASSERT_TRUE(fc::save_encrypted(kref(dir / "b"), bytes_of(password), bytes_of("same data")));
    const std::string a = read_file(dir / "a");
    const std::string b = read_file(dir / "b");
    // The first 64 bytes are the salt for the key derived from the password.
    EXPECT_NE(a.substr(0, 64), b.substr(0, 64));
    // The data region is encrypted with a key kept in the header and with the sector number as
    // tweak. A fresh salt alone would leave it the same for equal data, so a difference here shows
    // that the data key is fresh too.
    EXPECT_NE(a.substr(512), b.substr(512));
    array<unsigned char> out;
    ASSERT_TRUE(load(dir / "a", out));
    EXPECT_EQ(text_of(out), "same data");
    ASSERT_TRUE(load(dir / "b", out));
    EXPECT_EQ(text_of(out), "same data");
}

TEST_F(EncryptedFileContentsTest, AtomicSaveKeepsTheOldFileOnFailure) {
    krel::test::tiny_tmpfs small(128 << 10);
    if (!small.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string name = small / "store";
    ASSERT_TRUE(fc::atomic_save_encrypted(kref(name), bytes_of(password), bytes_of("version 1")));
    // Replaces an existing file while there is still room, so the failure further down is not
    // simply an inability to overwrite.
    ASSERT_TRUE(fc::atomic_save_encrypted(kref(name), bytes_of(password), bytes_of("version 2")));
    small.fill();
    // The encrypted file would take 66560 bytes, less than the 128 KiB of the file system, so it
    // is the filling beforehand that makes this save fail.
    EXPECT_FALSE(fc::atomic_save_encrypted(kref(name), bytes_of(password),
                                           bytes_of(krel::test::pattern_bytes(64 << 10))));
    array<unsigned char> out;
    // The old file must still load in full: a save that wrote over it in place would have left it
    // cut or mixed, and the load would fail.
    ASSERT_TRUE(load(name, out));
    EXPECT_EQ(text_of(out), "version 2");
}
