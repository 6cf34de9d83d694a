// Host files as the tools take them from the user: checked before any work starts, read only
// when they are regular files (a device such as /dev/zero would never end), and replaced in
// one step, so that an interrupted run or a second run on the same file never leaves half
// a file behind.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace toolkit {

// Each check returns "" when the path can be used, else the reason, worded to follow
// "PATH: " (for example "is a folder, not a regular file").

// An existing, readable regular file.
std::string check_input_file(const std::string& path);
// An existing folder.
std::string check_folder(const std::string& path);
// A file that will be written: the folder it lies in (after following symlinks) exists and
// is writable, and the path is not a folder. An existing special file (a FIFO, /dev/null)
// is fine: it is written in place.
std::string check_output_file(const std::string& path);
// A file that is read if it exists and replaced at the end: if it exists, a regular file of
// exactly `size` bytes; in every case its folder exists and is writable.
std::string check_replaceable_file(const std::string& path, uint64_t size, const std::string& what);

// An existing file that is to be replaced: "" when its owner lets it be written, else the
// reason ("is read-only (mode 0444) ..."). A file whose mode grants no write permission
// was protected on purpose, and is refused even to root.
std::string check_writable_file(const std::string& path);

// What a path names, to tell whether two options name one file: its device and inode when
// it exists (through symlinks), else the absolute path a write would create.
std::string file_identity(const std::string& path);
// Whether the path is the null device, which two outputs may share.
bool is_null_device(const std::string& path);

// The path a write through `path` lands on: symlinks followed (a dangling one to where it
// points), so that the link itself stays.
std::string resolve_target(const std::string& path);

// Reads a regular file of at most `max_size` bytes; false with "PATH: reason".
bool read_regular_file(const std::string& path, uint64_t max_size, std::vector<uint8_t>* bytes, std::string* error);

// Reads the first `count` bytes of a regular file of any size (all of a shorter one), and
// its whole size into *size; false with "PATH: reason".
bool read_file_start(const std::string& path, uint64_t count, std::vector<uint8_t>* bytes, uint64_t* size,
                     std::string* error);

// Replaces the file's contents in one step: a temporary file with a unique name in the folder
// of the resolved target, written and synced, then renamed onto the target. A symlink stays
// and its target is replaced; the target's mode is kept, and its owner and group where the
// process may set them (a new file gets the mode the umask allows). False with
// "PATH: reason"; the target is then unchanged and no temporary file is left.
bool replace_file(const std::string& path, const uint8_t* data, size_t size, std::string* error);

// replace_file in two steps, so that other outputs can be written in between and the
// replacement still be given up: prepare() writes and syncs the temporary file, commit()
// renames it onto the target. Destroyed without a commit, it removes the temporary file and
// the target stays as it was.
class PendingReplace {
 public:
  PendingReplace() = default;
  PendingReplace(const PendingReplace&) = delete;
  PendingReplace& operator=(const PendingReplace&) = delete;
  ~PendingReplace();
  bool prepare(const std::string& path, const uint8_t* data, size_t size, std::string* error);
  bool commit(std::string* error);
  bool pending() const { return !temporary_.empty(); }

 private:
  std::string path_, target_, temporary_;
};
inline bool replace_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  return replace_file(path, bytes.data(), bytes.size(), error);
}

}  // namespace toolkit
