// Calls the library the way a host does and checks one result.
#include <vemra/gradient_split_tune.h>

#include <cstdio>

int main() {
  std::vector<std::vector<uint64_t>> time;
  std::vector<BPTimeInfo> bpTimeInfo;
  const int ret = CheckTimeSd(time, bpTimeInfo);
  std::printf("CheckTimeSd on an empty matrix: %d\n", ret);
  return ret == TUNE_ERR_INVALID ? 0 : 1;
}
