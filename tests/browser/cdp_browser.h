// Headless Chromium driven through the DevTools protocol over a pipe
// (--remote-debugging-pipe): commands go to the browser's descriptor 3 and
// answers and events come from its descriptor 4, one JSON message each,
// ended by a NUL byte.
#ifndef VEMRA_TESTS_BROWSER_CDP_BROWSER_H_
#define VEMRA_TESTS_BROWSER_CDP_BROWSER_H_

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vemra_test {

class Browser {
 public:
  // The browser to run: $VEMRA_CHROMIUM, else chromium on PATH; empty when
  // there is none.
  static std::string Find();

  Browser() = default;
  ~Browser();
  Browser(const Browser &) = delete;
  Browser &operator=(const Browser &) = delete;

  // Starts `executable` headless with a fresh profile in `profile_dir`; its
  // standard error goes to profile_dir/chromium.log.
  bool Start(const std::string &executable, const std::string &profile_dir, std::string *error);

  // Sends a command (to a page's session when `session` is given) and
  // returns its answer: {"result": ...} or {"error": ...}. Events that arrive
  // meanwhile are kept in events().
  nlohmann::json Call(const std::string &method,
                      const nlohmann::json &params = nlohmann::json::object(),
                      const std::string &session = "");

  // Waits for the event `method` of `session`, looking first at the events
  // kept from index `from` on; false when the browser went away or stayed
  // silent too long.
  bool WaitFor(const std::string &method, const std::string &session, size_t from = 0);

  const std::vector<nlohmann::json> &events() const { return events_; }

  // Closes the browser and waits for it; killed when it does not go.
  void Stop();

 private:
  bool Send(const nlohmann::json &message);
  bool Receive(nlohmann::json *message);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::vector<nlohmann::json> events_;
};

}  // namespace vemra_test

#endif  // VEMRA_TESTS_BROWSER_CDP_BROWSER_H_
