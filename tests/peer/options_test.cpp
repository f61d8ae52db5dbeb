/*
 * Checks the peer's command line parser from three sides: a table of accepted lines with their
 * Options, a table of refused lines with their exact messages, and a sweep over the abbreviations
 * of the long options in another table. One helper feeds them all and supplies a known sequence
 * number as the default. The sweep holds no expected values of its own: it compares an abbreviated
 * option with the same option written in full. A last test looks for fixed pieces of the help
 * text.
 */
#include "peer/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/frame.hpp"

namespace quorvel::peer {
namespace {

// Differs from the --seq values used in the tables, so a sequence number that was given cannot be
// mistaken for the default.
constexpr uint32_t DEFAULT_SEQ = 99;

// The views point into `args`, which is often a temporary that dies before the result is read, so
// Options must own its strings.
Result<Options> parse(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  return parse_options(views, DEFAULT_SEQ);
}

struct ValidCase {
  std::vector<std::string> args;
  Options expected;
};

// The Options of a line that gives only a command and a transport; a case then changes just the
// fields its other options set. Fields not assigned here keep the defaults of Options itself.
Options with(Command command, Endpoint endpoint) {
  Options o;
  o.command = command;
  o.endpoint = std::move(endpoint);
  o.mime = std::string(TEXT_MIME);
  o.seq = DEFAULT_SEQ;
  return o;
}

// The braces of an Endpoint are kind, CID, path and port. Fields that a transport does not use are
// expected at 0 or empty, but the port reads 3580 whenever no --port was given, Unix sockets
// included.
std::vector<ValidCase> valid_cases() {
  std::vector<ValidCase> cases;
  cases.push_back(
      {{"--unix", "/run/q.sock", "get"}, with(Command::Get, {TransportKind::Unix, 0, "/run/q.sock", 3580})});

  Options set_file = with(Command::Set, {TransportKind::Vsock, 3, "", 3580});
  set_file.file = "notes.txt";
  cases.push_back({{"--cid", "3", "set", "notes.txt"}, set_file});

  // Options after the command, --name=value forms, the largest numbers.
  Options hybrid = with(Command::Set, {TransportKind::Hybrid, 0, "/run/fc.sock", 4294967295});
  // 4294967295 is 2^32 - 1, the largest uint32_t; the refused table has 4294967296, one more, for
  // --cid.
  hybrid.mime = "text/html";
  hybrid.seq = 4294967295;
  cases.push_back(
      {{"--hybrid=/run/fc.sock", "set", "--port=4294967295", "--type", "text/html", "--seq", "4294967295"}, hybrid});

  Options url = with(Command::OpenUrl, {TransportKind::Unix, 0, "/s", 3580});
  // The space has to come through as it is: the URL is one argument, neither split nor escaped by
  // the parser.
  url.url = "https://example.org/a b";
  url.timeout_seconds = 1;
  cases.push_back({{"--unix", "/s", "--timeout", "1", "open-url", "https://example.org/a b"}, url});

  // "--" ends the options, so a FILE may start with a dash; "-" is stdin.
  Options dash_file = with(Command::Set, {TransportKind::Unix, 0, "/s", 3580});
  dash_file.file = "-file";
  cases.push_back({{"--unix", "/s", "set", "--", "-file"}, dash_file});
  Options stdin_file = dash_file;
  stdin_file.file = "-";
  cases.push_back({{"--unix", "/s", "set", "-"}, stdin_file});

  // The MIME limit is inclusive; an empty MIME type is a valid one.
  Options longest_mime = with(Command::Get, {TransportKind::Unix, 0, "/s", 3580});
  longest_mime.mime = std::string(MAX_MIME_LEN, 'm');
  cases.push_back({{"--unix", "/s", "--type", std::string(MAX_MIME_LEN, 'm'), "get"}, longest_mime});
  // "--type=" gives an empty value and is accepted, while "--cid=" is refused as a number, so the
  // parser must tell an empty value from a missing one.
  Options empty_mime = longest_mime;
  empty_mime.mime = "";
  cases.push_back({{"--unix", "/s", "--type=", "get"}, empty_mime});

  // Help wins over the unknown --bogus before it, and over the missing transport. The result is a
  // plain Options{}: not even the command "set" or the default sequence number passed in shows in
  // it.
  cases.push_back({{"set", "--bogus", "-h"}, Options{}});
  cases.push_back({{"--help"}, Options{}});
  // As with help, what else was on the line is dropped: the endpoint is expected at its default
  // although --cid 3 was given.
  Options version;
  version.command = Command::Version;
  cases.push_back({{"--cid", "3", "--version", "get"}, version});

  Options sync_poll = with(Command::Sync, {TransportKind::Vsock, 3, "", 3580});
  sync_poll.poll_seconds = 5;
  cases.push_back({{"--cid", "3", "sync", "--poll", "5"}, sync_poll});
  cases.push_back(
      {{"--hybrid", "/run/fc.sock", "sync"}, with(Command::Sync, {TransportKind::Hybrid, 0, "/run/fc.sock", 3580})});
  return cases;
}

// sync serves every guest given, each with the one --port; the first is
// also `endpoint`.
TEST(PeerOptionsTest, SyncTakesEveryGuest) {
  // Several transports are allowed because the command is sync; with get the same mixture is
  // refused. --port stands after the first two guests and before the last, yet applies to both
  // sides, so the port can be filled in only once the whole line is read.
  Result<Options> got = parse({"--cid", "3", "sync", "--hybrid", "/run/fc.sock", "--port", "9", "--unix", "/s", "--cid",
                               "4", "--direction", "from-guest"});
  ASSERT_TRUE(got) << got.error().log_form();
  // In the order given on the line. The Unix socket guest keeps DEFAULT_PORT, since --port has a
  // meaning only for vsock and hybrid.
  const std::vector<Endpoint> guests = {{TransportKind::Vsock, 3, "", 9},
                                        {TransportKind::Hybrid, 0, "/run/fc.sock", 9},
                                        {TransportKind::Unix, 0, "/s", DEFAULT_PORT},
                                        {TransportKind::Vsock, 4, "", 9}};
  EXPECT_EQ(got->guests, guests);
  EXPECT_EQ(got->endpoint, guests[0]);
  EXPECT_EQ(sync_options(*got).direction, Direction::FromGuest);
  EXPECT_EQ(sync_options(*got).guests, guests);
}

// Every accepted command line gives exactly the expected options.
TEST(PeerOptionsTest, AcceptsValidCommandLines) {
  for (const ValidCase& c : valid_cases()) {
    // The rows share the same assertions, so a failure could not be traced to its row without the
    // arguments in the message.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result<Options> got = parse(c.args);
    ASSERT_TRUE(got) << got.error().log_form();
    const Options& e = c.expected;
    EXPECT_EQ(got->command, e.command);
    EXPECT_EQ(got->endpoint.kind, e.endpoint.kind);
    EXPECT_EQ(got->endpoint.cid, e.endpoint.cid);
    EXPECT_EQ(got->endpoint.path, e.endpoint.path);
    EXPECT_EQ(got->endpoint.port, e.endpoint.port);
    EXPECT_EQ(got->mime, e.mime);
    EXPECT_EQ(got->seq, e.seq);
    EXPECT_EQ(got->file, e.file);
    EXPECT_EQ(got->url, e.url);
    EXPECT_EQ(got->timeout_seconds, e.timeout_seconds);
  }
}

// `message` is the whole outermost error, compared for equality and not as a part of it.
struct InvalidCase {
  std::vector<std::string> args;
  std::string message;
};

// Every refused command line names what is wrong with it.
TEST(PeerOptionsTest, RefusesInvalidCommandLines) {
  // Most rows break one rule in an otherwise complete line. A repeated --seq is refused as an
  // option, but a repeated --cid under sync as a guest, because there only equal endpoints clash.
  // "--he=x" is reported as --help, so messages use the full name of an abbreviated option. "-xh"
  // fails at -x before its h can ask for help. The row of MAX_MIME_LEN + 1 bytes spells out 257 >
  // 256 and must change with that limit.
  const std::vector<InvalidCase> cases = {
      {{}, "no command given: use set, get, open-url or sync"},
      {{"--unix", "/s", "paste"}, "unknown command: paste"},
      {{"get"}, "no transport given: use --cid, --hybrid or --unix"},
      {{"--cid", "3", "--unix", "/s", "get"}, "choose only one of --cid, --hybrid and --unix"},
      {{"--unix", "/s", "--port", "1", "get"}, "--port needs --cid or --hybrid"},
      {{"--unix", "", "get"}, "--unix needs a socket path"},
      {{"--cid", "-1", "get"}, "invalid --cid value: -1"},
      {{"--cid", "4294967296", "get"}, "invalid --cid value: 4294967296"},
      {{"--cid", "3x", "get"}, "invalid --cid value: 3x"},
      {{"--cid=", "get"}, "invalid --cid value: "},
      {{"--cid", "3", "--port", "+1", "get"}, "invalid --port value: +1"},
      {{"--cid", "3", "--seq", "1", "--seq", "2", "get"}, "--seq given twice"},
      {{"--cid", "3", "get", "--type"}, "--type needs a value"},
      {{"--cid", "3", "--verbose", "get"}, "unknown option: --verbose"},
      {{"--cid", "3", "-x", "get"}, "unknown option: -x"},
      {{"--unix", "/s", "-xh", "get"}, "unknown option: -x"},
      {{"--cid", "3", "--timeout", "0", "get"}, "invalid --timeout value: 0 (1 to 3600 seconds)"},
      {{"--cid", "3", "--timeout", "3601", "get"}, "invalid --timeout value: 3601 (1 to 3600 seconds)"},
      {{"--cid", "3", "get", "extra"}, "get takes no arguments, got: extra"},
      {{"--cid", "3", "set", "a", "b"}, "set takes at most one FILE, got extra: b"},
      {{"--cid", "3", "open-url"}, "open-url needs a URL"},
      {{"--cid", "3", "open-url", "a", "b"}, "open-url takes one URL, got extra: b"},
      {{"--cid", "3", "--type", "text/html", "open-url", "u"}, "--type does not apply to open-url"},
      {{"--cid", "3", "--type", std::string(MAX_MIME_LEN + 1, 'm'), "get"}, "mime too large: 257 > 256"},
      {{"--cid", "3", "--type", "text/\xff", "set"}, "mime not utf-8"},
      {{"--cid", "3", "open-url", "https://\xc3"}, "url not utf-8"},
      {{"--cid", "3", "--version=1", "get"}, "--version takes no value"},
      {{"--cid", "3", "--he=x", "get"}, "--help takes no value"},
      {{"--cid", "3", "--raw=yes", "get"}, "--raw takes no value"},
      {{"--cid", "3", "--raw", "open-url", "u"}, "--raw applies only to get"},
      {{"--cid", "3", "--poll", "0", "sync"}, "invalid --poll value: 0 (1 to 3600 seconds)"},
      {{"--cid", "3", "--poll", "5", "get"}, "--poll applies to sync alone"},
      {{"--cid", "3", "sync", "x"}, "sync takes no arguments, got: x"},
      {{"--cid", "3", "--type", "text/html", "sync"}, "--type and --seq do not apply to sync"},
      {{"--cid", "3", "--cid", "3", "sync"}, "guest given twice: vsock cid 3 port 3580"},
      {{"--cid", "3", "--direction", "in", "sync"}, "invalid --direction value: in (both, to-guest or from-guest)"},
      {{"--cid", "3", "--direction", "both", "get"}, "--direction applies to sync alone"},
      {{"--cid", "3", "--direction", "to-guest", "--poll", "2", "sync"},
       "--poll does not apply to --direction to-guest"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result<Options> got = parse(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().outermost(), c.message);
  }
}

// One row of the prefix sweep. `name` is without its dashes, and `value` and `rest` together must
// make a line that parses, because the sweep first asserts that the full spelling is accepted.
struct LongOption {
  std::string name;
  std::string value;              // empty for an option without one
  std::vector<std::string> rest;  // the rest of a command line that uses it
};

// The long options, each with the rest of a command line that uses it.
const std::vector<LongOption>& long_options() {
  // Static, as callers get a reference. The sweep counts matching names in this table to predict
  // ambiguity, so a new option that shares its first letters with one of these must be added here,
  // or the prediction is wrong.
  static const std::vector<LongOption> options = {
      {"cid", "3", {"get"}},
      {"hybrid", "/h", {"get"}},
      {"unix", "/s", {"get"}},
      {"port", "9", {"--cid", "3", "get"}},
      {"type", "t/x", {"--unix", "/s", "get"}},
      {"seq", "5", {"--unix", "/s", "get"}},
      {"timeout", "9", {"--unix", "/s", "get"}},
      {"raw", "", {"--unix", "/s", "get"}},
      {"poll", "5", {"--unix", "/s", "sync"}},
      {"help", "", {}},
      {"version", "", {}},
  };
  return options;
}

// The command line of `option` written as `written` ("--ti"), its value
// as an argument of its own or after "=".
std::vector<std::string> command_line(const LongOption& option, const std::string& written, bool joined) {
  // For timeout written as "--ti", joined gives "--ti=9 --unix /s get" and not joined "--ti 9
  // --unix /s get". An option without a value gives the same line both ways.
  std::vector<std::string> args = {written};
  if (!option.value.empty() && joined) args[0] += "=" + option.value;
  if (!option.value.empty() && !joined) args.push_back(option.value);
  args.insert(args.end(), option.rest.begin(), option.rest.end());
  return args;
}

// Every prefix of every long option either stands for it, when no other
// option starts with it, or is refused as ambiguous; none is taken for
// another option.
TEST(PeerOptionsTest, EveryLongOptionPrefix) {
  for (const LongOption& option : long_options()) {
    // The reference for all prefixes of this option: an accepted prefix must lead to the same
    // result as the full name.
    const Result<Options> spelled_out = parse(command_line(option, "--" + option.name, false));
    ASSERT_TRUE(spelled_out) << option.name << ": " << spelled_out.error().log_form();
    // Starts at one letter, because an empty prefix would be "--", which ends the options.
    for (size_t length = 1; length <= option.name.size(); ++length) {
      const std::string prefix = option.name.substr(0, length);
      const auto starts_with_prefix = [&](const LongOption& other) { return other.name.starts_with(prefix); };
      // "--h" fits hybrid and help and is ambiguous, "--he" fits help alone; "--po" still fits
      // port and poll, "--por" only port. The full name counts as unique even if a longer option
      // were to begin with it.
      const bool unique = prefix == option.name || std::ranges::count_if(long_options(), starts_with_prefix) == 1;
      for (const bool joined : {false, true}) {
        const std::vector<std::string> args = command_line(option, "--" + prefix, joined);
        SCOPED_TRACE(testing::PrintToString(args));
        const Result<Options> got = parse(args);
        if (unique) {
          ASSERT_TRUE(got) << got.error().log_form();
          EXPECT_EQ(got->command, spelled_out->command);
          EXPECT_EQ(got->endpoint.kind, spelled_out->endpoint.kind);
          EXPECT_EQ(got->endpoint.path, spelled_out->endpoint.path);
          EXPECT_EQ(got->endpoint.port, spelled_out->endpoint.port);
          EXPECT_EQ(got->mime, spelled_out->mime);
          EXPECT_EQ(got->seq, spelled_out->seq);
          EXPECT_EQ(got->timeout_seconds, spelled_out->timeout_seconds);
          EXPECT_EQ(got->raw, spelled_out->raw);
          EXPECT_EQ(got->poll_seconds, spelled_out->poll_seconds);
        } else {
          // Ambiguity must be reported ahead of anything else on the line, and without the value:
          // "--t=9" gives "ambiguous option: --t".
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().outermost(), "ambiguous option: --" + prefix);
        }
      }
    }
  }
}

// The help text documents every option and every exit status.
TEST(PeerOptionsTest, HelpNamesEveryOptionAndExitStatus) {
  const std::string_view help = help_text();
  for (std::string_view word :
       {"--cid CID", "--hybrid PATH", "--unix PATH", "--port PORT", "--type MIME", "--seq N", "--timeout SECS", "--raw",
        "--help", "--version", "set [FILE]", "get", "open-url URL"}) {
    EXPECT_NE(help.find(word), std::string_view::npos) << word;
  }
  // The line break and the spaces tie each digit to the start of a row in the list of statuses; a
  // bare digit could be found inside some other number. Changing the indentation of that list
  // breaks this check.
  for (std::string_view status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  ", "\n  4  "}) {
    EXPECT_NE(help.find(status), std::string_view::npos) << status;
  }
}

}  // namespace
}  // namespace quorvel::peer
