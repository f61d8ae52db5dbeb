// Frame codec throughput on a Unix socket pair: write_frame on a writer
// thread and read_frame on the benchmark thread, for frames of 0 B, 4 KiB and
// 1 MiB of data, next to a raw write/read loop that moves the same bytes. The
// counters give both times per frame and their ratio, codec/raw:
//
//   build/bench/codec_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <span>
#include <string_view>
#include <thread>

#include "platform/base/deadline.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/unique_fd.hpp"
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
  if (!write_all(fd, bytes)) die("send failed");
}

void recv_all(int fd, std::span<std::byte> buffer) {
  if (!read_exact(fd, buffer)) die("recv failed");
}

// Frames up to this size are timed once they have arrived whole.
constexpr size_t MAX_QUEUED = 64 * 1024;

// Whether the raw bytes go before the codec's frame in iteration `i`: the two
// take turns, so that neither always follows the other.
bool raw_first(benchmark::IterationCount i) { return i % 2 == 0; }

// Bytes queued on a socket and not yet read.
size_t queued(int fd) {
  int bytes = 0;
  if (::ioctl(fd, FIONREAD, &bytes) != 0) die("ioctl FIONREAD failed");
  return static_cast<size_t>(bytes);
}

// Waits, untimed, until both sockets hold `bytes`.
void wait_until_queued(int a, int b, size_t bytes) {
  while (queued(a) < bytes || queued(b) < bytes) std::this_thread::yield();
}

// Each iteration moves one frame with the codec and the same number of bytes
// raw, each on a socket pair of its own, in turns, and times the two on the
// reader: load on the machine then weighs on both alike and the ratio stays
// meaningful. The writer sends an iteration's bytes only once the reader is
// done with the last one, so every frame is read as a connection's one
// request is, and never out of bytes that came in early with the one before.
// Frames that fit the socket buffers are timed once they are there, so the
// figures are the cost of reading them; larger ones include the waits.
void codec_vs_raw(benchmark::State& state) {
  const size_t data_len = static_cast<size_t>(state.range(0));
  const Frame frame = bench_frame(data_len);
  const Bytes wire(wire_len(data_len), std::byte{0x5A});
  SocketPair raw = make_socket_pair();
  SocketPair codec = make_socket_pair();
  std::binary_semaphore reader_ready(0);
  std::thread writer([&, count = state.max_iterations] {
    SocketStream out(codec.writer.get());
    auto send_codec = [&] {
      if (!write_frame(frame, out)) die("write_frame failed");
    };
    for (benchmark::IterationCount i = 0; i < count; ++i) {
      reader_ready.acquire();
      if (raw_first(i)) {
        send_all(raw.writer.get(), wire);
        send_codec();
      } else {
        send_codec();
        send_all(raw.writer.get(), wire);
      }
    }
  });

  SocketStream in(codec.reader.get());
  Bytes buffer(wire.size());
  Clock::duration codec_time{}, raw_time{};
  auto read_raw = [&] {
    const Clock::time_point start = Clock::now();
    recv_all(raw.reader.get(), buffer);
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
  const bool fits = wire.size() <= MAX_QUEUED;
  for (auto _ : state) {
    reader_ready.release();
    if (fits) wait_until_queued(raw.reader.get(), codec.reader.get(), wire.size());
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

BENCHMARK(codec_vs_raw)->Arg(0)->Arg(4096)->Arg(1048576)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
