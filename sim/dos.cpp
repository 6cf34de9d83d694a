#include "sim/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "sim/machine.h"

namespace sim {

using namespace dos_api;

namespace {

constexpr size_t MAX_OPEN_FILES = 15;
constexpr uint8_t CURRENT_DRIVE = 0;       // A:
constexpr uint8_t FIND_STATE_MAGIC = 0xD5;  // in the search state's last byte: find-first set it up

constexpr uint32_t CRITICAL_VECTOR = uint32_t(INT_CRITICAL_ERROR) * 4;

// The find record's fields.
constexpr uint32_t FIND_PATTERN = offsetof(FindRecordLayout, pattern);
constexpr uint32_t FIND_MASK = offsetof(FindRecordLayout, search_attributes);
constexpr uint32_t FIND_NEXT_ENTRY = offsetof(FindRecordLayout, next_entry);
constexpr uint32_t FIND_NEXT_HIGH = offsetof(FindRecordLayout, reserved);
constexpr uint32_t FIND_ATTRIBUTE = offsetof(FindRecordLayout, attribute);
constexpr uint32_t FIND_TIME = offsetof(FindRecordLayout, time);
constexpr uint32_t FIND_DATE = offsetof(FindRecordLayout, date);
constexpr uint32_t FIND_SIZE = offsetof(FindRecordLayout, size);
constexpr uint32_t FIND_NAME = offsetof(FindRecordLayout, name);
constexpr uint32_t FIND_NAME_BYTES = sizeof(FindRecordLayout::name);

// Costs of the services beyond the interrupt itself.
constexpr uint64_t DIRECTORY_SEARCH_NS = 2000000;  // a directory sector from the diskette
constexpr uint64_t FILE_OPEN_NS = 2000000;
constexpr uint64_t CONSOLE_CHAR_NS = 100000;

// Characters DOS accepts in a file name besides letters and digits.
bool valid_name_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

// The 11-character form of a name or pattern (8 + 3, blank padded, '*' expanded to '?').
std::string fcb_form(const std::string& name) {
  std::string base, ext;
  const size_t dot = name.find('.');
  base = name.substr(0, dot);
  if (dot != std::string::npos) ext = name.substr(dot + 1);
  auto field = [](const std::string& part, size_t width) {
    std::string out;
    for (char c : part) {
      if (out.size() >= width) break;
      if (c == '*') {
        while (out.size() < width) out.push_back('?');
        break;
      }
      out.push_back(char(std::toupper(uint8_t(c))));
    }
    out.resize(width, ' ');
    return out;
  };
  return field(base, 8) + field(ext, 3);
}

void dos_timestamp(time_t t, uint16_t* time_word, uint16_t* date_word) {
  std::tm tm{};
  localtime_r(&t, &tm);
  const int year = std::max(0, tm.tm_year + 1900 - 1980);
  *date_word = uint16_t(year << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  *time_word = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

}  // namespace

Dos::Dos(Machine& machine, const std::string& directory, uint32_t memory_kib)
    : machine_(machine), directory_(directory), directory_fd_(open_folder(directory)) {
  const uint32_t end = uint32_t(ARENA_FIRST_SEGMENT) + memory_kib * 64u;
  arena_end_ = uint16_t(std::min<uint32_t>(end, ARENA_END_SEGMENT));
  // One free block spans the whole arena.
  const uint32_t mcb = uint32_t(ARENA_FIRST_SEGMENT) << 4;
  machine_.poke(mcb, MCB_LAST);
  machine_.poke16(mcb + MCB_OWNER, MCB_OWNER_FREE);
  machine_.poke16(mcb + MCB_SIZE, uint16_t(arena_end_ - ARENA_FIRST_SEGMENT - 1));

  // The critical-error vector points at DOS's own handler; a program's handler returns to
  // DOS through the INT F1h at DOS_CRITICAL_RETURN_OFFSET.
  const uint32_t dos_code = uint32_t(DOS_CODE_SEGMENT) << 4;
  machine_.poke16(CRITICAL_VECTOR, DOS_CRITICAL_DEFAULT_OFFSET);
  machine_.poke16(CRITICAL_VECTOR + 2, DOS_CODE_SEGMENT);
  machine_.poke(dos_code + DOS_CRITICAL_RETURN_OFFSET, 0xCD);
  machine_.poke(dos_code + DOS_CRITICAL_RETURN_OFFSET + 1, DOS_CRITICAL_RETURN_INT);
  machine_.poke(dos_code + DOS_CRITICAL_DEFAULT_OFFSET, 0xCF);  // IRET, never run: DOS answers itself

  // A 1.44 MB diskette holding the files of the directory.
  uint32_t used = 0;
  for (const DosEntry& e : list_directory())
    if (!(e.attribute & ATTR_DIRECTORY)) used += (e.size + CLUSTER_BYTES - 1) / CLUSTER_BYTES;
  free_bytes_ = (DISKETTE_CLUSTERS - std::min(used, DISKETTE_CLUSTERS)) * CLUSTER_BYTES;
}

void Dos::set_drive(bool write_protected, uint32_t free_bytes) {
  write_protected_ = write_protected;
  free_bytes_ = free_bytes / CLUSTER_BYTES * CLUSTER_BYTES;
}

Dos::~Dos() = default;

// ---- Memory control blocks -------------------------------------------------------------

uint16_t Dos::allocate(uint16_t paragraphs, uint16_t* largest) {
  uint16_t seg = ARENA_FIRST_SEGMENT;
  uint16_t best = 0;
  for (;;) {
    const uint32_t mcb = uint32_t(seg) << 4;
    const uint8_t kind = machine_.peek(mcb);
    if (kind != MCB_MIDDLE && kind != MCB_LAST) break;
    uint16_t size = machine_.peek16(mcb + MCB_SIZE);
    if (machine_.peek16(mcb + MCB_OWNER) == MCB_OWNER_FREE) {
      // Merge free neighbours first, as DOS does while it searches.
      while (machine_.peek(mcb) == MCB_MIDDLE) {
        const uint32_t next = (uint32_t(seg) + 1 + size) << 4;
        if (machine_.peek16(next + MCB_OWNER) != MCB_OWNER_FREE) break;
        machine_.poke(mcb, machine_.peek(next));
        size = uint16_t(size + 1 + machine_.peek16(next + MCB_SIZE));
        machine_.poke16(mcb + MCB_SIZE, size);
      }
      if (size >= paragraphs) {
        if (size > paragraphs) {
          const uint32_t rest = (uint32_t(seg) + 1 + paragraphs) << 4;
          machine_.poke(rest, machine_.peek(mcb));
          machine_.poke16(rest + MCB_OWNER, MCB_OWNER_FREE);
          machine_.poke16(rest + MCB_SIZE, uint16_t(size - paragraphs - 1));
          machine_.poke(mcb, MCB_MIDDLE);
          machine_.poke16(mcb + MCB_SIZE, paragraphs);
        }
        machine_.poke16(mcb + MCB_OWNER, psp_ ? psp_ : MCB_OWNER_DOS);
        return uint16_t(seg + 1);
      }
      best = std::max(best, size);
    }
    if (machine_.peek(mcb) == MCB_LAST) break;
    seg = uint16_t(seg + 1 + size);
  }
  if (largest) *largest = best;
  return 0;
}

bool Dos::release(uint16_t segment) {
  if (segment <= ARENA_FIRST_SEGMENT || segment >= arena_end_) return false;
  const uint32_t mcb = uint32_t(segment - 1) << 4;
  const uint8_t kind = machine_.peek(mcb);
  if ((kind != MCB_MIDDLE && kind != MCB_LAST) || machine_.peek16(mcb + MCB_OWNER) == MCB_OWNER_FREE) return false;
  machine_.poke16(mcb + MCB_OWNER, MCB_OWNER_FREE);
  return true;
}

bool Dos::resize(uint16_t segment, uint16_t paragraphs, uint16_t* largest) {
  if (segment <= ARENA_FIRST_SEGMENT || segment >= arena_end_) return false;
  const uint32_t mcb = uint32_t(segment - 1) << 4;
  uint8_t kind = machine_.peek(mcb);
  if (kind != MCB_MIDDLE && kind != MCB_LAST) return false;
  uint16_t size = machine_.peek16(mcb + MCB_SIZE);
  // Absorb free blocks that follow.
  while (machine_.peek(mcb) == MCB_MIDDLE) {
    const uint32_t next = (uint32_t(segment) + size) << 4;
    if (machine_.peek16(next + MCB_OWNER) != MCB_OWNER_FREE) break;
    machine_.poke(mcb, machine_.peek(next));
    size = uint16_t(size + 1 + machine_.peek16(next + MCB_SIZE));
    machine_.poke16(mcb + MCB_SIZE, size);
  }
  if (paragraphs > size) {
    if (largest) *largest = size;
    return false;
  }
  if (paragraphs < size) {
    const uint32_t rest = (uint32_t(segment) + paragraphs) << 4;
    machine_.poke(rest, machine_.peek(mcb));
    machine_.poke16(rest + MCB_OWNER, MCB_OWNER_FREE);
    machine_.poke16(rest + MCB_SIZE, uint16_t(size - paragraphs - 1));
    machine_.poke(mcb, MCB_MIDDLE);
    machine_.poke16(mcb + MCB_SIZE, paragraphs);
  }
  return true;
}

// Calls fn(segment of the MCB, owner, size in paragraphs) for each block in chain order.
// Returns true when the chain ends with its last block exactly at the end of the arena.
template <typename Fn>
bool Dos::walk_arena(Fn fn) const {
  uint32_t seg = ARENA_FIRST_SEGMENT;
  while (seg < arena_end_) {
    const uint32_t mcb = seg << 4;
    const uint8_t kind = machine_.peek(mcb);
    if (kind != MCB_MIDDLE && kind != MCB_LAST) return false;
    const uint16_t size = machine_.peek16(mcb + MCB_SIZE);
    fn(seg, machine_.peek16(mcb + MCB_OWNER), size);
    seg += 1u + size;
    if (kind == MCB_LAST) return seg == arena_end_;
  }
  return false;
}

bool Dos::arena_intact() const {
  return walk_arena([](uint32_t, uint16_t, uint16_t) {});
}

uint32_t Dos::free_paragraphs() const {
  uint32_t total = 0;
  walk_arena([&](uint32_t, uint16_t owner, uint16_t size) {
    if (owner == MCB_OWNER_FREE) total += size;
  });
  return total;
}

bool Dos::holds_block(uint16_t segment) const {
  bool found = false;
  walk_arena([&](uint32_t seg, uint16_t, uint16_t) { found = found || seg + 1 == segment; });
  return found;
}

uint32_t Dos::allocated_blocks() const {
  uint32_t count = 0;
  walk_arena([&](uint32_t seg, uint16_t owner, uint16_t) {
    if (owner != MCB_OWNER_FREE && owner == psp_ && seg + 1 != psp_) ++count;
  });
  return count;
}

uint16_t Dos::create_process(uint16_t paragraphs, const std::string& command_tail) {
  const uint16_t seg = allocate(paragraphs, nullptr);
  if (!seg) return 0;
  psp_ = seg;
  machine_.poke16((uint32_t(seg - 1) << 4) + 1, seg);  // the process owns its own block
  const uint32_t psp = uint32_t(seg) << 4;
  for (uint32_t i = 0; i < PSP_SIZE; ++i) machine_.poke(psp + i, 0);
  machine_.poke(psp, 0xCD);  // INT 20h
  machine_.poke(psp + 1, INT_TERMINATE);
  machine_.poke16(psp + offsetof(PspLayout, memory_end), arena_end_);
  const std::string tail = command_tail.substr(0, PSP_TAIL_CAPACITY - 1);  // the CR takes the last byte
  machine_.poke(psp + PSP_TAIL_LENGTH, uint8_t(tail.size()));
  for (size_t i = 0; i < tail.size(); ++i) machine_.poke(psp + PSP_TAIL_TEXT + uint32_t(i), uint8_t(tail[i]));
  machine_.poke(psp + PSP_TAIL_TEXT + uint32_t(tail.size()), PSP_TAIL_END);
  dta_seg_ = seg;
  dta_off_ = PSP_TAIL_LENGTH;  // the default DTA shares the command tail
  return seg;
}

// ---- Directory ---------------------------------------------------------------------------

std::string Dos::dos_name_for(const std::string& host_name) {
  if (host_name.empty() || host_name[0] == '.') return "";
  const size_t dot = host_name.find('.');
  const std::string base = host_name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : host_name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return "";
  if (dot != std::string::npos && ext.empty()) return "";
  std::string out;
  for (char c : base) {
    if (!valid_name_char(c)) return "";
    out.push_back(char(std::toupper(uint8_t(c))));
  }
  if (!ext.empty()) {
    out.push_back('.');
    for (char c : ext) {
      if (!valid_name_char(c)) return "";
      out.push_back(char(std::toupper(uint8_t(c))));
    }
  }
  return out;
}

bool Dos::matches_pattern(const std::string& dos_name, const std::string& pattern) {
  const std::string n = fcb_form(dos_name), p = fcb_form(pattern);
  for (size_t i = 0; i < 11; ++i)
    if (p[i] != '?' && p[i] != n[i]) return false;
  return true;
}

std::vector<DosEntry> Dos::list_directory() const { return scan_directory(""); }

std::vector<DosEntry> Dos::scan_directory(const std::string& only) const {
  // One pass over the folder, whatever its size: the names, their DOS names, then a stat
  // of each candidate only.
  struct Name {
    std::string host, dos;
    bool hidden;
  };
  std::vector<Name> names;
  // A handle of its own, so that each listing reads the folder from its start.
  UniqueFd listing(directory_fd_ ? openat(directory_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (DIR* d = listing ? fdopendir(listing.get()) : nullptr) {
    listing.release();  // the stream owns it now
    while (dirent* e = readdir(d)) {
      const std::string host = e->d_name;
      if (host == "." || host == "..") continue;
      const bool hidden = host[0] == '.';
      std::string dos = dos_name_for(hidden ? host.substr(1) : host);
      if (dos.empty() || (!only.empty() && dos != only)) continue;
      names.push_back({host, std::move(dos), hidden});
    }
    closedir(d);
  }
  // Host directories have no order of their own worth keeping: list by name, so that the
  // same directory always lists the same way.
  std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.host < b.host; });
  std::vector<DosEntry> out;
  std::unordered_set<std::string> listed;  // two host names with one DOS name: the first is the file
  for (const Name& n : names) {
    if (listed.count(n.dos)) continue;
    struct stat st{};
    if (fstatat(directory_fd_.get(), n.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DosEntry e;
    if (S_ISDIR(st.st_mode)) {
      e.attribute = ATTR_DIRECTORY;
    } else if (S_ISREG(st.st_mode)) {
      // A link could lead out of the directory; only plain files are part of the drive.
      e.attribute = (st.st_mode & S_IWUSR) ? ATTR_ARCHIVE : uint8_t(ATTR_READ_ONLY | ATTR_ARCHIVE);
    } else {
      continue;
    }
    if (n.hidden) e.attribute |= ATTR_HIDDEN;
    e.dos_name = n.dos;
    e.host_name = n.host;
    e.size = uint32_t(std::min<off_t>(st.st_size, 0xFFFFFFFF));
    dos_timestamp(st.st_mtime, &e.time, &e.date);
    listed.insert(e.dos_name);
    out.push_back(std::move(e));
  }
  return out;
}

std::string Dos::read_string(uint16_t seg, uint16_t off, size_t max) const {
  std::string s;
  const uint32_t base = uint32_t(seg) << 4;
  for (size_t i = 0; i < max; ++i) {
    const uint8_t c = machine_.peek(base + uint16_t(off + i));
    if (c == 0) break;
    s.push_back(char(c));
  }
  return s;
}

// Continues a search whose state lies in the find record at seg:off, in the listing
// find-first took: the folder is read once per search, not once per file found. The entry
// to go on from is 16 bits in the record's field, with its high byte in the first reserved
// byte, so that a folder of more than 65,535 names still ends.
bool Dos::find_from(uint16_t seg, uint16_t off, CpuRegs& r) {
  const uint32_t rec = (uint32_t(seg) << 4) + off;
  std::string pattern;
  for (uint32_t i = 0; i < 11; ++i) pattern.push_back(char(machine_.peek(rec + FIND_PATTERN + i)));
  const uint8_t mask = machine_.peek(rec + FIND_MASK);
  size_t index = machine_.peek16(rec + FIND_NEXT_ENTRY) | size_t(machine_.peek(rec + FIND_NEXT_HIGH)) << 16;
  const std::vector<DosEntry>& entries = search_listing_;
  machine_.clock().advance(DIRECTORY_SEARCH_NS);
  // Hidden, system and directory entries are found only when the mask asks for them.
  const uint8_t wanted = uint8_t(mask & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY));
  const std::string fcb_pattern = pattern.substr(0, 8) + "." + pattern.substr(8);
  const auto keep_position = [&](size_t next) {
    machine_.poke16(rec + FIND_NEXT_ENTRY, uint16_t(next));
    machine_.poke(rec + FIND_NEXT_HIGH, uint8_t(next >> 16));
  };
  for (; index < entries.size(); ++index) {
    const DosEntry& e = entries[index];
    if ((e.attribute & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY)) & ~wanted) continue;
    if (!matches_pattern(e.dos_name, fcb_pattern)) continue;
    keep_position(index + 1);
    machine_.poke(rec + FIND_ATTRIBUTE, e.attribute);
    machine_.poke16(rec + FIND_TIME, e.time);
    machine_.poke16(rec + FIND_DATE, e.date);
    machine_.poke16(rec + FIND_SIZE, uint16_t(e.size));
    machine_.poke16(rec + FIND_SIZE + 2, uint16_t(e.size >> 16));
    for (uint32_t i = 0; i < FIND_NAME_BYTES; ++i)
      machine_.poke(rec + FIND_NAME + i, i < e.dos_name.size() ? uint8_t(e.dos_name[i]) : 0);
    r.set_carry(false);
    r.ax = 0;
    return true;
  }
  keep_position(std::min(index, entries.size()));
  r.set_carry(true);
  r.ax = ERROR_NO_MORE_FILES;
  return false;
}

// ---- Writing -----------------------------------------------------------------------------

std::string Dos::plain_name(const std::string& name) {
  if (name.find_first_of("\\/:*?") != std::string::npos) return "";
  return dos_name_for(name);
}

// The folder's change stamp: a name made, removed or renamed there changes it.
bool Dos::directory_stamp(FolderStamp* stamp) const {
  struct stat st{};
  if (!directory_fd_ || fstat(directory_fd_.get(), &st) != 0) return false;
  *stamp = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  return true;
}

template <typename Pred>
std::optional<DosEntry> Dos::find_entry(const std::string& dos_name, Pred usable) const {
  if (dos_name.empty()) return std::nullopt;
  // A program opens the files its search found: the listing of that search answers while
  // neither DOS nor anyone else has changed the folder since, so that a big folder is not
  // read again for each file.
  FolderStamp now{};
  if (lookup_valid_ && directory_stamp(&now) && now == lookup_stamp_) {
    if (lookup_.empty())
      for (size_t i = 0; i < search_listing_.size(); ++i) lookup_.emplace(search_listing_[i].dos_name, i);
    const auto it = lookup_.find(dos_name);
    if (it == lookup_.end() || !usable(search_listing_[it->second])) return std::nullopt;
    return search_listing_[it->second];
  }
  for (const DosEntry& e : scan_directory(dos_name))
    if (e.dos_name == dos_name && usable(e)) return e;
  return std::nullopt;
}

uint16_t Dos::free_handle() const {
  uint16_t handle = FIRST_FILE_HANDLE;
  while (files_.count(handle)) ++handle;
  return handle;
}

void Dos::close_all_files() { files_.clear(); }

UniqueFd Dos::host_file(HostFileOp op, const std::string& dos_name, const std::string& host_name, int* error) {
  *error = 0;
  lookup_valid_ = false;  // the folder is about to change
  // Both names must be the plain 8.3 name of one file in the directory: no path, no drive,
  // no dot files, so nothing outside --dir can be named.
  if (dos_name.empty() || plain_name(dos_name) != dos_name || plain_name(host_name) != dos_name) {
    *error = EINVAL;
    return UniqueFd();
  }
  // The drive's folder handle, taken once, so the folder cannot be swapped under the drive.
  if (!directory_fd_) {
    *error = ENOENT;
    return UniqueFd();
  }
  const int dir = directory_fd_.get();
  int flags = O_RDWR | O_CLOEXEC;
  switch (op) {
    case HostFileOp::Create:
      flags |= O_CREAT | O_TRUNC;
      break;
    case HostFileOp::CreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case HostFileOp::Remove: {
      struct stat st{};
      // Only a plain file is removed; a link is left alone, whatever it points at.
      if (fstatat(dir, host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        *error = errno;
      else if (!S_ISREG(st.st_mode))
        *error = EPERM;
      else {
        if (const HostFileObserver observer = host_file_observer()) observer(dir, host_name, -1);
        if (unlinkat(dir, host_name.c_str(), 0) != 0) *error = errno;
      }
      return UniqueFd();
    }
  }
  UniqueFd fd = open_beneath(dir, host_name, flags, 0644);
  if (!fd) *error = errno;
  return fd;
}

bool Dos::dos_default_critical_handler(CpuRegs& r) {
  // DOS's own question, answered from the keyboard.
  for (;;) {
    const char* question = "\r\nWrite protect error writing drive A\r\nAbort, Retry, Fail?";
    stdout_ += question;
    auto k = machine_.keyboard().take();
    if (!k) {
      machine_.stop(StopReason::WaitingForKey);
      return true;
    }
    stdout_ += char(k->ch);
    stdout_ += "\r\n";
    const char c = char(std::toupper(k->ch));
    if (c == 'R') return false;
    if (c == 'F') {
      r.set_carry(true);
      r.ax = ERROR_FAIL_ON_INT24;
      return true;
    }
    if (c == 'A') {
      close_all_files();
      machine_.stop(StopReason::Exit, 0);
      return true;
    }
  }
}

bool Dos::write_protect_error(CpuRegs& r, uint8_t area) {
  ++critical_count_;
  critical_ = CriticalError{uint8_t(CRITICAL_AH_WRITE | area << CRITICAL_AH_AREA_SHIFT | CRITICAL_AH_FAIL_ALLOWED |
                                    CRITICAL_AH_RETRY_ALLOWED),
                            CURRENT_DRIVE, CRITICAL_WRITE_PROTECT};
  const uint32_t vector = uint32_t(machine_.peek16(CRITICAL_VECTOR + 2)) << 16 | machine_.peek16(CRITICAL_VECTOR);
  if (vector == (uint32_t(DOS_CODE_SEGMENT) << 16 | DOS_CRITICAL_DEFAULT_OFFSET)) return dos_default_critical_handler(r);
  critical_pending_ = true;
  critical_call_ = std::make_unique<CpuRegs>(r);
  return true;
}

void Dos::finish_critical_error(uint8_t action, CpuRegs& r) {
  if (!critical_pending_) return;
  critical_pending_ = false;
  r = *critical_call_;
  switch (action) {
    case CRITICAL_RETRY:
      int21(r);
      break;
    case CRITICAL_ABORT:
      close_all_files();
      machine_.stop(StopReason::Exit, 0);
      break;
    default:  // Fail; Ignore is not allowed for these errors, and DOS takes it as Fail
      r.set_carry(true);
      r.ax = ERROR_FAIL_ON_INT24;
      break;
  }
}

namespace {

void fail(CpuRegs& r, uint16_t error) {
  r.set_carry(true);
  r.ax = error;
}

void succeed(CpuRegs& r) { r.set_carry(false); }

// Reads or writes until `n` bytes are done, the file ends or an error stops it; the count
// done.
template <typename Io>
size_t transfer_all(Io io, uint8_t* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = io(bytes + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += size_t(got);
  }
  return done;
}

}  // namespace

void Dos::create_file(CpuRegs& r, bool exclusive) {
  const std::string name = read_string(r.ds, r.dx, 128);
  opened_names_.push_back(name);
  machine_.clock().advance(FILE_OPEN_NS);
  const std::string wanted = plain_name(name);
  if (wanted.empty()) return fail(r, ERROR_PATH_NOT_FOUND);
  const std::optional<DosEntry> found = find_entry(wanted, [](const DosEntry&) { return true; });
  if (found && exclusive) return fail(r, ERROR_FILE_EXISTS);
  if (found && (found->attribute & (ATTR_DIRECTORY | ATTR_READ_ONLY | ATTR_HIDDEN))) return fail(r, ERROR_ACCESS_DENIED);
  if (files_.size() >= MAX_OPEN_FILES) return fail(r, ERROR_TOO_MANY_FILES);
  if (write_protected_) {
    if (!write_protect_error(r, CRITICAL_AREA_DIRECTORY)) create_file(r, exclusive);
    return;
  }
  int error = 0;
  UniqueFd fd = host_file(exclusive ? HostFileOp::CreateNew : HostFileOp::Create, wanted,
                          found ? found->host_name : wanted, &error);
  if (!fd) return fail(r, error == EEXIST ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
  if (found) free_bytes_ += (found->size + CLUSTER_BYTES - 1) / CLUSTER_BYTES * CLUSTER_BYTES;
  const uint16_t handle = free_handle();
  files_[handle] = OpenFile{std::move(fd), wanted, true, 0};
  r.ax = handle;
  succeed(r);
}

void Dos::write_file(CpuRegs& r) {
  auto it = files_.find(r.bx);
  if (it == files_.end() || !it->second.writable)
    return fail(r, it == files_.end() ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
  if (write_protected_) {
    if (!write_protect_error(r, CRITICAL_AREA_DATA)) write_file(r);
    return;
  }
  OpenFile& f = it->second;
  const auto clusters = [](uint64_t bytes) { return (bytes + CLUSTER_BYTES - 1) / CLUSTER_BYTES; };
  const off_t at = lseek(f.fd.get(), 0, SEEK_CUR);
  const uint64_t pos = at < 0 ? 0 : uint64_t(at);
  // A full disk takes what fits in the clusters it has left and reports the shorter count.
  const uint64_t room = (clusters(f.size) + free_bytes_ / CLUSTER_BYTES) * CLUSTER_BYTES;
  const uint16_t n = uint16_t(std::min<uint64_t>(r.cx, room > pos ? room - pos : 0));
  std::vector<uint8_t> buf(n);
  const uint32_t base = uint32_t(r.ds) << 4;
  for (uint16_t i = 0; i < n; ++i) buf[i] = machine_.peek(base + uint16_t(r.dx + i));
  const int fd = f.fd.get();
  const size_t written = transfer_all([fd](uint8_t* p, size_t k) { return ::write(fd, p, k); }, buf.data(), n);
  const uint64_t end = std::max<uint64_t>(f.size, pos + written);
  free_bytes_ -= uint32_t((clusters(end) - clusters(f.size)) * CLUSTER_BYTES);
  f.size = uint32_t(end);
  machine_.clock().advance(DISK_BYTE_NS * written);
  r.ax = uint16_t(written);
  succeed(r);
}

void Dos::delete_file(CpuRegs& r) {
  const std::string name = read_string(r.ds, r.dx, 128);
  machine_.clock().advance(FILE_OPEN_NS);
  const std::string wanted = plain_name(name);
  const std::optional<DosEntry> found =
      find_entry(wanted, [](const DosEntry& e) { return !(e.attribute & (ATTR_DIRECTORY | ATTR_HIDDEN)); });
  if (!found) return fail(r, wanted.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
  if (found->attribute & ATTR_READ_ONLY) return fail(r, ERROR_ACCESS_DENIED);
  if (write_protected_) {
    if (!write_protect_error(r, CRITICAL_AREA_DIRECTORY)) delete_file(r);
    return;
  }
  int error = 0;
  host_file(HostFileOp::Remove, wanted, found->host_name, &error);
  if (error != 0) return fail(r, ERROR_ACCESS_DENIED);
  free_bytes_ += (found->size + CLUSTER_BYTES - 1) / CLUSTER_BYTES * CLUSTER_BYTES;
  succeed(r);
}

// ---- INT 21h -----------------------------------------------------------------------------

const Dos::Service Dos::SERVICES[] = {
    {FN_WRITE_CHAR, &Dos::write_char, DiskUse::None},
    {FN_INPUT_NO_ECHO, &Dos::input_no_echo, DiskUse::None},
    {FN_WRITE_STRING, &Dos::write_string, DiskUse::None},
    {FN_CURRENT_DRIVE, &Dos::current_drive, DiskUse::None},
    {FN_SET_DTA, &Dos::set_dta, DiskUse::None},
    {FN_SET_VECTOR, &Dos::set_vector, DiskUse::None},
    {FN_GET_DTA, &Dos::get_dta, DiskUse::None},
    {FN_VERSION, &Dos::version, DiskUse::None},
    {FN_GET_VECTOR, &Dos::get_vector, DiskUse::None},
    {FN_FREE_SPACE, &Dos::free_space, DiskUse::Always},
    {FN_CREATE, &Dos::create, DiskUse::Always},
    {FN_OPEN, &Dos::open_file, DiskUse::Always},
    {FN_CLOSE, &Dos::close_file, DiskUse::Always},
    {FN_READ, &Dos::read_file, DiskUse::Always},
    {FN_WRITE, &Dos::write_handle, DiskUse::FileHandle},
    {FN_DELETE, &Dos::delete_file, DiskUse::Always},
    {FN_SEEK, &Dos::seek, DiskUse::Always},
    {FN_ALLOCATE, &Dos::allocate_block, DiskUse::None},
    {FN_FREE, &Dos::release_block, DiskUse::None},
    {FN_RESIZE, &Dos::resize_block, DiskUse::None},
    {FN_EXIT, &Dos::exit_process, DiskUse::None},
    {FN_FIND_FIRST, &Dos::find_first, DiskUse::Always},
    {FN_FIND_NEXT, &Dos::find_next, DiskUse::Always},
    {FN_CREATE_NEW, &Dos::create_new, DiskUse::Always},
};

const Dos::Service* Dos::service_for(uint8_t function) {
  for (const Service& s : SERVICES)
    if (s.function == function) return &s;
  return nullptr;
}

void Dos::int21(CpuRegs& r) {
  const Service* s = service_for(r.ah());
  if (!s) return fail(r, ERROR_INVALID_FUNCTION);
  // The handles 0 to 2 are the console, not the disk.
  const bool disk = s->disk == DiskUse::Always || (s->disk == DiskUse::FileHandle && r.bx > STDERR_HANDLE);
  if (disk && !machine_.interrupts_enabled()) ++disk_calls_masked_;
  (this->*(s->serve))(r);
}

void Dos::write_char(CpuRegs& r) {  // DL to standard output
  stdout_.push_back(char(r.dl()));
  machine_.clock().advance(CONSOLE_CHAR_NS);
}

void Dos::input_no_echo(CpuRegs& r) {
  if (pending_scan_) {
    r.set_al(*pending_scan_);
    pending_scan_.reset();
    return;
  }
  auto k = machine_.keyboard().take();
  if (!k) {
    machine_.stop(StopReason::WaitingForKey);
    return;
  }
  if (k->ch == 0 || k->ch == 0xE0) {
    r.set_al(0);
    pending_scan_ = k->scan;
  } else {
    r.set_al(k->ch);
  }
}

void Dos::write_string(CpuRegs& r) {  // ended by '$', at most FFFFh characters from DS:DX on
  const uint32_t base = uint32_t(r.ds) << 4;
  const uint8_t* ram = machine_.ram();
  uint32_t left = 0xFFFF;
  uint16_t off = r.dx;
  // Taken in runs that neither wrap the offset within the segment nor the address at the end
  // of memory, each searched for the '$' at once.
  while (left > 0) {
    const uint32_t physical = (base + off) & (MEMORY_SIZE - 1);
    const uint32_t run = std::min({left, 0x10000u - off, MEMORY_SIZE - physical});
    const uint8_t* from = ram + physical;
    const auto* dollar = static_cast<const uint8_t*>(std::memchr(from, '$', run));
    stdout_.append(reinterpret_cast<const char*>(from), dollar ? size_t(dollar - from) : run);
    if (dollar) break;
    left -= run;
    off = uint16_t(off + run);
  }
}

void Dos::current_drive(CpuRegs& r) { r.set_al(CURRENT_DRIVE); }

void Dos::set_dta(CpuRegs& r) {
  dta_seg_ = r.ds;
  dta_off_ = r.dx;
}

void Dos::set_vector(CpuRegs& r) {
  machine_.poke16(uint32_t(r.al()) * 4, r.dx);
  machine_.poke16(uint32_t(r.al()) * 4 + 2, r.ds);
}

void Dos::get_dta(CpuRegs& r) {
  r.es = dta_seg_;
  r.bx = dta_off_;
}

void Dos::version(CpuRegs& r) {  // AL major, AH minor (5.0 unless set otherwise)
  r.ax = uint16_t(version_ >> 8 | (version_ & 0xFF) << 8);
  r.bx = 0;
  r.cx = 0;
}

void Dos::get_vector(CpuRegs& r) {
  r.bx = machine_.peek16(uint32_t(r.al()) * 4);
  r.es = machine_.peek16(uint32_t(r.al()) * 4 + 2);
}

void Dos::free_space(CpuRegs& r) {  // of drive DL (0 = current, 1 = A:)
  if (r.dl() > DRIVE_A) {
    r.ax = FREE_SPACE_UNKNOWN;
    return;
  }
  r.ax = 1;  // sectors per cluster
  r.bx = uint16_t(free_bytes_ / CLUSTER_BYTES);
  r.cx = uint16_t(CLUSTER_BYTES);
  r.dx = uint16_t(DISKETTE_CLUSTERS);
}

void Dos::create(CpuRegs& r) { create_file(r, false); }

void Dos::create_new(CpuRegs& r) {  // an existing file is an error (DOS 3.0 and later)
  if (version_ < VERSION_CREATE_NEW) return fail(r, ERROR_INVALID_FUNCTION);
  create_file(r, true);
}

void Dos::open_file(CpuRegs& r) {
  const std::string name = read_string(r.ds, r.dx, 128);
  opened_names_.push_back(name);
  machine_.clock().advance(FILE_OPEN_NS);
  // Only reading is served: the drive is a write-protected diskette.
  if ((r.al() & OPEN_ACCESS_MASK) != OPEN_READ_ONLY) return fail(r, ERROR_ACCESS_DENIED);
  if (files_.size() >= MAX_OPEN_FILES) return fail(r, ERROR_TOO_MANY_FILES);
  std::string wanted;
  for (char c : name) wanted.push_back(char(std::toupper(uint8_t(c))));
  std::optional<DosEntry> found;
  if (wanted.find_first_of("\\/:") == std::string::npos)
    found = find_entry(wanted, [](const DosEntry& e) { return !(e.attribute & ATTR_DIRECTORY); });
  // Opened beneath the drive's folder in one step: a link swapped in since the listing is not
  // followed, and only a regular file is opened.
  UniqueFd fd = found ? open_beneath(directory_fd_.get(), found->host_name, O_RDONLY) : UniqueFd();
  if (!fd) return fail(r, ERROR_FILE_NOT_FOUND);
  const uint16_t handle = free_handle();
  files_[handle] = OpenFile{std::move(fd), found->dos_name};
  r.ax = handle;
  succeed(r);
}

void Dos::close_file(CpuRegs& r) {
  auto it = files_.find(r.bx);
  if (it == files_.end()) return fail(r, ERROR_INVALID_HANDLE);
  files_.erase(it);
  succeed(r);
}

void Dos::read_file(CpuRegs& r) {  // into DS:DX
  auto it = files_.find(r.bx);
  if (it == files_.end()) return fail(r, ERROR_INVALID_HANDLE);
  std::vector<uint8_t> buf(r.cx);
  const int fd = it->second.fd.get();
  const size_t n = transfer_all([fd](uint8_t* p, size_t k) { return ::read(fd, p, k); }, buf.data(), buf.size());
  const uint32_t base = uint32_t(r.ds) << 4;
  for (size_t i = 0; i < n; ++i) machine_.poke(base + uint16_t(r.dx + i), buf[i]);
  bytes_read_ += n;
  machine_.clock().advance(DISK_BYTE_NS * n);
  r.ax = uint16_t(n);
  succeed(r);
}

void Dos::write_handle(CpuRegs& r) {  // to a file or to the standard output and error devices
  if (r.bx != STDOUT_HANDLE && r.bx != STDERR_HANDLE) return write_file(r);
  const uint32_t base = uint32_t(r.ds) << 4;
  for (uint16_t i = 0; i < r.cx; ++i) stdout_.push_back(char(machine_.peek(base + uint16_t(r.dx + i))));
  machine_.clock().advance(CONSOLE_CHAR_NS * r.cx);
  r.ax = r.cx;
  succeed(r);
}

void Dos::seek(CpuRegs& r) {
  auto it = files_.find(r.bx);
  if (it == files_.end() || r.al() > SEEK_FROM_END)
    return fail(r, it == files_.end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_FUNCTION);
  const int32_t delta = int32_t(uint32_t(r.cx) << 16 | r.dx);
  static const int WHENCE[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const int64_t offset = r.al() == SEEK_FROM_START ? int64_t(uint32_t(delta)) : int64_t(delta);
  const off_t pos = lseek(it->second.fd.get(), off_t(offset), WHENCE[r.al()]);
  if (pos < 0) return fail(r, ERROR_INVALID_FUNCTION);
  r.dx = uint16_t(uint32_t(pos) >> 16);
  r.ax = uint16_t(pos);
  succeed(r);
}

void Dos::allocate_block(CpuRegs& r) {  // BX paragraphs
  uint16_t largest = 0;
  const uint16_t seg = allocate(r.bx, &largest);
  if (!seg) {
    fail(r, ERROR_INSUFFICIENT_MEMORY);
    r.bx = largest;
    return;
  }
  r.ax = seg;
  succeed(r);
}

void Dos::release_block(CpuRegs& r) {  // the block at ES
  if (!release(r.es)) return fail(r, ERROR_INVALID_BLOCK);
  succeed(r);
}

void Dos::resize_block(CpuRegs& r) {  // the block at ES to BX paragraphs
  uint16_t largest = 0;
  if (!resize(r.es, r.bx, &largest)) {
    fail(r, ERROR_INSUFFICIENT_MEMORY);
    r.bx = largest;
    return;
  }
  succeed(r);
}

void Dos::exit_process(CpuRegs& r) {  // with status AL
  close_all_files();
  machine_.stop(StopReason::Exit, r.al());
}

void Dos::find_first(CpuRegs& r) {  // CX attribute mask, DS:DX pattern
  const std::string pattern = read_string(r.ds, r.dx, 128);
  const uint32_t rec = (uint32_t(dta_seg_) << 4) + dta_off_;
  const std::string fcb = fcb_form(pattern);
  machine_.poke(rec, uint8_t(CURRENT_DRIVE + 1));
  for (uint32_t i = 0; i < 11; ++i) machine_.poke(rec + FIND_PATTERN + i, uint8_t(fcb[i]));
  machine_.poke(rec + FIND_MASK, r.cl());
  machine_.poke16(rec + FIND_NEXT_ENTRY, 0);
  for (uint32_t i = offsetof(FindRecordLayout, reserved); i < FIND_STATE_SIZE; ++i) machine_.poke(rec + i, 0);
  machine_.poke(rec + FIND_STATE_MARK_OFFSET, FIND_STATE_MAGIC);
  if (pattern.find_first_of("\\/:") != std::string::npos) return fail(r, ERROR_NO_MORE_FILES);
  lookup_valid_ = directory_stamp(&lookup_stamp_);
  search_listing_ = list_directory();
  lookup_.clear();
  find_from(dta_seg_, dta_off_, r);
}

void Dos::find_next(CpuRegs& r) {  // continues the search in the DTA
  const uint32_t rec = (uint32_t(dta_seg_) << 4) + dta_off_;
  if (machine_.peek(rec + FIND_STATE_MARK_OFFSET) != FIND_STATE_MAGIC) return fail(r, ERROR_NO_MORE_FILES);
  find_from(dta_seg_, dta_off_, r);
}

}  // namespace sim
