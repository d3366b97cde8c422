// The tool is the log component of its process: CheckLogLevel and
// DlogRecord are defined here and pass every line on to the next log
// component in the process (the platform's, or the stand-in). While a
// LogMute is alive nothing is passed on and every level reads as disabled,
// so stage functions called again for the report do not repeat their lines.
// While a LogHold is alive the lines are kept instead of passed on, so that
// a caller can show them only when the call they come from failed.
// The library's stability warnings (one per gradient) are held back unless
// info lines are shown: RelayHeldLines() passes up to three on as they are,
// and more as one summary line.
#ifndef VEMRA_TOOLS_LOG_RELAY_H_
#define VEMRA_TOOLS_LOG_RELAY_H_

#include <cstddef>
#include <string>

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
// Passes the held stability warnings on: up to kRelayedWarnings as they
// are, more as one line with their count and the largest deviations.
// `unit` names the stamps' unit ("ns" once converted); empty: stamp units.
void RelayHeldLines(const std::string &unit = std::string());

constexpr size_t kRelayedWarnings = 3;

// Drops the held stability warnings unseen. A run starts with it, so that it
// relays only its own: a run that writes a rank summary keeps its warnings
// back (the tuning from the summary draws them again), and in a process that
// runs the tool several times they would be counted in the next run.
void DropHeldLines();

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_LOG_RELAY_H_
