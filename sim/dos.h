// DOS services of the simulated PC (INT 21h) over one host directory, which is the current
// drive and directory: find-first/next, byte-exact file reading, memory blocks kept as a
// chain of memory control blocks in the simulated memory, console input and output, exit.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/host_file.h"

namespace sim {

class Machine;
struct CpuRegs;

// DOS error codes returned in AX with the carry flag.
constexpr uint16_t DOS_ERROR_FILE_NOT_FOUND = 0x02;
constexpr uint16_t DOS_ERROR_TOO_MANY_FILES = 0x04;
constexpr uint16_t DOS_ERROR_ACCESS_DENIED = 0x05;
constexpr uint16_t DOS_ERROR_INVALID_HANDLE = 0x06;
constexpr uint16_t DOS_ERROR_MCB_DESTROYED = 0x07;
constexpr uint16_t DOS_ERROR_INSUFFICIENT_MEMORY = 0x08;
constexpr uint16_t DOS_ERROR_INVALID_BLOCK = 0x09;
constexpr uint16_t DOS_ERROR_INVALID_FUNCTION = 0x01;
constexpr uint16_t DOS_ERROR_NO_MORE_FILES = 0x12;

// Directory entry attributes.
constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;

// Where the memory arena begins: DOS itself and its buffers lie below.
constexpr uint16_t ARENA_FIRST_SEGMENT = 0x0800;
constexpr uint16_t ARENA_END_SEGMENT = 0xA000;  // end of conventional memory
constexpr uint16_t MCB_OWNER_FREE = 0x0000;

struct DosEntry {
  std::string dos_name;   // 8.3, upper case, as the directory search reports it
  std::string host_name;  // the file in the host directory
  uint8_t attribute;
  uint32_t size;
  uint16_t time, date;
};

class Dos {
 public:
  Dos(Machine& machine, const std::string& directory, uint32_t memory_kib);
  ~Dos();

  // Serves INT 21h.
  void int21(CpuRegs& r);

  // The directory as DOS lists it: ordinary files whose names fit 8.3, in a stable order.
  std::vector<DosEntry> list_directory() const;
  // The 8.3 name DOS shows for a host file name, or "" when it has none.
  static std::string dos_name_for(const std::string& host_name);
  static bool matches_pattern(const std::string& dos_name, const std::string& pattern);

  // Program loading: a block owned by a new process, with its PSP at its start. Returns the
  // PSP segment (0 if memory is short).
  uint16_t create_process(uint16_t paragraphs, const std::string& command_tail);
  uint16_t psp_segment() const { return psp_; }
  uint16_t dta_segment() const { return dta_seg_; }
  uint16_t dta_offset() const { return dta_off_; }

  // Memory blocks (paragraph granularity). 0 on failure; `largest` receives the largest free
  // block in paragraphs.
  uint16_t allocate(uint16_t paragraphs, uint16_t* largest);
  bool release(uint16_t segment);
  bool resize(uint16_t segment, uint16_t paragraphs, uint16_t* largest);
  // Walks the chain; false when it is damaged.
  bool arena_intact() const;
  uint32_t free_paragraphs() const;
  uint32_t allocated_blocks() const;  // blocks owned by the current process

  // What the program wrote to standard output.
  const std::string& standard_output() const { return stdout_; }
  size_t open_files() const { return files_.size(); }
  // Every name the program asked to open, in order, whether or not the open succeeded.
  const std::vector<std::string>& opened_names() const { return opened_names_; }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  struct OpenFile {
    std::FILE* file;
    std::string dos_name;
  };

  std::string read_string(uint16_t seg, uint16_t off, size_t max) const;
  template <typename Fn>
  bool walk_arena(Fn fn) const;
  bool find_from(uint16_t seg, uint16_t off, CpuRegs& r);

  Machine& machine_;
  std::string directory_;
  UniqueFd directory_fd_;  // every file of the drive is opened beneath it
  uint16_t arena_end_;
  uint16_t psp_ = 0;
  uint16_t dta_seg_ = 0, dta_off_ = 0x80;
  std::map<uint16_t, OpenFile> files_;
  std::string stdout_;
  std::vector<std::string> opened_names_;
  uint64_t bytes_read_ = 0;
  std::optional<uint8_t> pending_scan_;  // second byte of an extended key
};

}  // namespace sim
