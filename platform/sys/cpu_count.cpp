#include "platform/sys/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <thread>

#include "platform/base/number.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/open_file.hpp"

namespace quorvel {
namespace {

// Enough for /proc/self/mountinfo on a busy host; cgroup files are far smaller.
constexpr size_t MAX_FILE_TEXT = 1 << 20;
// Kernels may be built for this many CPUs at most (CONFIG_NR_CPUS).
constexpr size_t MAX_CPU_SET_BITS = 1 << 16;

// The file's text, cut at MAX_FILE_TEXT; none when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path) {
  const Result<UniqueFd> fd = open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  const Result<ReadToEnd> read = read_to_end(fd->get(), MAX_FILE_TEXT);
  if (!read) return std::nullopt;
  return std::string(as_text(read->kept));
}

std::string_view trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\n") - begin + 1);
}

std::optional<int64_t> parse_int(std::string_view text) { return parse_decimal<int64_t>(trim(text)); }

// Splits `text` at `separator`; the last piece runs to the end.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

bool has_token(std::string_view comma_list, std::string_view token) {
  const std::vector<std::string_view> tokens = split(comma_list, ',');
  return std::ranges::find(tokens, token) != tokens.end();
}

std::optional<unsigned> cpus_for_quota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<int64_t>(cpus, UINT_MAX));
}

std::optional<unsigned> affinity_cpu_count() {
  // The set must be at least as large as the kernel's; grow it until it is.
  for (size_t bits = 1024; bits <= MAX_CPU_SET_BITS; bits *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(bits), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return std::nullopt;
    const size_t size = CPU_ALLOC_SIZE(bits);
    if (sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// The quota that one cgroup directory sets, if any.
std::optional<unsigned> directory_cpu_limit(CgroupVersion version, const std::string& dir) {
  if (version == CgroupVersion::V2) {
    const std::optional<std::string> cpu_max = read_text_file(dir + "/cpu.max");
    return cpu_max ? parse_cpu_max(*cpu_max) : std::nullopt;
  }
  const std::optional<std::string> quota = read_text_file(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read_text_file(dir + "/cpu.cfs_period_us");
  return quota && period ? parse_cfs_quota(*quota, *period) : std::nullopt;
}

// One line of /proc/self/mountinfo: the fields this file needs.
struct Mount {
  std::string_view root;
  std::string_view mount_point;
  std::string_view fs_type;
  std::string_view super_options;
};

std::optional<Mount> parse_mount_line(std::string_view line) {
  // "ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER_OPTIONS"
  const std::vector<std::string_view> fields = split(line, ' ');
  const auto dash = std::ranges::find(fields, std::string_view("-"));
  if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4) return std::nullopt;
  return Mount{fields[3], fields[4], dash[1], dash[3]};
}

// The own cgroup path made relative to a mount of its hierarchy, or empty
// when the mount shows only a part of the hierarchy that does not hold it.
std::optional<std::string> path_below(std::string_view mount_root, std::string_view cgroup_path) {
  if (mount_root == "/") return std::string(cgroup_path == "/" ? "" : cgroup_path);
  if (!cgroup_path.starts_with(mount_root)) return std::nullopt;
  const std::string_view rest = cgroup_path.substr(mount_root.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return std::string(rest);
}

}  // namespace

std::optional<unsigned> parse_cpu_max(std::string_view text) {
  const std::vector<std::string_view> fields = split(trim(text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  const std::optional<int64_t> quota = parse_int(fields[0]);
  const std::optional<int64_t> period = parse_int(fields[1]);
  return quota && period ? cpus_for_quota(*quota, *period) : std::nullopt;
}

std::optional<unsigned> parse_cfs_quota(std::string_view quota_text, std::string_view period_text) {
  const std::optional<int64_t> quota = parse_int(quota_text);
  const std::optional<int64_t> period = parse_int(period_text);
  return quota && period ? cpus_for_quota(*quota, *period) : std::nullopt;
}

std::vector<CpuCgroup> find_cpu_cgroups(std::string_view proc_self_cgroup, std::string_view mountinfo) {
  // "ID:CONTROLLERS:PATH"; cgroup v2 is "0::PATH".
  std::optional<std::string_view> v2_path;
  std::optional<std::string_view> v1_cpu_path;
  for (std::string_view line : split(proc_self_cgroup, '\n')) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) v2_path = path;
    if (has_token(controllers, "cpu")) v1_cpu_path = path;
  }

  std::vector<CpuCgroup> found;
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::optional<Mount> mount = parse_mount_line(line);
    if (!mount) continue;
    std::optional<std::string_view> own_path;
    CgroupVersion version = CgroupVersion::V2;
    if (mount->fs_type == "cgroup2") {
      own_path = v2_path;
    } else if (mount->fs_type == "cgroup" && has_token(mount->super_options, "cpu")) {
      own_path = v1_cpu_path;
      version = CgroupVersion::V1;
    }
    if (!own_path) continue;
    std::optional<std::string> relative = path_below(mount->root, *own_path);
    if (!relative) continue;
    CpuCgroup cgroup{version, std::string(mount->mount_point), std::move(*relative)};
    // A hierarchy mounted twice is walked once.
    if (std::ranges::find(found, cgroup) == found.end()) found.push_back(std::move(cgroup));
  }
  return found;
}

std::optional<unsigned> cgroup_cpu_limit(const CpuCgroup& cgroup) {
  std::optional<unsigned> smallest;
  std::string relative = cgroup.relative_path;
  for (;;) {
    const std::optional<unsigned> limit = directory_cpu_limit(cgroup.version, cgroup.mount_point + relative);
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    if (relative.empty()) return smallest;
    const size_t parent_end = relative.rfind('/');
    relative.resize(parent_end == std::string::npos ? 0 : parent_end);
  }
}

std::optional<unsigned> process_cgroup_cpu_limit() {
  const std::optional<std::string> cgroups = read_text_file("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read_text_file("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  std::optional<unsigned> smallest;
  for (const CpuCgroup& cgroup : find_cpu_cgroups(*cgroups, *mountinfo)) {
    const std::optional<unsigned> limit = cgroup_cpu_limit(cgroup);
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
  }
  return smallest;
}

unsigned usable_cpu_count() {
  unsigned count = affinity_cpu_count().value_or(std::thread::hardware_concurrency());
  if (const std::optional<unsigned> limit = process_cgroup_cpu_limit()) count = std::min(count, *limit);
  return std::max(count, 1u);
}

}  // namespace quorvel
