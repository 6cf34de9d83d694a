// Running a built host tool as a user would: its arguments quoted for the shell, no input,
// standard output and error caught in files of a scratch folder.
#pragma once
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testkit {

struct ToolResult {
  int status;  // the exit status, -1 when the tool did not exit
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// This build's tree and its host tools (the test build names the tree).
inline const std::string BUILD = ROMFLASH_BUILD_DIR;
inline const std::string SIM = BUILD + "/tools/romflash-sim";
inline const std::string DAT = BUILD + "/tools/romflash-dat";

// `scratch` is a folder the two output files may be written to.
inline ToolResult run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& scratch) {
  std::string command = quoted(tool);
  for (const std::string& a : args) command += " " + quoted(a);
  const std::string out = scratch + "/.out", err = scratch + "/.err";
  const int raw = std::system((command + " </dev/null >" + quoted(out) + " 2>" + quoted(err)).c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

}  // namespace testkit
