/*
 * Checks how many CPUs a process may use, from the affinity set and from cgroup quotas. Pure
 * parsers are fed literal file contents, the walk up the cgroup tree runs on a temporary
 * directory, and two tests ask the real kernel. Tests that change affinity or cgroup membership do
 * it in a throwaway thread or child process, so the test process keeps its own settings. Where the
 * machine lacks what a kernel test needs, that test skips.
 */
#include "platform/sys/cpu_count.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The first `count` CPUs of the calling thread's affinity set.
std::vector<int> first_allowed_cpus(size_t count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  // Scans upward from CPU 0 and stops early at `count`; fewer come back when the thread is allowed
  // fewer, so callers check the size.
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < count; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// usable_cpu_count() on a thread whose affinity set is exactly `cpus`.
unsigned count_on_thread_pinned_to(const std::vector<int>& cpus) {
  unsigned count = 0;
  // With pid 0, sched_setaffinity changes only the calling thread, so the restriction ends with
  // this one. The join comes before `count` is read and keeps the captured references alive.
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    // A failed assertion leaves only the lambda; `count` then stays 0, which matches no expected
    // value.
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    count = usable_cpu_count();
  }).join();
  return count;
}

// The affinity set bounds the count: one CPU gives 1, two give 2 (or less
// when this machine's cgroup quota is smaller still).
TEST(CpuCountTest, FollowsRestrictedAffinity) {
  const std::vector<int> cpus = first_allowed_cpus(2);
  EXPECT_EQ(count_on_thread_pinned_to({cpus[0]}), 1u);
  if (cpus.size() < 2) GTEST_SKIP() << "only one CPU allowed here";
  // Without a quota value_or(2) leaves the affinity bound alone; with a quota that rounds to 1,
  // one CPU is expected.
  EXPECT_EQ(count_on_thread_pinned_to(cpus), std::min(2u, process_cgroup_cpu_limit().value_or(2)));
}

TEST(CpuCountTest, ParseCpuMax) {
  // nullopt means that no limit could be derived, be it "max", a missing or zero period, or text
  // that is not a positive number. A fraction counts as a whole CPU: 50000/100000 gives 1.
  const std::pair<std::string_view, std::optional<unsigned>> cases[] = {
      {"max 100000\n", std::nullopt},
      {"100000 100000\n", 1},
      {"150000 100000\n", 2},  // rounded up
      {"50000 100000\n", 1},
      {"400000 100000", 4},
      {"1 100000\n", 1},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"abc 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"-5 100000\n", std::nullopt},
  };
  for (auto [text, cpus] : cases) EXPECT_EQ(parse_cpu_max(text), cpus) << text;
}

TEST(CpuCountTest, ParseCfsQuota) {
  // Version 1 keeps quota and period in separate files and writes -1 for no quota. 250000/100000
  // is 2.5, so 3 CPUs.
  const std::tuple<std::string_view, std::string_view, std::optional<unsigned>> cases[] = {
      {"-1\n", "100000\n", std::nullopt}, {"300000\n", "100000\n", 3},      {"250000\n", "100000\n", 3},
      {"20000\n", "100000\n", 1},         {"\n", "100000\n", std::nullopt}, {"100000\n", "x\n", std::nullopt},
  };
  for (auto [quota, period, cpus] : cases) EXPECT_EQ(parse_cfs_quota(quota, period), cpus) << quota;
}

// The cgroups come from the own cgroup lines matched against the mounts.
TEST(CpuCountTest, FindCpuCgroups) {
  struct Case {
    std::string_view name, cgroup, mountinfo;
    std::vector<CpuCgroup> expected;
  };
  // In a mountinfo line the fourth field is the part of the hierarchy that is mounted and the
  // fifth is where. The former is cut from the own cgroup path: /docker/abc/sub under a mount of
  // /docker/abc leaves /sub.
  const Case cases[] = {
      {"pure v2, nested cgroup",
       "0::/user.slice/session-3.scope\n",
       "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
       {{CgroupVersion::V2, "/sys/fs/cgroup", "/user.slice/session-3.scope"}}},
      {"hybrid, cpu and cpuacct mounted apart; cpuset is not cpu",
       "3:cpuset:/\n2:cpuacct:/\n1:cpu:/\n0::/\n",
       "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
       "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
       "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
       "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{CgroupVersion::V1, "/sys/fs/cgroup/cpu", ""}, {CgroupVersion::V2, "/sys/fs/cgroup/unified", ""}}},
      {"v1 in a container: the mount shows only the container's part",
       "5:cpu,cpuacct:/docker/abc/sub\n",
       "40 30 0:40 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro shared:9 - cgroup cgroup rw,cpu,cpuacct\n",
       {{CgroupVersion::V1, "/sys/fs/cgroup/cpu,cpuacct", "/sub"}}},
      {"own cgroup outside the mounted part",
       "0::/elsewhere\n",
       "30 1 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {}},
      {"cgroup v2 not mounted", "0::/a\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_cpu_cgroups(c.cgroup, c.mountinfo), c.expected) << c.name;
}

// The walk goes from the own cgroup up to the mount and takes the smallest
// quota; levels without a quota file or with none set do not count.
TEST(CpuCountTest, CgroupLimitIsSmallestOnTheWayUp) {
  const TempDir root;
  fs::create_directories(root.path / "a/b/c");
  write_file(root.path / "a/cpu.max", "300000 100000\n");
  write_file(root.path / "a/b/cpu.max", "max 100000\n");
  write_file(root.path / "a/b/c/cpu.max", "500000 100000\n");
  // The levels give 5, no limit and 3 from the bottom up, so the parent's 3 wins.
  EXPECT_EQ(cgroup_cpu_limit({CgroupVersion::V2, root.path, "/a/b/c"}), 3u);
  EXPECT_EQ(cgroup_cpu_limit({CgroupVersion::V2, root.path, "/a/b"}), 3u);
  write_file(root.path / "cpu.max", "120000 100000\n");  // the mount itself counts too
  EXPECT_EQ(cgroup_cpu_limit({CgroupVersion::V2, root.path, "/a/b/c"}), 2u);
  // The cpu.max files mean nothing to version 1, which looks for the cfs files written below.
  EXPECT_EQ(cgroup_cpu_limit({CgroupVersion::V1, root.path, "/a/b/c"}), std::nullopt);

  write_file(root.path / "a/b/cpu.cfs_quota_us", "-1\n");
  write_file(root.path / "a/b/cpu.cfs_period_us", "100000\n");
  write_file(root.path / "a/cpu.cfs_quota_us", "150000\n");
  write_file(root.path / "a/cpu.cfs_period_us", "100000\n");
  // The -1 in b sets no limit, so a decides: 150000/100000 rounds up to 2.
  EXPECT_EQ(cgroup_cpu_limit({CgroupVersion::V1, root.path, "/a/b"}), 2u);
}

// Real kernel: a child moved into a fresh cgroup v1 with a 1.5 CPU quota
// counts 2 CPUs (or 1 when only one is allowed).
TEST(CpuCountTest, RealCgroupV1Quota) {
  const std::vector<CpuCgroup> cgroups =
      find_cpu_cgroups(read_file("/proc/self/cgroup"), read_file("/proc/self/mountinfo"));
  const auto v1 = std::ranges::find(cgroups, CgroupVersion::V1, &CpuCgroup::version);
  if (v1 == cgroups.end()) GTEST_SKIP() << "no cgroup v1 cpu controller here";
  // The pid keeps test processes running at the same time out of each other's cgroup.
  const fs::path dir = fs::path(v1->mount_point + v1->relative_path) / ("quorvel-test-" + std::to_string(getpid()));
  std::error_code error;
  if (!fs::create_directory(dir, error)) GTEST_SKIP() << "cannot make a cgroup: " << error.message();
  write_file(dir / "cpu.cfs_period_us", "100000");
  write_file(dir / "cpu.cfs_quota_us", "150000");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must join the cgroup before counting, or the quota would not apply to it.
    write_file(dir / "cgroup.procs", std::to_string(getpid()));
    // _exit skips the exit handlers and buffered output inherited from the parent. The count
    // travels as the exit status, which holds only 8 bits.
    _exit(static_cast<int>(usable_cpu_count()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A cgroup can be removed only once no process lives in it, hence after waitpid. Removing it
  // before the status checks cleans up even if the child crashed.
  fs::remove(dir, error);
  ASSERT_TRUE(WIFEXITED(status));
  const unsigned allowed = static_cast<unsigned>(first_allowed_cpus(2).size());
  EXPECT_EQ(static_cast<unsigned>(WEXITSTATUS(status)), std::min(2u, allowed));
}

}  // namespace
}  // namespace quorvel
