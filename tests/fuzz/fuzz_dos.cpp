// Arbitrary sequences of INT 21h calls, registers and memory contents, against the simulated
// DOS over a scratch folder: a few files, a subfolder, a symbolic link to a file outside and
// one to a folder outside. One machine stays powered on; each input boots DOS afresh
// (restart_dos) with one process, its block holding the buffer the calls point at.
//
// Input: a sequence of records. 0xFF OFFSET(2) LENGTH(1) BYTES: the bytes into the buffer at
// OFFSET. Any other byte starts a call: FUNCTION (an index into the functions DOS serves, or
// the next byte as AH), AL, BX(2), CX(2), DX(2) and a byte whose low bits say whether DS and
// ES are the buffer's segment or the two bytes that follow (a read or a transfer area
// pointed elsewhere may make DOS store anywhere, as a program could; after it the arena is
// not checked, and the next input boots DOS afresh).
//
// Checks: every host file the simulated DOS opens or removes (its host-file layer's observer,
// which every open the calls report must have passed) lies beneath the drive's folder; the open handles equal the opens minus the closes the
// calls reported; the memory control block chain stays whole; files outside the folder keep
// their contents and the folder outside keeps its listing.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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

// The scratch tree: ROOT/drive is --dir, ROOT/outside is not.
struct Tree {
  fuzzkit::ScratchDir root;
  std::string drive, outside;
  std::string drive_real;
  Tree() {
    drive = root.path() + "/drive";
    outside = root.path() + "/outside";
    fs::create_directory(drive);
    fs::create_directory(outside);
    std::ofstream(outside + "/SECRET.DAT") << "outside the drive";
    fs::create_directory_symlink(outside, drive + "/OUT");
    drive_real = fs::canonical(drive).string();
  }
  // The drive as every input finds it.
  void reset() const {
    for (const auto& e : fs::directory_iterator(drive)) fs::remove_all(e.path());
    std::ofstream(drive + "/A.DAT") << "first file";
    std::ofstream(drive + "/B.TXT") << std::string(600, 'b');
    std::ofstream(drive + "/.HIDDEN") << "dot file";
    std::ofstream(drive + "/lower.dat") << "lower case";
    fs::create_directory(drive + "/SUB");
    std::ofstream(drive + "/SUB/C.DAT") << "in the subfolder";
    fs::create_symlink(outside + "/SECRET.DAT", drive + "/LINK.DAT");
    fs::create_directory_symlink(outside, drive + "/OUT");
  }
  void check_outside() const {
    std::ifstream in(outside + "/SECRET.DAT");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    require(text == "outside the drive", "a file outside the drive changed: " + text);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(outside)) {
      (void)e;
      ++entries;
    }
    require(entries == 1, "the folder outside the drive changed");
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
    require(path.compare(0, drive.size() + 1, drive + "/") == 0,
            "DOS opened " + path + " (asked for " + name + "), outside " + drive);
  } else {
    require(fd_path(dir) == drive && name.find('/') == std::string::npos,
            "DOS removed " + name + " beneath " + fd_path(dir) + ", not a file of " + drive);
  }
}

struct Rig {
  Rig() {
    tree();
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
  // The drive is made again only after an input that may have changed it.
  static bool drive_touched = true;
  if (drive_touched) tree().reset();
  drive_touched = false;
  m.restart_dos();
  sim::Dos& dos = m.dos();
  // One process whose block holds its PSP, then the buffer the calls point at: a whole
  // segment and a margin, so that no offset in the buffer's segment reaches a control block.
  const uint16_t psp = dos.create_process(0x1030, "");
  require(psp != 0, "no memory for the process");
  const uint16_t buffer = uint16_t(psp + 0x10);

  Reader in(data, size);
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
    require(long(dos.open_files()) == open_handles,
            "DOS holds " + std::to_string(dos.open_files()) + " files open after " + std::to_string(open_handles) +
                " opens not closed (AH=" + std::to_string(function) + ")");
    if (!trampled) require(dos.arena_intact(), "the memory control block chain is damaged after AH=" + std::to_string(function));
  }
  tree().check_outside();
  return 0;
}
