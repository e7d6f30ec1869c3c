// Libraries opened on first use: the loader's answers for what is missing and for what is there, its
// tables of typed functions, and a program of the SDK whose start maps none of the libraries it opens
// that way.

#include "shared/Runtime/Posix/SharedLibrary_Posix.h"

#include "storage_test_support.h"

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

// Declared for a table's type only: no library defines it.
extern "C" int rurezizer_absent_function(int);

namespace {

using Rurezizer::Runtime::posix::functionTable;
using Rurezizer::Runtime::posix::SharedLibrary;
using storage_test::str;

// The Error entries logged while it lives: message and data fields.
class ErrorRecorder final : public krel::incident::consumer {
public:
    ErrorRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (e->level != static_cast<std::int32_t>(krel::incident::level::error))
            return;
        std::map<std::string, std::string> fields;
        for (const auto* field : e->data)
            fields[str(field->key.view())] = str(field->value.view());
        entries.push_back({str(e->message.view()), std::move(fields)});
    }

    struct Entry {
        std::string message;
        std::map<std::string, std::string> fields;
    };
    std::vector<Entry> entries;
};

#define ZLIB_FUNCTIONS(X) X(crc32) X(adler32)
struct ZlibFunctions {
    static constexpr const char* soname = "libz.so.1";
    RUREZIZER_SHARED_LIBRARY_TABLE(ZLIB_FUNCTIONS)
};

#define LACKING_FUNCTIONS(X) X(crc32) X(rurezizer_absent_function)
struct LackingFunctions {
    static constexpr const char* soname = "libz.so.1";
    RUREZIZER_SHARED_LIBRARY_TABLE(LACKING_FUNCTIONS)
};

struct UnopenableFunctions {
    static constexpr const char* soname = "librurezizer-absent-table.so.1";
    RUREZIZER_SHARED_LIBRARY_TABLE(ZLIB_FUNCTIONS)
};

const unsigned char* bytes(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsAbsentAndLogged) {
    krel::message_pump pump;
    ErrorRecorder log;
    // The process remembers what it looked for: names of their own for each run of the test.
    static int runs = 0;
    const std::string run = std::to_string(++runs);
    const std::string absentName = "librurezizer-absent-" + run + ".so.1";
    const std::string function = "rurezizer_absent_function_" + run;
    const char* const absent = absentName.c_str();
    EXPECT_EQ(SharedLibrary::open(absent), nullptr);
    // Not searched for again, so not logged again.
    EXPECT_EQ(SharedLibrary::open(absent), nullptr);
    const SharedLibrary* zlib = SharedLibrary::open("libz.so.1");
    ASSERT_NE(zlib, nullptr);
    EXPECT_EQ(zlib->symbol(function.c_str()), nullptr);
    int (*typed)(int) = [](int value) { return value; };
    EXPECT_FALSE(zlib->resolve(typed, function.c_str()));
    EXPECT_EQ(typed, nullptr);
    pump.run_until_idle();

    int unopened = 0;
    int lacking = 0;
    for (const ErrorRecorder::Entry& e : log.entries) {
        if (e.message.find("SharedLibrary::open Cannot open the library") != std::string::npos) {
            ++unopened;
            EXPECT_EQ(e.fields.at("Library"), absent);
            EXPECT_NE(e.fields.at("Reason").find(absent), std::string::npos) << e.fields.at("Reason");
        }
        if (e.message.find("SharedLibrary::symbol The library lacks a function") != std::string::npos) {
            ++lacking;
            EXPECT_EQ(e.fields.at("Library"), "libz.so.1");
            EXPECT_EQ(e.fields.at("Function"), function);
        }
    }
    EXPECT_EQ(unopened, 1);
    EXPECT_EQ(lacking, 2);
}

TEST(SharedLibrary, ALibraryOpensOnceAndItsFunctionsWork) {
    const SharedLibrary* first = SharedLibrary::open("libz.so.1");
    const SharedLibrary* second = SharedLibrary::open("libz.so.1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->handle(), second->handle());
    EXPECT_EQ(first->soname(), "libz.so.1");

    const ZlibFunctions* zlib = functionTable<ZlibFunctions>();
    ASSERT_NE(zlib, nullptr);
    EXPECT_EQ(functionTable<ZlibFunctions>(), zlib);
    // Known check values: CRC-32 of the digits, Adler-32 of "Wikipedia".
    EXPECT_EQ(zlib->crc32(0, bytes("123456789"), 9), 0xCBF43926UL);
    EXPECT_EQ(zlib->adler32(1, bytes("Wikipedia"), 9), 0x11E60398UL);

    // A function of a library's dependency: GLib's g_free through GIO.
    const SharedLibrary* gio = SharedLibrary::open("libgio-2.0.so.0");
    const SharedLibrary* glib = SharedLibrary::open("libglib-2.0.so.0");
    ASSERT_TRUE(gio && glib);
    EXPECT_NE(gio->symbol("g_free"), nullptr);
    EXPECT_EQ(gio->symbol("g_free"), glib->symbol("g_free"));
}

TEST(SharedLibrary, ATableLackingAFunctionOrItsLibraryIsAbsent) {
    EXPECT_EQ(functionTable<LackingFunctions>(), nullptr);
    EXPECT_EQ(functionTable<LackingFunctions>(), nullptr);
    EXPECT_EQ(functionTable<UnopenableFunctions>(), nullptr);
}

// "label=value" lines of the probe's output.
std::map<std::string, std::string> lines(const std::string& out) {
    std::map<std::string, std::string> values;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find('=');
        if (at != std::string::npos)
            values[line.substr(0, at)] = line.substr(at + 1);
    }
    return values;
}

bool has(const std::string& list, const char* name) {
    return (" " + list + " ").find(std::string(" ") + name + " ") != std::string::npos;
}

// The program starts with none of them; the locale's country brings ICU, the calling code
// libphonenumber (with protobuf and Abseil) and nothing of GLib, GIO brings GLib, the Secret Service
// brings libsecret, even when the bus it then tries is not there, and the first noise suppressor the
// audio-processing library.
TEST(LazyLibraries, AProgramOfTheSdkMapsEachWithItsFirstUseOnly) {
    storage_test::TempFolder folder;
    int status = -1;
    const auto values = lines(storage_test::run(
        "LC_ALL=de_AT.UTF-8 DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder / "no-bus" + " '" +
            LIBTESSARA_LAZY_LIBRARIES_PROBE + "' '" + folder.text() + "'",
        status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(values.size(), 10u);
    EXPECT_EQ(values.at("start"), "");

    // The locale's country is ICU's alone.
    EXPECT_EQ(values.at("country"), "AT");
    EXPECT_EQ(values.at("afterCountry"), "libicui18n.so libicuuc.so");

    EXPECT_EQ(values.at("callingCode"), "43");
    const std::string calling = values.at("afterCallingCode");
    EXPECT_TRUE(has(calling, "libphonenumber.so") && has(calling, "libprotobuf.so")) << calling;
    EXPECT_FALSE(has(calling, "libglib-2.0.so") || has(calling, "libsecret-1.so")) << calling;

    EXPECT_EQ(values.at("gio"), "1");
    const std::string gio = values.at("afterGio");
    EXPECT_TRUE(has(gio, "libgio-2.0.so") && has(gio, "libgobject-2.0.so") && has(gio, "libglib-2.0.so")) << gio;
    EXPECT_FALSE(has(gio, "libsecret-1.so")) << gio;

    EXPECT_EQ(values.at("secretRead"), "0");
    EXPECT_TRUE(has(values.at("afterSecret"), "libsecret-1.so")) << values.at("afterSecret");
    EXPECT_FALSE(has(values.at("afterSecret"), "libwebrtc_audio_processing.so")) << values.at("afterSecret");

    // The audio-processing library comes with the first echo canceller or noise suppressor.
    EXPECT_TRUE(has(values.at("afterProcessing"), "libwebrtc_audio_processing.so")) << values.at("afterProcessing");
}

} // namespace
