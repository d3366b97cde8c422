// Files the tool writes for the user besides its report (the page, the plan
// trace): written whole or not at all.
#ifndef VEMRA_TOOLS_BASE_OUTPUT_FILE_H_
#define VEMRA_TOOLS_BASE_OUTPUT_FILE_H_

#include <string>

namespace vemra {
namespace tools {

// Writes `text` to `path` through a temporary file in the same directory
// that replaces it by rename, then syncs the directory: on failure `path`
// keeps what it held before, no temporary file is left, *error says why
// ("cannot write the <what> <path>: <reason>") and false is returned. A link
// stays a link (the file it points to is replaced); a pipe or a device
// (/dev/stdout, a named pipe) takes the text as it is written and is never
// replaced by a file. The new file gets the modes the umask lets through.
bool WriteOutputFile(const std::string &path, const std::string &text, const std::string &what,
                     std::string *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_BASE_OUTPUT_FILE_H_
