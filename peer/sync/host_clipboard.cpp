#include "peer/sync/host_clipboard.hpp"

#include <algorithm>

#include "peer/sync/sync_types.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/str_cat.hpp"
#include "protocol/frame.hpp"

namespace quorvel::peer {
namespace {

// Far more than any real list of types.
constexpr size_t TYPE_LIST_LIMIT = 64 * 1024;

struct ToolRun {
  FinishedChild run;
  bool ended_well() const { return !run.timed_out && run.status.success(); }
};

Result<ToolRun> run_tool(std::vector<std::string> argv, std::span<const std::byte> input, size_t keep,
                         const Deadline& deadline) {
  const Command command{
      .argv = std::move(argv),
      .in = input.empty() ? Stdio::Null : Stdio::Pipe,
      .out = keep == 0 ? Stdio::Null : Stdio::Pipe,
      // wl-paste says "Nothing is copied" and the like there; sync says
      // what it does itself.
      .err = Stdio::Null,
      .input = input,
  };
  Child child = QV_TRY(spawn_child(command));
  Result<FinishedChild> run = finish_child(child, {.stdout_limit = keep, .deadline = deadline});
  if (!run) return fail(std::move(run).error());
  if (!run->input_written) return fail(std::move(run->input_written).error());
  return ToolRun{std::move(*run)};
}

// Whether the password manager's hint on the selection says secret.
Result<bool> marked_secret(const std::vector<std::string>& types, const Deadline& deadline) {
  if (std::ranges::find(types, PASSWORD_HINT_TYPE) == types.end()) return false;
  const ToolRun hint = QV_TRY_CONTEXT(
      run_tool({"wl-paste", "--no-newline", "--type", std::string(PASSWORD_HINT_TYPE)}, {}, 64, deadline),
      "read the password hint");
  // A hint that cannot be read is taken as secret: the copy stays.
  if (!hint.ended_well()) return true;
  std::string_view text = as_text(hint.run.out.kept);
  while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
  return text == SECRET_HINT;
}

}  // namespace

Result<std::optional<HostContent>> read_host_clipboard(const Deadline& deadline) {
  const ToolRun listed =
      QV_TRY_CONTEXT(run_tool({"wl-paste", "--list-types"}, {}, TYPE_LIST_LIMIT, deadline), "list host types");
  // wl-paste fails when nothing is copied.
  if (!listed.ended_well()) return std::nullopt;
  const std::vector<std::string> types = lines_of(as_text(listed.run.out.kept));
  const std::optional<std::string> mime = best_type(types);
  if (!mime) return std::nullopt;
  if (QV_TRY(marked_secret(types, deadline)))
    return HostContent{.mime = *mime, .data = {}, .total_size = 0, .secret = true};

  ToolRun pasted = QV_TRY_CONTEXT(run_tool({"wl-paste", "--no-newline", "--type", *mime}, {}, MAX_DATA_LEN, deadline),
                                  "read host clipboard");
  if (pasted.run.timed_out) return fail("read host clipboard: wl-paste timed out");
  // The selection went away between the two runs.
  if (!pasted.run.status.success()) return std::nullopt;
  return HostContent{
      .mime = *mime, .data = std::move(pasted.run.out.kept), .total_size = pasted.run.out.total_size, .secret = false};
}

Status write_host_clipboard(std::string_view mime, std::span<const std::byte> data, const Deadline& deadline) {
  // NOTE: wl-copy reads its input, forks a child that serves the selection
  // and exits; that child is left serving, as it must.
  const ToolRun copied =
      QV_TRY_CONTEXT(run_tool({"wl-copy", "--type", std::string(mime)}, data, 0, deadline), "wl-copy");
  if (copied.run.timed_out) return fail("wl-copy: timed out");
  if (!copied.run.status.success()) return fail(str_cat("wl-copy: ", describe(copied.run.status)));
  return {};
}

}  // namespace quorvel::peer
