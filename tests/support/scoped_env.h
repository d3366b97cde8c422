// An environment variable set (or, with a null value, unset) for one test,
// with its old value put back afterwards.
#ifndef VEMRA_TESTS_SUPPORT_SCOPED_ENV_H_
#define VEMRA_TESTS_SUPPORT_SCOPED_ENV_H_

#include <cstdlib>
#include <string>

namespace vemra_test {

class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  bool had_;
  std::string old_;
};

}  // namespace vemra_test

#endif  // VEMRA_TESTS_SUPPORT_SCOPED_ENV_H_
