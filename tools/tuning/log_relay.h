// The tool is the log component of its process: CheckLogLevel and
// DlogRecord are defined here and pass every line on to the next log
// component in the process (the platform's, or the stand-in). While a
// LogMute is alive nothing is passed on and every level reads as disabled,
// so stage functions called again for the report do not repeat their lines.
// While a LogHold is alive the lines are kept instead of passed on, so that
// a caller can show them only when the call they come from failed.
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

// Keeps the lines written while it is alive (levels read as the next
// component says); Release() passes them on in order, and the lines not
// released are dropped with the hold. Holds do not nest.
class LogHold {
 public:
  LogHold();
  ~LogHold();
  LogHold(const LogHold &) = delete;
  LogHold &operator=(const LogHold &) = delete;

  void Release();
};

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_LOG_RELAY_H_
