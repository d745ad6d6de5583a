/*
 * Implements durable.h for POSIX. write_whole writes a temporary ".<name>.tmp-<pid>-<n>" beside
 * the target, syncs it, renames it over the target and syncs the folder. remove_stale_temps reads
 * the pid back out of those names and deletes the files whose process is gone. The sync, rename
 * and folder-open steps are called through the shared table that disk_calls() returns by
 * reference, so whoever holds that reference can replace them.
 */
#include "platform/os/durable.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/os/durable_posix.h"
#include "platform/os/error.h"

namespace brimtala::os {
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int sync_fd(int fd) {
  int r;
  // fsync is retried when a signal interrupts it.
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  return r;
}

int open_folder(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// What every temporary file of a save of `path` is named from. Built by appending: GCC 12 at -O3
// takes a literal put before a string for an overlapping copy (-Wrestrict).
std::string temp_prefix(const fs::path& path) {
  std::string prefix(1, '.');
  prefix += path.filename().string();
  prefix += ".tmp-";
  return prefix;
}

}  // namespace

DiskCalls& disk_calls() {
  // The fields are used in the order sync, rename, open_folder.
  static DiskCalls calls{sync_fd, ::rename, open_folder};
  return calls;
}

Result<fs::path> user_data_dir() {
  // A relative XDG_DATA_HOME is ignored and the home folder is used instead.
  if (std::string x = env("XDG_DATA_HOME"); !x.empty() && fs::path(x).is_absolute())
    return fs::path(x);
  std::string home = env("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return Err{"no home folder to keep the application's data in"};
  return fs::path(home) / ".local" / "share";
}

std::string path_text(const fs::path& path) { return path.native(); }

fs::path path_of_text(std::string_view utf8) { return fs::path(std::string(utf8)); }

std::string name_problem(std::string_view) { return {}; }

Status write_whole(const fs::path& path, std::string_view bytes) {
  const std::string what = "failed to save " + path.string() + ": ";
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{what + os_error_text(ec.value())};

  static std::atomic<unsigned> counter{0};
  const fs::path tmp =
      dir / (temp_prefix(path) + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  int fd;
  do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err{what + os_error_text(errno)};
  // Closes the descriptor unless it is already closed (-1) and removes the temporary file.
  auto fail = [&](int e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Err{what + os_error_text(e)};
  };
  // Copies the old file's permission bits, including setuid, setgid and sticky. A new file keeps
  // 0666 as narrowed by the umask.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  size_t done = 0;
  // write may store fewer bytes than asked, so this loops until every byte is written.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += size_t(n);
  }
  const DiskCalls& disk = disk_calls();
  if (disk.sync(fd) < 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed < 0) return fail(errno);
  if (disk.rename(tmp.c_str(), path.c_str()) < 0) return fail(errno);
  // The rename itself must reach the disk before the save counts as done; the new file is in
  // place by now, but a caller told "saved" must be able to rely on it.
  int dfd = disk.open_folder(dir.c_str());
  if (dfd < 0) return Err{what + os_error_text(errno)};
  const int synced = disk.sync(dfd);
  // errno is saved before close can overwrite it.
  const int e = errno;
  ::close(dfd);
  // From here on an error comes after the rename, so the new file is already in place.
  if (synced < 0) return Err{what + os_error_text(e)};
  return ok();
}

void remove_stale_temps(const fs::path& path) {
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // strtol stops at the next '-', so ".state.json.tmp-4321-3" yields 4321.
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    // Signal 0 only probes for the process. Only ESRCH (no such process) removes the file, so a
    // process of another user (EPERM) keeps its file.
    if (pid > 0 && ::kill(pid_t(pid), 0) < 0 && errno == ESRCH) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  if (e == EEXIST) return false;
  // These errors are the ones taken to mean the flag is unsupported.
  if (e == EINVAL || e == ENOSYS) {
    // No RENAME_NOREPLACE on this file system: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) == 0) {
      // If unlink fails, both names stay linked to the file.
      if (::unlink(from.c_str()) == 0) return true;
      return Err{os_error_text(errno)};
    }
    if (errno == EEXIST) return false;
    return Err{os_error_text(errno)};
  }
  return Err{os_error_text(e)};
}

FileKind file_kind(const fs::path& path) {
  struct stat st {};
  // Only ENOENT counts as missing; any other failure is reported as other.
  if (::stat(path.c_str(), &st) < 0) return errno == ENOENT ? FileKind::missing : FileKind::other;
  return S_ISDIR(st.st_mode) ? FileKind::folder : FileKind::other;
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  // The stamp has 16 characters plus the nul, which fits the buffer.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace brimtala::os
