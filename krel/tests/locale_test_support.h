#pragma once

// A locale whose decimal point is a comma, for tests that show number text does not follow the
// process or thread locale. The machine's installed locales are tried first; when none has a comma,
// de_DE.UTF-8 is compiled with localedef into a private folder named by LOCPATH (the locale sources
// come with Debian's "locales" package). Call from the test's own thread before starting others:
// LOCPATH is set in the environment of this test process.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <langinfo.h>
#include <locale.h>
#include <string>

#include <unistd.h>

namespace krel::test {

inline bool has_decimal_comma(const char* name) {
    locale_t l = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr))
        return false;
    const bool comma = std::strcmp(nl_langinfo_l(RADIXCHAR, l), ",") == 0;
    freelocale(l);
    return comma;
}

// The folder made by localedef, removed when the test process that made it ends (not by a forked
// child that ends through exit(), which runs this static's destructor too).
struct generated_locale_folder {
    std::filesystem::path path;
    pid_t owner = ::getpid();
    ~generated_locale_folder() {
        std::error_code ignored;
        if (!path.empty() && ::getpid() == owner)
            std::filesystem::remove_all(path, ignored);
    }
};

// The name of a locale with a decimal comma that newlocale and setlocale accept, or "" when the
// machine has none and cannot make one.
inline std::string comma_locale_name() {
    static const std::string name = [] {
        for (const char* candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8", "de_DE"})
            if (has_decimal_comma(candidate))
                return std::string(candidate);
        static generated_locale_folder folder;
        char pattern[] = "/tmp/krel-locale-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return std::string();
        folder.path = pattern;
        const std::string command = "localedef -i de_DE -f UTF-8 --no-archive --quiet '" +
                                    folder.path.string() + "/de_DE.UTF-8' >/dev/null 2>&1";
        // localedef exits 1 for warnings it still writes the locale through; the check below decides.
        (void)std::system(command.c_str());
        setenv("LOCPATH", folder.path.c_str(), 1);
        return has_decimal_comma("de_DE.UTF-8") ? std::string("de_DE.UTF-8") : std::string();
    }();
    return name;
}

// Sets the process-wide LC_NUMERIC (and LC_CTYPE, for the character classes) for the life of the
// object, as a GUI toolkit would, and puts "C" back afterwards.
class process_locale_switch {
public:
    explicit process_locale_switch(const std::string& name) {
        _ok = setlocale(LC_NUMERIC, name.c_str()) != nullptr && setlocale(LC_CTYPE, name.c_str()) != nullptr;
    }
    ~process_locale_switch() {
        setlocale(LC_NUMERIC, "C");
        setlocale(LC_CTYPE, "C");
    }
    bool ok() const { return _ok; }

private:
    bool _ok = false;
};

} // namespace krel::test
