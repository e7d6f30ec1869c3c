// The desktop's log file: a sink that appends each entry's text form to a file of the user's own.
//
// The file lives in the XDG state folder ($XDG_STATE_HOME, else ~/.local/state) under the
// application's folder and "logs". Folders that the sink makes are made with mode 0700 and the log
// folder itself is brought to 0700 when it is the user's and more open; the file is made with mode
// 0600 (and brought to it when it exists more open) and never followed through a symbolic link.
// The file is opened at the first entry; an optional header source then writes the header blocks
// and the separator first.
//
// A failing write (a full disk, an I/O error, a descriptor closed under the sink) or a file that
// cannot be opened never escapes write(): the sink reports it once (an Error entry posted to the
// default loop, with "Output" and "System Error") and writes no more.
//
// Thread: the delivering thread (the default loop's), like every sink.
#pragma once

#include "krel_callback.h"
#include "shared/Logs/Sinks/krel_log_sinks.h"
#include "krel_string.h"

namespace Rurezizer::Logs::Sinks {

class DesktopFileLogSink final : public LogSink {
public:
    // Appends the header blocks and the separator to the text it is given.
    using header_source = krel::callback<void(krel::string&)>;

    struct adopt_descriptor_t {};
    static constexpr adopt_descriptor_t adopt_descriptor{};

    // The file `file_name` in `folder` (an absolute path).
    DesktopFileLogSink(krel::string folder, krel::string file_name, header_source header = {});
    // A descriptor opened elsewhere, taken over (closed by the sink); `label` names it in reports.
    DesktopFileLogSink(adopt_descriptor_t, int descriptor, krel::string label, header_source header = {});
    ~DesktopFileLogSink() override;
    DesktopFileLogSink(const DesktopFileLogSink&) = delete;
    DesktopFileLogSink& operator=(const DesktopFileLogSink&) = delete;

    void write(entry_ptr e) override;

    // The file's path (or the label of an adopted descriptor).
    const krel::string& path() const noexcept { return _path; }
    // Whether the sink has given up after a failure; the errno value of that failure (0 before).
    bool stopped() const noexcept { return _stopped; }
    int failure() const noexcept { return _failure; }

private:
    bool open_file();
    bool write_all(krel::string_ref text);
    void stop(int code) noexcept;

    krel::string _folder; // empty for an adopted descriptor
    krel::string _path;
    header_source _header;
    int _fd = -1;
    bool _header_pending = true;
    bool _stopped = false;
    int _failure = 0;
    krel::incident::text_options _options = krel::incident::text_options::all();
    entry_ptr _previous;
};

// The log folder of an application: "$XDG_STATE_HOME/<application>/logs", or
// "$HOME/.local/state/<application>/logs" when XDG_STATE_HOME is unset, empty or not absolute.
// Empty when neither variable gives an absolute path.
krel::string default_log_folder(krel::string_ref application);

// The name of the application's folders and log file.
inline constexpr const char* log_application_name = "softphone";

// The platform's sinks for the logging manager: one DesktopFileLogSink writing "softphone.log" in
// the default log folder (none when there is no such folder).
krel::array<LogSinkPtr> platform_log_sinks();

} // namespace Rurezizer::Logs::Sinks
