/*
 * Binds Unix sockets that stand in for the system log and collects what writers send to them. The
 * free functions read on the calling thread with a timeout, while LogReader polls on its own
 * thread and shares only the records and the pause flag with the test, under one mutex. Its wait
 * functions sleep on a condition variable that is notified after a polling pass has added its
 * records.
 */
#include "tests/support/log_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/sys/unix_socket.hpp"

namespace quorvel::testing {
namespace {

// Large enough for any datagram a Unix socket takes.
constexpr size_t RECEIVE_BUFFER = 1 << 20;

Result<UniqueFd> try_bind_log_socket(const std::filesystem::path& path, int type) {
  UniqueFd socket = QV_TRY(open_socket(AF_UNIX, type));
  const sockaddr_un address = QV_TRY(unix_address(path.string()));
  // Binding creates the socket file and fails when the path already exists, so a leftover file
  // must be removed before the path is used again.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return fail(Error::from_syscall("bind"));
  }
  if (type == SOCK_STREAM && ::listen(socket.get(), 4) < 0) return fail(Error::from_syscall("listen"));
  return socket;
}

}  // namespace

UniqueFd bind_log_socket(const std::filesystem::path& path, int type) {
  Result<UniqueFd> socket = try_bind_log_socket(path, type);
  if (!socket) {
    std::fprintf(stderr, "log socket %s: %s\n", path.c_str(), socket.error().log_form().c_str());
    std::abort();
  }
  return std::move(*socket);
}

bool readable_within(int fd, int timeout_ms) {
  pollfd ready{fd, POLLIN, 0};
  // A hangup or a socket error counts as readable too, and the recv that follows then reports it.
  // A poll that fails gives false, just like a timeout.
  return ::poll(&ready, 1, timeout_ms) == 1;
}

UniqueFd accept_within(int socket) {
  if (!readable_within(socket, RECEIVE_TIMEOUT_MS)) return UniqueFd();
  return UniqueFd(::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC));
}

std::vector<std::string> receive_records(int server, int type, size_t count) {
  std::vector<std::string> records;
  std::string buffer(RECEIVE_BUFFER, '\0');
  if (type == SOCK_DGRAM) {
    while (records.size() < count && readable_within(server, RECEIVE_TIMEOUT_MS)) {
      const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
      // An empty datagram is a valid record, so only a negative result ends the loop; on the
      // stream below, 0 means that the writer has closed.
      if (n < 0) break;
      records.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    return records;
  }
  const UniqueFd stream = accept_within(server);
  if (!stream) return records;
  std::string pending;
  while (records.size() < count && readable_within(stream.get(), RECEIVE_TIMEOUT_MS)) {
    const ssize_t n = ::recv(stream.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<size_t>(n));
    // One read may hold several records or only part of one. After "a\0bc" the record "a" is
    // stored and "bc" stays pending; a following "d\0" completes "bcd".
    for (size_t end; (end = pending.find('\0')) != std::string::npos; pending.erase(0, end + 1)) {
      records.push_back(pending.substr(0, end));
    }
  }
  return records;
}

LogReader::LogReader(const std::filesystem::path& path, int type, Start start)
    : LogReader(bind_log_socket(path, type), type, start) {}

LogReader::LogReader(UniqueFd socket, int type, Start start)
    : type_(type), socket_(std::move(socket)), buffer_(RECEIVE_BUFFER, '\0'), paused_(start == Start::Paused) {
  // Started in the body, once the other members are initialised. thread_ is also the last member,
  // so it is destroyed first: its destructor requests a stop and joins while the sockets, mutex
  // and records still exist.
  thread_ = std::jthread([this](const std::stop_token& stop) { read_loop(stop); });
}

void LogReader::pause() {
  const std::lock_guard lock(mutex_);
  paused_ = true;
}

void LogReader::resume() {
  const std::lock_guard lock(mutex_);
  paused_ = false;
  // Wakes read_loop, which sleeps on the same condition variable as the wait functions. pause()
  // needs no notification, since nobody waits for the flag to become true.
  changed_.notify_all();
}

std::vector<std::string> LogReader::records() {
  const std::lock_guard lock(mutex_);
  return records_;
}

bool LogReader::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Checks the records already stored before it sleeps, so text that came before the call counts
  // as well.
  return changed_.wait_for(lock, timeout, [&] {
    return std::ranges::any_of(records_, [&](const std::string& r) { return r.find(text) != std::string::npos; });
  });
}

bool LogReader::wait_for_count(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
}

void LogReader::wait_until_quiet(std::chrono::milliseconds quiet) {
  std::unique_lock lock(mutex_);
  // Each new arrival restarts the quiet period; the loop ends once a full period passes with the
  // count unchanged.
  for (size_t seen = records_.size(); changed_.wait_for(lock, quiet, [&] { return records_.size() != seen; });) {
    seen = records_.size();
  }
}

void LogReader::read_loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      // Waiting with the stop token lets the destructor end a reader that is still paused. The
      // lock is released before read_ready, which takes the same mutex itself.
      changed_.wait(lock, stop, [&] { return !paused_; });
    }
    read_ready();
  }
}

void LogReader::read_ready() {
  std::vector<pollfd> ready{{socket_.get(), POLLIN, 0}};
  // Entry 0 is the bound socket and entry i belongs to connections_[i - 1], so connections must
  // not be erased until the loop below is done.
  for (const Connection& c : connections_) ready.push_back({c.socket.get(), POLLIN, 0});
  // The 20 ms limit lets read_loop notice a pause or a stop request even when no data comes.
  if (::poll(ready.data(), ready.size(), 20) <= 0) return;
  std::vector<std::string> arrived;
  if (ready[0].revents != 0 && type_ == SOCK_DGRAM) {
    const ssize_t n = ::recv(socket_.get(), buffer_.data(), buffer_.size(), 0);
    if (n >= 0) arrived.emplace_back(buffer_.data(), static_cast<size_t>(n));
  } else if (ready[0].revents != 0) {
    // Appended after the poll list was built, so the loop below doesn't reach it; its data is read
    // in a later pass.
    connections_.push_back({UniqueFd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC)), {}});
  }
  for (size_t i = 1; i < ready.size(); ++i) {
    if (ready[i].revents == 0) continue;
    Connection& connection = connections_[i - 1];
    const ssize_t n = ::recv(connection.socket.get(), buffer_.data(), buffer_.size(), 0);
    if (n <= 0) {
      // Only closed here and erased after the loop, to keep the indexes matched. Bytes without a
      // closing NUL are dropped with the connection.
      connection.socket.reset();
      continue;
    }
    connection.unended.append(buffer_.data(), static_cast<size_t>(n));
    for (size_t end; (end = connection.unended.find('\0')) != std::string::npos;) {
      arrived.push_back(connection.unended.substr(0, end));
      connection.unended.erase(0, end + 1);
    }
  }
  std::erase_if(connections_, [](const Connection& c) { return !c.socket; });
  // Locked only now, so that tests can read records or pause while the thread polls and receives.
  const std::lock_guard lock(mutex_);
  records_.insert(records_.end(), arrived.begin(), arrived.end());
  changed_.notify_all();
}

}  // namespace quorvel::testing
