// The desktop's log files: a sink that writes each entry as a readable block into numbered files of
// the user's own.
//
// Files. The sink opens its first file at the first entry once it knows its folder, and a new one
// whenever the current file holds 20000 entries or is no longer a regular file at its path (deleted
// or moved away from outside). The n-th file of a run (n from 1) is named by the file-name rule; the
// program's rule is SoftphoneDelegate's ("<application>_<yyyy-MM-dd>_<product type>_<pid>_<n>.log"),
// set through setLogFileNameRule before the SDK's singletons exist. A file of that name is replaced.
// After each opening only the ten most recently modified log files of the folder are kept, by the
// rule the desktop's clean-up of its log folder uses (keepNewestLogFiles, FileRetention.h); the open
// one is never removed. Folders the sink makes get mode 0700 and the log folder is brought to
// 0700 when it is the user's and more open; files are made with mode 0600 (and brought to it when
// an earlier one was left more open) and never followed through a symbolic link.
//
// Layout. Every file begins with the pre-initialisation header, the separator, the
// post-initialisation header and the separator (texts not yet known are empty); when the headers
// become known while a file is open, the pre-initialisation header and the separator, or the
// separator, the post-initialisation header and the separator, are added to it. Each entry is its
// text form (every part, the elapsed time since the previous entry) without trailing white space, as
// "~> <text>\n\n".
//
// In the program the sink finds what it needs itself: at the first entry after the SDK's singletons
// exist and their context-free services run (the sink never starts them itself), it takes the
// desktop path service's logs folder and the log header service's pre-initialisation header and
// separator, and when the SDK context has initialised, its post-initialisation header. Until the
// folder is known every entry is dropped.
//
// Failures. A write that fails (a full disk, an I/O error, a descriptor closed under the sink) or a
// file that cannot be opened never escapes write(): the sink reports it once (an Error entry posted
// to the default loop, with "Output" and "System Error") and writes no more.
//
// Thread: write() on the delivering thread, one entry at a time; the header setters and the
// service callbacks on the main thread. One lock serialises all of them, so the sink is safe also
// where entries arrive from several threads.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "shared/Logs/Sinks/LogFileNameRule.h"
#include "shared/Logs/Sinks/krel_log_sinks.h"
#include "krel_string.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Rurezizer::Logs::Sinks {

class DesktopFileLogSink final : public LogSink, public krel::enable_handle2_disposer {
public:
    // The name (UTF-8, no "/") of the n-th file a sink opens, n from 1.
    using file_name_rule = LogFileNameRule;

    static constexpr std::int32_t entry_limit = 20000;
    static constexpr std::int32_t kept_files = 10;

    struct adopt_descriptor_t {};
    static constexpr adopt_descriptor_t adopt_descriptor{};

    // The program's sink: waits for the SDK's services (see above); the process's file-name rule.
    DesktopFileLogSink();
    // Files in `folder` (an absolute path) named by `rule` (the process's rule when empty); the
    // headers come through the setters.
    DesktopFileLogSink(krel::string folder, file_name_rule rule);
    // A descriptor opened elsewhere, taken over (closed by the sink) and written without limit or
    // headers; `label` names it in reports.
    DesktopFileLogSink(adopt_descriptor_t, int descriptor, krel::string label);
    ~DesktopFileLogSink() override;
    DesktopFileLogSink(const DesktopFileLogSink&) = delete;
    DesktopFileLogSink& operator=(const DesktopFileLogSink&) = delete;

    void write(entry_ptr e) override;

    // The texts of the log header service; each also goes into the open file as described above.
    void setPreInitHeader(krel::string header, krel::string separator);
    void setPostInitHeader(krel::string header);

    // The open file's path (or the label of an adopted descriptor); empty before the first file.
    krel::string path() const;
    // The number of files opened so far.
    std::int32_t fileCount() const;
    // Whether the sink has given up after a failure; the errno value of that failure (0 before).
    bool stopped() const;
    int failure() const;

private:
    void takeServicesOnceRunning();
    void onServicesAvailable();
    void onContextInitialized();
    bool usable() const;
    bool open_file();
    bool write_all(krel::string_ref text);
    void stop(int code) noexcept;

    // Set by the program's constructor until the services have been asked; set once the singletons
    // exist.
    std::atomic<bool> _awaiting_services{false};
    std::atomic<bool> _holder_ready{false};
    mutable std::mutex _lock;
    krel::string _folder; // empty until known, and for an adopted descriptor
    file_name_rule _rule;
    krel::string _path;
    int _fd = -1;
    bool _adopted = false;
    std::int32_t _entries_in_file = 0;
    std::int32_t _file_counter = 0;
    bool _opening = false;
    bool _stopped = false;
    int _failure = 0;
    krel::string _pre_init_header;
    krel::string _post_init_header;
    krel::string _separator;
    krel::incident::text_options _options = krel::incident::text_options::all();
    entry_ptr _previous;
};

// The name of the n-th log file without a rule of the program's (setLogFileNameRule,
// LogFileNameRule.h): "<application>_<yyyy-MM-dd>_<pid>_<n>.log".
krel::string default_log_file_name(std::int32_t counter);

// The platform's sinks for the logging manager: one DesktopFileLogSink waiting for the services.
krel::array<LogSinkPtr> platform_log_sinks();

} // namespace Rurezizer::Logs::Sinks
