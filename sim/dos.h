// DOS services of the simulated PC (INT 21h) over one host directory, which is the current
// drive and directory: find-first/next, byte-exact file reading, memory blocks kept as a
// chain of memory control blocks in the simulated memory, console input and output, exit.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dos_interface.h"
#include "sim/host_file.h"

namespace sim {

class Machine;
struct CpuRegs;

// The function numbers, error codes, attributes and record layouts it serves are those of
// platform/dos_interface.h (namespace dos_api), which the program's platform layer calls with.

// DOS's own code below the memory arena: where the INT 24h vector points until a program
// sets its own, and the place a program's handler returns to (an INT F1h that hands its
// answer back to DOS), with the stack DOS calls the handler on.
constexpr uint16_t DOS_CODE_SEGMENT = 0x0070;
constexpr uint16_t DOS_CRITICAL_DEFAULT_OFFSET = 0x0180;
constexpr uint16_t DOS_CRITICAL_RETURN_OFFSET = 0x0100;
constexpr uint8_t DOS_CRITICAL_RETURN_INT = 0xF1;
constexpr uint16_t DOS_CRITICAL_STACK_TOP = 0x0100;

// Where the memory arena begins: DOS itself and its buffers lie below.
constexpr uint16_t ARENA_FIRST_SEGMENT = 0x0800;
constexpr uint16_t ARENA_END_SEGMENT = 0xA000;  // end of conventional memory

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

  // The drive: write-protected (every create, write and delete meets a critical error) and
  // its free space in bytes (a 1.44 MB diskette: 512-byte clusters).
  void set_drive(bool write_protected, uint32_t free_bytes);
  uint32_t free_bytes() const { return free_bytes_; }
  // The version DOS reports, major in the high byte (05.00 unless set).
  void set_version(uint16_t version) { version_ = version; }
  static constexpr uint32_t CLUSTER_BYTES = 512;
  static constexpr uint32_t DISKETTE_CLUSTERS = 2847;

  // A critical error met while the program's own INT 24h handler is installed: the call
  // waits for the handler. Whoever runs the program calls the handler with AH, AL (drive)
  // and DI (error code) as given here, then hands its answer to finish_critical_error,
  // which completes the waiting call into `r` (retry may make it wait again).
  struct CriticalError {
    uint8_t ah;     // bit 0 write; bits 1-2 area (2 directory, 3 data); 08h fail, 10h retry allowed
    uint8_t drive;  // 0 = A:
    uint16_t code;  // DI
  };
  bool critical_error_pending() const { return critical_pending_; }
  CriticalError critical_error() const { return critical_; }
  void finish_critical_error(uint8_t action, CpuRegs& r);
  unsigned critical_errors() const { return critical_count_; }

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
  bool holds_block(uint16_t segment) const;  // a block of the chain starts at `segment`

  // What the program wrote to standard output.
  const std::string& standard_output() const { return stdout_; }
  size_t open_files() const { return files_.size(); }
  // Every name the program asked to open, in order, whether or not the open succeeded.
  const std::vector<std::string>& opened_names() const { return opened_names_; }
  uint64_t bytes_read() const { return bytes_read_; }
  // Calls that touch the disk made while the processor had interrupts masked: the disk
  // controller's BIOS needs its interrupt, so a program must not do that.
  unsigned disk_calls_masked() const { return disk_calls_masked_; }

 private:
  struct OpenFile {
    UniqueFd fd;  // the host file, opened beneath the drive's folder
    std::string dos_name;
    bool writable = false;
    uint32_t size = 0;  // files open for writing: their length, for the free space
  };
  // Which calls touch the disk (counted in disk_calls_masked): every call of the function,
  // or only one on a file handle (not the standard devices).
  enum class DiskUse { None, Always, FileHandle };
  // One INT 21h function: AH, its handler and whether it touches the disk.
  struct Service {
    uint8_t function;
    void (Dos::*serve)(CpuRegs& r);
    DiskUse disk;
  };
  static const Service SERVICES[];
  static const Service* service_for(uint8_t function);

  // The handlers, one for each function served.
  void write_char(CpuRegs& r);
  void input_no_echo(CpuRegs& r);
  void write_string(CpuRegs& r);
  void current_drive(CpuRegs& r);
  void set_dta(CpuRegs& r);
  void set_vector(CpuRegs& r);
  void get_dta(CpuRegs& r);
  void version(CpuRegs& r);
  void get_vector(CpuRegs& r);
  void free_space(CpuRegs& r);
  void create(CpuRegs& r);
  void create_new(CpuRegs& r);
  void open_file(CpuRegs& r);
  void close_file(CpuRegs& r);
  void read_file(CpuRegs& r);
  void write_handle(CpuRegs& r);
  void delete_file(CpuRegs& r);
  void seek(CpuRegs& r);
  void allocate_block(CpuRegs& r);
  void release_block(CpuRegs& r);
  void resize_block(CpuRegs& r);
  void exit_process(CpuRegs& r);
  void find_first(CpuRegs& r);
  void find_next(CpuRegs& r);

  enum class HostFileOp { Create, CreateNew, Remove };
  // The one place a host file is created or removed. `dos_name` must be a plain 8.3 name; the
  // file is made or removed in the directory itself and never through a symbolic link.
  // Create and CreateNew return the open file (invalid, with `*error` = errno, on failure);
  // Remove returns an invalid handle and sets `*error` to 0 or errno.
  UniqueFd host_file(HostFileOp op, const std::string& dos_name, const std::string& host_name, int* error);
  // A plain 8.3 file name of the current directory, upper case, or "" when it is not one.
  static std::string plain_name(const std::string& name);
  // The entry of the directory named `dos_name` that `usable` accepts, or none.
  template <typename Pred>
  std::optional<DosEntry> find_entry(const std::string& dos_name, Pred usable) const;
  uint16_t free_handle() const;
  void create_file(CpuRegs& r, bool exclusive);
  void write_file(CpuRegs& r);
  void close_all_files();
  // A write-protected drive: calls the critical-error handler; true when the call is over
  // (failed, or waiting for the program's handler), false when it is to be tried again.
  bool write_protect_error(CpuRegs& r, uint8_t area);
  bool dos_default_critical_handler(CpuRegs& r);

  // The directory's entries, or only those with the DOS name `only` (when not "").
  std::vector<DosEntry> scan_directory(const std::string& only) const;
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
  std::vector<DosEntry> search_listing_;  // the folder as the last find-first read it
  // Looking up a name in that listing instead of reading the folder again: valid while the
  // folder's stamp is the one taken before the listing was read and DOS made no change.
  struct FolderStamp {
    long mtime_s, mtime_ns, ctime_s, ctime_ns;
    bool operator==(const FolderStamp& o) const {
      return mtime_s == o.mtime_s && mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
    }
  };
  bool directory_stamp(FolderStamp* stamp) const;
  bool lookup_valid_ = false;
  FolderStamp lookup_stamp_{};
  mutable std::unordered_map<std::string, size_t> lookup_;
  uint64_t bytes_read_ = 0;
  std::optional<uint8_t> pending_scan_;  // second byte of an extended key
  uint16_t version_ = 0x0500;
  bool write_protected_ = false;
  uint32_t free_bytes_ = 0;
  bool critical_pending_ = false;
  CriticalError critical_{};
  std::unique_ptr<CpuRegs> critical_call_;  // the call waiting for the handler
  unsigned critical_count_ = 0;
  unsigned disk_calls_masked_ = 0;
};

}  // namespace sim
