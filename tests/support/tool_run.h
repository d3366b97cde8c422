// What the tests of the built vemra-tune share: the bundled example it runs
// on, and the environment of a run.
#ifndef VEMRA_TESTS_SUPPORT_TOOL_RUN_H_
#define VEMRA_TESTS_SUPPORT_TOOL_RUN_H_

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

namespace vemra_test {

// The example's SoC version and its fusion library file's name.
inline const std::string kExampleSoc = "Qorv910B";
inline const std::string kExampleBankFile = kExampleSoc + "_gradient_fusion.json";

// What a run of the tool ended with and wrote.
struct ToolRun {
  int status = -1;  // the exit status; 128 + N after a death by signal N
  std::string out;
  std::string err;
};

// The test's environment without the tool's variables (HOME, TMPDIR,
// TUNE_BANK_PATH, VEMRA_SOC_VERSION, VEMRA_LOG_LEVEL) and without those
// named in `also` ("NAME="), then `home`, `tmp` and `env`.
inline std::vector<std::string> ToolEnvironment(const std::string &home, const std::string &tmp,
                                                const std::vector<std::string> &env,
                                                const std::vector<std::string> &also = {}) {
  std::vector<std::string> names = {
      "HOME=", "TUNE_BANK_PATH=", "VEMRA_SOC_VERSION=", "VEMRA_LOG_LEVEL=", "TMPDIR="};
  names.insert(names.end(), also.begin(), also.end());
  std::vector<std::string> environment;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool ours = false;
    for (const std::string &name : names) ours = ours || entry.rfind(name, 0) == 0;
    if (!ours) environment.push_back(entry);
  }
  environment.push_back("HOME=" + home);
  environment.push_back("TMPDIR=" + tmp);
  environment.insert(environment.end(), env.begin(), env.end());
  return environment;
}

// The command line of a run: the emulator of a cross build (`launcher`, its
// words separated by \x1f; empty natively), the tool, its arguments.
inline std::vector<std::string> ToolCommand(const std::string &launcher, const std::string &tool,
                                            const std::vector<std::string> &args) {
  std::vector<std::string> words;
  for (size_t start = 0; start < launcher.size();) {
    const size_t end = std::min(launcher.find('\x1f', start), launcher.size());
    words.push_back(launcher.substr(start, end - start));
    start = end + 1;
  }
  words.push_back(tool);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The texts as execve() takes them, ending with a null pointer; they must
// outlive the result.
inline std::vector<char *> ExecList(std::vector<std::string> &texts) {
  std::vector<char *> list;
  for (std::string &text : texts) list.push_back(&text[0]);
  list.push_back(nullptr);
  return list;
}

}  // namespace vemra_test

#endif  // VEMRA_TESTS_SUPPORT_TOOL_RUN_H_
