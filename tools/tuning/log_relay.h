// The tool is the log component of its process: CheckLogLevel and
// DlogRecord are defined here and pass every line on to the next log
// component in the process (the platform's, or the stand-in). While a
// LogMute is alive nothing is passed on and every level reads as disabled,
// so stage functions called again for the report do not repeat their lines.
#ifndef VEMRA_TOOLS_LOG_RELAY_H_
#define VEMRA_TOOLS_LOG_RELAY_H_

namespace vemra {
namespace tools {

class LogMute {
 public:
  LogMute();
  ~LogMute();
  LogMute(const LogMute &) = delete;
  LogMute &operator=(const LogMute &) = delete;
};

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_LOG_RELAY_H_
