// Checks of the inputs before the library runs: each failure becomes a
// Diagnosis that names the user's file, says what is wrong in the user's
// terms and what to do. The checks stop runs that the library would refuse
// with lines of its own internals, and runs that would write wrong numbers.
#ifndef VEMRA_TOOLS_CHECKS_CHECKS_H_
#define VEMRA_TOOLS_CHECKS_CHECKS_H_

#include <string>
#include <vector>

#include "tools/base/quote.h"
#include "tools/inputs/profile_reader.h"
#include "tools/report/diagnosis.h"

namespace vemra {
namespace tools {

// The op names of loop 0's redirect tasks, in order: the run's gradients.
std::vector<std::string> GradientNames(const Profile &profile);

// One model, at least four loops, redirect tasks in every loop, the same
// redirect tasks in every loop, and no redirect task that starts before the
// previous one ended. `source` names the profile.
bool CheckProfile(const Profile &profile, const std::string &source, Diagnosis *diagnosis);

// A trace's no_redirect diagnosis in the trace's terms: with --redirect,
// that its glob `redirect` matches no event name, with the closest names
// and their counts; without it, how --redirect or --field op_type=PATH
// names the redirect tasks. Other diagnoses stay as they are.
void ExplainNoRedirectInTrace(const Profile &profile, const std::string &source,
                              const std::string &redirect, Diagnosis *diagnosis);

// A list for a message: the first ten items and, when there are more, how
// many in all.
std::string ListText(const std::vector<std::string> &items);

// How the library refuses an input file that is not a regular file: the
// exit status and error kind of the diagnosis, which part of the library
// refuses it, its line, and what to do.
struct NotRegularFile {
  int status;
  const char *error;
  const char *refuser;  // "the library's update"
  std::string line;     // the library's words, without the log prefix
  std::string advice;
};

// Reads `path` whole as the library reads its inputs: opened without
// blocking, only a regular file. Anything else is refused at once: false
// with *diagnosis made from `refusal`. False with *error (an errno) when the
// file cannot be opened or read; then *diagnosis is left to the caller.
bool ReadLibraryInput(const std::string &path, const NotRegularFile &refusal, std::string *content,
                      int *error, Diagnosis *diagnosis);

// Quoted() of each text.
std::vector<std::string> QuotedAll(const std::vector<std::string> &texts);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CHECKS_CHECKS_H_
