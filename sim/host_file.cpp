#include "sim/host_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sim {

namespace {

// The C library here has no wrapper for openat2: it is made as a system call, and given up
// for good the first time the kernel does not know it.
enum class Openat2 { Unknown, Works, Missing };
Openat2 openat2_state = Openat2::Unknown;

int openat2_beneath(int dir, const std::string& name, int flags, mode_t mode) {
  open_how how{};
  how.flags = uint64_t(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? uint64_t(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return int(syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
}

// The same rules by hand: each folder on the way opened with O_NOFOLLOW, then the last
// component with O_NOFOLLOW, so that a link swapped in anywhere fails with ELOOP.
int walk_beneath(int dir, const std::string& name, int flags, mode_t mode) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) {
    errno = ENOENT;
    return -1;
  }
  UniqueFd here;
  int at = dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      errno = EXDEV;
      return -1;
    }
    UniqueFd next(openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    here = std::move(next);
    at = here.get();
  }
  if (parts.back() == "..") {
    errno = EXDEV;
    return -1;
  }
  return openat(at, parts.back().c_str(), flags | O_NOFOLLOW, mode);
}

}  // namespace

namespace {
HostFileObserver observer_of_files = nullptr;
}  // namespace

void set_host_file_observer(HostFileObserver observer) { observer_of_files = observer; }
HostFileObserver host_file_observer() { return observer_of_files; }

void use_component_walk_only(bool on) { openat2_state = on ? Openat2::Missing : Openat2::Unknown; }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

UniqueFd open_folder(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd open_beneath(int dir, const std::string& name, int flags, mode_t mode) {
  if (name.empty() || name[0] == '/') {
    errno = name.empty() ? ENOENT : EXDEV;
    return UniqueFd();
  }
  // No way up at all, even one that comes back down: a DOS name never has one.
  for (size_t at = name.find(".."); at != std::string::npos; at = name.find("..", at + 1)) {
    const bool starts = at == 0 || name[at - 1] == '/';
    const bool ends = at + 2 == name.size() || name[at + 2] == '/';
    if (starts && ends) {
      errno = EXDEV;
      return UniqueFd();
    }
  }
  // Opened without blocking, so that a FIFO cannot hold the machine before it is refused.
  const int open_flags = flags | O_CLOEXEC | O_NONBLOCK;
  int fd = -1;
  if (openat2_state != Openat2::Missing) {
    fd = openat2_beneath(dir, name, open_flags, mode);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM) && openat2_state == Openat2::Unknown) {
      openat2_state = Openat2::Missing;  // an older kernel, or a filter that forbids it
    } else if (fd >= 0) {
      openat2_state = Openat2::Works;
    }
  }
  if (openat2_state == Openat2::Missing) fd = walk_beneath(dir, name, open_flags, mode);
  UniqueFd file(fd);
  if (!file) return file;
  if (observer_of_files) observer_of_files(dir, name, file.get());
  struct stat st{};
  if (fstat(file.get(), &st) != 0) return UniqueFd();
  const bool wanted = (flags & O_DIRECTORY) ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!wanted) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return UniqueFd();
  }
  if (!(flags & O_NONBLOCK)) fcntl(file.get(), F_SETFL, fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

}  // namespace sim
