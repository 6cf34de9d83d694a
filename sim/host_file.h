// Host files opened for the simulated DOS: every name is taken relative to a handle of the
// drive's folder and may not lead out of it, by "..", an absolute path or a symbolic link,
// so that what was checked is what is opened, in one step. Only regular files (and, when
// asked for, folders) are opened: a FIFO or a device in the folder is not part of the drive.
#pragma once
#include <sys/types.h>

#include <string>

namespace sim {

// An owned file descriptor, closed when the handle goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A handle of the folder itself (the drive); invalid, with errno set, when it is not one.
UniqueFd open_folder(const std::string& path);

// Opens `name`, a relative path of one or more components, beneath the folder `dir` with the
// open(2) `flags` and, for a file it creates, `mode`. No symbolic link is followed and no
// component may be "..": the kernel's openat2 with RESOLVE_BENEATH where it has it, else a
// walk component by component with O_NOFOLLOW. What is opened must be a regular file, or a
// folder when `flags` has O_DIRECTORY. Invalid, with errno set (ENOENT, EACCES, ELOOP,
// EXDEV, ...), when it cannot be opened.
UniqueFd open_beneath(int dir, const std::string& name, int flags, mode_t mode = 0);

// Watches every host file the simulated DOS reaches (fuzzers): open_beneath calls it with
// the folder handle, the name and the descriptor of each file it opens, before its own
// type check; Dos::host_file with descriptor -1 for each file it removes. None by default,
// and then it costs one test of a pointer.
using HostFileObserver = void (*)(int dir, const std::string& name, int fd);
void set_host_file_observer(HostFileObserver observer);
HostFileObserver host_file_observer();

// Makes open_beneath take the component walk even where openat2 works (tests of the walk).
void use_component_walk_only(bool on);

}  // namespace sim
