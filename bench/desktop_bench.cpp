// What a clipboard request costs each desktop's tools: quorvel's GNOME
// wl-copy and wl-paste through the shell extension on a headless GNOME
// Shell, against wl-clipboard's on a headless sway, the same requests in
// turns (set, then get of what was set), each run as its desktop's user
// with the environment the service gives it. The service's own part is the
// same on every desktop and is measured in e2e_bench. Prints one Markdown
// table of medians and 99th percentiles; needs root.
//
//   build/bench/bench/desktop_bench [--rounds=N]
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/sys/process.hpp"
#include "tests/bus/fake_shell.hpp"
#include "tests/shell/gnome_desktop.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_users.hpp"

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Desktop {
  const char* name;
  uid_t uid;
  std::string tools;  // the folder of wl-copy and wl-paste
  std::vector<EnvVar> env;
};

// One run of `tool` as the desktop's user, fed `input`; its time, or a
// negative one when it failed.
double run_ms(const Desktop& desktop, std::vector<std::string> argv, std::string_view input, Bytes* out) {
  argv[0] = desktop.tools + "/" + argv[0];
  const auto started = Clock::now();
  Result<Child> child = spawn_child({.argv = std::move(argv),
                                     .env = desktop.env,
                                     .env_base = EnvBase::Empty,
                                     .in = input.empty() ? Stdio::Null : Stdio::Pipe,
                                     .out = out ? Stdio::Pipe : Stdio::Null,
                                     .err = Stdio::Null,
                                     .input = as_bytes(input),
                                     .as_user = bare_credentials(desktop.uid),
                                     .working_dir = "/"});
  if (!child) return -1;
  Result<FinishedChild> run =
      finish_child(*child, {.stdout_limit = out ? size_t{2} << 20 : 0, .deadline = Deadline::after(10s)});
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!run || run->timed_out || !run->status.success()) return -1;
  if (out) *out = std::move(run->out.kept);
  return ms;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

int run(int argc, char** argv) {
  int rounds = 40;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--rounds=")) rounds = std::atoi(argv[i] + 9);
  }
  if (Status entered = enter_private_run(); !entered) {
    std::fprintf(stderr, "desktop_bench: a private /run (run it as root): %s\n", entered.error().log_form().c_str());
    return 1;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::vector<uid_t> ids = unused_ids(2);
  TempDir dir;
  Result<std::unique_ptr<GnomeDesktop>> gnome = GnomeDesktop::start(dir.path, ids[0]);
  if (!gnome) {
    std::fprintf(stderr, "desktop_bench: GNOME Shell: %s\n", gnome.error().log_form().c_str());
    return 1;
  }
  Result<HeadlessSway> sway = HeadlessSway::start({.uid = ids[1]});
  if (!sway) {
    std::fprintf(stderr, "desktop_bench: sway: %s\n", sway.error().log_form().c_str());
    return 1;
  }
  std::vector<EnvVar> gnome_env = (*gnome)->user_env();
  gnome_env.push_back({"PATH", DEFAULT_PATH});
  const std::string sway_runtime = std::filesystem::path(sway->wayland_display()).parent_path().string();
  const Desktop desktops[] = {
      {"sway (wl-clipboard)",
       ids[1],
       "/usr/bin",
       {{"PATH", DEFAULT_PATH}, {"XDG_RUNTIME_DIR", sway_runtime}, {"WAYLAND_DISPLAY", sway->wayland_display()}}},
      {"GNOME (quorvel's tools, the extension)", ids[0], gnome_tools_dir().string(), gnome_env},
  };
  std::printf("| desktop | request | bytes | median ms | p99 ms |\n|---|---|---|---|---|\n");
  for (const size_t size : {size_t{13}, size_t{64} << 10, size_t{1} << 20}) {
    std::string data(size, 'q');
    std::vector<double> set_ms[2];
    std::vector<double> get_ms[2];
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int d = 0; d < 2; ++d) {
        data[0] = static_cast<char>('a' + round % 26);
        const double set = run_ms(desktops[d], {"wl-copy", "--type", "text/plain"}, data, nullptr);
        // wl-clipboard's copy is served by the process it leaves behind,
        // which takes the selection a moment after wl-copy exits.
        Bytes out;
        double get = -1;
        for (int tries = 0; tries < 50; ++tries) {
          get = run_ms(desktops[d], {"wl-paste", "--no-newline", "--type", "text/plain"}, {}, &out);
          if (get >= 0 && as_text(out) == data) break;
          std::this_thread::sleep_for(10ms);
        }
        if (set < 0 || get < 0 || as_text(out) != data) {
          ++failures;
          continue;
        }
        set_ms[d].push_back(set);
        get_ms[d].push_back(get);
      }
    }
    for (int d = 0; d < 2; ++d) {
      std::printf("| %s | set | %zu | %.2f | %.2f |\n", desktops[d].name, size, percentile(set_ms[d], 0.5),
                  percentile(set_ms[d], 0.99));
      std::printf("| %s | get | %zu | %.2f | %.2f |\n", desktops[d].name, size, percentile(get_ms[d], 0.5),
                  percentile(get_ms[d], 0.99));
    }
    if (failures > 0) std::printf("(%d rounds of %zu bytes failed and are left out)\n", failures, size);
  }
  return 0;
}

}  // namespace
}  // namespace quorvel::testing

int main(int argc, char** argv) { return quorvel::testing::run(argc, argv); }
