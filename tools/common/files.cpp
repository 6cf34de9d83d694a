#include "tools/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace toolkit {

namespace {

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string kind_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string system_reason(int err) {
  if (err == ENOENT) return "does not exist";
  if (err == EACCES) return "permission denied";
  if (err == ENOTDIR) return "a part of the path is not a folder";
  if (err == ELOOP) return "too many levels of symbolic links";
  return std::strerror(err);
}

// The folder a new file at `path` would go into must exist and take new entries.
std::string check_writable_folder_of(const std::string& path) {
  const std::string folder = folder_of(resolve_target(path));
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0) return "folder " + folder + " " + system_reason(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is " + kind_from_mode(st.st_mode) + ", not a folder";
  if (access(folder.c_str(), W_OK | X_OK) != 0) return "folder " + folder + " is not writable";
  return "";
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::string check_input_file(const std::string& path) {
  if (path.empty()) return "an empty path";
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return system_reason(errno);
  if (!S_ISREG(st.st_mode)) return "is " + kind_from_mode(st.st_mode) + ", not a regular file";
  if (access(path.c_str(), R_OK) != 0) return "is not readable";
  return "";
}

std::string check_folder(const std::string& path) {
  if (path.empty()) return "an empty path";
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return system_reason(errno);
  if (!S_ISDIR(st.st_mode)) return "is " + kind_from_mode(st.st_mode) + ", not a folder";
  if (access(path.c_str(), R_OK | X_OK) != 0) return "folder is not readable";
  return "";
}

std::string check_output_file(const std::string& path) {
  if (path.empty()) return "an empty path";
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "is a folder";
    if (!S_ISREG(st.st_mode)) return access(path.c_str(), W_OK) == 0 ? "" : "is not writable";
  } else if (errno != ENOENT) {
    return system_reason(errno);
  }
  return check_writable_folder_of(path);
}

std::string check_replaceable_file(const std::string& path, uint64_t size, const std::string& what) {
  if (path.empty()) return "an empty path";
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return "is " + kind_from_mode(st.st_mode) + ", not " + what;
    if (uint64_t(st.st_size) != size)
      return "holds " + std::to_string(st.st_size) + " bytes, not " + std::to_string(size) + " (" + what + ")";
    if (access(path.c_str(), R_OK) != 0) return "is not readable";
  } else if (errno != ENOENT) {
    return system_reason(errno);
  }
  return check_writable_folder_of(path);
}

std::string resolve_target(const std::string& path) {
  std::string at = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st{};
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = readlink(at.c_str(), buf.data(), buf.size());
    if (n < 0 || size_t(n) >= buf.size()) return at;
    const std::string link(buf.data(), size_t(n));
    at = link[0] == '/' ? link : folder_of(at) + "/" + link;
  }
  return at;
}

bool read_file_start(const std::string& path, uint64_t count, std::vector<uint8_t>* bytes, uint64_t* size,
                     std::string* error) {
  Fd f;
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) {
    *error = path + ": " + system_reason(errno);
    return false;
  }
  struct stat st{};
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": is " + kind_from_mode(st.st_mode) + ", not a regular file";
    return false;
  }
  *size = uint64_t(st.st_size);
  bytes->assign(size_t(std::min<uint64_t>(count, *size)), 0);
  size_t got = 0;
  while (got < bytes->size()) {
    const ssize_t n = read(f.fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": " + system_reason(errno);
      return false;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  bytes->resize(got);
  return true;
}

bool read_regular_file(const std::string& path, uint64_t max_size, std::vector<uint8_t>* bytes, std::string* error) {
  // One byte beyond the limit is enough to tell a file that is too large, even one that grew
  // since it was looked at.
  uint64_t size = 0;
  if (!read_file_start(path, max_size + 1, bytes, &size, error)) return false;
  if (size > max_size || bytes->size() > max_size) {
    *error = path + ": holds " + std::to_string(std::max<uint64_t>(size, bytes->size())) + " bytes, more than " +
             std::to_string(max_size);
    bytes->clear();
    return false;
  }
  return true;
}

PendingReplace::~PendingReplace() {
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool PendingReplace::prepare(const std::string& path, const uint8_t* data, size_t size, std::string* error) {
  path_ = path;
  target_ = resolve_target(path);
  const size_t slash = target_.find_last_of('/');
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string tmp = (slash == std::string::npos ? std::string() : target_.substr(0, slash + 1)) + "." + base + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back(0);
  const auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    return false;
  };
  Fd f;
  f.fd = mkstemp(name.data());
  if (f.fd < 0) return fail("cannot create a temporary file beside it (" + system_reason(errno) + ")");
  tmp = name.data();
  const auto fail_removing = [&](const std::string& why) {
    unlink(tmp.c_str());
    return fail(why);
  };

  struct stat st{};
  if (stat(target_.c_str(), &st) == 0) {
    // Keep the owner and group when allowed (root, or a group the user is in); the mode
    // goes last, since a change of owner clears the set-id bits.
    if (fchown(f.fd, st.st_uid, st.st_gid) != 0 && fchown(f.fd, uid_t(-1), st.st_gid) != 0) {
      // Not permitted: the file becomes the user's, as any editor's save would.
    }
    if (fchmod(f.fd, st.st_mode & 07777) != 0) return fail_removing("cannot set the mode (" + system_reason(errno) + ")");
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(f.fd, 0666 & ~mask) != 0) return fail_removing("cannot set the mode (" + system_reason(errno) + ")");
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(f.fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_removing("cannot write (" + system_reason(n < 0 ? errno : ENOSPC) + ")");
    done += size_t(n);
  }
  if (fsync(f.fd) != 0) return fail_removing("cannot write (" + system_reason(errno) + ")");
  const int fd = f.fd;
  f.fd = -1;
  if (close(fd) != 0) return fail_removing("cannot write (" + system_reason(errno) + ")");
  temporary_ = tmp;
  return true;
}

bool PendingReplace::commit(std::string* error) {
  if (temporary_.empty()) return true;
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    *error = path_ + ": cannot replace it (" + system_reason(errno) + ")";
    unlink(temporary_.c_str());
    temporary_.clear();
    return false;
  }
  temporary_.clear();
  return true;
}

bool replace_file(const std::string& path, const uint8_t* data, size_t size, std::string* error) {
  PendingReplace r;
  return r.prepare(path, data, size, error) && r.commit(error);
}

std::string check_writable_file(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return "";  // a file yet to be made
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  if ((st.st_mode & 0222) == 0)
    return std::string("is read-only (mode ") + mode + "): its owner protected it, so it is left unchanged";
  if (access(path.c_str(), W_OK) != 0)
    return std::string("is not writable for this user (mode ") + mode + "), so it is left unchanged";
  return "";
}

std::string file_identity(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0)
    return "inode " + std::to_string(uint64_t(st.st_dev)) + ":" + std::to_string(uint64_t(st.st_ino));
  // Not there yet: where a write would make it, its folder's symlinks resolved too.
  const std::string target = resolve_target(path);
  const std::string folder = folder_of(target);
  const size_t slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  char* real = realpath(folder.c_str(), nullptr);
  const std::string at = real ? std::string(real) : folder;
  std::free(real);
  return "path " + at + "/" + base;
}

bool is_null_device(const std::string& path) {
  struct stat st{}, null{};
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 &&
         st.st_rdev == null.st_rdev;
}

}  // namespace toolkit
