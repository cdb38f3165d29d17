#pragma once

// The store file on disk: the lock that makes one process its only user, reading
// it without ever blocking, the atomic replace (through a symbolic link), the
// clean-up after saves that a crash cut short, and the copy kept before a reset.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace fenmarlo {

// An exclusive advisory lock (flock) on "<stem>.lock" beside the file that saves
// of a store replace: beside a symbolic link's final target, so that every path to
// one file (a link in each of two data directories) takes the same lock. Only
// when the target's directory is missing (a disk not mounted), or no lock file
// can be made in it, is it taken beside the link. The kernel releases it when the process ends, so a crash never leaves
// a stale lock. The holder writes its pid into the file for people to read; the
// text that refuses a second process names the pid the kernel gives as the
// holder's (a shared fcntl lock beside the flock), never one read from the file,
// which may be left by an earlier process.
class StoreFileLock {
public:
    // Creates the store file's directory when missing. Fails with a text that
    // is_store_in_use_error() recognises when another process (or another open in
    // this one) holds the lock. The lock file is never followed as a link and only
    // a regular file of one name is written: anything else at its path is refused
    // and left as it is.
    static Result<StoreFileLock> acquire(const std::filesystem::path& store_file);

    StoreFileLock(StoreFileLock&& other) noexcept;
    StoreFileLock& operator=(StoreFileLock&& other) noexcept;
    StoreFileLock(const StoreFileLock&) = delete;
    StoreFileLock& operator=(const StoreFileLock&) = delete;
    ~StoreFileLock();

private:
    StoreFileLock(int fd, std::uint64_t device, std::uint64_t inode) : m_fd(fd), m_device(device), m_inode(inode) {}
    // The lock in the file at `lock_path`; `unopenable` tells that no such file
    // could be opened or made there.
    static Result<StoreFileLock> lock_at(
        const std::filesystem::path& store_file, const std::filesystem::path& lock_path, bool& unopenable);
    void release() noexcept;

    int m_fd = -1;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
};

// "<stem>.lock" beside `store_file` itself.
std::filesystem::path store_lock_file(const std::filesystem::path& store_file);
// Where StoreFileLock::acquire takes the lock of `store_file`.
std::filesystem::path store_lock_path(const std::filesystem::path& store_file);

// The open failed because another process holds the store's lock.
bool is_store_in_use_error(std::string_view error);

// A file's whole text, in memory that `owner` keeps alive.
struct StoreFileText {
    std::shared_ptr<const void> owner;
    std::string_view text;
};

struct StoreFileBytes {
    // Nothing when there is no file (a link to a missing file included).
    std::optional<StoreFileText> bytes = std::nullopt;
    // Why a file that exists could not be read.
    std::optional<std::string> unreadable = std::nullopt;
};

// The file's bytes, read into one block (the loaded records keep parts of it as
// their texts). Anything but a regular file or a link to one (a FIFO, whose
// read would wait for a writer for ever, a directory, a device) is an error.
Result<StoreFileBytes> read_store_file(const std::filesystem::path& file);

// Removes the temporary files that saves of `file` left when the process died
// during them ("<name>.tmp-" and six letters or digits), beside the file and
// beside the file it links to. Only the lock holder may call it: another
// process's save in progress has such a file too.
void remove_leftover_temp_files(const std::filesystem::path& file);

// Writes `text` to a temporary file beside `file`, flushes it to disk and renames
// it over `file`, so the file is always one whole save, the old or the new. The
// result can be read by its owner only. When `file` is a symbolic link the link
// stays: the file it points to is the one replaced.
Result<void> replace_store_file(const std::filesystem::path& file, std::string_view text);
// The same with a text that `pieces` hands to its argument piece by piece, so that
// it is never held whole; the first failure of either ends the save.
using StoreFileWrite = std::function<Result<void>(std::string_view piece)>;
Result<void> replace_store_file(
    const std::filesystem::path& file, const std::function<Result<void>(const StoreFileWrite& write)>& pieces);

// Copies the bytes of `file` to a new file "<name>.bak-<UTC time, e.g.
// 20261216T131650Z>" beside it, readable by its owner only, never over an
// existing file; the copy's path.
Result<std::filesystem::path> back_up_store_file(const std::filesystem::path& file);

} // namespace fenmarlo
