// Content URIs: their syntax both ways, resolution through providers in order (answers at once and
// later, on the message loop only), cancellation at every stage, the quick-dial avatars read from a
// temporary image folder, with the names, links and odd files that must not be read, and the desktop's
// local files, which only the program's own callers reach.

#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "fuzz_seed_support.h"

#include "krel_convert.h"
#include "krel_message_pump.h"
#include "krel_read_all.h"
#include "krel_service_locator.h"
#include "krel_url.h"
#include "Desktop/Content/FilesystemContentProvider.h"
#include "shared/Content/ContentUri.h"
#include "shared/Content/Impl/ContentURIServiceImpl.h"
#include "shared/Content/Provider/QuickDialContentProvider.h"
#include "shared/Filesystem/Impl/FileStorageServiceImpl.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Rurezizer::Content::ContentProvider;
using Rurezizer::Content::ContentProviderFactory;
using Rurezizer::Content::ContentURIService;
using Rurezizer::Content::ContentURIServiceImpl;
using Rurezizer::Content::QuickDialContentProvider;
using Completion = krel::one_shot_callback<void(krel::deserializer2)>;

// Borrows the characters, so the string must outlive the view. The length is passed explicitly,
// which keeps a zero byte inside the text; the avatar cases with such bytes depend on it.
krel::string_ref view(const std::string& s) {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Builds the segment list the service expects from plain strings, again by length, so empty pieces
// and zero bytes arrive as written.
krel::array<krel::string> segments(const std::vector<std::string>& pieces) {
    krel::array<krel::string> out;
    for (const std::string& piece : pieces)
        out.push_back(krel::string(view(piece)));
    return out;
}

// The way back from `segments`, to let GoogleTest compare and print the lists.
std::vector<std::string> texts(const krel::array<krel::string>& list) {
    std::vector<std::string> out;
    for (const krel::string& s : list)
        out.push_back(str(s));
    return out;
}

// The bytes of a source, or "<empty>" for an empty source.
std::string contentOf(krel::deserializer2& source) {
    // An empty source means that no provider had the content. It gets its own text so that it
    // cannot be confused with a source of zero bytes, which gives "".
    if (!source)
        return "<empty>";
    const krel::array<unsigned char> bytes = krel::read_all(source);
    return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
}

// The bytes are copied into an array that moves into the source, so the source stays readable
// after `text` is gone. Answers are read later, on the message loop, and need this.
krel::deserializer2 blob(const std::string& text) {
    krel::array<unsigned char> bytes;
    bytes.append(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                                      static_cast<std::int32_t>(text.size())));
    return krel::deserializer2::make<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(std::move(bytes));
}

TEST(ContentUri, TheFormIsCheckedAndSplitIntoAuthorityAndSegments) {
    // For text that is no URI only `isUri` counts; the loop leaves before authority and segments
    // are compared. A path of "/" is one empty segment and not an empty list. The scheme must be
    // in lower case, and ports, user info, queries and fragments are refused, while the colons of
    // a bracketed IPv6 host are accepted.
    struct Case {
        std::string text;
        bool isUri;
        std::string authority;
        std::vector<std::string> segments;
    } cases[] = {
        {"appcontent://quickdial.shared/images/a/png/avatar", true, "quickdial.shared", {"images", "a", "png", "avatar"}},
        {"appcontent://h/", true, "h", {""}},
        {"appcontent://h//x", true, "h", {"", "x"}},
        // Pieces are trimmed; escapes are kept as written.
        {"appcontent://h/ a b /\tc", true, "h", {"a b", "c"}},
        {"appcontent://h/%2E%2E/%2F", true, "h", {"%2E%2E", "%2F"}},
        {"appcontent://[::1]/x", true, "[::1]", {"x"}},
        {"AppContent://h/x", false, "", {}},
        {"appcontent://host:1/x", false, "", {}},
        {"appcontent://h/x?q=1", false, "", {}},
        {"appcontent://h/x#f", false, "", {}},
        {"appcontent://host", false, "", {}},
        {"appcontent://u@h/x", false, "", {}},
        {"appcontent://u:p@h/x", false, "", {}},
        {"appcontent:///x", false, "", {}},
        {"appcontent:/x", false, "", {}},
        {"appcontent:x", false, "", {}},
        {"http://h/x", false, "", {}},
        {"", false, "", {}},
    };
    ContentURIServiceImpl service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("content_uri_fuzz", c.text);
        EXPECT_EQ(service.isContentUri(view(c.text)), c.isUri);
        const auto parts = Rurezizer::Content::parseContentUri(view(c.text));
        // The check and the parser must agree on each text. The assertion also guards the reads of
        // `parts` further down.
        ASSERT_EQ(parts.has_value(), c.isUri);
        if (!c.isUri)
            continue;
        EXPECT_EQ(str(parts->authority), c.authority);
        EXPECT_EQ(texts(parts->pathSegments), c.segments);
    }
}

TEST(ContentUri, MadeFromAuthorityAndSegmentsWithoutEscaping) {
    struct Case {
        std::string authority;
        std::vector<std::string> segments;
        std::string uri;
    } cases[] = {
        {"quickdial.shared", {"images", "a1", "png", "avatar"}, "appcontent://quickdial.shared/images/a1/png/avatar"},
        {"h", {"a b", "%41"}, "appcontent://h/a b/%41"},
        {"h", {}, "appcontent://h/"},
        // What cannot stand in a path is lost with the part the splitter puts it in.
        {"h", {"a?b", "c"}, "appcontent://h/a"},
        {"h", {"a", "b#c", "d"}, "appcontent://h/a/b"},
        // An empty first segment makes "//", and the next segment is taken for a host.
        {"h", {"", "x", "y"}, "appcontent://h/y"},
        {"h", {"", "x"}, "appcontent://h"},
    };
    ContentURIServiceImpl service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        record_fuzz_seed("content_uri_fuzz", c.uri);
        const auto uri = service.createContentUri(view(c.authority), segments(c.segments));
        ASSERT_TRUE(uri.has_value());
        EXPECT_EQ(str(*uri), c.uri);
    }
}

// A provider that answers as the test says and records what it saw.
struct ScriptedProvider : ContentProvider {
    // The first two call the completion before provideContent returns; `later` keeps it until the
    // test calls it.
    enum class Mode { emptyAtOnce, contentAtOnce, later };
    // Kept outside the provider because the service owns the providers: a test still reads the
    // counters after the service has been destroyed.
    struct Log {
        int asked = 0;
        int cancelled = 0;
        // Holds the completion of the latest unanswered request. Releasing that request's handle
        // empties it, so a test that wants to answer moves it out first.
        Completion pending;
    };

    ScriptedProvider(Mode mode, std::string content, std::shared_ptr<Log> log)
        : mode(mode), content(std::move(content)), log(std::move(log)) {}

    krel::handle2 provideContent(krel::array_const_ref<char>, krel::array_const_ref<krel::string>,
                                 Completion completion) override {
        // Counted before the answer is given, so the count covers all three modes.
        ++log->asked;
        switch (mode) {
        case Mode::emptyAtOnce:
            // An answer given at once leaves nothing to cancel, so the handle returned after it is
            // empty.
            completion(krel::deserializer2());
            return {};
        case Mode::contentAtOnce:
            completion(blob(content));
            return {};
        case Mode::later:
            break;
        }
        log->pending = std::move(completion);
        // The action runs when the handle is released, whether the request was cancelled or has
        // finished. It captures the log and not the provider, so it does not depend on the
        // provider still being there.
        return krel::make_handle2([log = log] {
            ++log->cancelled;
            log->pending = nullptr;
        });
    }

    Mode mode;
    std::string content;
    std::shared_ptr<Log> log;
};

// The factory hands out what the test put in `make`.
struct ScriptedFactory : ContentProviderFactory {
    // Must be set before the locator acquires its dependencies, because the service asks for its
    // providers then; calling an empty std::function throws.
    std::function<krel::array<krel::auto_ptr<ContentProvider>>()> make;
    krel::array<krel::auto_ptr<ContentProvider>> createContentProviders() override { return make(); }
};

// The number of calls is kept next to the content, to tell an answer that never came from an empty
// one and to notice a second one.
struct Answer {
    int calls = 0;
    std::string content;
};

// The callback shares ownership of the answer, so it may stay queued longer than the test's own
// pointer. The source is read to its end inside the call.
Completion recordInto(std::shared_ptr<Answer> answer) {
    return Completion([answer](krel::deserializer2 content) {
        ++answer->calls;
        answer->content = contentOf(content);
    });
}

// Runs the real service over scripted providers. The usual path is start, resolve, run the pump,
// then look at `answer` and `logs`; between resolve and the pump nothing has been answered yet.
struct ContentResolution : ::testing::Test {
    using Mode = ScriptedProvider::Mode;

    // Starts the service over providers of the given modes (content "from <index>").
    void start(const std::vector<Mode>& modes) {
        // Logs are appended, while the providers below take theirs from index 0. A test that calls
        // start again must clear `logs` first, or the new providers would write into the old ones.
        for (std::size_t i = 0; i < modes.size(); ++i)
            logs.push_back(std::make_shared<ScriptedProvider::Log>());
        auto factory = krel::make_shared<ScriptedFactory>();
        // The modes and the log pointers are captured by value, since the factory runs later and
        // must not refer to locals of this function. The content "from 0" or "from 1" shows which
        // provider delivered.
        factory->make = [modes, logs = logs] {
            krel::array<krel::auto_ptr<ContentProvider>> out;
            for (std::size_t i = 0; i < modes.size(); ++i)
                out.push_back(krel::auto_ptr<ContentProvider>(
                    new ScriptedProvider(modes[i], "from " + std::to_string(i), logs[i])));
            return out;
        };
        krel::service_collection bundle;
        // Registered under the interface, which is how the service finds it. The lambda returns
        // the factory prepared above, with `make` already set.
        bundle.register_service(krel::service_definition::make<ScriptedFactory, ContentProviderFactory>(
            [factory] { return krel::shared_ptr<krel::service_base>(factory); }));
        ContentURIServiceImpl::registerService(bundle);
        locator = krel::service_locator::create(std::move(bundle), {});
        // The service gets its providers in this step. A fault in the factory shows up here and
        // not at the first resolve.
        locator->acquire_dependencies();
        // The locator gives a weak pointer to the interface. The cast to the implementation is for
        // pendingRequestCount, which the tests use to see that no request is left over.
        service = krel::dynamic_pointer_cast<ContentURIServiceImpl>(
            krel::shared_ptr<ContentURIService>(locator->resolve<ContentURIService>().lock()));
        // A fatal assertion in a helper ends the helper only; the calling test goes on.
        ASSERT_TRUE(service);
    }

    // The caller must keep the returned handle, since letting go of it cancels the request.
    krel::handle2 resolve(const std::string& uri) { return service->resolveContentUri(view(uri), recordInto(answer)); }

    static constexpr const char* uri = "appcontent://any/x";
    // Declared first and so destroyed last: service, locator and answer are gone before the loop
    // their tasks were posted to.
    krel::message_pump pump;
    std::vector<std::shared_ptr<ScriptedProvider::Log>> logs;
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<ContentURIServiceImpl> service;
};

TEST_F(ContentResolution, ProvidersAreAskedInOrderUntilOneDeliversAndTheAnswerIsAlwaysPosted) {
    struct Case {
        std::vector<Mode> modes;
        std::string content;
        std::vector<int> asked;
    } cases[] = {
        {{Mode::contentAtOnce, Mode::contentAtOnce}, "from 0", {1, 0}},
        {{Mode::emptyAtOnce, Mode::contentAtOnce}, "from 1", {1, 1}},
        {{Mode::emptyAtOnce, Mode::emptyAtOnce}, "<empty>", {1, 1}},
        {{}, "<empty>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modes.size());
        // Without this the providers of the second row would count into the logs of the first. The
        // new answer keeps the call count at one per row.
        logs.clear();
        answer = std::make_shared<Answer>();
        start(c.modes);
        krel::handle2 handle = resolve(uri);
        EXPECT_TRUE(handle);
        // Even a provider that delivers at once, or an empty provider list, must not reach the
        // caller from inside resolve. The caller thus has its handle before the completion can
        // run.
        EXPECT_EQ(answer->calls, 0);
        pump.run_until_idle();
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->content, c.content);
        for (std::size_t i = 0; i < c.asked.size(); ++i) {
            // In the first row the second provider stays at 0: asking stops at the first one that
            // delivers.
            EXPECT_EQ(logs[i]->asked, c.asked[i]) << i;
        }
        EXPECT_EQ(service->pendingRequestCount(), 0);
    }
}

TEST_F(ContentResolution, AnEmptyAnswerAtOnceAsksTheNextProviderInTheSameTurn) {
    start({Mode::emptyAtOnce, Mode::later});
    krel::handle2 handle = resolve(uri);
    // One single turn of the loop, without waiting. Both providers must have been asked by its
    // end, so an empty answer costs no extra turn.
    EXPECT_EQ(pump.run_once(0), true);
    EXPECT_EQ(logs[0]->asked, 1);
    EXPECT_EQ(logs[1]->asked, 1);
    pump.run_until_idle();
    EXPECT_EQ(answer->calls, 0);
    // The later answer, too, reaches the caller only through the loop.
    Completion pending = std::move(logs[1]->pending);
    pending(blob("late"));
    EXPECT_EQ(answer->calls, 0);
    pump.run_until_idle();
    EXPECT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->content, "late");
    EXPECT_EQ(logs[1]->cancelled, 1); // its handle went with the finished request
}

TEST_F(ContentResolution, ReleasingTheHandleAtAnyStageBeforeTheCompletionRanCancelsIt) {
    // The second provider would deliver at once. Its count of 0 at the end shows that a cancelled
    // request does not move on to the next provider.
    start({Mode::later, Mode::contentAtOnce});
    // Before any provider was asked.
    {
        // The handle dies at the end of the block, before the loop has run, so the request is
        // dropped while still queued.
        krel::handle2 handle = resolve(uri);
    }
    pump.run_until_idle();
    EXPECT_EQ(logs[0]->asked, 0);
    // While a provider works: its handle is released.
    {
        krel::handle2 handle = resolve(uri);
        pump.run_until_idle();
        EXPECT_EQ(logs[0]->asked, 1);
    }
    // Releasing the caller's handle is passed on to the provider, which can then stop its work.
    EXPECT_EQ(logs[0]->cancelled, 1);
    // After the provider answered, with the completion still queued.
    {
        // The provider has done its part and the answer is waiting in the loop. The handle goes at
        // the end of the block, before the loop runs again, and the completion must stay uncalled.
        krel::handle2 handle = resolve(uri);
        pump.run_until_idle();
        Completion pending = std::move(logs[0]->pending);
        pending(blob("answered"));
    }
    // Text that is no content URI: answered empty, and cancellable like any other.
    {
        krel::handle2 handle = resolve("http://h/x");
        EXPECT_TRUE(handle);
    }
    pump.run_until_idle();
    // One check for all four stages: none of the released requests has reached the caller.
    EXPECT_EQ(answer->calls, 0);
    EXPECT_EQ(logs[1]->asked, 0);
    EXPECT_EQ(service->pendingRequestCount(), 0);

    krel::handle2 kept = resolve("appcontent:x");
    EXPECT_EQ(answer->calls, 0);
    pump.run_until_idle();
    EXPECT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->content, "<empty>");
    // The two are the requests of the second and third blocks. The first was dropped before any
    // provider was asked, and the two malformed texts never got that far.
    EXPECT_EQ(logs[0]->asked, 2); // no provider hears of a text that is no content URI
    kept.reset(); // after the completion: nothing left to cancel
}

TEST_F(ContentResolution, DestroyingTheServiceCancelsEveryPendingRequest) {
    start({Mode::later});
    // The two requests are at different stages: `working` is with the provider once the loop has
    // run, `queued` has not been handed to one. Both count as pending.
    krel::handle2 working = resolve(uri);
    pump.run_until_idle();
    krel::handle2 queued = resolve(uri);
    EXPECT_EQ(service->pendingRequestCount(), 2);
    // The fixture and the locator each hold on to the service, so both have to let go before it is
    // destroyed.
    service = nullptr;
    locator.reset();
    // One and not two, because only `working` had a provider's handle to release. The tasks still
    // in the loop must then run without calling the answer.
    EXPECT_EQ(logs[0]->cancelled, 1);
    pump.run_until_idle();
    EXPECT_EQ(answer->calls, 0);
    working.reset(); // the service is gone: the handles only let go
    queued.reset();
}

TEST(ContentResolutionStart, AFactoryThatReturnsANullProviderIsAProgrammingError) {
    auto factory = krel::make_shared<ScriptedFactory>();
    factory->make = [] {
        krel::array<krel::auto_ptr<ContentProvider>> out;
        // An empty pointer in the list, as opposed to an empty list, which is allowed and answers
        // each request with an empty source.
        out.push_back(krel::auto_ptr<ContentProvider>());
        return out;
    };
    krel::service_collection bundle;
    bundle.register_service(krel::service_definition::make<ScriptedFactory, ContentProviderFactory>(
        [factory] { return krel::shared_ptr<krel::service_base>(factory); }));
    ContentURIServiceImpl::registerService(bundle);
    auto locator = krel::service_locator::create(std::move(bundle), {});
    // Without the flag the test would pass when nothing is thrown, as the check of the message
    // sits in the catch block.
    bool raised = false;
    try {
        locator->acquire_dependencies();
    } catch (const krel::exception& e) {
        raised = true;
        EXPECT_NE(sdk_test::text(e.to_string()).find("ContentProviderFactory::createContentProviders() returned nullptr"),
                  std::string::npos)
            << sdk_test::text(e.to_string());
    }
    EXPECT_TRUE(raised);
}

// --- the quick-dial avatars, from a temporary image folder ---

struct QuickDialAvatars : ::testing::Test {
    void SetUp() override {
        krel::service_collection bundle;
        // Everything lives below the temporary folder, which is removed with the fixture.
        const std::string data = folder / "data";
        bundle.register_service(krel::service_definition::make<Rurezizer::Filesystem::PathServiceImpl_Posix,
                                                               Rurezizer::Filesystem::PathService>([data] {
            Rurezizer::Filesystem::PathServiceImpl_Posix::Config config;
            // Answers for the two variables that lead to the data folder and reports any other as
            // not set, so the result does not depend on the environment of whoever runs the tests.
            config.environment = [data](const char* name) -> krel::optional<krel::string> {
                if (std::string(name) == "XDG_DATA_HOME" || std::string(name) == "HOME")
                    return krel::string(view(data));
                return nullptr;
            };
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<Rurezizer::Filesystem::PathServiceImpl_Posix>(std::move(config)));
        }));
        Rurezizer::Filesystem::FileStorageServiceImpl::registerService(bundle);
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        // This strong pointer and the locator keep the storage service alive. The provider gets
        // only a weak one, so the last check of the test can take the service away from it.
        storage = locator->resolve<Rurezizer::Filesystem::FileStorageService>().lock();
        const krel::string directory = storage->directory().to_string();
        images = str(directory);
        // The folder has to exist before a test writes to it, since std::ofstream creates files
        // but no folders.
        std::filesystem::create_directories(images);
        provider.emplace(krel::weak_ptr<Rurezizer::Filesystem::FileStorageService>(storage));
    }

    void write(const std::string& name, const std::string& bytes) {
        // The stream is a temporary and closes at the end of the statement, so the bytes are in
        // the file before the provider is asked.
        std::ofstream(images + "/" + name, std::ios::binary) << bytes;
    }

    // What the provider answers, which it must do before returning.
    std::string provide(const std::string& authority, const std::vector<std::string>& pieces) {
        auto answer = std::make_shared<Answer>();
        krel::handle2 handle = provider->provideContent(view(authority), segments(pieces), recordInto(answer));
        // An empty handle tells the caller that nothing is pending. The fixture has no message
        // loop, so an answer posted for later would fail the count below.
        EXPECT_FALSE(handle);
        EXPECT_EQ(answer->calls, 1);
        return answer->content;
    }

    // Declared first, so it is destroyed after the locator and the storage service that use it.
    storage_test::TempFolder folder;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<Rurezizer::Filesystem::FileStorageService> storage;
    std::string images;
    krel::optional<QuickDialContentProvider> provider;
};

TEST_F(QuickDialAvatars, ServesImagesByNameAndExtensionAndNothingElse) {
    // Only this one may be served. The bare "a1" and ".png" exist so that an empty name or
    // extension would find a real file if it were let through.
    write("a1.png", "PNG bytes");
    write("a1", "bare a1");
    write(".png", "hidden");
    std::filesystem::create_directory(images + "/dir.png");
    ASSERT_EQ(::mkfifo((images + "/fifo.png").c_str(), 0600), 0);
    // A link planted in the folder to a file elsewhere.
    std::ofstream(folder / "secret.txt") << "secret";
    std::filesystem::create_symlink(folder / "secret.txt", images + "/link.png");
    // The target lies in the same folder and is served under its own name, so the refusal concerns
    // the link and not where it leads.
    std::filesystem::create_symlink(images + "/a1.png", images + "/inner.png");
    const std::string q = "quickdial.shared";
    struct Case {
        std::string authority;
        // The two rows with a zero byte give the length explicitly, as a plain literal would end
        // before it. Handed to the system as a C string, the paths would be cut to "a1" and
        // "a1.png", both of which exist.
        std::vector<std::string> segments;
        std::string content;
    } cases[] = {
        {q, {"images", "a1", "png", "avatar"}, "PNG bytes"},
        {q, {"images", "a2", "png", "avatar"}, "<empty>"},
        {"QuickDial.shared", {"images", "a1", "png", "avatar"}, "<empty>"},
        {q + ".", {"images", "a1", "png", "avatar"}, "<empty>"},
        {q, {"Images", "a1", "png", "avatar"}, "<empty>"},
        {q, {"images", "a1", "png", "Avatar"}, "<empty>"},
        {q, {"images", "a1", "png"}, "<empty>"},
        {q, {"images", "a1", "png", "avatar", ""}, "<empty>"},
        // Empty name or extension: nothing, though ".png" and "a1." might exist.
        {q, {"images", "", "png", "avatar"}, "<empty>"},
        {q, {"images", "a1", "", "avatar"}, "<empty>"},
        // Names that would leave the folder or name something else than they say.
        {q, {"images", ".", "", "avatar"}, "<empty>"},
        {q, {"images", "..", ".", "avatar"}, "<empty>"},
        {q, {"images", "../data/qdimages/a1", "png", "avatar"}, "<empty>"},
        {q, {"images", std::string("a1\0", 3), "png", "avatar"}, "<empty>"},
        {q, {"images", "a1", std::string("png\0", 4), "avatar"}, "<empty>"},
        // Links are not followed, not even to a file of the folder; folders and FIFOs are no files
        // (a FIFO without a writer would hold a plain open for good).
        {q, {"images", "link", "png", "avatar"}, "<empty>"},
        {q, {"images", "inner", "png", "avatar"}, "<empty>"},
        {q, {"images", "dir", "png", "avatar"}, "<empty>"},
        {q, {"images", "fifo", "png", "avatar"}, "<empty>"},
    };
    for (const Case& c : cases) {
        std::string trace = c.authority;
        for (const std::string& s : c.segments)
            trace += "/" + s;
        SCOPED_TRACE(trace);
        EXPECT_EQ(provide(c.authority, c.segments), c.content);
    }
    // A storage service gone (at exit) serves nothing.
    storage = nullptr;
    // With the strong pointer and the locator gone, the provider's weak pointer no longer locks.
    // The same request that gave "PNG bytes" is now answered empty.
    locator.reset();
    EXPECT_EQ(provide(q, {"images", "a1", "png", "avatar"}), "<empty>");
}

// The SDK module serves the URI service over the shared providers and the image store it registers.
TEST(ContentUriModule, TheSdkModuleResolvesQuickDialAvatarsFromItsImageStore) {
    // The module registry and the service holder are shared by the whole process, so registering
    // the real module here would affect the other tests.
    sdk_test::inFreshProcess([] {
        // Set up before the module is registered, so that the services find the private home when
        // they work out their folders.
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        krel::message_pump pump;
        const auto files = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::FileStorageService>().lock();
        const auto uris = Rurezizer::SdkServiceHolder::get<ContentURIService>().lock();
        ASSERT_TRUE(files);
        ASSERT_TRUE(uris);
        // The store names files in UTF-16, while URI segments are UTF-8. The same name is
        // therefore used in two forms, converted for the URI and unconverted for the path.
        const krel::array<char16_t> name = files->newFileName();
        krel::string nameText;
        krel::convert::append_utf16_as_utf8(nameText, name);
        const krel::string directory = files->directory().to_string();
        // rfind from position 0 is a test for a prefix. It stops the test before anything is
        // created if the image folder lies outside the private home.
        ASSERT_EQ(str(directory).rfind(home.root.text(), 0), 0u) << str(directory);
        std::filesystem::create_directories(str(directory));
        std::ofstream(str(files->pathForFile(name, krel::convert::to_wide("jpg")).to_string()), std::ios::binary)
            << "JPEG";

        const auto uri = uris->createContentUri(
            "quickdial.shared", segments({"images", str(nameText), "jpg", "avatar"}));
        ASSERT_TRUE(uri.has_value());
        EXPECT_TRUE(uris->isContentUri(*uri));
        auto answer = std::make_shared<Answer>();
        krel::handle2 handle = uris->resolveContentUri(*uri, recordInto(answer));
        pump.run_until_idle();
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->content, "JPEG");

        // A local file: the program's own code reads it, a URI from outside (a page, a provisioned
        // text) gets nothing.
        const std::string secret = home.root / "secret.txt";
        std::ofstream(secret, std::ios::binary) << "private";
        krel::string encoded;
        // Encoding turns the slashes of the path into escapes, so the whole path fits into the one
        // segment this provider takes.
        krel::url::append_encoded(encoded, view(secret));
        const std::string fileUri = "appcontent://fs.desktop/" + str(encoded);
        // The same URI goes through both entry points, so the difference in the answers comes from
        // the entry point alone.
        for (const bool native : {false, true}) {
            SCOPED_TRACE(native);
            auto local = std::make_shared<Answer>();
            krel::handle2 pending = native ? uris->resolveNativeContentUri(view(fileUri), recordInto(local))
                                           : uris->resolveContentUri(view(fileUri), recordInto(local));
            pump.run_until_idle();
            EXPECT_EQ(local->calls, 1);
            EXPECT_EQ(local->content, native ? "private" : "<empty>");
        }
    });
}

// The desktop's local files, by a percent-encoded path in the one segment.
TEST(FilesystemContent, ServesAnExistingRegularFileAndNothingElse) {
    storage_test::TempFolder folder;
    // The colon, the spaces and the "&" have a meaning in URIs or need escaping, so the name tests
    // the way through encoding and back.
    const std::string file = folder / "notes: a & b.txt";
    std::ofstream(file, std::ios::binary) << "local bytes";
    std::filesystem::create_directories(folder / "sub");
    // A pipe with no writer: an ordinary open for reading would wait here and hang the test.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    krel::string encoded;
    krel::url::append_encoded(encoded, view(file));
    const auto encode = [](const std::string& path) {
        krel::string out;
        krel::url::append_encoded(out, view(path));
        return str(out);
    };
    // The path is accepted encoded or plain; this one contains no "%", so decoding leaves the
    // plain form as it is. "/dev/zero" exists and can be read, but has no end, which is why being
    // a regular file is required and not just being there.
    const struct {
        const char* trace;
        std::string authority;
        std::vector<std::string> pieces;
        std::string content;
    } cases[] = {
        {"encoded path", "fs.desktop", {str(encoded)}, "local bytes"},
        {"plain path", "fs.desktop", {file}, "local bytes"},
        {"two segments", "fs.desktop", {"tmp", "x"}, "<empty>"},
        {"no segment", "fs.desktop", {}, "<empty>"},
        {"folder", "fs.desktop", {encode(folder / "sub")}, "<empty>"},
        {"pipe", "fs.desktop", {encode(folder / "pipe")}, "<empty>"},
        {"device", "fs.desktop", {encode("/dev/zero")}, "<empty>"},
        {"missing", "fs.desktop", {encode(folder / "gone")}, "<empty>"},
        {"authority's case", "fs.Desktop", {str(encoded)}, "<empty>"},
        {"other authority", "quickdial.shared", {str(encoded)}, "<empty>"},
    };
    Rurezizer::Content::FilesystemContentProvider provider;
    // This answer marks the provider as one for the program's own callers, in line with the empty
    // result resolveContentUri gives for a local file.
    EXPECT_FALSE(provider.servesOutsideUris());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        auto answer = std::make_shared<Answer>();
        krel::handle2 handle = provider.open(view(c.authority), segments(c.pieces), recordInto(answer));
        // Found or refused, the answer comes before `open` returns, so there is no message loop in
        // this test and no handle to keep.
        EXPECT_FALSE(handle);
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->content, c.content);
    }
}

} // namespace
