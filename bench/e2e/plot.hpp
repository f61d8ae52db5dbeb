// The plot of the end-to-end benchmark, an SVG written by hand: the latency
// distributions of service, ideal server and floor for the main cases, and
// throughput against clients with the W-process floor as a line.
#pragma once

#include <filesystem>
#include <vector>

#include "bench/e2e/latency.hpp"
#include "bench/e2e/throughput.hpp"

namespace quorvel::bench {

void write_plot(const std::filesystem::path& path, const std::vector<LatencyCase>& cases,
                const std::vector<LatencySamples>& samples, const Throughput& throughput);

}  // namespace quorvel::bench
