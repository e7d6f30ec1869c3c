#include "Themes/ThemePackage.h"

#include "krel_incident.h"
#include "krel_serializer.h"
#include "krel_zip_reader.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Themes {

namespace {

constexpr char metaName[] = "meta.json";
constexpr qsizetype metaLength = sizeof(metaName) - 1;
constexpr std::int64_t ratioCheckedFrom = std::int64_t{1} << 20;

void logRefusal(const char* why, const krel::string& name) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("unpackThemePackage - The theme package is refused: %{}", krel::string_ref(why));
        if (!name.empty())
            s.add_field("Entry", name);
    }
}

QByteArray bytesOf(const krel::string& text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

bool endsWithSeparator(const QByteArray& name) {
    return name.endsWith('/') || name.endsWith('\\');
}

// The root prefix: the text before the first entry name ending in "meta.json" (ASCII case ignored)
// where that ending is the whole name or follows a separator.
bool findRoot(const krel::array<krel::zip::entry>& entries, QByteArray& root) {
    for (const krel::zip::entry& e : entries) {
        const QByteArray name = bytesOf(e.name);
        if (name.size() < metaLength)
            continue;
        const qsizetype at = name.size() - metaLength;
        if (qstrnicmp(name.constData() + at, metaName, metaLength) != 0)
            continue;
        if (at == 0 || name[at - 1] == '/' || name[at - 1] == '\\') {
            root = name.left(at);
            return true;
        }
    }
    return false;
}

// Whether the entry lies below the root: the last occurrence of the prefix (ASCII case ignored) is
// at the start of its name.
bool underRoot(const QByteArray& name, const QByteArray& root) {
    if (root.isEmpty())
        return true;
    return name.toLower().lastIndexOf(root.toLower()) == 0;
}

bool isSymbolicLink(const krel::zip::entry& e) {
    // Unix-made entries keep their mode in the upper half of the external attributes.
    const std::uint8_t madeOn = static_cast<std::uint8_t>(e.version_made_by >> 8);
    return madeOn == 3 && ((e.external_attributes >> 16) & S_IFMT) == S_IFLNK;
}

class DescriptorSink final : public krel::serializer {
public:
    explicit DescriptorSink(int fd) : _fd(fd) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        const unsigned char* p = bytes.data();
        std::int32_t left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(_fd, p, static_cast<size_t>(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<std::int32_t>(n);
        }
        return bytes.size() - left;
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }

private:
    int _fd;
};

struct Planned {
    const krel::zip::entry* entry;
    QByteArray fileName;
};

bool removeTree(const QString& folder) {
    return QDir(folder).removeRecursively();
}

// Folders made here are the user's alone; one that exists keeps its mode.
bool makeFolders(const QString& folder) {
    if (QFileInfo(folder).isDir())
        return true;
    if (!QDir().mkpath(folder))
        return false;
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    return true;
}

} // namespace

bool isPlainFileName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0)
            return false;
    return true;
}

bool unpackThemePackage(const krel::filesystem2::path& package, const krel::filesystem2::path& destination) {
    krel::zip::reader reader;
    if (!reader.open(package.to_string().view())) {
        if (reader.last_failure().reason == krel::zip::failure_reason::unsafe_name)
            logRefusal("an entry name leaves the folder", krel::string());
        return false;
    }
    const krel::array<krel::zip::entry>& entries = reader.entries();
    if (entries.empty())
        return false;
    if (entries.size() > maxPackageEntries) {
        logRefusal("too many entries", krel::string());
        return false;
    }
    QByteArray root;
    if (!findRoot(entries, root))
        return false;

    QList<Planned> planned;
    std::int64_t total = 0;
    for (const krel::zip::entry& e : entries) {
        const QByteArray name = bytesOf(e.name);
        if (!underRoot(name, root))
            continue;
        // Names become UTF-16 on the way to the folder, with U+FFFD for what is not UTF-8.
        const QString rest = QString::fromUtf8(name.mid(root.size()));
        if (endsWithSeparator(name) || !isPlainFileName(rest)) {
            logRefusal("an entry is not a plain file name below the root", e.name);
            return false;
        }
        if (isSymbolicLink(e)) {
            logRefusal("an entry is a symbolic link", e.name);
            return false;
        }
        if (e.uncompressed_size > maxPackageEntrySize ||
            (e.uncompressed_size > ratioCheckedFrom &&
             e.uncompressed_size / std::max<std::int64_t>(e.compressed_size, 1) > maxPackageEntryRatio)) {
            logRefusal("an entry is too large", e.name);
            return false;
        }
        total += e.uncompressed_size;
        if (total > maxPackageTotalSize) {
            logRefusal("the entries are too large together", e.name);
            return false;
        }
        planned.append(Planned{&e, rest.toUtf8()});
    }
    reader.set_output_limit(total);

    const QString target = QDir::cleanPath(QString::fromUtf8(destination.to_string().view().data(),
                                                             destination.to_string().view().size()));
    const QFileInfo targetInfo(target);
    const QString parent = targetInfo.absolutePath();
    if (!makeFolders(parent))
        return false;
    QByteArray pattern = QFile::encodeName(parent + QLatin1String("/.") + targetInfo.fileName() + QLatin1String(".new-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr)
        return false;
    const QString staging = QFile::decodeName(pattern);
    // A link in the destination's place would have the old content removed wherever it points.
    struct stat existing {};
    if (::lstat(QFile::encodeName(target).constData(), &existing) == 0 && !S_ISDIR(existing.st_mode)) {
        logRefusal("the destination is not a folder", krel::string());
        removeTree(staging);
        return false;
    }
    const int folder = ::open(pattern.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool written = folder >= 0;
    for (qsizetype i = 0; written && i < planned.size(); ++i) {
        const int fd = ::openat(folder, planned[i].fileName.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            written = false;
            break;
        }
        DescriptorSink sink(fd);
        written = reader.extract(*planned[i].entry, sink);
        written = (::close(fd) == 0) && written;
    }
    if (folder >= 0)
        ::close(folder);
    reader.close();

    if (written) {
        const QByteArray to = QFile::encodeName(target);
        // Swap the names in one step when a theme is installed; otherwise the new folder takes the name.
        if (QFileInfo::exists(target))
            written = ::renameat2(AT_FDCWD, pattern.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0;
        else
            written = ::rename(pattern.constData(), to.constData()) == 0;
    }
    // After a swap the staging name holds the old theme; after a failure, the half-written new one.
    removeTree(staging);
    return written;
}

} // namespace Themes
