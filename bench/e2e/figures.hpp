// The figures of the end-to-end benchmark: table rows, number forms and
// the statistics that every part shares.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;

// One row of the Markdown table that the benchmark prints.
struct Row {
  std::string figure;
  std::string measured;
  std::string goal = "";
  std::string met = "";
};

void print_rows(const std::vector<Row>& rows);

std::string fixed(double value, int decimals);
std::string verdict(bool met);
double microseconds(Clock::duration duration);

// The nearest-rank percentile of `samples`, 0 < p <= 100.
double percentile(std::vector<double> samples, double p);
double median(std::vector<double> samples);

// "c / b µs = c/bx"
std::string ratio_text(double compared, double base);
// A row of `compared / base`, with its goal (≤) when there is one.
Row goal_row(std::string figure, double compared, double base, std::optional<double> goal);

}  // namespace quorvel::bench
