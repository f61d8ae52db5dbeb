#include "peer/options.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "platform/str_cat.hpp"
#include "platform/utf8.hpp"
#include "protocol/frame.hpp"

namespace quorvel::peer {
namespace {

constexpr std::string_view HELP = R"(Usage: quorvel-peer TRANSPORT [OPTIONS] COMMAND [ARGUMENT]

Sends one request to the quorvel service in a guest VM and prints its answer.

Commands:
  set [FILE]      put FILE (standard input when FILE is missing or "-") on the
                  guest clipboard
  get             write the guest clipboard to standard output
  open-url URL    ask the guest to open URL in its user session

Transport (exactly one):
  --cid CID       AF_VSOCK to the guest with this context id (vhost-vsock host)
  --hybrid PATH   the host-side Unix socket of Firecracker or Cloud Hypervisor;
                  the peer sends "CONNECT PORT" and expects a line "OK ..."
  --unix PATH     a plain Unix socket that carries the frames directly
  --port PORT     the guest port for --cid and --hybrid (default 3580)

Options:
  --type MIME     MIME type for set and get (default text/plain;charset=utf-8);
                  at most 256 bytes of UTF-8
  --seq N         sequence number of the request (default: the process id)
  --timeout SECS  how long one send or receive may wait for the guest, 1 to 3600
                  seconds (default 30)
  -h, --help      show this text
Options may also be written as --name=VALUE.

Limits: set sends at most 1048576 bytes; a larger FILE or input is refused
before anything connects.

open-url: the service sends no answer to it. The peer waits until the service
closes the connection, then prints "queued". A URL that the guest drops (its
queue is full, or the text is refused) is reported the same way.

Exit status:
  0  success (get: the content is on standard output, possibly 0 bytes)
  1  usage error, input refused before connecting, or a local read or write
     failure (FILE unreadable, standard output not writable)
  2  connection or protocol failure: cannot connect, handshake refused, no
     reply or a malformed one, timeout
  3  the guest answered with an error; its text is on standard error
  4  get: the guest has nothing to give: its session is locked or the
     clipboard holds no content of that type
)";

// What has been seen of the command line so far.
struct Parser {
  Options options;
  std::vector<std::string_view> positional;
  std::optional<TransportKind> transport;
  std::vector<std::string_view> seen;  // option names, to refuse repeats
  bool port_given = false;
  bool type_given = false;
};

Result<uint32_t> parse_u32(std::string_view name, std::string_view text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return fail(str_cat("invalid ", name, " value: ", text));
  }
  return value;
}

Status choose_transport(Parser& p, TransportKind kind) {
  if (p.transport) return fail("choose only one of --cid, --hybrid and --unix");
  p.transport = kind;
  p.options.endpoint.kind = kind;
  return {};
}

Status apply_option(Parser& p, std::string_view name, std::string_view value) {
  Options& o = p.options;
  if (name == "--cid") {
    QV_TRY(choose_transport(p, TransportKind::Vsock));
    o.endpoint.cid = QV_TRY(parse_u32(name, value));
  } else if (name == "--hybrid" || name == "--unix") {
    QV_TRY(choose_transport(p, name == "--hybrid" ? TransportKind::Hybrid : TransportKind::Unix));
    if (value.empty()) return fail(str_cat(name, " needs a socket path"));
    o.endpoint.path = std::string(value);
  } else if (name == "--port") {
    o.endpoint.port = QV_TRY(parse_u32(name, value));
    p.port_given = true;
  } else if (name == "--type") {
    o.mime = std::string(value);
    p.type_given = true;
  } else if (name == "--seq") {
    o.seq = QV_TRY(parse_u32(name, value));
  } else {  // --timeout: parse_option lets only the known names through
    o.timeout_seconds = QV_TRY(parse_u32(name, value));
    if (o.timeout_seconds < 1 || o.timeout_seconds > MAX_TIMEOUT_SECONDS) {
      return fail(str_cat("invalid --timeout value: ", value, " (1 to ", MAX_TIMEOUT_SECONDS, " seconds)"));
    }
  }
  return {};
}

bool is_known(std::string_view name) {
  for (std::string_view known : {"--cid", "--hybrid", "--unix", "--port", "--type", "--seq", "--timeout"}) {
    if (name == known) return true;
  }
  return false;
}

// Consumes args[i] (and its value, when separate); advances i past them.
Status parse_option(Parser& p, std::span<const std::string_view> args, size_t& i) {
  std::string_view name = args[i++];
  std::optional<std::string_view> value;
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  if (!is_known(name)) return fail(str_cat("unknown option: ", name));
  for (std::string_view earlier : p.seen) {
    if (earlier == name) return fail(str_cat(name, " given twice"));
  }
  p.seen.push_back(name);
  if (!value) {
    if (i == args.size()) return fail(str_cat(name, " needs a value"));
    value = args[i++];
  }
  return apply_option(p, name, *value);
}

Status check_mime(std::string_view mime) {
  if (mime.size() > MAX_MIME_LEN) return fail(str_cat("mime too large: ", mime.size(), " > ", MAX_MIME_LEN));
  QV_TRY_CONTEXT(utf8_validate(mime), "mime not utf-8");
  return {};
}

Status check_url(std::string_view url) {
  if (url.size() > MAX_DATA_LEN) return fail(str_cat("url too large: ", url.size(), " > ", MAX_DATA_LEN));
  QV_TRY_CONTEXT(utf8_validate(url), "url not utf-8");
  return {};
}

// Checks the command and its arguments once every option is known.
Status finish(Parser& p) {
  Options& o = p.options;
  if (p.positional.empty()) return fail("no command given: use set, get or open-url");
  const std::string_view command = p.positional.front();
  const auto arguments = std::span(p.positional).subspan(1);
  if (command == "set") {
    o.command = Command::Set;
    if (arguments.size() > 1) return fail(str_cat("set takes at most one FILE, got extra: ", arguments[1]));
    if (!arguments.empty()) o.file = std::string(arguments[0]);
  } else if (command == "get") {
    o.command = Command::Get;
    if (!arguments.empty()) return fail(str_cat("get takes no arguments, got: ", arguments[0]));
  } else if (command == "open-url") {
    o.command = Command::OpenUrl;
    if (arguments.empty()) return fail("open-url needs a URL");
    if (arguments.size() > 1) return fail(str_cat("open-url takes one URL, got extra: ", arguments[1]));
    if (p.type_given) return fail("--type does not apply to open-url");
    o.url = std::string(arguments[0]);
    QV_TRY(check_url(o.url));
  } else {
    return fail(str_cat("unknown command: ", command));
  }
  if (o.command != Command::OpenUrl) QV_TRY(check_mime(o.mime));

  if (!p.transport) return fail("no transport given: use --cid, --hybrid or --unix");
  if (p.port_given && *p.transport == TransportKind::Unix) return fail("--port needs --cid or --hybrid");
  return {};
}

}  // namespace

Result<Options> parse_options(std::span<const std::string_view> args, uint32_t default_seq) {
  Parser p;
  p.options.mime = std::string(TEXT_MIME);
  p.options.seq = default_seq;
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return Options{};  // Command::Help
  }

  size_t i = 0;
  bool options_ended = false;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      ++i;
    } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      QV_TRY(parse_option(p, args, i));
    } else {
      p.positional.push_back(arg);
      ++i;
    }
  }
  QV_TRY(finish(p));
  return std::move(p.options);
}

std::string_view help_text() { return HELP; }

}  // namespace quorvel::peer
