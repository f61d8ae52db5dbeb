#include "peer/options.hpp"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "peer/transport.hpp"
#include "platform/base/number.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/base/utf8.hpp"
#include "protocol/frame.hpp"

namespace quorvel::peer {
namespace {

constexpr std::string_view HELP = R"(Usage: quorvel-peer TRANSPORT [OPTIONS] COMMAND [ARGUMENT]

Sends a request to the quorvel service in a guest VM and prints its answer, or
keeps the host's clipboard and its guests' the same (sync).

Commands:
  set [FILE]      put FILE (standard input when FILE is missing or "-") on the
                  guest clipboard
  get             write the guest clipboard to standard output
  open-url URL    ask the guest to open URL in its user session
  sync            keep the host's Wayland clipboard and the guest's the same,
                  until stopped; see quorvel-peer(1)

Transport (exactly one; sync may be given several, one for each guest):
  --cid CID       AF_VSOCK to the guest with this context id (vhost-vsock host)
  --hybrid PATH   the host-side Unix socket of Firecracker or Cloud Hypervisor;
                  the peer sends "CONNECT PORT" and expects a line "OK ..."
  --unix PATH     a plain Unix socket that carries the frames directly
  --port PORT     the guest port for --cid and --hybrid (default 3580)

Options:
  --type MIME     MIME type for set and get (default text/plain;charset=utf-8);
                  at most 256 bytes of UTF-8
  --seq N         sequence number of the request (default: the process id)
  --timeout SECS  how long the whole exchange (connect, handshake, request and
                  reply) may take, 1 to 3600 seconds (default 30)
  --raw           get: write the content unchanged to a terminal too; without
                  it, control characters other than newline and tab are
                  shown escaped when standard output is a terminal
  --poll SECS     sync: also ask the guest for its clipboard every SECS
                  seconds, 1 to 3600 (default: only when it notifies)
  --direction DIR sync: both (the default), to-guest (host copies go to the
                  guest, nothing comes back) or from-guest (guest copies come
                  to the host, no host copy leaves it)
  -h, --help      show this text
  --version       show the version
Options may also be written as --name=VALUE, and shortened to any prefix
that only one option has.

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

// getopt_long's values for the options that have no short form.
enum OptionId : int { CID = 256, HYBRID, UNIX, PORT, TYPE, SEQ, TIMEOUT, VERSION, RAW, POLL, DIRECTION };

constexpr option LONG_OPTIONS[] = {
    {"cid", required_argument, nullptr, CID},
    {"hybrid", required_argument, nullptr, HYBRID},
    {"unix", required_argument, nullptr, UNIX},
    {"port", required_argument, nullptr, PORT},
    {"type", required_argument, nullptr, TYPE},
    {"seq", required_argument, nullptr, SEQ},
    {"timeout", required_argument, nullptr, TIMEOUT},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, VERSION},
    {"raw", no_argument, nullptr, RAW},
    {"poll", required_argument, nullptr, POLL},
    {"direction", required_argument, nullptr, DIRECTION},
    {nullptr, 0, nullptr, 0},
};

// "--cid" for CID, ...
std::string option_name(int id) {
  for (const option& o : LONG_OPTIONS) {
    if (o.name != nullptr && o.val == id) return str_cat("--", o.name);
  }
  return str_cat("-", static_cast<char>(id));
}

// What has been seen of the command line so far.
struct Parser {
  Options options;
  std::vector<std::string_view> positional;
  std::vector<int> seen;  // option ids, each at most once
  uint32_t port = DEFAULT_PORT;
};

// The options that may be given once for each guest.
bool is_transport(int id) { return id == CID || id == HYBRID || id == UNIX; }

bool given(const Parser& p, int id) { return std::ranges::find(p.seen, id) != p.seen.end(); }

Status add_guest(Parser& p, Endpoint guest) {
  if (std::ranges::find(p.options.guests, guest) != p.options.guests.end()) {
    return fail(str_cat("guest given twice: ", describe(guest)));
  }
  p.options.guests.push_back(std::move(guest));
  return {};
}

Result<Direction> parse_direction(std::string_view value) {
  if (value == "both") return Direction::Both;
  if (value == "to-guest") return Direction::ToGuest;
  if (value == "from-guest") return Direction::FromGuest;
  return fail(str_cat("invalid --direction value: ", value, " (both, to-guest or from-guest)"));
}

Status apply_option(Parser& p, int id, std::string_view value) {
  Options& o = p.options;
  const std::string name = option_name(id);
  switch (id) {
    case CID: return add_guest(p, {.kind = TransportKind::Vsock, .cid = QV_TRY(parse_u32(name, value)), .path = {}});
    case HYBRID:
    case UNIX:
      if (value.empty()) return fail(str_cat(name, " needs a socket path"));
      return add_guest(
          p,
          {.kind = id == HYBRID ? TransportKind::Hybrid : TransportKind::Unix, .cid = 0, .path = std::string(value)});
    case PORT: p.port = QV_TRY(parse_u32(name, value)); break;
    case DIRECTION: o.direction = QV_TRY(parse_direction(value)); break;
    case TYPE: o.mime = std::string(value); break;
    case SEQ: o.seq = QV_TRY(parse_u32(name, value)); break;
    case POLL:
      o.poll_seconds = QV_TRY(parse_u32(name, value));
      if (o.poll_seconds < 1 || o.poll_seconds > MAX_TIMEOUT_SECONDS) {
        return fail(str_cat("invalid --poll value: ", value, " (1 to ", MAX_TIMEOUT_SECONDS, " seconds)"));
      }
      break;
    case TIMEOUT:
      o.timeout_seconds = QV_TRY(parse_u32(name, value));
      if (o.timeout_seconds < 1 || o.timeout_seconds > MAX_TIMEOUT_SECONDS) {
        return fail(str_cat("invalid --timeout value: ", value, " (1 to ", MAX_TIMEOUT_SECONDS, " seconds)"));
      }
      break;
    case RAW: o.raw = true; break;
    default:
      // getopt_long gives only the ids of LONG_OPTIONS, each handled here.
      std::fprintf(stderr, "quorvel-peer: fault: option %s has no handling\n", name.c_str());
      std::abort();
  }
  return {};
}

Status note_once(Parser& p, int id) {
  if (given(p, id) && !is_transport(id)) return fail(str_cat(option_name(id), " given twice"));
  p.seen.push_back(id);
  return {};
}

// Why getopt_long refused an option: `matched` is the option it matched
// (given a value it takes none of) or the unknown short option's letter;
// 0 for an unknown or ambiguous long option, `arg` as written.
std::string refusal(std::string_view arg, int matched) {
  if (matched == 'h' || matched >= CID) return str_cat(option_name(matched), " takes no value");
  if (matched != 0) return str_cat("unknown option: -", static_cast<char>(matched));
  const std::string_view written = arg.substr(0, arg.find('='));
  const size_t matching = static_cast<size_t>(std::ranges::count_if(LONG_OPTIONS, [&](const option& o) {
    return o.name != nullptr && std::string_view(o.name).starts_with(written.substr(2));
  }));
  return str_cat(matching > 1 ? "ambiguous option: " : "unknown option: ", written);
}

// Whether --help or --version comes before any "--": they win over whatever
// else is wrong with the command line.
std::optional<Command> information_asked(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return Command::Help;
    if (arg == "--version") return Command::Version;
  }
  return std::nullopt;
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
  if (p.positional.empty()) return fail("no command given: use set, get, open-url or sync");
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
    if (given(p, TYPE)) return fail("--type does not apply to open-url");
    o.url = std::string(arguments[0]);
    QV_TRY(check_url(o.url));
  } else if (command == "sync") {
    o.command = Command::Sync;
    if (!arguments.empty()) return fail(str_cat("sync takes no arguments, got: ", arguments[0]));
    if (given(p, TYPE) || given(p, SEQ)) return fail("--type and --seq do not apply to sync");
  } else {
    return fail(str_cat("unknown command: ", command));
  }
  if (given(p, POLL) && o.command != Command::Sync) return fail("--poll applies to sync alone");
  if (given(p, DIRECTION) && o.command != Command::Sync) return fail("--direction applies to sync alone");
  if (given(p, POLL) && o.direction == Direction::ToGuest) return fail("--poll does not apply to --direction to-guest");
  if (o.command != Command::OpenUrl) QV_TRY(check_mime(o.mime));
  if (o.raw && o.command != Command::Get) return fail("--raw applies only to get");

  if (o.guests.empty()) return fail("no transport given: use --cid, --hybrid or --unix");
  if (o.guests.size() > 1 && o.command != Command::Sync) return fail("choose only one of --cid, --hybrid and --unix");
  const bool any_port = std::ranges::any_of(o.guests, [](const Endpoint& e) { return e.kind != TransportKind::Unix; });
  if (given(p, PORT) && !any_port) return fail("--port needs --cid or --hybrid");
  for (Endpoint& guest : o.guests) {
    if (guest.kind != TransportKind::Unix) guest.port = p.port;
  }
  o.endpoint = o.guests.front();
  return {};
}

}  // namespace

Result<Options> parse_options(std::span<const std::string_view> args, uint32_t default_seq) {
  if (const std::optional<Command> asked = information_asked(args)) {
    Options information;
    information.command = *asked;
    return information;
  }
  Parser p;
  p.options.mime = std::string(TEXT_MIME);
  p.options.seq = default_seq;

  std::vector<std::string> storage = {"quorvel-peer"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  // "-" first: operands come back in order as 1, so options may follow the
  // command whatever POSIXLY_CORRECT says; ":" next: a missing value is told
  // from an unknown option, and getopt_long prints nothing itself.
  optind = 0;  // a fresh scan, also when called again
  opterr = 0;
  for (;;) {
    const int id = ::getopt_long(argc, argv.data(), "-:h", LONG_OPTIONS, nullptr);
    if (id == -1) break;
    if (id == 1) {
      p.positional.push_back(optarg);
    } else if (id == '?') {
      return fail(refusal(argv[optind - 1], optopt));
    } else if (id == ':') {
      return fail(str_cat(option_name(optopt), " needs a value"));
    } else if (id == 'h') {
      return Options{};  // inside a cluster such as "-hx", or a prefix of --help
    } else if (id == VERSION) {
      Options version;  // a prefix of --version
      version.command = Command::Version;
      return version;
    } else {
      QV_TRY(note_once(p, id));
      QV_TRY(apply_option(p, id, optarg != nullptr ? optarg : ""));
    }
  }
  for (int i = optind; i < argc; ++i) p.positional.push_back(argv[i]);  // after "--"
  QV_TRY(finish(p));
  return std::move(p.options);
}

SyncOptions sync_options(const Options& options) {
  return {.guests = options.guests,
          .timeout_seconds = options.timeout_seconds,
          .poll_seconds = options.poll_seconds,
          .direction = options.direction};
}

std::string_view help_text() { return HELP; }

std::string_view version_text() { return "quorvel-peer " QUORVEL_VERSION "\n"; }

}  // namespace quorvel::peer
