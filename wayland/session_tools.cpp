#include "wayland/session_tools.hpp"

#include <cstdlib>
#include <filesystem>

#include "platform/sys/file_system.hpp"

namespace quorvel {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_gnome_desktop(std::string_view current_desktop) {
  while (!current_desktop.empty()) {
    const size_t end = current_desktop.find(':');
    if (equals_ignoring_case(current_desktop.substr(0, end), "GNOME")) return true;
    if (end == std::string_view::npos) break;
    current_desktop.remove_prefix(end + 1);
  }
  return false;
}

std::string session_tools_path(std::string_view current_desktop, std::string_view path, std::string_view tools_dir) {
  if (!is_gnome_desktop(current_desktop)) return std::string(path);
  std::string out(tools_dir);
  if (!path.empty()) {
    out += ':';
    out += path;
  }
  return out;
}

std::string gnome_tools_dir(std::string_view from_program) {
  const Result<std::string> program = read_link("/proc/self/exe");
  if (!program) return {};
  return (std::filesystem::path(*program).parent_path() / from_program).lexically_normal().string();
}

void prefer_session_tools(std::string_view from_program) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop == nullptr || !is_gnome_desktop(desktop)) return;
  const std::string tools = gnome_tools_dir(from_program);
  if (tools.empty()) return;
  const char* path = std::getenv("PATH");
  const std::string wanted = session_tools_path(desktop, path != nullptr ? path : DEFAULT_PATH, tools);
  ::setenv("PATH", wanted.c_str(), 1);
}

Result<Child> start_clipboard_watch() {
  const Command command{.argv = {"wl-paste", "--watch", "echo"}, .in = Stdio::Null, .out = Stdio::Pipe};
  return QV_TRY_CONTEXT(spawn_child(command), "start wl-paste --watch");
}

}  // namespace quorvel
