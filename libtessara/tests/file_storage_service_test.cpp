// The quick-dial image store's paths: names joined under the store's folder, the names that would
// leave it refused, the random names; and the metadata service that keeps none.

#include "storage_test_support.h"

#include "krel_convert.h"
#include "krel_service_locator.h"
#include "shared/Filesystem/Impl/FileStorageServiceImpl.h"
#include "shared/Filesystem/Impl/MetadataServiceImpl.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using Rurezizer::Filesystem::FileStorageService;
using Rurezizer::Filesystem::FileStorageServiceImpl;
using Rurezizer::Filesystem::PathService;
using Rurezizer::Filesystem::PathServiceImpl_Posix;

krel::array<char16_t> wide(const std::string& text) {
    return krel::convert::to_wide(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

// Inverse of wide() for valid text. The size is passed along, so a NUL inside the text would
// survive the conversion.
std::string narrow(krel::array_const_ref<char16_t> text) {
    krel::string out;
    krel::convert::append_utf16_as_utf8(out, text);
    return std::string(out.data(), static_cast<std::size_t>(out.size()));
}

std::string str(const krel::filesystem2::path& p) {
    const krel::string text = p.to_string();
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// The SDK's path service over a temporary data folder, and the store's service beside it.
struct FileStorageServiceTest : ::testing::Test {
    // Both services are registered before the locator is created from the bundle, and dependencies
    // are acquired before the store is resolved and asked for its folder. The locator takes the
    // bundle by move, so nothing can be registered through it afterwards.
    void SetUp() override {
        krel::service_collection bundle;
        const std::string data = folder / "data";
        // The data path is captured by value in both lambdas, because the configuration's lookup
        // function is handed on to the path service and may be called after SetUp has returned.
        bundle.register_service(krel::service_definition::make<PathServiceImpl_Posix, PathService>([data] {
            PathServiceImpl_Posix::Config config;
            // Stands in for the process environment: both variables lead to the temporary data
            // folder and any other name counts as unset, so the user's own home folder does not
            // decide where the paths point.
            config.environment = [data](const char* name) -> krel::optional<krel::string> {
                if (std::string(name) == "XDG_DATA_HOME")
                    return krel::string(krel::string_ref(data.data(), static_cast<std::int32_t>(data.size())));
                if (std::string(name) == "HOME")
                    return krel::string(krel::string_ref(data.data(), static_cast<std::int32_t>(data.size())));
                return nullptr;
            };
            return krel::shared_ptr<krel::service_base>(krel::make_shared<PathServiceImpl_Posix>(std::move(config)));
        }));
        FileStorageServiceImpl::registerService(bundle);
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        service = locator->resolve<FileStorageService>().lock();
        // The following line dereferences the service, so a failed resolve has to end SetUp here.
        ASSERT_TRUE(service);
        folderText = str(service->directory());
    }

    // Members are destroyed in reverse order, so the service reference and the locator go before
    // the temporary folder they work in.
    storage_test::TempFolder folder;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<FileStorageService> service;
    std::string folderText;
};

// The last check is a prefix test: rfind with position 0 can match only at the start of the text,
// so 0 means that the store's folder lies under the temporary one.
TEST_F(FileStorageServiceTest, TheFolderIsTheDataFoldersQuickDialImages) {
    const krel::shared_ptr<PathService> paths = locator->resolve<PathService>().lock();
    EXPECT_EQ(folderText, str(paths->getQuickDialImagesPath()));
    EXPECT_EQ(folderText.substr(folderText.rfind('/')), "/qdimages");
    EXPECT_EQ(folderText.rfind(folder.text(), 0), 0u);
}

// The joined name decides, not its parts. ".." with "png" becomes "...png", an ordinary file name,
// while "." with an empty extension becomes ".." and is refused. An empty extension still adds its
// dot, so "a1" gives "a1.". Refusal shows as an empty path, not as an exception.
TEST_F(FileStorageServiceTest, NamesBecomeOneFileInTheFolderAndThoseThatWouldLeaveItAreRefused) {
    struct Case {
        std::string name, extension;
        // The file's name in the folder, or "" when the path must be empty.
        std::string file;
    } cases[] = {
        {"a1", "png", "a1.png"},
        {"a1", "", "a1."},
        {"", "png", ".png"},
        {"..", "png", "...png"},
        {"\xc3\xa9t\xc3\xa9", "jpg", "\xc3\xa9t\xc3\xa9.jpg"},
        // "" + "." + "" is the folder itself, "." + "." + "" its parent.
        {"", "", ""},
        {".", "", ""},
        {"../../etc/passwd", "", ""},
        {"a", "/../../x", ""},
        {"a/b", "png", ""},
        {"/", "png", ""},
        // A NUL would end the text the system sees: "a\0.png" would open "a".
        {std::string("a\0", 2), "png", ""},
        {"a", std::string("p\0g", 3), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " . " + c.extension);
        const krel::filesystem2::path path = service->pathForFile(wide(c.name), wide(c.extension));
        if (c.file.empty()) {
            EXPECT_TRUE(path.empty()) << str(path);
        } else {
            EXPECT_EQ(str(path), folderText + "/" + c.file);
        }
    }
    // pathForName adds no dot and no extension, so "." and ".." are refused as they stand, while
    // "..x" is a plain name that only begins with dots. A trailing slash is enough for a refusal,
    // as in "x/".
    struct Named {
        std::string name;
        bool refused;
    } names[] = {{"avatar", false}, {"..x", false}, {"", true}, {".", true}, {"..", true},
                 {"../x", true},    {"x/", true},   {"/", true}, {std::string("\0", 1), true}};
    for (const Named& n : names) {
        SCOPED_TRACE(n.name);
        const krel::filesystem2::path path = service->pathForName(wide(n.name));
        EXPECT_EQ(path.empty(), n.refused) << str(path);
        if (!n.refused) {
            EXPECT_EQ(str(path), folderText + "/" + n.name);
        }
    }
}

// The service is built directly, with no locator to start it, so it has no folder yet and even a
// valid name such as "a1" must give an empty path.
TEST(FileStorageService, BeforeTheStartNoPathIsHandedOut) {
    // A bare name would be read relative to the process's working folder.
    FileStorageServiceImpl service;
    EXPECT_TRUE(service.directory().empty());
    EXPECT_TRUE(service.pathForFile(wide("a1"), wide("png")).empty());
    EXPECT_TRUE(service.pathForName(wide("a1")).empty());
}

// A repeated name would leave the set smaller than 200. With 62 possible characters in ten places
// there are about 8.4e17 names, so evenly drawn ones practically never collide in 200 draws.
TEST(FileStorageService, NewNamesAreTenLettersOrDigitsAndDiffer) {
    FileStorageServiceImpl service;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string name = narrow(service.newFileName());
        ASSERT_EQ(name.size(), 10u) << name;
        for (const char c : name)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << name;
        seen.insert(name);
        // Ties the generator to the name check: whatever newFileName makes must also pass as a
        // single file name.
        EXPECT_TRUE(FileStorageServiceImpl::isSingleFileName(krel::string_ref(name.data(), 10)));
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Applying reports success for real bytes and for an empty path with no bytes alike, and reading
// gives no value for either path, so callers cannot take a true result as a sign that something
// was stored.
TEST(MetadataService, KeepsNoneAndAppliesAny) {
    Rurezizer::Filesystem::MetadataServiceImpl service;
    const krel::filesystem2::path file(krel::string_ref("/etc/hostname"));
    EXPECT_FALSE(service.metadata(file).has_value());
    EXPECT_FALSE(service.metadata({}).has_value());
    const unsigned char bytes[] = {1, 2, 3};
    EXPECT_TRUE(service.applyMetadata(file, krel::array_const_ref<unsigned char>(bytes, 3)));
    EXPECT_TRUE(service.applyMetadata({}, {}));
}

} // namespace
