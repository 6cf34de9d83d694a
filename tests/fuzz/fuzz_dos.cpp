// Arbitrary sequences of INT 21h calls, registers and memory contents, against the simulated
// DOS over a scratch folder: a few files, a subfolder, a symbolic link to a file outside and
// one to a folder outside. One machine stays powered on; each input finds DOS booted afresh
// (restart_dos, after the input before) with one process, its block holding the buffer the
// calls point at.
//
// Input: a sequence of records. 0xFF OFFSET(2) LENGTH(1) BYTES: the bytes into the buffer at
// OFFSET. Any other byte starts a call: FUNCTION (an index into the functions DOS serves, or
// the next byte as AH), AL, BX(2), CX(2), DX(2) and a byte whose low bits say whether DS and
// ES are the buffer's segment or the two bytes that follow (a read or a transfer area
// pointed elsewhere may make DOS store anywhere, as a program could; after it the arena is
// not checked, and DOS is booted afresh for the next input).
//
// Checks: every host file the simulated DOS opens or removes (its host-file layer's observer,
// which every open the calls report must have passed) lies beneath the drive's folder; the
// open handles equal the opens minus the closes the calls reported; the memory control block
// chain stays whole; files outside the folder keep their contents and the folder outside
// keeps its listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos_interface.h"
#include "sim/dos.h"
#include "sim/host_file.h"
#include "sim/machine.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzzkit::require;
namespace fs = std::filesystem;

const uint8_t FUNCTIONS[] = {
    dos_api::FN_WRITE_CHAR, dos_api::FN_INPUT_NO_ECHO, dos_api::FN_WRITE_STRING, dos_api::FN_CURRENT_DRIVE,
    dos_api::FN_SET_DTA,    dos_api::FN_SET_VECTOR,    dos_api::FN_GET_DTA,      dos_api::FN_VERSION,
    dos_api::FN_GET_VECTOR, dos_api::FN_FREE_SPACE,    dos_api::FN_CREATE,       dos_api::FN_OPEN,
    dos_api::FN_CLOSE,      dos_api::FN_READ,          dos_api::FN_WRITE,        dos_api::FN_DELETE,
    dos_api::FN_SEEK,       dos_api::FN_ALLOCATE,      dos_api::FN_FREE,         dos_api::FN_RESIZE,
    dos_api::FN_EXIT,       dos_api::FN_FIND_FIRST,    dos_api::FN_FIND_NEXT,    dos_api::FN_CREATE_NEW,
};
constexpr size_t FUNCTION_COUNT = sizeof FUNCTIONS;
constexpr uint16_t CF = 0x0001;
constexpr unsigned MAX_CALLS = 64;

// The names in the host folder `path`, without "." and "..", read straight from the kernel
// into a buffer on the stack: a directory stream's buffer is a large allocation, which the
// address sanitizer makes costly, for every folder the harness looks at.
std::vector<std::string> folder_names(const std::string& path) {
  std::vector<std::string> names;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fuzzkit::fail("cannot read the folder " + path);
  alignas(8) char buf[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) fuzzkit::fail("cannot read the folder " + path);
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      at += e->d_reclen;
    }
  }
  close(fd);
  return names;
}

// The scratch tree: ROOT/drive is --dir, ROOT/outside is not.
struct Tree {
  fuzzkit::ScratchDir root;
  std::string drive, outside;
  std::string drive_real;

  // What the drive holds when an input starts: files and their contents, the subfolder (its
  // items follow it, named beneath it) and the links with their targets.
  enum class Kind { File, Folder, Link };
  struct Item {
    std::string name;
    Kind kind;
    std::string content;  // a file's bytes or a link's target
  };
  std::vector<Item> items;

  Tree() {
    drive = root.path() + "/drive";
    outside = root.path() + "/outside";
    fs::create_directory(drive);
    fs::create_directory(outside);
    std::ofstream(outside + "/SECRET.DAT") << "outside the drive";
    drive_real = fs::canonical(drive).string();
    items = {{"A.DAT", Kind::File, "first file"},
             {"B.TXT", Kind::File, std::string(600, 'b')},
             {".HIDDEN", Kind::File, "dot file"},
             {"lower.dat", Kind::File, "lower case"},
             {"SUB", Kind::Folder, ""},
             {"SUB/C.DAT", Kind::File, "in the subfolder"},
             {"LINK.DAT", Kind::Link, outside + "/SECRET.DAT"},
             {"OUT", Kind::Link, outside}};
  }

  // The drive as every input finds it. Only what differs from it is made again, so that an
  // input that changed one file costs the few system calls that look at the drive and put
  // that file back, not the removal and the making of every file and of the subfolder.
  void reset() const {
    remove_strays();
    for (const Item& item : items) {
      if (item.name.find('/') != std::string::npos) continue;  // made with its folder
      if (intact(item)) continue;
      fs::remove_all(drive + "/" + item.name);
      make(item);
    }
  }

 private:
  static bool beneath(const Item& item, const std::string& folder) {
    return item.name.size() > folder.size() && item.name.compare(0, folder.size() + 1, folder + "/") == 0 &&
           item.name.find('/', folder.size() + 1) == std::string::npos;
  }
  const Item* item_named(const std::string& name) const {
    for (const Item& item : items)
      if (item.name == name) return &item;
    return nullptr;
  }
  // Removes whatever lies in the drive's folder that is not one of its items.
  void remove_strays() const {
    for (const std::string& name : folder_names(drive))
      if (!item_named(name)) fs::remove_all(drive + "/" + name);
  }
  // Whether the item is on the drive exactly as made: a file with its mode and every byte,
  // a link with its target, a folder holding its items and nothing else.
  bool intact(const Item& item) const {
    const std::string path = drive + "/" + item.name;
    switch (item.kind) {
      case Kind::File: {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st{};
        bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == FILE_MODE &&
                    uint64_t(st.st_size) == item.content.size();
        if (same) {
          std::string bytes(item.content.size() + 1, '\0');
          same = read(fd, bytes.data(), bytes.size()) == ssize_t(item.content.size()) &&
                 bytes.compare(0, item.content.size(), item.content) == 0;
        }
        close(fd);
        return same;
      }
      case Kind::Link: {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        return n >= 0 && std::string(target, size_t(n)) == item.content;
      }
      case Kind::Folder: {
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        size_t expected = 0;
        for (const Item& inner : items)
          if (beneath(inner, item.name)) {
            ++expected;
            if (!intact(inner)) return false;
          }
        return folder_names(path).size() == expected;
      }
    }
    return false;
  }
  void make(const Item& item) const {
    const std::string path = drive + "/" + item.name;
    switch (item.kind) {
      case Kind::File:
        std::ofstream(path, std::ios::binary) << item.content;
        fs::permissions(path, fs::perms(FILE_MODE));
        break;
      case Kind::Link:
        if (fs::is_directory(item.content))
          fs::create_directory_symlink(item.content, path);
        else
          fs::create_symlink(item.content, path);
        break;
      case Kind::Folder:
        fs::create_directory(path);
        for (const Item& inner : items)
          if (beneath(inner, item.name)) make(inner);
        break;
    }
  }
  static constexpr mode_t FILE_MODE = 0644;

 public:
  void check_outside() const {
    const std::string secret = outside + "/SECRET.DAT";
    const int fd = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    char text[64];
    const ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text);
    if (fd >= 0) close(fd);
    if (n < 0 || std::string(text, size_t(n)) != "outside the drive")
      fuzzkit::fail("a file outside the drive changed: " + std::string(text, size_t(std::max<ssize_t>(n, 0))));
    require(folder_names(outside).size() == 1, "the folder outside the drive changed");
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

std::string fd_path(int fd) {
  char buf[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  if (n < 0) fuzzkit::fail("cannot read the path of descriptor " + std::to_string(fd));
  return std::string(buf, size_t(n));
}

unsigned files_seen = 0;

void observe(int dir, const std::string& name, int fd) {
  const std::string& drive = tree().drive_real;
  ++files_seen;
  if (fd >= 0) {
    const std::string path = fd_path(fd);
    if (path.size() <= drive.size() || path.compare(0, drive.size(), drive) != 0 || path[drive.size()] != '/')
      fuzzkit::fail("DOS opened " + path + " (asked for " + name + "), outside " + drive);
  } else {
    if (fd_path(dir) != drive || name.find('/') != std::string::npos)
      fuzzkit::fail("DOS removed " + name + " beneath " + fd_path(dir) + ", not a file of " + drive);
  }
}

struct Rig {
  Rig() {
    tree().reset();
    sim::MachineConfig config;
    config.directory = tree().drive;
    config.time_limit_s = 1e9;
    machine = std::make_unique<sim::Machine>(config);
    sim::set_host_file_observer(observe);
  }
  std::unique_ptr<sim::Machine> machine;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t word() {
    const uint16_t lo = byte();
    return uint16_t(lo | (byte() << 8));
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  static Rig rig;
  sim::Machine& m = *rig.machine;
  sim::Dos& dos = m.dos();
  // One process whose block holds its PSP, then the buffer the calls point at: a whole
  // segment and a margin, so that no offset in the buffer's segment reaches a control block.
  const uint16_t psp = dos.create_process(0x1030, "");
  require(psp != 0, "no memory for the process");
  const uint16_t buffer = uint16_t(psp + 0x10);

  Reader in(data, size);
  bool drive_touched = false;
  long open_handles = 0;
  bool trampled = false;
  for (unsigned calls = 0; in.more() && calls < MAX_CALLS && m.stop_reason() == sim::StopReason::None;) {
    const uint8_t op = in.byte();
    if (op == 0xFF) {
      const uint16_t offset = in.word();
      const uint8_t length = in.byte();
      for (unsigned i = 0; i < length; ++i) m.poke((uint32_t(buffer) << 4) + uint16_t(offset + i), in.byte());
      continue;
    }
    ++calls;
    sim::CpuRegs r;
    const uint8_t function = op % (FUNCTION_COUNT + 1) < FUNCTION_COUNT ? FUNCTIONS[op % (FUNCTION_COUNT + 1)] : in.byte();
    r.ax = uint16_t((function << 8) | in.byte());
    r.bx = in.word();
    r.cx = in.word();
    r.dx = in.word();
    const uint8_t segments = in.byte();
    r.ds = (segments & 1) ? in.word() : buffer;
    r.es = (segments & 2) ? in.word() : buffer;
    // A read or a transfer area pointed elsewhere may have DOS store into the control
    // blocks, as the program asked: from then on the chain is not checked.
    if ((segments & 1) && (function == dos_api::FN_READ || function == dos_api::FN_SET_DTA)) trampled = true;
    // So may freeing or shrinking the process's own block, which hands the buffer back to DOS
    // to put control blocks in, or a block DOS never made: DOS trusts the signature before
    // ES, as a real one does, and a forged block's size can send its new control block anywhere.
    if ((function == dos_api::FN_FREE || function == dos_api::FN_RESIZE) &&
        (r.es == psp || !dos.holds_block(r.es)))
      trampled = true;
    r.flags = 0x0202;
    const uint16_t handle = r.bx;
    const unsigned seen_before = files_seen;
    if (function == dos_api::FN_CREATE || function == dos_api::FN_CREATE_NEW || function == dos_api::FN_WRITE ||
        function == dos_api::FN_DELETE)
      drive_touched = true;
    dos.int21(r);
    while (dos.critical_error_pending()) dos.finish_critical_error(3, r);  // fail
    const bool ok = !(r.flags & CF);
    if (ok && (function == dos_api::FN_OPEN || function == dos_api::FN_CREATE || function == dos_api::FN_CREATE_NEW)) {
      ++open_handles;
      require(files_seen > seen_before, "a file opened without passing the host-file layer's observer");
    }
    if (ok && function == dos_api::FN_CLOSE && handle > 2) --open_handles;
    if (function == dos_api::FN_EXIT) open_handles = 0;
    // (The messages are made only for a finding: strings made for every call are
    // allocations, which the address sanitizer makes costly.)
    if (long(dos.open_files()) != open_handles)
      fuzzkit::fail("DOS holds " + std::to_string(dos.open_files()) + " files open after " +
                    std::to_string(open_handles) + " opens not closed (AH=" + std::to_string(function) + ")");
    if (!trampled && !dos.arena_intact())
      fuzzkit::fail("the memory control block chain is damaged after AH=" + std::to_string(function));
  }
  tree().check_outside();
  // The next input finds the drive as made (looked at only after an input that may have
  // changed it) and DOS booted afresh on it. Done here rather than when the next input
  // starts, so that the memory DOS takes during an input is given back within it: libFuzzer
  // runs an input a second time, to look for a leak, whenever it ends with more blocks
  // allocated than freed.
  if (drive_touched) tree().reset();
  m.restart_dos();
  return 0;
}
