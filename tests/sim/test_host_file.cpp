// Files of the simulated drive are opened beneath its folder in one step: nothing reached
// through "..", an absolute path or a symbolic link, nothing but regular files (a FIFO must
// not hold the machine), with the kernel's openat2 and with the component walk alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/host/host_run.h"
#include "platform/platform.h"
#include "sim/host_file.h"
#include "tests/support/scenario.h"

namespace {

class OpenBeneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { sim::use_component_walk_only(GetParam()); }
  void TearDown() override { sim::use_component_walk_only(false); }
};

TEST_P(OpenBeneath, OpensRegularFilesInsideAndNothingElse) {
  testkit::TempDir outside;
  outside.write_file("SECRET.DAT", "secret");
  testkit::TempDir drive;
  drive.write_file("A.DAT", "inside");
  std::filesystem::create_directory(drive.path() + "/SUB");
  drive.write_file("SUB/B.DAT", "below");
  std::filesystem::create_symlink(outside.path() + "/SECRET.DAT", drive.path() + "/OUT.DAT");
  std::filesystem::create_symlink("A.DAT", drive.path() + "/SAME.DAT");
  std::filesystem::create_symlink(outside.path(), drive.path() + "/OUTDIR");
  ASSERT_EQ(mkfifo((drive.path() + "/PIPE.DAT").c_str(), 0600), 0);
  const std::string relative_out = "../" + std::filesystem::path(outside.path()).filename().string() + "/SECRET.DAT";

  const sim::UniqueFd dir = sim::open_folder(drive.path());
  ASSERT_TRUE(dir);
  const struct {
    std::string name;
    bool opens;
  } cases[] = {
      {"A.DAT", true},
      {"SUB/B.DAT", true},
      {"OUT.DAT", false},          // a link out of the folder
      {"SAME.DAT", false},         // any link: the drive holds plain files only
      {"OUTDIR/SECRET.DAT", false},
      {relative_out, false},
      {"SUB/../A.DAT", false},
      {outside.path() + "/SECRET.DAT", false},
      {"PIPE.DAT", false},         // refused, not waited on
      {"SUB", false},              // a folder is not a file
      {"NONE.DAT", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::UniqueFd fd = sim::open_beneath(dir.get(), c.name, O_RDONLY);
    EXPECT_EQ(bool(fd), c.opens) << std::strerror(errno);
    if (fd) {
      char buf[16] = {};
      const ssize_t n = read(fd.get(), buf, sizeof buf);
      EXPECT_GT(n, 0);
      EXPECT_NE(std::string(buf), "secret");
    }
  }
  // The folder itself when asked for one; and files are created beneath with the mode given.
  EXPECT_TRUE(sim::open_beneath(dir.get(), "SUB", O_RDONLY | O_DIRECTORY));
  const sim::UniqueFd made = sim::open_beneath(dir.get(), "SUB/NEW.DAT", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made) << std::strerror(errno);
  struct stat st{};
  ASSERT_EQ(fstat(made.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(sim::open_beneath(dir.get(), "OUTDIR/NEW.DAT", O_WRONLY | O_CREAT, 0600));
  EXPECT_FALSE(std::filesystem::exists(outside.path() + "/NEW.DAT"));
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, OpenBeneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "component_walk" : "openat2"; });

// Through the DOS services: a FIFO or a link given a data file's name is never opened.
TEST(DosDrive, OpensNoFifoAndNoLinkUnderADataFileName) {
  testkit::TempDir drive;
  drive.write_file("GOOD.DAT", "good");
  ASSERT_EQ(mkfifo((drive.path() + "/PIPE.DAT").c_str(), 0600), 0);
  std::filesystem::create_symlink("/etc/passwd", drive.path() + "/LINK.DAT");
  sim::MachineConfig config;
  config.directory = drive.path();
  sim::Machine machine(config);
  bool good = false, pipe = true, link = true;
  host::run_function(machine, [&] {
    Stream s = open_for_reading("GOOD.DAT");
    good = s != NO_STREAM;
    if (good) close_stream(s);
    pipe = open_for_reading("PIPE.DAT") != NO_STREAM;
    link = open_for_reading("LINK.DAT") != NO_STREAM;
  });
  EXPECT_TRUE(good);
  EXPECT_FALSE(pipe);
  EXPECT_FALSE(link);
}

}  // namespace
