// The shared library exports the eight interface functions and nothing else.
// "Ss" in a name is the old std::string; the new one would show "cxx11".
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Gives the name column of nm's output. In the posix format a line starts with the symbol name and
// a space, so the cut at the first space keeps only the name. If the pipe cannot be opened the set
// stays empty, and the comparison in the test then fails.
std::set<std::string> DefinedDynamicSymbols(const std::string &library) {
  std::set<std::string> symbols;
  const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string entry(line);
    symbols.insert(entry.substr(0, entry.find(' ')));
  }
  // A non-zero exit of nm is reported here, so a failed listing does not pass for a library
  // without exports.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return symbols;
}

TEST(ExportsTest, ExactlyTheInterfaceFunctions) {
  // C++ parameter types are part of a mangled name, so changing one changes the entry here.
  // VemraGradientFusionTune is unmangled, and a changed signature does not show in it.
  const std::set<std::string> expected = {
      "VemraGradientFusionTune",
      "_Z11CheckTimeSdRKSt6vectorIS_ImSaImEESaIS1_EERS_I10BPTimeInfoSaIS6_EE",
      "_Z22GetBPTimeFromProfilingRKSt6vectorIS_I15ProfilingMetricSaIS0_EESaIS2_EERS_"
      "I10BPTimeInfoSaIS7_EE",
      "_Z14FileStreamReadSsRSt6vectorI12GradientNodeSaIS0_EE",
      "_Z15GetGradientInfoRKSt6vectorI12GradientNodeSaIS0_EERKS_I10BPTimeInfoSaIS5_EERS_"
      "I12GradientInfoSaISA_EE",
      "_Z15GetGradientNodeRKSt6vectorIS_I15ProfilingMetricSaIS0_EESaIS2_EESsRS_"
      "I12GradientInfoSaIS7_EE",
      "_Z13GetSocVersionRSs",
      "_Z17GetTuneFusionPathRSs",
  };
  const std::set<std::string> ours = DefinedDynamicSymbols(VEMRA_LIBRARY_FILE);
  EXPECT_EQ(ours, expected);
  for (const std::string &symbol : ours) {
    EXPECT_EQ(symbol.find("cxx11"), std::string::npos) << symbol << " carries the new string ABI";
  }
}

}  // namespace
