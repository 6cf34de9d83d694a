// The simulated DOS as the program reaches it through the platform primitives: directory
// search, byte-exact reading, memory blocks, console input and output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/host/host_run.h"
#include "platform/platform.h"
#include "tests/support/scenario.h"

namespace {

// Runs small programs against the simulated DOS, with a temporary folder as its drive and a key
// script as its keyboard. A test builds a machine with make(), passes a lambda to
// host::run_function, and checks captured locals afterwards, because an exit or a wait for a
// missing key ends the run inside the lambda. The machine stays in the fixture so that its output,
// open files and memory arena can be inspected after the run. Two tests skip the primitives in
// part and call int21 with registers they set up. A second fixture further down covers creating,
// writing and deleting.
struct DosFixture : ::testing::Test {
  testkit::TempDir dir;
  std::unique_ptr<sim::Machine> machine;

  // Replaces any earlier machine but keeps the folder and its files. The keyboard gets a plain
  // pointer to the script, so the fixture owns the script and keeps it alive during the run. The
  // keys must form a script that parses.
  sim::Machine& make(uint32_t memory_kib = 580, const std::string& keys = "") {
    sim::MachineConfig config;
    config.directory = dir.path();
    config.dos_memory_kib = memory_kib;
    machine = std::make_unique<sim::Machine>(config);
    std::string bad;
    script = std::make_unique<sim::ScriptKeySource>(*sim::parse_key_script(keys, &bad));
    machine->keyboard().set_source(script.get());
    return *machine;
  }
  std::unique_ptr<sim::ScriptKeySource> script;
};

// The same record goes to both calls because it carries the search position from one to the next.
// Any nonzero result ends the list, so a pattern that matches nothing gives an empty vector. Call
// it inside a run.
std::vector<std::string> find_all(const char* pattern) {
  std::vector<std::string> names;
  FindRecord rec;
  for (int16_t r = find_first(pattern, 0, &rec); r == 0; r = find_next(&rec)) names.push_back(find_record_name(rec));
  return names;
}

TEST_F(DosFixture, FindListsOrdinaryFilesWithEightThreeNamesInUpperCase) {
  dir.write_file("B.DAT", "b");
  dir.write_file("a.dat", "a");
  dir.write_file("LONGNAME123.DAT", "x");  // no 8.3 name: DOS never shows it
  dir.write_file(".HIDDEN.DAT", "h");      // hidden
  dir.write_file("NOTES.TXT", "t");
  dir.write_file("TWO.PARTS.DAT", "t");
  dir.write_file("RO.DAT", "r");
  chmod((dir.path() + "/RO.DAT").c_str(), 0444);  // read-only files are still found
  std::filesystem::create_directory(dir.path() + "/SUB.DAT");
  // A link is left out of the listing even though its own name fits 8.3 and the pattern.
  std::filesystem::create_symlink("/etc/passwd", dir.path() + "/LINK.DAT");
  std::vector<std::string> names;
  host::run_function(make(), [&] { names = find_all("*.DAT"); });
  // Listed in the order of the host names: upper case sorts before lower case.
  EXPECT_EQ(names, (std::vector<std::string>{"B.DAT", "RO.DAT", "A.DAT"}));
}

// One DOS name for two host names is one file, the first by host name, however many names
// the folder holds; a folder of more entries than the record's 16-bit entry number counts
// still comes to its end, each name found once.
TEST_F(DosFixture, FindInAFolderOfManyNamesFindsEachOnceAndEnds) {
  // 64 more than the 65536 values of a 16-bit entry number, so a search that relied on that number
  // alone would wrap and repeat names or never end.
  constexpr int FILES = 65600;
  for (int i = 0; i < FILES; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%05d.DAT", i);
    std::fclose(std::fopen((dir.path() + "/" + name).c_str(), "w"));
  }
  // By host name Z.DAT comes first, then z.DAT, then z.dat, since upper case sorts before lower
  // case. All three become Z.DAT in DOS, so its content, "upper", is the one to be read.
  dir.write_file("Z.DAT", "upper");
  dir.write_file("z.dat", "lower");  // the same DOS name: the first by host name stands
  dir.write_file("z.DAT", "mixed");
  std::vector<std::string> names;
  std::vector<uint8_t> read;
  host::run_function(make(), [&] {
    names = find_all("*.DAT");
    // Opening has to choose the same host file as the search does. If it fails, read stays empty
    // and the last check reports it.
    const Stream f = open_for_reading("Z.DAT");
    if (f == NO_STREAM) return;
    uint8_t buf[8] = {};
    read.assign(buf, buf + read_bytes(f, buf, sizeof buf));
    close_stream(f);
  });
  // An assertion that stops the test, because the lines below index into names and would run
  // outside a shorter list. The three spellings of Z.DAT add one entry to the 65600.
  ASSERT_EQ(names.size(), size_t(FILES + 1));
  EXPECT_EQ(names.front(), "F00000.DAT");
  EXPECT_EQ(names[FILES - 1], "F65599.DAT");
  EXPECT_EQ(names.back(), "Z.DAT");
  EXPECT_EQ(std::string(read.begin(), read.end()), "upper");
}

TEST_F(DosFixture, FindRecordCarriesSizeAndAttributeAtTheirOffsets) {
  // 70000 is 11170h, too large for 16 bits, so a size stored without its high word would show up
  // as 1170h.
  dir.write_file("ONE.DAT", std::vector<uint8_t>(70000, 0xAA));
  FindRecord rec{};
  int16_t first = -1, next = -1;
  host::run_function(make(), [&] {
    first = find_first("*.DAT", 0, &rec);
    // Searching on with a copy leaves rec as find_first filled it, for the checks below. It also
    // shows that the record itself is enough to continue a search.
    FindRecord copy = rec;
    next = find_next(&copy);
  });
  EXPECT_EQ(first, 0);
  EXPECT_NE(next, 0);
  uint32_t size = 0;
  // The size is stored low byte first: 70h, 11h, 01h, 00h add up to 11170h.
  for (int i = 0; i < 4; ++i) size |= uint32_t(rec.bytes[FIND_SIZE_OFFSET + i]) << (8 * i);
  EXPECT_EQ(size, 70000u);
  EXPECT_EQ(rec.bytes[FIND_ATTRIBUTE_OFFSET], 0x20);
  EXPECT_STREQ(find_record_name(rec), "ONE.DAT");
}

TEST_F(DosFixture, ReadsAreByteExactShortAtTheEndAndEmptyPastASeek) {
  // Carriage return, line feed and 1Ah, the DOS end-of-text mark, would be changed or end the read
  // in text mode.
  std::vector<uint8_t> bytes = {0x0D, 0x0A, 0x1A, 0x00, 0xFF, 0x41};
  dir.write_file("T.DAT", bytes);
  uint8_t buf[16] = {};
  uint16_t first = 0, after_seek = 0, past_end = 0;
  int16_t seek_past = -1;
  host::run_function(make(), [&] {
    Stream s = open_for_reading("T.DAT");
    // Asks for 16 bytes of a 6-byte file; the short count is how the end of the file shows.
    first = read_bytes(s, buf, 16);
    seek_to(s, 4);
    uint8_t two[2];
    after_seek = read_bytes(s, two, 2);
    // Kept at 8 and 9, clear of the six bytes from the first read, so that both reads can be
    // checked after the run.
    buf[8] = two[0];
    buf[9] = two[1];
    // Seeking beyond the end succeeds; it is the read after it that gives 0 bytes.
    seek_past = seek_to(s, 0xFFF0);
    past_end = read_bytes(s, two, 2);
    close_stream(s);
  });
  EXPECT_EQ(first, 6);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), bytes);
  EXPECT_EQ(after_seek, 2);
  EXPECT_EQ(buf[8], 0xFF);
  EXPECT_EQ(buf[9], 0x41);
  EXPECT_EQ(seek_past, 0);
  EXPECT_EQ(past_end, 0);
  EXPECT_EQ(machine->dos().open_files(), 0u);
}

TEST_F(DosFixture, OpensOnlyFilesOfItsOwnDirectory) {
  dir.write_file("IN.DAT", "x");
  std::filesystem::create_directory(dir.path() + "/SUB");
  dir.write_file("SUB/DEEP.DAT", "x");
  std::vector<Stream> streams;
  host::run_function(make(), [&] {
    // Lower case finds IN.DAT. The others try the parent folder, a subfolder with either slash, an
    // absolute path, a missing name and a folder, and must all give NO_STREAM.
    for (const char* name : {"in.dat", "../IN.DAT", "SUB\\DEEP.DAT", "SUB/DEEP.DAT", "/etc/passwd", "MISSING.DAT", "SUB"})
      streams.push_back(open_for_reading(name));
  });
  ASSERT_EQ(streams.size(), 7u);
  EXPECT_NE(streams[0], NO_STREAM);
  for (size_t i = 1; i < streams.size(); ++i) EXPECT_EQ(streams[i], NO_STREAM) << i;
}

TEST_F(DosFixture, MemoryBlocksRunOutAndComeBackWhenReleased) {
  std::vector<uint16_t> blocks;
  uint16_t after_release = 0;
  host::run_function(make(64), [&] {
    for (;;) {
      const uint16_t seg = far_alloc(0x2000);
      // Segment 0 means that no block was large enough.
      if (!seg) break;
      blocks.push_back(seg);
    }
    for (uint16_t seg : blocks) far_free(seg);
    // E000h is exactly seven times 2000h, and less than 2000h was left over, so this succeeds only
    // if the released blocks are joined into one.
    after_release = far_alloc(0xE000);
  });
  // 64 KiB of arena, less the process block and the memory control blocks: 7 blocks of 8 KiB.
  EXPECT_EQ(blocks.size(), 7u);
  EXPECT_NE(after_release, 0);
  EXPECT_TRUE(machine->dos().arena_intact());
}

TEST_F(DosFixture, BlocksAreDistinctAndWritableAsSegments) {
  uint16_t a = 0, b = 0;
  uint8_t read_a = 0, read_b = 0;
  host::run_function(make(), [&] {
    a = far_alloc(0xE000);
    b = far_alloc(0xE000);
    // Writes the last byte of the first block and the first byte of the second, where an overlap
    // of neighbours would be most likely to show.
    mem_write(a, 0xDFFF, 0x11);
    mem_write(b, 0x0000, 0x22);
    read_a = mem_read(a, 0xDFFF);
    read_b = mem_read(b, 0);
  });
  // Segments count in units of 16 bytes, so E000h bytes take E00h of them. The second block may
  // start higher, but not lower.
  EXPECT_GE(b, a + 0xE00);
  EXPECT_EQ(read_a, 0x11);
  EXPECT_EQ(read_b, 0x22);
}

TEST_F(DosFixture, CharacterInputGivesZeroThenScanCodeForExtendedKeys) {
  std::vector<uint8_t> got;
  host::run_function(make(580, "a Up Enter Esc F1"), [&] {
    // Five keys give seven bytes, because Up and F1 take two reads each: 00h, then scan code 48h
    // or 3Bh.
    for (int i = 0; i < 7; ++i) got.push_back(read_char());
  });
  EXPECT_EQ(got, (std::vector<uint8_t>{'a', 0x00, 0x48, 0x0D, 0x1B, 0x00, 0x3B}));
}

TEST_F(DosFixture, WaitingForAKeyThatWillNotComeEndsTheRun) {
  bool returned = false;
  host::run_function(make(580, "x"), [&] {
    read_char();
    // The script holds one key, so this call finds none and the run stops inside it; the
    // assignment below is never reached.
    read_char();
    returned = true;
  });
  EXPECT_FALSE(returned);
  EXPECT_EQ(machine->stop_reason(), sim::StopReason::WaitingForKey);
}

TEST_F(DosFixture, StandardOutputAndExitStatus) {
  host::run_function(make(), [&] {
    write_text("Not enough memory to open window\n");
    write_char(0x07);
    // Ends the run with status 1, which outcome_text then reports. The text before it must arrive
    // unchanged, with no carriage return added to the line feed.
    exit_process(1);
  });
  EXPECT_EQ(machine->dos().standard_output(), "Not enough memory to open window\n\a");
  EXPECT_EQ(sim::outcome_text(*machine), "exit 1");
}

// 09h: the string at DS:DX up to its '$'. The offset wraps within the segment and the
// address at the end of memory; with no '$', FFFFh characters.
TEST_F(DosFixture, StringOutputEndsAtTheDollarAndWrapsAsTheAddressDoes) {
  make();
  struct Case {
    uint16_t ds, dx;
    std::vector<std::pair<uint32_t, std::string>> memory;  // physical address, bytes
    std::string shown;
  };
  // In the third case 2000:FFFD is 2FFFDh; three characters later the offset wraps to 0 and
  // reading goes on at 20000h. In the fourth, FFFF:000E is FFFFEh, and after two bytes the address
  // passes 1 MB and becomes 0. In the last, FFFF:FFFE makes 10FFEEh, which wraps to 0FFEEh; two
  // bytes later the offset is 0 again and the address FFFF0h.
  const std::vector<Case> cases = {
      {0x2000, 0x0100, {{0x20100, "Hello$World"}}, "Hello"},
      {0x2000, 0x0100, {{0x20100, "$"}}, ""},
      {0x2000, 0xFFFD, {{0x2FFFD, "abc"}, {0x20000, "de$"}}, "abcde"},    // the offset wraps
      {0xFFFF, 0x000E, {{0xFFFFE, "xy"}, {0x00000, "z$"}}, "xyz"},        // past 1 MB, to 0
      {0xFFFF, 0xFFFE, {{0x0FFEE, "pq"}, {0xFFFF0, "r$"}}, "pqr"},       // both at once
  };
  for (const Case& c : cases) {
    for (const auto& [at, bytes] : c.memory)
      for (size_t i = 0; i < bytes.size(); ++i) machine->poke(at + uint32_t(i), uint8_t(bytes[i]));
    // Output piles up over the cases, so each one compares just the part added after this length.
    const size_t before = machine->dos().standard_output().size();
    sim::CpuRegs r;
    r.ax = 0x0900;
    r.ds = c.ds;
    r.dx = c.dx;
    machine->dos().int21(r);
    EXPECT_EQ(machine->dos().standard_output().substr(before), c.shown) << std::hex << c.ds << ":" << c.dx;
  }
  // The only '$' of the segment just before DS:DX: never reached, FFFFh characters.
  for (uint32_t i = 0; i < 0x10000; ++i) machine->poke(0x40000 + i, uint8_t('A' + i % 26));
  // From offset 1234h, FFFFh characters run to FFFFh, wrap, and end at 1232h. This mark is
  // therefore the last one shown, and the '$' at 1233h lies one beyond it.
  machine->poke(0x40000 + 0x1232, '#');
  machine->poke(0x40000 + 0x1233, '$');
  const size_t before = machine->dos().standard_output().size();
  sim::CpuRegs r;
  r.ax = 0x0900;
  r.ds = 0x4000;
  r.dx = 0x1234;
  machine->dos().int21(r);
  const std::string shown = machine->dos().standard_output().substr(before);
  EXPECT_EQ(shown.size(), 0xFFFFu);
  EXPECT_EQ(shown.front(), char('A' + 0x1234 % 26));
  EXPECT_EQ(shown.back(), '#');
}

TEST_F(DosFixture, RefusesFunctionsItDoesNotServeAndClosesFilesAtExit) {
  make();
  // 01h, carry set: a function DOS does not have, and create-new (5Bh) before DOS 3.0.
  for (uint16_t ax : {0x0000, 0x1100, 0x5700, 0xFF00}) {
    sim::CpuRegs r;
    r.ax = ax;
    machine->dos().int21(r);
    EXPECT_TRUE(r.carry()) << std::hex << ax;
    EXPECT_EQ(r.ax, 0x01) << std::hex << ax;
  }
  // The high byte is the major version: 0214h is DOS 2.20. Create-new came with 3.0, so it has to
  // be refused like an unknown function.
  machine->dos().set_version(0x0214);
  sim::CpuRegs create_new;
  create_new.ax = 0x5B00;
  machine->dos().int21(create_new);
  EXPECT_TRUE(create_new.carry());
  EXPECT_EQ(create_new.ax, 0x01);

  // Reading a file with interrupts masked counts as a disk call; console output does not.
  dir.write_file("A.DAT", "abc");
  size_t open_before_exit = 0;
  host::run_function(*machine, [&] {
    interrupts_off();
    write_char('x');
    const Stream s = open_for_reading("A.DAT");
    uint8_t b[3];
    read_bytes(s, b, 3);
    // The stream is left open on purpose, so that the count falls from 1 to 0 through the exit
    // alone.
    open_before_exit = machine->dos().open_files();
    exit_process(0);
  });
  EXPECT_EQ(machine->dos().disk_calls_masked(), 2u);  // the open and the read
  EXPECT_EQ(open_before_exit, 1u);
  EXPECT_EQ(machine->dos().open_files(), 0u);
}

}  // namespace

// ---- Writing -------------------------------------------------------------------------------

namespace {

// For tests that change the disk. The folder dir is the simulated drive, while outside holds a
// file that can be reached through a link and must stay untouched.
struct WritingDos : ::testing::Test {
  testkit::TempDir dir;
  testkit::TempDir outside;
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::ScriptKeySource> script;

  // Write protection and free space are settings of the simulated drive. The host folder stays
  // writable, so a test can still place files in it with write_file. A second call gives a new
  // machine with empty output on the same folder.
  sim::Machine& make(bool read_only = false, std::optional<uint32_t> free_bytes = {}, const std::string& keys = "") {
    sim::MachineConfig config;
    config.directory = dir.path();
    config.dir_readonly = read_only;
    config.disk_free_bytes = free_bytes;
    machine = std::make_unique<sim::Machine>(config);
    std::string bad;
    script = std::make_unique<sim::ScriptKeySource>(*sim::parse_key_script(keys, &bad));
    machine->keyboard().set_source(script.get());
    return *machine;
  }
  bool exists(const std::string& name) const {
    struct stat st{};
    // Looks at the name itself without following it, so a link counts as present whatever it
    // points to.
    return lstat((dir.path() + "/" + name).c_str(), &st) == 0;
  }
};

// The write takes its data from a segment, so the bytes are first copied into a DOS block, which
// is not released here. The length must fit 16 bits. The result is the DOS error code, and the
// number of bytes taken comes back through written.
uint16_t write_near(Stream stream, const std::vector<uint8_t>& bytes, uint16_t* written) {
  const uint16_t block = far_alloc(uint16_t(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) mem_write(block, uint16_t(i), bytes[i]);
  return write_bytes_far(stream, block, 0, uint16_t(bytes.size()), written);
}

TEST_F(WritingDos, CreatesWritesAndDeletesOnlyPlainNamesInTheDirectoryNeverThroughALink) {
  outside.write_file("SECRET.DAT", "keep");
  std::filesystem::create_symlink(outside.path() + "/SECRET.DAT", dir.path() + "/LINK.DAT");
  dir.write_file("OLD.DAT", "old");
  // The starting values are chosen to fail: a call that is never made leaves 0 where an error is
  // expected, or 1 where success is.
  uint16_t link_plain = 0, link_new = 0, link_delete = 0, old_new = 0, write_error = 1, delete_error = 1;
  std::vector<uint16_t> bad_names;
  uint16_t written = 0;
  host::run_function(make(), [&] {
    Stream s = NO_STREAM;
    // Mode 0 would normally empty an existing file, so following the link here would destroy
    // SECRET.DAT. Mode 1 creates new files only and reports 50h for a name already in use.
    link_plain = create_file("LINK.DAT", 0, &s);
    link_new = create_file("LINK.DAT", 1, &s);
    link_delete = delete_file("LINK.DAT");
    old_new = create_file("OLD.DAT", 1, &s);
    // One fault in each name: the parent folder, a subfolder, a drive letter, nine characters
    // before the dot, nothing before the dot, and a wildcard.
    for (const char* name : {"..\\X.DAT", "SUB/X.DAT", "A:X.DAT", "LONGNAME1.DAT", ".X", "X*.DAT"})
      bad_names.push_back(create_file(name, 0, &s));
    if (create_file("NEW.DAT", 1, &s) == 0) {
      write_error = write_near(s, {1, 2, 3}, &written);
      close_stream(s);
    }
    if (create_file("GONE.DAT", 1, &s) == 0) close_stream(s);
    delete_error = delete_file("GONE.DAT");
  });
  EXPECT_NE(link_plain, 0);
  EXPECT_EQ(link_new, 0x50);  // file exists
  EXPECT_EQ(link_delete, 0x02);  // file not found
  EXPECT_EQ(outside.read_file("SECRET.DAT"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(exists("LINK.DAT"));
  EXPECT_EQ(old_new, 0x50);  // file exists
  EXPECT_EQ(dir.read_file("OLD.DAT"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  for (uint16_t e : bad_names) EXPECT_NE(e, 0);
  // Counting the entries shows that the refused names left no file behind under some altered name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);  // LINK, OLD, NEW
  EXPECT_EQ(write_error, 0);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(dir.read_file("NEW.DAT"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(delete_error, 0);
  EXPECT_FALSE(exists("GONE.DAT"));
}

TEST_F(WritingDos, FreeSpaceFallsWithWritesAndAFullDiskCutsAWriteShort) {
  uint32_t before = 0, after = 0, released = 0;
  uint16_t written = 0;
  host::run_function(make(false, 1024), [&] {
    before = disk_free_bytes();
    Stream s = NO_STREAM;
    create_file("BIG.DAT", 1, &s);
    // Of 1500 bytes the disk takes 1024 and drops the other 476. All the space goes to data, so
    // creating the file must have used none.
    write_near(s, std::vector<uint8_t>(1500, 0xAB), &written);
    after = disk_free_bytes();
    close_stream(s);
    // Deleting after the close gives the 1024 bytes back.
    delete_file("BIG.DAT");
    released = disk_free_bytes();
  });
  EXPECT_EQ(before, 1024u);
  EXPECT_EQ(written, 1024);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(released, 1024u);
}

TEST_F(WritingDos, WriteProtectedDriveGoesToTheCriticalErrorHandler) {
  // Without a handler of the program's own DOS asks, and F fails the call.
  uint16_t dos_asked = 0;
  // The scripted F answers the question DOS prints, which makes the call return 53h instead of
  // ending the run.
  host::run_function(make(true, {}, "F"), [&] {
    Stream s = NO_STREAM;
    dos_asked = create_file("A.DAT", 1, &s);
  });
  EXPECT_EQ(dos_asked, 0x53);  // the critical-error handler answered Fail
  EXPECT_NE(machine->dos().standard_output().find("Write protect error writing drive A"), std::string::npos);
  EXPECT_NE(machine->dos().standard_output().find("Abort, Retry, Fail?"), std::string::npos);

  // With the program's handler nothing is asked: the handler sees DOS's error code.
  uint16_t created = 0, deleted = 0;
  // The value -2 is neither an error code nor the -1 that means no error, so a call that was never
  // reached can be told apart.
  int16_t seen_create = -2, seen_delete = -2, seen_after = -2;
  dir.write_file("OLD.DAT", "old");
  // This machine has no keys, so if DOS still asked, the run would stop there waiting for one.
  host::run_function(make(true), [&] {
    critical_error_handler_install();
    Stream s = NO_STREAM;
    created = create_file("A.DAT", 1, &s);
    seen_create = critical_error_taken();
    deleted = delete_file("OLD.DAT");
    seen_delete = critical_error_taken();
    // Taking the code also clears it, so the second call in a row gives -1.
    seen_after = critical_error_taken();
    critical_error_handler_remove();
  });
  EXPECT_EQ(created, 0x53);  // the critical-error handler answered Fail
  EXPECT_EQ(deleted, 0x53);  // the critical-error handler answered Fail
  EXPECT_EQ(seen_create, 0x00);  // write-protected disk
  EXPECT_EQ(seen_delete, 0x00);  // write-protected disk
  EXPECT_EQ(seen_after, -1);
  EXPECT_EQ(machine->dos().standard_output(), "");
  EXPECT_TRUE(exists("OLD.DAT"));
  EXPECT_FALSE(exists("A.DAT"));
  // Each interrupt vector takes four bytes, so number 24h lies at 90h, offset first and segment at
  // 92h. Both must be the DOS defaults again once the handler is removed.
  EXPECT_EQ(machine->peek16(0x24 * 4), sim::DOS_CRITICAL_DEFAULT_OFFSET);
  EXPECT_EQ(machine->peek16(0x24 * 4 + 2), sim::DOS_CODE_SEGMENT);
}

}  // namespace
