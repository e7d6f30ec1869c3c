// The cookie jar service: when it is on, its encrypted file across restarts (checked against Python's
// http.cookiejar for the cookies a request gets back), expired and foreign-key files, additions, and
// the reset that empties it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_seed_support.h"
#include "keychain_test_support.h"
#include "krel_encrypted_file_contents.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "shared/Net/Impl/CookieJarServiceImpl.h"
#include "shared_keys_test_support.h"

namespace {

using krel::network::http::cookies;
using prefs_test::str;
using Rurezizer::Net::CookieJarService;

Rurezizer::Keychain::Key keyOf(const char* text) {
    return Rurezizer::Keychain::Key(krel::array_const_ref<unsigned char>(
        reinterpret_cast<const unsigned char*>(text),
        static_cast<std::int32_t>(std::char_traits<char>::length(text))));
}

template <class Impl, class Interface>
void add(krel::service_collection& bundle, krel::shared_ptr<Impl> made) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

// The service over a private data folder; start() again is a restart of the application.
struct CookieFixture {
    CookieFixture() { start(); }
    ~CookieFixture() { stop(); }

    void start(const char* preference = "1") {
        stop();
        const std::string root = home.root.text();
        krel::service_collection bundle;
        Rurezizer::Net::CookieJarServiceImpl::registerService(bundle);
        context = krel::make_shared<Rurezizer::ContextCallbacksServiceImpl>();
        context->setResolverSource([]() -> const krel::service_resolver* { return nullptr; });
        add<Rurezizer::ContextCallbacksServiceImpl, Rurezizer::ContextCallbacksService>(bundle, context);
        bundle.register_service(krel::service_definition::make<Rurezizer::Filesystem::PathServiceImpl_Posix,
                                                               Rurezizer::Filesystem::PathService>([root] {
            Rurezizer::Filesystem::PathServiceImpl_Posix::Config config;
            config.storageName = "store";
            config.environment = [root](const char* name) -> krel::optional<krel::string> {
                if (std::string(name) == "HOME")
                    return krel::string(root);
                if (std::string(name) == "XDG_DATA_HOME")
                    return krel::string(root + "/data");
                return nullptr;
            };
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<Rurezizer::Filesystem::PathServiceImpl_Posix>(std::move(config)));
        }));
        add<keychain_test::ScriptedKeychain, Rurezizer::Keychain::KeychainService>(
            bundle,
            krel::make_shared<keychain_test::ScriptedKeychain>([this](const Rurezizer::Keychain::UseCase& u) {
                EXPECT_EQ(str(u.textForm()), "CookieJar");
                if (keyText.empty())
                    throw Rurezizer::Keychain::KeyRetrievalException("locked");
                return keyOf(keyText.c_str());
            }));
        keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
        keys->ring.stored["globalCookieJarForNetworkRequests"] = preference;
        add<shared_keys_test::MemoryKeySetService, Rurezizer::PreferenceKeys::PreferenceKeysService<
                                                       Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>(
            bundle, keys);
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        service = locator->resolve<CookieJarService>().lock();
    }
    void stop() {
        pump.run_until_idle();
        service.reset();
        locator.reset();
        context.reset();
    }

    std::string file() const { return home.root.text() + "/data/store/Data/cookie_jar"; }
    // The cookies stored in the file under the key, or -1 when it does not decrypt and load.
    int storedCount(const char* key) const {
        krel::array<unsigned char> bytes;
        const Rurezizer::Keychain::Key k = keyOf(key);
        if (!krel::file_contents::load_encrypted(krel::string_ref(file()), k.view(), bytes))
            return -1;
        cookies jar;
        if (!bytes.empty() && !jar.load(bytes.view()))
            return -1;
        return jar.count();
    }
    std::string header(const char* scheme, const char* host, const char* path) {
        krel::string out;
        service->getGlobalCookieJar()->cookie_header(out, scheme, host, path);
        return str(out.view());
    }

    sdk_test::PrivateHome home;
    krel::message_pump pump;
    std::string keyText = "first key";
    krel::shared_ptr<Rurezizer::ContextCallbacksServiceImpl> context;
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<CookieJarService> service;
};

TEST(CookieJarService, OnlyOneOrOnInAnyCaseTurnsTheJarOn) {
    struct Case {
        const char* text;
        bool on;
    } cases[] = {{"1", true},    {"on", true}, {"ON", true},   {"oN", true},   {"true", false}, {"0", false},
                 {"off", false}, {"", false},  {"yes", false}, {" on", false}, {"11", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CookieFixture f;
        f.start(c.text);
        EXPECT_EQ(f.service->getGlobalCookieJar() != nullptr, c.on);
        cookies extra;
        cookies::cookie one;
        ASSERT_TRUE(cookies::cookie::parse("a=1", one));
        extra.add("example.com", "/", one, krel::time::utc_now_calendar());
        f.service->addCookies(extra);
        f.service->clearCookies();
        f.pump.run_until_idle();
        // Off, nothing is written at all.
        EXPECT_EQ(f.storedCount("first key"), c.on ? 0 : -1);
    }
    CookieFixture f;
    f.keys->ring.loaded = false;
    EXPECT_EQ(f.service->getGlobalCookieJar(), nullptr) << "keys not loaded yet";
}

// Python's cookie jar, given the same Set-Cookie headers for the same URLs, answers each request
// with a Cookie header; the names it sends, sorted, one line per request.
std::vector<std::string> pythonAnswers(const std::string& folder,
                                       const std::vector<std::pair<std::string, std::string>>& sets,
                                       const std::vector<std::string>& requests) {
    const std::string script = folder + "/jar.py";
    std::ofstream(script) << R"(import sys, email.message, http.cookiejar, urllib.request
lines = sys.stdin.read().split("\n")
jar = http.cookiejar.CookieJar()
class Response:
    def __init__(self, header):
        self.m = email.message.Message()
        self.m["Set-Cookie"] = header
    def info(self):
        return self.m
i = 0
while lines[i] != "--":
    url, header = lines[i].split(" ", 1)
    jar.extract_cookies(Response(header), urllib.request.Request(url))
    i += 1
for url in lines[i + 1:]:
    if not url:
        continue
    r = urllib.request.Request(url)
    jar.add_cookie_header(r)
    names = sorted(p.split("=", 1)[0] for p in (r.get_header("Cookie") or "").split("; ") if p)
    print(",".join(names))
)";
    const std::string input = folder + "/jar.in";
    {
        std::ofstream in(input);
        for (const auto& [url, header] : sets)
            in << url << " " << header << "\n";
        in << "--\n";
        for (const std::string& url : requests)
            in << url << "\n";
    }
    std::vector<std::string> out;
    FILE* p = ::popen(("/usr/bin/python3 " + script + " < " + input).c_str(), "r");
    if (!p)
        return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        out.push_back(s);
    }
    EXPECT_EQ(::pclose(p), 0);
    return out;
}

struct Url {
    std::string scheme, host, path;
};
Url split(const std::string& url) {
    const std::size_t colon = url.find("://");
    const std::size_t slash = url.find('/', colon + 3);
    return {url.substr(0, colon), url.substr(colon + 3, slash - colon - 3), url.substr(slash)};
}

std::string sortedNames(const std::string& header) {
    std::vector<std::string> names;
    std::stringstream in(header);
    std::string part;
    while (std::getline(in, part, ';')) {
        if (!part.empty() && part[0] == ' ')
            part.erase(0, 1);
        if (!part.empty())
            names.push_back(part.substr(0, part.find('=')));
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

TEST(CookieJarService, KeptEncryptedAcrossARestartWithTheRulesPythonApplies) {
    const std::vector<std::pair<std::string, std::string>> sets = {
        {"https://shop.example.com/a/b", "secure=1; Path=/; Secure"},
        {"https://shop.example.com/a/b", "hostonly=2"},
        {"http://shop.example.com/", "domain=3; Domain=example.com; Path=/"},
        {"http://shop.example.com/admin/x", "admin=4; Path=/admin"},
        {"http://shop.example.com/", "later=5; Path=/; Expires=Wed, 01 Jan 2110 00:00:00 GMT"},
        {"http://shop.example.com/", "gone=6; Path=/; Max-Age=0"},
        {"http://other.test/", "foreign=7; Domain=shop.example.com"},
    };
    const std::vector<std::string> requests = {
        "https://shop.example.com/a/c",    "http://shop.example.com/a/c",           "http://www.example.com/",
        "http://shop.example.com/admin/y", "http://shop.example.com/administrator", "http://other.test/",
    };
    CookieFixture f;
    for (const auto& [url, header] : sets) {
        const Url u = split(url);
        record_fuzz_seed("cookie_jar_fuzz", std::string_view(header));
        f.service->getGlobalCookieJar()->set_cookie(krel::string_ref(u.host), krel::string_ref(u.path),
                                                    krel::string_ref(header), krel::time::utc_now_calendar());
    }
    f.pump.run_until_idle();
    struct stat st {};
    ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream raw(f.file(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("hostonly"), std::string::npos) << "the file is not encrypted";

    f.start();
    std::vector<std::string> ours;
    for (const std::string& url : requests) {
        const Url u = split(url);
        ours.push_back(sortedNames(f.header(u.scheme.c_str(), u.host.c_str(), u.path.c_str())));
    }
    const std::vector<std::string> python = pythonAnswers(f.home.root.text(), sets, requests);
    EXPECT_EQ(ours, python);
    // What the rules give, written out, so that Python and we cannot agree on something wrong.
    EXPECT_EQ(ours, (std::vector<std::string>{"domain,hostonly,later,secure", "domain,hostonly,later",
                                              "domain", "admin,domain,later", "domain,later", ""}));
}

TEST(CookieJarService, ExpiredOrForeignFilesLoadEmptyAndAreOverwrittenAtTheNextChange) {
    CookieFixture f;
    // A file whose one cookie expired after it was written.
    {
        cookies old;
        cookies::cookie c;
        ASSERT_TRUE(cookies::cookie::parse("stale=1; Path=/; Expires=Fri, 01 Jan 2021 00:00:00 GMT", c));
        krel::time::parts then;
        then.year = 2020;
        then.month = 6;
        then.day = 1;
        old.add("example.com", "/", c, then);
        ASSERT_EQ(old.count(), 1);
        std::filesystem::create_directories(f.home.root.text() + "/data/store/Data");
        const Rurezizer::Keychain::Key key = keyOf("first key");
        ASSERT_TRUE(krel::file_contents::atomic_save_encrypted(krel::string_ref(f.file()), key.view(),
                                                               old.save().view()));
    }
    EXPECT_EQ(f.service->getGlobalCookieJar()->count(), 0);
    f.pump.run_until_idle();
    EXPECT_EQ(f.storedCount("first key"), 0) << "the dropped cookie is gone from the file too";

    // Written under another key: unreadable now, an empty jar, replaced once something changes.
    f.keyText = "second key";
    f.start();
    EXPECT_EQ(f.service->getGlobalCookieJar()->count(), 0);
    EXPECT_EQ(f.storedCount("second key"), -1);
    f.service->getGlobalCookieJar()->set_cookie("example.com", "/", "fresh=1",
                                                krel::time::utc_now_calendar());
    f.pump.run_until_idle();
    EXPECT_EQ(f.storedCount("second key"), 1);

    // Without a key nothing is read or written.
    f.keyText.clear();
    f.start();
    EXPECT_EQ(f.service->getGlobalCookieJar()->count(), 0);
    f.service->getGlobalCookieJar()->set_cookie("example.com", "/", "other=2",
                                                krel::time::utc_now_calendar());
    f.pump.run_until_idle();
    EXPECT_EQ(f.storedCount("second key"), 1);
}

TEST(CookieJarService, AddedCookiesAreSavedAndAResetEmptiesTheJarOnlyWhileOn) {
    CookieFixture f;
    cookies extra;
    cookies::cookie a;
    cookies::cookie b;
    ASSERT_TRUE(cookies::cookie::parse("a=1; Path=/", a));
    ASSERT_TRUE(cookies::cookie::parse("b=2; Domain=example.org; Path=/x", b));
    extra.add("example.com", "/", a, krel::time::utc_now_calendar());
    extra.add("www.example.org", "/", b, krel::time::utc_now_calendar());
    f.service->addCookies(extra);
    EXPECT_EQ(f.storedCount("first key"), 2);
    EXPECT_EQ(f.header("http", "example.com", "/"), "a=1");
    EXPECT_EQ(f.header("http", "mail.example.org", "/x/y"), "b=2");
    EXPECT_EQ(f.header("http", "sub.example.com", "/"), "") << "host-only stays host-only";

    // Off: the reset leaves jar and file alone.
    f.keys->ring.stored["globalCookieJarForNetworkRequests"] = "0";
    f.context->onBeforeApplicationReset();
    EXPECT_EQ(f.storedCount("first key"), 2);
    f.keys->ring.stored["globalCookieJarForNetworkRequests"] = "on";
    f.context->onBeforeApplicationReset();
    EXPECT_EQ(f.service->getGlobalCookieJar()->count(), 0);
    EXPECT_EQ(f.storedCount("first key"), 0);
}

} // namespace
