// Frame codec throughput on a Unix socket pair: write_frame on a writer
// thread and read_frame on the benchmark thread, for frames of 0 B, 4 KiB and
// 1 MiB of data, next to a raw send/recv loop that moves the same bytes. The
// counters give both times per frame and their ratio, codec/raw:
//
//   build/bench/codec_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <thread>

#include "platform/eintr.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/frame.hpp"
#include "protocol/socket_stream.hpp"

namespace quorvel {
namespace {

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "codec_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

struct SocketPair {
  UniqueFd writer;
  UniqueFd reader;
};

SocketPair make_socket_pair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair failed");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Frame bench_frame(size_t data_len) {
  return Frame::make(Opcode::GetClipboardReply, 1, TEXT_MIME, Bytes(data_len, std::byte{0x5A}));
}

size_t wire_len(size_t data_len) { return HEADER_LEN + TEXT_MIME.size() + data_len; }

void send_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n <= 0) die("send failed");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

void recv_all(int fd, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
    if (n <= 0) die("recv failed");
    buffer = buffer.subspan(static_cast<size_t>(n));
  }
}

// Whether the raw bytes go before the codec's frame in iteration `i`: the two
// take turns, so that neither always follows the other.
bool raw_first(benchmark::IterationCount i) { return i % 2 == 0; }

void send_both(int fd, benchmark::IterationCount i, std::span<const std::byte> wire, const Frame& frame) {
  SocketStream out(fd);
  auto codec = [&] {
    if (!write_frame(frame, out)) die("write_frame failed");
  };
  if (raw_first(i)) {
    send_all(fd, wire);
    codec();
  } else {
    codec();
    send_all(fd, wire);
  }
}

using Clock = std::chrono::steady_clock;

// Each iteration moves one frame with the codec and the same number of bytes
// raw, in turns on one socket pair, and times the two on the reader: load on
// the machine then weighs on both alike and the ratio stays meaningful. The
// writer sends exactly as many as the loop reads, so it never blocks on a
// reader that has stopped.
void codec_vs_raw(benchmark::State& state) {
  const size_t data_len = static_cast<size_t>(state.range(0));
  const Frame frame = bench_frame(data_len);
  const Bytes wire(wire_len(data_len), std::byte{0x5A});
  SocketPair pair = make_socket_pair();
  std::thread writer([&, count = state.max_iterations] {
    for (benchmark::IterationCount i = 0; i < count; ++i) send_both(pair.writer.get(), i, wire, frame);
  });

  SocketStream in(pair.reader.get());
  Bytes buffer(wire.size());
  Clock::duration codec_time{}, raw_time{};
  auto read_raw = [&] {
    const Clock::time_point start = Clock::now();
    recv_all(pair.reader.get(), buffer);
    raw_time += Clock::now() - start;
    benchmark::DoNotOptimize(buffer.data());
  };
  auto read_codec = [&] {
    const Clock::time_point start = Clock::now();
    {
      const Result<Frame> got = read_frame(in);
      if (!got || got->data.size() != data_len) die("read_frame failed");
      benchmark::DoNotOptimize(got->data.data());
    }  // freed inside the timed part, as a caller's frame is
    codec_time += Clock::now() - start;
  };
  benchmark::IterationCount i = 0;
  for (auto _ : state) {
    if (raw_first(i++)) {
      read_raw();
      read_codec();
    } else {
      read_codec();
      read_raw();
    }
  }
  writer.join();

  const double codec_us = std::chrono::duration<double, std::micro>(codec_time).count();
  const double raw_us = std::chrono::duration<double, std::micro>(raw_time).count();
  state.counters["codec_us"] = benchmark::Counter(codec_us, benchmark::Counter::kAvgIterations);
  state.counters["raw_us"] = benchmark::Counter(raw_us, benchmark::Counter::kAvgIterations);
  state.counters["codec/raw"] = codec_us / raw_us;
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(wire.size()));
}

BENCHMARK(codec_vs_raw)
    ->Arg(0)
    ->Arg(4096)
    ->Arg(1048576)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
