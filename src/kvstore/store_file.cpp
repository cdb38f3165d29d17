#include "kvstore/store_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvstore/shared_text.h"

namespace fenmarlo {

namespace {

constexpr std::string_view in_use_words = " is in use by another fenmarlo process";
constexpr std::string_view temp_infix = ".tmp-";
constexpr std::size_t temp_suffix_length = 6; // mkstemp's XXXXXX

std::string errno_text(const char* what, const std::filesystem::path& path, int error = errno)
{
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Closes a descriptor on every path out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd)
    {
        close();
        m_fd = fd;
    }
    int close()
    {
        int rc = 0;
        if (m_fd >= 0)
            rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

Result<void> write_all(int fd, std::string_view text, const std::filesystem::path& path)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return make_error(errno_text("Failed writing", path));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> sync_directory(const std::filesystem::path& directory)
{
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return make_error(errno_text("Failed opening", directory));
    if (::fsync(fd.get()) != 0)
        return make_error(errno_text("Failed syncing", directory));
    return {};
}

// Reads until the end of the file or `size` bytes; false on a read error.
bool read_up_to(int fd, char* out, std::size_t size, std::size_t& got)
{
    got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// What reading "/proc/self/statm" or "/proc/meminfo" gives: the first number
// after `label`, in the unit the file uses; nothing when it is not there.
std::optional<std::uint64_t> proc_number(const char* path, std::string_view label)
{
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    char text[4096];
    std::size_t got = 0;
    if (!read_up_to(fd.get(), text, sizeof text - 1, got))
        return std::nullopt;
    std::string_view content(text, got);
    auto at = content.find(label);
    if (at == std::string_view::npos)
        return std::nullopt;
    content.remove_prefix(at + label.size());
    while (!content.empty() && content.front() == ' ')
        content.remove_prefix(1);
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(content.data(), content.data() + content.size(), number);
    if (error != std::errc() || end == content.data())
        return std::nullopt;
    return number;
}

// The largest store file worth reading: loading holds the file's text and about
// as much again for its records, so the file may take half of the memory the
// system has free and of the address space this process may still take. A file
// beyond that would end in running out of memory, after a long read.
std::uint64_t memory_for_store_text()
{
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * page;
    if (auto available_kib = proc_number("/proc/meminfo", "MemAvailable:"))
        memory = *available_kib * 1024;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // The first number of statm is the address space taken, in pages.
        std::uint64_t taken = proc_number("/proc/self/statm", "").value_or(0) * page;
        memory = std::min<std::uint64_t>(memory, limit.rlim_cur > taken ? limit.rlim_cur - taken : 0);
    }
    return memory / 2;
}

std::string not_regular_text(const std::filesystem::path& file)
{
    return "The store " + file.string() + " is not a regular file";
}

// The file that `file` names once every symbolic link on the way is followed;
// `file` itself when it is no link. A link's target need not exist.
Result<std::filesystem::path> link_target(const std::filesystem::path& file)
{
    std::filesystem::path current = file;
    // As many links as the kernel follows in one path.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec)
            return make_error("Failed reading the link " + current.string() + ": " + ec.message());
        // A relative target is relative to the link's directory; an absolute one
        // replaces the path.
        current = current.parent_path() / next;
    }
    return make_error(errno_text("Failed following", file, ELOOP));
}

bool is_leftover_name(std::string_view name, std::string_view file_name)
{
    if (name.size() != file_name.size() + temp_infix.size() + temp_suffix_length || !name.starts_with(file_name))
        return false;
    name.remove_prefix(file_name.size());
    if (!name.starts_with(temp_infix))
        return false;
    name.remove_prefix(temp_infix.size());
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

void remove_leftovers_beside(const std::filesystem::path& file)
{
    const std::string file_name = file.filename().string();
    std::error_code ec;
    std::filesystem::directory_iterator entries(file.parent_path(), ec);
    if (ec)
        return;
    for (const auto& entry : entries) {
        if (!is_leftover_name(entry.path().filename().string(), file_name))
            continue;
        std::error_code entry_ec;
        // Only what a save makes: a regular file, never a link or a directory.
        if (entry.symlink_status(entry_ec).type() == std::filesystem::file_type::regular)
            std::filesystem::remove(entry.path(), entry_ec);
    }
}

std::string utc_stamp(std::chrono::system_clock::time_point time)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text, length);
}

using StoreFilePieces = std::function<Result<void>(const StoreFileWrite& write)>;

// A new file "<target>.tmp-" and six letters or digits, only its owner's; its
// descriptor, or -1 with errno set. `path` is the name it has, or the last one
// tried, so that a failure names a real file.
int create_temp_file(const std::filesystem::path& target, std::filesystem::path& path)
{
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = target.string() + std::string(temp_infix);
        for (std::size_t i = 0; i < temp_suffix_length; ++i)
            name += letters[pick(random)];
        path = name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

Result<void> write_new_file(int fd, const std::filesystem::path& path, const StoreFilePieces& pieces)
{
    // mkstemp and O_CREAT with 0600 leave it so whatever the umask; a umask that
    // takes the owner's bits away would make the copy useless.
    if (::fchmod(fd, 0600) != 0)
        return make_error(errno_text("Failed setting the mode of", path));
    TRY_VOID(pieces([&](std::string_view piece) { return write_all(fd, piece, path); }));
    if (::fsync(fd) != 0)
        return make_error(errno_text("Failed syncing", path));
    return {};
}

} // namespace

namespace {

// The lock files this process holds, by device and inode: flock refuses a second
// open of one within the process too, and the refusal then names this process.
std::mutex held_locks_mutex;
std::set<std::pair<std::uint64_t, std::uint64_t>> held_locks;

bool held_here(std::uint64_t device, std::uint64_t inode)
{
    std::lock_guard lock(held_locks_mutex);
    return held_locks.contains({device, inode});
}

std::string lock_not_regular_text(const std::filesystem::path& lock_path)
{
    return "The lock file " + lock_path.string() + " is not a regular file; nothing was written to it";
}

std::string in_use_text(const std::filesystem::path& store_file, std::optional<pid_t> holder)
{
    return "The store " + store_file.string() + std::string(in_use_words) +
        (holder ? " (pid " + std::to_string(*holder) + ")" : "");
}

// The holder of the flock on `fd` as the kernel knows it: the process with the
// shared fcntl lock that every holder takes beside its flock.
std::optional<pid_t> lock_holder(int fd)
{
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &query) != 0 || query.l_type == F_UNLCK || query.l_pid <= 0)
        return std::nullopt;
    return query.l_pid;
}

// Fails unless the open lock file is a regular file of one name: only such a
// file is ours to truncate.
Result<void> check_own_lock_file(int fd, const std::filesystem::path& lock_path, struct stat& info)
{
    if (::fstat(fd, &info) != 0)
        return make_error(errno_text("Failed reading", lock_path));
    if (!S_ISREG(info.st_mode))
        return make_error(lock_not_regular_text(lock_path));
    if (info.st_nlink > 1)
        return make_error(
            "The lock file " + lock_path.string() + " has another name too (a hard link); nothing was written to it");
    return {};
}

} // namespace

void StoreFileLock::release() noexcept
{
    if (m_fd < 0)
        return;
    {
        std::lock_guard lock(held_locks_mutex);
        held_locks.erase({m_device, m_inode});
    }
    ::close(m_fd);
    m_fd = -1;
}

StoreFileLock::StoreFileLock(StoreFileLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_device(other.m_device), m_inode(other.m_inode)
{
}

StoreFileLock& StoreFileLock::operator=(StoreFileLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_device = other.m_device;
        m_inode = other.m_inode;
    }
    return *this;
}

StoreFileLock::~StoreFileLock()
{
    release();
}

std::filesystem::path store_lock_file(const std::filesystem::path& store_file)
{
    return std::filesystem::path(store_file).replace_extension(".lock");
}

std::filesystem::path store_lock_path(const std::filesystem::path& store_file)
{
    // A link that cannot be followed is refused when the store is read.
    auto target = link_target(store_file);
    if (!target || target.value() == store_file)
        return store_lock_file(store_file);
    struct stat info {};
    if (::stat(target->parent_path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return store_lock_file(store_file);
    return store_lock_file(target.value());
}

Result<StoreFileLock> StoreFileLock::acquire(const std::filesystem::path& store_file)
{
    std::filesystem::path directory = store_file.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec)
        return make_error("Failed creating " + directory.string() + ": " + ec.message());

    const std::filesystem::path lock_path = store_lock_path(store_file);
    bool unopenable = false;
    auto locked = lock_at(store_file, lock_path, unopenable);
    // No lock file can be made beside the target (a directory of the system, say):
    // no save can put its temporary file there either, so none can overwrite
    // another process's work, and the data directory's own lock stands in.
    if (!locked && unopenable && lock_path != store_lock_file(store_file))
        return lock_at(store_file, store_lock_file(store_file), unopenable);
    return locked;
}

Result<StoreFileLock> StoreFileLock::lock_at(
    const std::filesystem::path& store_file, const std::filesystem::path& lock_path, bool& unopenable)
{
    struct stat info {};
    if (::lstat(lock_path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            return make_error(lock_not_regular_text(lock_path));
        if (held_here(info.st_dev, info.st_ino))
            return make_error(in_use_text(store_file, ::getpid()));
    }
    // Never through a link, and never waiting: should something else take the
    // file's place after the check, the check of the open file below refuses it.
    // Close-on-exec: a tool server that outlives us must not keep the store locked.
    constexpr int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    FileDescriptor fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | flags, 0600));
    const int open_error = errno;
    // On a read-only file system an existing lock file still takes the lock.
    if (fd.get() < 0 && (open_error == EROFS || open_error == EACCES))
        fd.reset(::open(lock_path.c_str(), O_RDONLY | flags));
    if (fd.get() < 0) {
        if (open_error == ELOOP || open_error == EISDIR)
            return make_error(lock_not_regular_text(lock_path));
        unopenable = true;
        return make_error(errno_text("Failed opening the lock file", lock_path, open_error));
    }
    TRY_VOID(check_own_lock_file(fd.get(), lock_path, info));

    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (locked != 0 && errno != EWOULDBLOCK)
        return make_error(errno_text("Failed locking", lock_path));
    if (locked != 0)
        return make_error(
            in_use_text(store_file, held_here(info.st_dev, info.st_ino) ? ::getpid() : lock_holder(fd.get())));

    // Shared, so that it never stands in the way of anything; it lets a refused
    // process learn the holder's pid from the kernel.
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    (void)::fcntl(fd.get(), F_SETLK, &shared);
    // Best effort: the lock holds without it (a read-only lock file).
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0) {
        ssize_t written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
        (void)written;
    }
    {
        std::lock_guard lock(held_locks_mutex);
        held_locks.insert({info.st_dev, info.st_ino});
    }
    return StoreFileLock(fd.release(), info.st_dev, info.st_ino);
}

bool is_store_in_use_error(std::string_view error)
{
    return error.starts_with("The store ") && error.find(in_use_words) != std::string_view::npos;
}

Result<StoreFileBytes> read_store_file(const std::filesystem::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return StoreFileBytes{};
        if (errno == ELOOP)
            return make_error(not_regular_text(file));
        return StoreFileBytes{.unreadable = errno_text("Failed reading", file)};
    }
    if (!S_ISREG(info.st_mode))
        return make_error(not_regular_text(file));

    // Non-blocking: should a FIFO take the file's place after the check, the open
    // still returns and the check below refuses it.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return StoreFileBytes{};
        return StoreFileBytes{.unreadable = errno_text("Failed reading", file)};
    }
    if (::fstat(fd.get(), &info) != 0)
        return StoreFileBytes{.unreadable = errno_text("Failed reading", file)};
    if (!S_ISREG(info.st_mode))
        return make_error(not_regular_text(file));

    // The file's size in one block; what a file that grew meanwhile holds beyond it
    // goes into a text of its own with the rest.
    const auto expected = static_cast<std::size_t>(info.st_size);
    if (static_cast<std::uint64_t>(info.st_size) > memory_for_store_text())
        return make_error("The store " + file.string() +
            " is too large to read into memory: " + std::to_string(info.st_size) + " bytes");
    auto block = TextBlock::allocate(expected);
    std::size_t got = 0;
    if (!read_up_to(fd.get(), block->data(), expected, got))
        return StoreFileBytes{.unreadable = errno_text("Failed reading", file)};
    std::string rest;
    char chunk[1 << 16];
    std::size_t more = 0;
    do {
        if (!read_up_to(fd.get(), chunk, sizeof chunk, more))
            return StoreFileBytes{.unreadable = errno_text("Failed reading", file)};
        rest.append(chunk, more);
    } while (more == sizeof chunk);
    if (rest.empty())
        return StoreFileBytes{.bytes = StoreFileText{.owner = block, .text = std::string_view(block->data(), got)}};
    auto whole = std::make_shared<std::string>(block->data(), got);
    *whole += rest;
    return StoreFileBytes{.bytes = StoreFileText{.owner = whole, .text = *whole}};
}

void remove_leftover_temp_files(const std::filesystem::path& file)
{
    remove_leftovers_beside(file);
    auto target = link_target(file);
    if (target && target.value() != file)
        remove_leftovers_beside(target.value());
}

Result<void> replace_store_file(const std::filesystem::path& file, std::string_view text)
{
    return replace_store_file(file, [text](const StoreFileWrite& write) { return write(text); });
}

Result<void> replace_store_file(const std::filesystem::path& file, const StoreFilePieces& pieces)
{
    std::filesystem::path target = TRY(link_target(file));
    std::filesystem::path directory = target.parent_path();
    // The data directory is made when it is missing; the directory a link points
    // into is not (a missing one may be a disk that is not mounted).
    if (target == file) {
        std::error_code ec;
        std::filesystem::create_directories(directory, ec);
        if (ec)
            return make_error("Failed creating " + directory.string() + ": " + ec.message());
    }

    std::filesystem::path temp_path;
    FileDescriptor fd(create_temp_file(target, temp_path));
    if (fd.get() < 0)
        return make_error(errno_text("Failed creating", temp_path));
    // Removed on every way out but the rename, a throw (out of memory while the
    // text is made) included: the next start would be too late.
    struct RemoveUnlessRenamed {
        const std::filesystem::path& path;
        bool renamed = false;
        ~RemoveUnlessRenamed()
        {
            if (!renamed)
                ::unlink(path.c_str());
        }
    } temp{temp_path};

    if (auto written = write_new_file(fd.get(), temp_path, pieces); !written)
        return written;
    if (fd.close() != 0)
        return make_error(errno_text("Failed closing", temp_path));
    if (::rename(temp_path.c_str(), target.c_str()) != 0)
        return make_error(errno_text("Failed replacing", target));
    temp.renamed = true;
    return sync_directory(directory);
}

Result<std::filesystem::path> back_up_store_file(const std::filesystem::path& file)
{
    StoreFileBytes content = TRY(read_store_file(file));
    if (content.unreadable)
        return make_error(*content.unreadable);
    if (!content.bytes)
        return make_error(errno_text("Failed reading", file, ENOENT));

    const std::string base = file.string() + ".bak-" + utc_stamp(std::chrono::system_clock::now());
    // Two backups within one second get the same time: the later one takes the
    // next free number rather than replace the first.
    for (int number = 1; number <= 100; ++number) {
        std::filesystem::path backup = number == 1 ? base : base + "-" + std::to_string(number);
        FileDescriptor fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0 && errno == EEXIST)
            continue;
        if (fd.get() < 0)
            return make_error(errno_text("Failed creating", backup));
        const std::string_view bytes = content.bytes->text;
        auto written = write_new_file(fd.get(), backup, [bytes](const StoreFileWrite& write) { return write(bytes); });
        if (written && fd.close() != 0)
            written = make_error(errno_text("Failed closing", backup));
        if (written)
            written = sync_directory(file.parent_path());
        if (!written) {
            fd.close();
            ::unlink(backup.c_str());
            return std::move(written).take_error();
        }
        return backup;
    }
    return make_error("Failed creating a backup of " + file.string() + ": every name for this second is taken");
}

} // namespace fenmarlo
