#include "shared/Logs/Sinks/Posix/krel_file_log_sink_Posix.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "Desktop/Filesystem/PathService_Desktop.h"
#include "krel_formatter.h"
#include "krel_time.h"
#include "krel_incident_text.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Filesystem/FileRetention.h"
#include "shared/Logs/LogHeaderService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SingletonHolder.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Rurezizer::Logs::Sinks {

namespace {

constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;

bool is_absolute(const krel::string& path) noexcept {
    return !path.empty() && path[0] == '/';
}

// Makes every missing folder of `path` with mode 0700 (the umask can only narrow it). The last one
// must end up a folder; when it belongs to this user and is open to others it is closed to them.
// Returns 0 or the errno value of the failure.
int make_private_folder(const krel::string& path) {
    for (std::int32_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const krel::string prefix(path.view().sub(0, i));
        if (::mkdir(prefix.c_str(), folder_mode) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), folder_mode) != 0)
        return errno;
    return 0;
}

struct process_rule {
    std::mutex lock;
    DesktopFileLogSink::file_name_rule rule;
};

process_rule& file_name_rule_of_process() {
    static process_rule r;
    return r;
}

DesktopFileLogSink::file_name_rule rule_or_default(DesktopFileLogSink::file_name_rule rule) {
    if (rule)
        return rule;
    process_rule& p = file_name_rule_of_process();
    const std::lock_guard<std::mutex> hold(p.lock);
    if (p.rule)
        return p.rule;
    return DesktopFileLogSink::file_name_rule(&default_log_file_name);
}

// A file name is taken as it comes from the rule only when it stays in the folder.
bool is_plain_name(const krel::string& name) {
    const std::string_view n(name.data(), static_cast<std::size_t>(name.size()));
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
           n.find('\0') == std::string_view::npos;
}

void trim_trailing_space(krel::string& text) {
    std::int32_t end = text.size();
    while (end > 0) {
        const char c = text[end - 1];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r')
            break;
        --end;
    }
    text.resize(end);
}

} // namespace

DesktopFileLogSink::DesktopFileLogSink() : _awaiting_services(true) {
    // The services can be asked only once the singletons exist; the handle keeps the callback from
    // running after the sink is gone.
    add(krel::handle2(SingletonHolder::onInitialized([this] { _holder_ready = true; })));
}

void DesktopFileLogSink::takeServicesOnceRunning() {
    // The sink must not be what starts the SDK's services (making the singletons starts none): it
    // asks for them at the first entry after someone else has started them. A stage change under way
    // on this thread refuses look-ups, so the sink waits for the next entry then.
    if (!_awaiting_services.load(std::memory_order_acquire) || !_holder_ready.load(std::memory_order_acquire))
        return;
    if (SdkServiceHolder::isChangingState() || !SdkServiceHolder::instance().isContextFreeStarted())
        return;
    if (_awaiting_services.exchange(false, std::memory_order_acq_rel))
        onServicesAvailable();
}

DesktopFileLogSink::DesktopFileLogSink(krel::string folder, file_name_rule rule)
    : _folder(std::move(folder)), _rule(std::move(rule)) {}

DesktopFileLogSink::DesktopFileLogSink(adopt_descriptor_t, int descriptor, krel::string label)
    : _path(std::move(label)), _fd(descriptor), _adopted(true) {}

DesktopFileLogSink::~DesktopFileLogSink() {
    if (_fd >= 0)
        ::close(_fd);
}

void DesktopFileLogSink::onServicesAvailable() {
    bool initialized = false;
    krel::string folder;
    krel::string header;
    krel::string separator;
    try {
        if (auto paths = SdkServiceHolder::get<Filesystem::PathService_Desktop>(KREL_LOCATION).lock())
            folder = paths->logsPath().to_string();
        if (auto headers = SdkServiceHolder::get<LogHeaderService>(KREL_LOCATION).lock()) {
            header = headers->getPreInitHeader();
            separator = headers->getSeparator();
        }
        if (auto callbacks = SdkServiceHolder::get<ContextCallbacksService>(KREL_LOCATION).lock()) {
            using State = ContextCallbacksService::ContextState;
            initialized = callbacks->contextState().get() == State::id::SoftphoneContextInitialized;
            add(krel::handle2(callbacks->addSoftphoneContextInitializedCallback([this] { onContextInitialized(); })));
        }
    } catch (...) {
        // Without the services the sink stays waiting: entries are dropped, as before they were known.
    }
    {
        const std::lock_guard<std::mutex> hold(_lock);
        if (_folder.empty())
            _folder = std::move(folder);
    }
    if (!header.empty() || !separator.empty())
        setPreInitHeader(std::move(header), std::move(separator));
    // A context that initialised before the sink looked gets its header all the same.
    if (initialized)
        onContextInitialized();
}

void DesktopFileLogSink::onContextInitialized() {
    krel::string header;
    try {
        if (auto headers = SdkServiceHolder::get<LogHeaderService>(KREL_LOCATION).lock())
            header = headers->getPostInitHeader();
    } catch (...) {
        return;
    }
    setPostInitHeader(std::move(header));
}

void DesktopFileLogSink::setPreInitHeader(krel::string header, krel::string separator) {
    const std::lock_guard<std::mutex> hold(_lock);
    _pre_init_header = std::move(header);
    _separator = std::move(separator);
    if (usable()) {
        krel::string text(_pre_init_header);
        text.append(_separator.view());
        write_all(text.view());
    }
}

void DesktopFileLogSink::setPostInitHeader(krel::string header) {
    const std::lock_guard<std::mutex> hold(_lock);
    _post_init_header = std::move(header);
    if (usable()) {
        krel::string text(_separator);
        text.append(_post_init_header.view());
        text.append(_separator.view());
        write_all(text.view());
    }
}

krel::string DesktopFileLogSink::path() const {
    const std::lock_guard<std::mutex> hold(_lock);
    return _path;
}

std::int32_t DesktopFileLogSink::fileCount() const {
    const std::lock_guard<std::mutex> hold(_lock);
    return _file_counter;
}

bool DesktopFileLogSink::stopped() const {
    const std::lock_guard<std::mutex> hold(_lock);
    return _stopped;
}

int DesktopFileLogSink::failure() const {
    const std::lock_guard<std::mutex> hold(_lock);
    return _failure;
}

bool DesktopFileLogSink::usable() const {
    if (_stopped || _fd < 0)
        return false;
    if (_adopted)
        return true;
    if (_entries_in_file >= entry_limit)
        return false;
    // The file may have been deleted or moved away from outside; the name must still be ours.
    struct stat st {};
    return ::lstat(_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DesktopFileLogSink::open_file() {
    if (_opening || _adopted || _folder.empty())
        return false;
    if (!is_absolute(_folder)) {
        stop(ENOENT);
        return false;
    }
    _opening = true;
    struct opening_done {
        bool& flag;
        ~opening_done() { flag = false; }
    } done{_opening};

    if (const int code = make_private_folder(_folder); code != 0) {
        stop(code);
        return false;
    }
    const krel::string name = rule_or_default(_rule)(_file_counter + 1);
    if (!is_plain_name(name)) {
        stop(EINVAL);
        return false;
    }
    krel::string path = _folder;
    if (path[path.size() - 1] != '/')
        path.append("/");
    path.append(name.view());

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, file_mode);
    if (fd < 0) {
        _path = std::move(path);
        stop(errno);
        return false;
    }
    struct stat st {};
    int code = 0;
    if (::fstat(fd, &st) != 0)
        code = errno;
    else if (!S_ISREG(st.st_mode))
        code = EINVAL;
    // A file of that name left by an earlier run with wider rights is narrowed.
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, file_mode) != 0)
        code = errno;
    if (code != 0) {
        ::close(fd);
        _path = std::move(path);
        stop(code);
        return false;
    }
    if (_fd >= 0)
        ::close(_fd);
    _fd = fd;
    _path = std::move(path);
    ++_file_counter;
    _entries_in_file = 0;
    _previous.reset();

    krel::string header(_pre_init_header);
    header.append(_separator.view());
    header.append(_post_init_header.view());
    header.append(_separator.view());
    if (!write_all(header.view()))
        return false;
    // The same rule as the desktop's clean-up of its log folder, with the open file spared.
    Rurezizer::Filesystem::keepNewestLogFiles(krel::filesystem2::path(_folder.view()), kept_files,
                                              krel::time::now_seconds64().value, name.view());
    return true;
}

bool DesktopFileLogSink::write_all(krel::string_ref text) {
    const char* p = text.data();
    std::size_t left = static_cast<std::size_t>(text.size());
    while (left > 0) {
        const ssize_t n = ::write(_fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            stop(errno);
            return false;
        }
        if (n == 0) {
            stop(ENOSPC);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void DesktopFileLogSink::write(entry_ptr e) {
    takeServicesOnceRunning();
    const std::lock_guard<std::mutex> hold(_lock);
    if (_stopped)
        return;
    try {
        if (!usable() && !open_file())
            return;
        krel::string text;
        krel::incident::append_text(*e, text, _previous.get(), _options);
        trim_trailing_space(text);
        krel::string block("~> ");
        block.append(text.view());
        block.append("\n\n");
        ++_entries_in_file;
        if (write_all(block.view()))
            _previous = std::move(e);
    } catch (...) {
        // Formatting failed (an entry whose time has no calendar form, or memory): this entry is
        // left out, the file stays open.
    }
}

void DesktopFileLogSink::stop(int code) noexcept {
    if (_stopped)
        return;
    _stopped = true;
    _failure = code;
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    hidden::report_stopped_output("Rurezizer::Logs::Sinks::DesktopFileLogSink::write",
                                  "Writing the log file failed; the file log is stopped.", _path.view(), code,
                                  {});
}

void setLogFileNameRule(LogFileNameRule rule) {
    process_rule& p = file_name_rule_of_process();
    const std::lock_guard<std::mutex> hold(p.lock);
    p.rule = std::move(rule);
}

krel::string default_log_file_name(std::int32_t counter) {
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    krel::string name;
    krel::format(name, "%{}_%{}_%{}_%{}.log", BuildConfiguration::applicationName(), krel::string_ref(date),
                 static_cast<std::int64_t>(::getpid()), counter);
    return name;
}

krel::array<LogSinkPtr> platform_log_sinks() {
    krel::array<LogSinkPtr> sinks;
    sinks.push_back(LogSinkPtr(krel::make_shared<DesktopFileLogSink>()));
    return sinks;
}

} // namespace Rurezizer::Logs::Sinks
