#include "tools/runner/dos_loader.h"

#include <algorithm>
#include <cstddef>

#include "platform/host/host_run.h"
#include "sim/dos.h"
#include "tools/common/files.h"

namespace runner {

namespace {

using dos_api::COM_ORIGIN;
using dos_api::ExeHeaderLayout;
constexpr uint16_t MZ_SIGNATURE = dos_api::EXE_SIGNATURE;
constexpr uint16_t MZ_SIGNATURE_SWAPPED = dos_api::EXE_SIGNATURE_SWAPPED;
constexpr size_t MZ_FIXED_HEADER = sizeof(ExeHeaderLayout);
constexpr uint32_t MZ_PAGE = dos_api::EXE_PAGE;
constexpr uint32_t MZ_MOST_PAGES = 0xFFFF;
constexpr uint32_t PARAGRAPH = dos_api::PARAGRAPH;
constexpr uint32_t PSP_PARAGRAPHS = dos_api::PSP_PARAGRAPHS;  // the 256-byte program segment prefix
constexpr uint32_t MCB_PARAGRAPHS = dos_api::MCB_PARAGRAPHS;  // the memory control block before each block
constexpr size_t COM_MAX_SIZE = 0xFF00;    // one segment less the PSP and a stack word
constexpr uint32_t COM_STACK_PARAGRAPHS = 1;
constexpr uint32_t PARAGRAPHS_PER_KIB = 64;
// A request no arena can meet: DOS answers it with the size of the largest free block.
constexpr uint16_t DOS_LARGEST_REQUEST = 0xFFFF;
// The largest file an EXE header can describe: its header and a load module of 65,535 pages.
constexpr uint64_t LARGEST_PROGRAM_FILE = uint64_t(MZ_MOST_PAGES) * MZ_PAGE + 0xFFFF * 16ull;

uint16_t word_at(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

std::string kib_text(uint32_t paragraphs) {
  return std::to_string((paragraphs + PARAGRAPHS_PER_KIB - 1) / PARAGRAPHS_PER_KIB) + " KiB";
}

}  // namespace

uint32_t DosProgram::image_paragraphs() const { return uint32_t((uint64_t(image.size()) + 15) / PARAGRAPH); }

uint32_t DosProgram::minimum_paragraphs() const {
  return PSP_PARAGRAPHS + image_paragraphs() + (exe ? min_extra : COM_STACK_PARAGRAPHS);
}

uint32_t largest_program_block_paragraphs() {
  return uint32_t(sim::ARENA_END_SEGMENT - sim::ARENA_FIRST_SEGMENT) - MCB_PARAGRAPHS;
}

uint32_t memory_needed_kib(const DosProgram& program) {
  const uint32_t paragraphs = MCB_PARAGRAPHS + program.minimum_paragraphs();
  return (paragraphs + PARAGRAPHS_PER_KIB - 1) / PARAGRAPHS_PER_KIB;
}

uint32_t host_build_memory_needed_kib() {
  return (MCB_PARAGRAPHS + host::PROCESS_PARAGRAPHS + PARAGRAPHS_PER_KIB - 1) / PARAGRAPHS_PER_KIB;
}

bool read_dos_program(const std::string& path, DosProgram* p, std::string* error) {
  std::vector<uint8_t> file;
  if (!toolkit::read_regular_file(path, LARGEST_PROGRAM_FILE, &file, error)) return false;
  return parse_dos_program(file, path, p, error);
}

bool parse_dos_program(const std::vector<uint8_t>& file, const std::string& path, DosProgram* p, std::string* error) {
  *p = DosProgram();
  const bool mz = file.size() >= 2 && (word_at(file, 0) == MZ_SIGNATURE || word_at(file, 0) == MZ_SIGNATURE_SWAPPED);
  if (!mz) {
    if (file.empty() || file.size() > COM_MAX_SIZE) {
      *error = path + ": not a program DOS can load (" + std::to_string(file.size()) + " bytes, no EXE header)";
      return false;
    }
    p->image = file;
    return true;
  }
  if (file.size() < MZ_FIXED_HEADER) {
    *error = path + ": EXE header cut short";
    return false;
  }
  const uint32_t last_page = word_at(file, offsetof(ExeHeaderLayout, last_page_bytes)), pages = word_at(file, offsetof(ExeHeaderLayout, pages));
  const uint32_t relocation_count = word_at(file, offsetof(ExeHeaderLayout, relocation_count)), header_bytes = uint32_t(word_at(file, offsetof(ExeHeaderLayout, header_paragraphs))) * PARAGRAPH;
  const uint32_t relocation_table = word_at(file, offsetof(ExeHeaderLayout, relocation_table));
  uint32_t module_end = pages * MZ_PAGE;
  if (last_page != 0 && pages > 0) module_end = (pages - 1) * MZ_PAGE + last_page;
  if (header_bytes < MZ_FIXED_HEADER || module_end > file.size() || module_end < header_bytes ||
      uint64_t(relocation_table) + 4 * uint64_t(relocation_count) > file.size()) {
    *error = path + ": EXE header does not fit the file";
    return false;
  }
  p->exe = true;
  p->min_extra = word_at(file, offsetof(ExeHeaderLayout, min_extra));
  p->max_extra = word_at(file, offsetof(ExeHeaderLayout, max_extra));
  p->initial_ss = word_at(file, offsetof(ExeHeaderLayout, initial_ss));
  p->initial_sp = word_at(file, offsetof(ExeHeaderLayout, initial_sp));
  p->initial_ip = word_at(file, offsetof(ExeHeaderLayout, initial_ip));
  p->initial_cs = word_at(file, offsetof(ExeHeaderLayout, initial_cs));
  // Refused here, before anything is copied, when no memory could ever hold it.
  const uint32_t module_bytes = module_end - header_bytes;
  const uint32_t need = PSP_PARAGRAPHS + (module_bytes + 15) / PARAGRAPH + p->min_extra;
  if (need > largest_program_block_paragraphs()) {
    *error = path + ": needs " + kib_text(need + MCB_PARAGRAPHS) + " to load (a load module of " +
             std::to_string(module_bytes) + " bytes and " + std::to_string(p->min_extra) +
             " paragraphs more), more than the " + kib_text(largest_program_block_paragraphs() + MCB_PARAGRAPHS) +
             " of conventional memory DOS can give a program";
    return false;
  }
  p->image.assign(file.begin() + header_bytes, file.begin() + module_end);
  for (uint32_t i = 0; i < relocation_count; ++i) {
    const uint32_t at = relocation_table + 4 * i;
    p->relocations.emplace_back(word_at(file, at), word_at(file, at + 2));
  }
  return true;
}

bool load_dos_program(sim::Machine& machine, const DosProgram& p, const std::string& tail, LoadedProcess* out,
                      std::string* error) {
  sim::Dos& dos = machine.dos();
  uint16_t largest = 0;
  dos.allocate(DOS_LARGEST_REQUEST, &largest);
  const uint32_t need = p.minimum_paragraphs();
  if (largest < need) {
    *error = "not enough memory to load the program: it needs " + kib_text(need + MCB_PARAGRAPHS) +
             ", the largest free block holds " + kib_text(largest + MCB_PARAGRAPHS);
    return false;
  }
  // DOS gives an EXE up to its maximum, a .COM everything: the program shrinks its block.
  uint32_t paragraphs = largest;
  if (p.exe) paragraphs = std::clamp<uint32_t>(PSP_PARAGRAPHS + p.image_paragraphs() + p.max_extra, need, largest);
  const uint16_t psp = dos.create_process(uint16_t(paragraphs), tail);
  if (psp == 0) {
    *error = "DOS could not create the process block";
    return false;
  }
  out->psp = psp;
  const uint16_t load_segment = p.exe ? uint16_t(psp + PSP_PARAGRAPHS) : psp;
  out->image_base = (uint32_t(load_segment) << 4) + (p.exe ? 0 : COM_ORIGIN);
  // The block holds the image: need <= paragraphs, and the block lies below the end of memory.
  const uint32_t block_end = (uint32_t(psp) + paragraphs) * PARAGRAPH;
  if (out->image_base + p.image.size() > block_end || block_end > sim::MEMORY_SIZE) {
    *error = "the program does not fit its process block";
    return false;
  }
  std::copy(p.image.begin(), p.image.end(), machine.ram() + out->image_base);
  if (p.exe) {
    // A fixup lies where the header says, inside the image or not; the address wraps as the
    // processor's would.
    for (const auto& [offset, segment] : p.relocations) {
      const uint32_t at = (uint32_t(uint16_t(load_segment + segment)) << 4) + offset;
      machine.poke16(at, uint16_t(machine.peek16(at) + load_segment));
    }
    out->cs = uint16_t(load_segment + p.initial_cs);
    out->ip = p.initial_ip;
    out->ss = uint16_t(load_segment + p.initial_ss);
    out->sp = p.initial_sp;
  } else {
    // The stack at the top of the segment (or of the block), with a zero word on it: a RET
    // from the program reaches the INT 20h at PSP:0000.
    const uint32_t block_bytes = paragraphs * PARAGRAPH;
    out->cs = out->ss = psp;
    out->ip = COM_ORIGIN;
    out->sp = uint16_t(std::min<uint32_t>(0x10000, block_bytes) - 2);
    machine.poke16((uint32_t(psp) << 4) + out->sp, 0);
  }
  out->ds = out->es = psp;
  return true;
}

}  // namespace runner
