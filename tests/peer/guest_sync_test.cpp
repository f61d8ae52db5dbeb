// What sync decides for one guest, against a fake guest service and a fake
// clock: the service's answers as the real one gives them (a locked session
// answers Empty to a set and drops it, and to a get), the host's clipboard
// watch seeing sync's own writes, and the guest's notifier telling of every
// change of its clipboard, sync's own sets included.
#include "peer/sync/guest_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/base/escape.hpp"
#include "platform/base/str_cat.hpp"

namespace quorvel::peer {
namespace {

using namespace std::chrono_literals;

struct FakeGuest {
  bool locked = false;
  bool unlock_after_a_set = false;              // the user unlocks between a set and the next get
  std::optional<std::string> copy_after_a_set;  // the user copies this between a set and the next get
  bool away = false;
  std::optional<std::string> refusal;  // the text of an Error reply to every request
  bool refuse_gets = false;            // the same, to gets alone
  std::optional<ClipboardCopy> clipboard;
  bool changed = false;  // its notifier has a change to tell
  size_t sets = 0;
  size_t gets = 0;

  Exchanged ask(const Frame& request) {
    if (away) return {fail("cannot connect to unix socket /fake: Connection refused"), true};
    if (refusal || (refuse_gets && request.opcode == Opcode::GetClipboardRequest)) {
      const std::string text = refusal.value_or("wl-paste failed");
      return {std::optional(Frame::make(Opcode::Error, request.seq, "", to_bytes(text))), false};
    }
    const auto reply = [&](Opcode opcode, Bytes data) {
      return Exchanged{std::optional(Frame::make(opcode, request.seq, "", std::move(data))), false};
    };
    if (request.opcode == Opcode::SetClipboard) {
      ++sets;
      if (!locked) {
        clipboard = ClipboardCopy{request.mime, request.data};
        changed = true;
      }
      if (unlock_after_a_set) locked = unlock_after_a_set = false;
      if (copy_after_a_set && !locked) {
        clipboard = ClipboardCopy{request.mime, to_bytes(*copy_after_a_set)};
        copy_after_a_set.reset();
      }
      return reply(Opcode::Empty, {});
    }
    ++gets;
    if (locked || !clipboard || clipboard->mime != request.mime) return reply(Opcode::Empty, {});
    return reply(Opcode::GetClipboardReply, clipboard->data);
  }

  std::string text() const { return clipboard ? std::string(as_text(clipboard->data)) : ""; }
};

class GuestSyncTest : public ::testing::Test {
 protected:
  void start(Direction direction, uint32_t poll_seconds = 0) {
    SyncOptions options;
    options.direction = direction;
    options.poll_seconds = poll_seconds;
    g = make_guest_sync(options, 1, now);
  }

  // What the loop does when something happens or comes due: sync runs,
  // then the host's watch and the guest's notifier report what changed.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      run_due(g, ports, now);
      if (host_changed) {
        host_changed = false;
        on_host_copy(g, *host, now);
      } else if (guest.changed && !guest.locked && notifier) {
        guest.changed = false;
        on_guest_change(g, {guest.clipboard->mime}, now);
      } else {
        return;
      }
    }
  }
  void pass(std::chrono::milliseconds time) {
    // In steps, as the loop wakes for what is due.
    for (auto left = time; left > 0ms; left -= 100ms) {
      now += std::min(left, std::chrono::milliseconds(100ms));
      settle();
    }
  }
  void host_copies(std::string_view text) {
    host = ClipboardCopy{std::string(TEXT_MIME), to_bytes(text)};
    on_host_copy(g, *host, now);
    settle();
  }
  void guest_copies(std::string_view text, std::string mime = std::string(TEXT_MIME)) {
    guest.clipboard = ClipboardCopy{mime, to_bytes(text)};
    guest.changed = true;
    settle();
  }
  std::string host_text() const { return host ? std::string(as_text(host->data)) : ""; }
  size_t said(std::string_view text) const {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.contains(text); }));
  }
  // Of those, the ones said as warnings.
  size_t warned(std::string_view text) const {
    return static_cast<size_t>(
        std::count_if(warnings.begin(), warnings.end(), [&](const std::string& l) { return l.contains(text); }));
  }

  Clock::time_point now = Clock::time_point{} + 1h;
  FakeGuest guest;
  bool notifier = true;  // false: the guest runs none, and sync polls
  std::optional<ClipboardCopy> host;
  bool host_changed = false;
  size_t host_writes = 0;
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
  GuestPorts ports{
      .ask = [this](const Frame& request) { return guest.ask(request); },
      .write_host =
          [this](const ClipboardCopy& copy) {
            host = copy;
            host_changed = true;
            ++host_writes;
            return Status{};
          },
      .say =
          [this](Level level, std::string_view line) {
            lines.emplace_back(line);
            if (level == Level::Warn) warnings.emplace_back(line);
          },
  };
  GuestSync g = make_guest_sync(SyncOptions{}, 1, now);
};

TEST_F(GuestSyncTest, CopiesGoBothWaysWithoutEcho) {
  host_copies("from the host");
  EXPECT_EQ(guest.text(), "from the host");
  pass(3s);
  EXPECT_EQ(guest.sets, 1U);
  EXPECT_EQ(host_writes, 0U);

  guest_copies("from the guest");
  pass(3s);
  EXPECT_EQ(host_text(), "from the guest");
  EXPECT_EQ(host_writes, 1U);
  EXPECT_EQ(guest.sets, 1U) << "the guest's copy went back to it";
  EXPECT_TRUE(lines.empty());
}

// The guest holds Y and locks; the host user copies X, which the locked
// guest drops though it answers Empty. After the unlock, a get that still
// finds Y must not put it over X, and X reaches the guest.
TEST_F(GuestSyncTest, HostCopyDroppedByLockedGuestWinsAfterUnlock) {
  start(Direction::Both, 1);
  guest_copies("Y");
  pass(2s);
  ASSERT_EQ(host_text(), "Y");

  guest.locked = true;
  pass(1500ms);
  host_copies("X");
  EXPECT_EQ(guest.text(), "Y");
  EXPECT_EQ(said("host copy waits until it unlocks"), 1U);
  pass(5s);
  EXPECT_EQ(said("host copy waits until it unlocks"), 1U) << "said once, however long the lock";

  guest.locked = false;
  pass(LOCKED_RETRY + 3s);  // polls and the retry
  EXPECT_EQ(host_text(), "X");
  EXPECT_EQ(guest.text(), "X");
}

// The guest's copy made while a host copy waits for the unlock is newer:
// it wins on both sides. A guest copy made before the host copy is older:
// the host copy wins on both.
TEST_F(GuestSyncTest, NewestCopyWinsAcrossALock) {
  struct Case {
    bool guest_first;
    std::string_view winner;
  };
  for (const Case& c : {Case{false, "guest copy"}, Case{true, "host copy"}}) {
    SCOPED_TRACE(c.winner);
    guest = FakeGuest{};
    host.reset();
    start(Direction::Both);
    host_copies("start");
    pass(2s);
    guest.locked = true;
    pass(1s);
    const auto guest_copies_while_locked = [&] {
      // A program in the locked guest copies; its notifier tells, and the get is answered Empty.
      guest.clipboard = ClipboardCopy{std::string(TEXT_MIME), to_bytes("guest copy")};
      on_guest_change(g, {std::string(TEXT_MIME)}, now);
      settle();
    };
    if (c.guest_first) guest_copies_while_locked();
    pass(500ms);
    host_copies("host copy");
    pass(500ms);
    if (!c.guest_first) guest_copies_while_locked();
    pass(3s);
    EXPECT_EQ(host_text(), "host copy") << "nothing comes from a locked guest";
    guest.locked = false;
    pass(LOCKED_RETRY * 3);
    EXPECT_EQ(host_text(), c.winner);
    EXPECT_EQ(guest.text(), c.winner);
  }
}

// The guest unlocks between the set it dropped and the get that checks it:
// the get finds the guest's older copy, and the host copy is offered again.
TEST_F(GuestSyncTest, UnlockBetweenSetAndCheckStillCarriesHostCopy) {
  guest_copies("older guest copy");
  pass(2s);
  guest.locked = true;
  guest.unlock_after_a_set = true;
  host_copies("host copy");
  EXPECT_EQ(guest.text(), "older guest copy");
  pass(LOCKED_RETRY + 1s);
  EXPECT_EQ(guest.text(), "host copy");
  EXPECT_EQ(host_text(), "host copy");
}

// The guest's user copies right after a host copy reached it, and sync
// polls (no notifier): the check finds the guest's own copy, the newer,
// which reaches the host; the host copy is not offered again over it.
TEST_F(GuestSyncTest, GuestCopyRightAfterATakenSetWins) {
  start(Direction::Both, 1);
  notifier = false;
  guest.copy_after_a_set = "copied in the guest";
  host_copies("host copy");
  pass(LOCKED_RETRY * 3);
  EXPECT_EQ(guest.text(), "copied in the guest");
  EXPECT_EQ(host_text(), "copied in the guest");
  EXPECT_EQ(guest.sets, 1U);
}

// A guest that takes sets but refuses every get is sent each host copy once.
TEST_F(GuestSyncTest, RefusedCheckIsNotRetried) {
  guest.refuse_gets = true;
  host_copies("host copy");
  pass(10s);
  EXPECT_EQ(guest.sets, 1U);
  EXPECT_EQ(said("refused by the guest"), 1U);
  EXPECT_EQ(warned("refused by the guest"), 1U);
}

// A guest change that a locked guest would not give yet is asked for again,
// and reaches the host after the unlock.
TEST_F(GuestSyncTest, GuestCopyLockedAwayArrivesAfterUnlock) {
  guest.clipboard = ClipboardCopy{std::string(TEXT_MIME), to_bytes("copied just before the lock")};
  guest.locked = true;
  on_guest_change(g, {std::string(TEXT_MIME)}, now);
  pass(5s);
  EXPECT_EQ(host_writes, 0U);
  guest.locked = false;
  pass(LOCKED_RETRY + 1s);
  EXPECT_EQ(host_text(), "copied just before the lock");
}

// Guest copies reach the host at most once a GUEST_PACE, and none within a
// GUEST_PACE after a host copy, however fast the guest replaces them.
TEST_F(GuestSyncTest, GuestCopiesArePaced) {
  host_copies("host");
  now += 100ms;
  guest_copies("replaced at once");
  pass(GUEST_PACE - 200ms);
  EXPECT_EQ(host_text(), "host");
  pass(300ms);
  EXPECT_EQ(host_text(), "replaced at once");

  for (int i = 0; i < 20; ++i) {
    guest_copies(str_cat("burst ", i));
    pass(100ms);
  }
  EXPECT_LE(host_writes, 1U + 2U + 1U) << "2 s of copies every 100 ms";
  pass(2s);
  EXPECT_EQ(host_text(), "burst 19");
}

TEST_F(GuestSyncTest, DirectionKeepsOneWayShut) {
  start(Direction::ToGuest);
  guest_copies("guest");
  pass(3s);
  EXPECT_EQ(host_writes, 0U);
  EXPECT_EQ(guest.gets, 0U);
  host_copies("host");
  EXPECT_EQ(guest.text(), "host");

  guest = FakeGuest{};
  host.reset();
  start(Direction::FromGuest);
  host_copies("host only");
  pass(3s);
  EXPECT_EQ(guest.sets, 0U);
  guest_copies("guest");
  pass(3s);
  EXPECT_EQ(host_text(), "guest");
}

// A guest that refuses every request with a long text is said once, cut
// to the bound of the one-shot commands.
TEST_F(GuestSyncTest, RunOfRefusalsIsSaidOnceAndCut) {
  guest.refusal = std::string(MAX_DATA_LEN, 'e');
  for (int i = 0; i < 20; ++i) {
    on_guest_change(g, {std::string(TEXT_MIME)}, now);
    pass(1s);
  }
  ASSERT_EQ(said("refused by the guest"), 1U);
  EXPECT_LT(lines.back().size(), GUEST_TEXT_SHOWN + 100);
  EXPECT_TRUE(lines.back().ends_with(str_cat("(", MAX_DATA_LEN, " bytes in all)")));

  guest.refusal = "another reason";
  on_guest_change(g, {std::string(TEXT_MIME)}, now);
  pass(1s);
  EXPECT_EQ(said("refused by the guest"), 2U);
}

// An unreachable guest is warned of once and retried with a growing wait; the
// host copy made meanwhile reaches it when it is back.
TEST_F(GuestSyncTest, UnreachableGuestGetsTheCopyWhenBack) {
  guest.away = true;
  host_copies("made while away");
  pass(6s);
  EXPECT_EQ(said("guest unreachable"), 1U);
  EXPECT_EQ(warned("guest unreachable"), 1U);
  guest.away = false;
  pass(MAX_BACKOFF);
  EXPECT_EQ(guest.text(), "made while away");
  EXPECT_EQ(said("guest reachable again"), 1U);
  EXPECT_EQ(warned("guest reachable again"), 0U) << "a recovery is no warning";
}

TEST(SyncPartsTest, BackoffDoublesUpToItsBound) {
  Backoff backoff;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(backoff.next().count());
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), FIRST_BACKOFF);
}

TEST(SyncPartsTest, DigestTellsContentApart) {
  EXPECT_EQ(digest_of(as_bytes("same")), digest_of(as_bytes("same")));
  EXPECT_NE(digest_of(as_bytes("same")), digest_of(as_bytes("Same")));
  EXPECT_NE(digest_of(as_bytes("")), digest_of(as_bytes(std::string_view("\0", 1))));
  EXPECT_EQ(digest_of(as_bytes("a")).hash, 0xaf63dc4c8601ec8cULL);  // FNV-1a's published value
}

TEST(SyncPartsTest, ChoiceOfType) {
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"text/html", "image/png", "text/plain"}, "text/plain"},
      {{"image/png", std::string(TEXT_MIME), "text/plain"}, std::string(TEXT_MIME)},
      {{"image/jpeg", "image/png"}, "image/png"},
      {{"application/x-secret", "TEXT"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [offered, best] : cases) EXPECT_EQ(best_type(offered), best);

  const std::tuple<std::string_view, std::string_view, std::string_view> hosts[] = {
      {"text/uri-list", "https://example.org/\r\n", "text/uri-list"},
      {"text/uri-list", "https://example.org/\r\nfile:///home/u/.ssh/id_ed25519\r\n", TEXT_MIME},
      {"text/uri-list", "# comment\r\n  FILE:///etc/passwd", TEXT_MIME},
      {"text/plain", "file:///etc/passwd", "text/plain"},
  };
  for (const auto& [mime, data, type] : hosts) EXPECT_EQ(host_type_for(mime, as_bytes(data)), type) << data;
}

}  // namespace
}  // namespace quorvel::peer
