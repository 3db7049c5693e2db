#include "platform/os/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vocanta::cpu {
namespace {

TEST(CpuCountTest, ReadsTheCgroupQuota) {
  const struct {
    const char* text;
    std::optional<int> cpus;
  } cases[] = {
      {"max 100000", std::nullopt}, {"200000 100000", 2},         {"150000 100000", 2},
      {"50000 100000", 1},          {"100000 100000\n", 1},       {"", std::nullopt},
      {"abc 100000", std::nullopt}, {"200000", std::nullopt},     {"-1 100000", std::nullopt},
      {"200000 0", std::nullopt},   {"12x 100000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cpusFromCpuMax(c.text), c.cpus);
  }
}

// Regression: a process pinned to two CPUs counted every CPU of the machine and started a
// compute thread for each.
TEST(CpuCountTest, CountsOnlyTheCpusOfTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two CPUs";
  EXPECT_LE(usableCpus(), CPU_COUNT(&mine));
  // Pinned in a child, so this process keeps its own mask.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof(one), &one) != 0) _exit(2);
    _exit(usableCpus() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vocanta::cpu
