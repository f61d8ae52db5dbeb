// How many CPUs this process may use: its CPU affinity set, capped by any
// control-group CPU quota on the way from its own cgroup up to the root. The
// runtime sizes its worker pool with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The CPUs in the calling thread's affinity set (the process's, when called
// from the main thread at start), capped by the smallest cgroup CPU quota that
// applies, rounded up; at least 1. Unreadable cgroup files count as no quota.
[[nodiscard]] unsigned usable_cpu_count();

enum class CgroupVersion : uint8_t { V1, V2 };

// The cgroup of this process in one hierarchy that can carry a CPU quota.
struct CpuCgroup {
  CgroupVersion version;
  std::string mount_point;    // where the hierarchy is mounted; the walk up stops here
  std::string relative_path;  // the own cgroup below mount_point: "" or "/a/b"

  bool operator==(const CpuCgroup&) const = default;
};

// The cgroups that can limit this process's CPU time, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: the cgroup v2 one, and the
// cgroup v1 one of the "cpu" controller. Hierarchies that are not mounted,
// or where the own cgroup lies outside the mounted part, are left out.
[[nodiscard]] std::vector<CpuCgroup> find_cpu_cgroups(std::string_view proc_self_cgroup, std::string_view mountinfo);

// The smallest CPU quota, in whole CPUs rounded up, of the cgroup and each of
// its ancestors up to the mount point; empty when none of them sets one.
[[nodiscard]] std::optional<unsigned> cgroup_cpu_limit(const CpuCgroup& cgroup);

// The smallest cgroup CPU quota over every hierarchy of this process; empty
// when there is none or the cgroup files cannot be read.
[[nodiscard]] std::optional<unsigned> process_cgroup_cpu_limit();

// CPUs granted by the text of a cgroup v2 cpu.max file ("max 100000" or
// "QUOTA PERIOD" in microseconds); empty for "max" and for malformed text.
[[nodiscard]] std::optional<unsigned> parse_cpu_max(std::string_view text);

// CPUs granted by the texts of cgroup v1 cpu.cfs_quota_us and
// cpu.cfs_period_us; empty for the quota -1 (unlimited) and malformed text.
[[nodiscard]] std::optional<unsigned> parse_cfs_quota(std::string_view quota_text, std::string_view period_text);

}  // namespace quorvel
