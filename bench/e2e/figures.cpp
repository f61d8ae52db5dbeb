#include "bench/e2e/figures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/base/str_cat.hpp"

namespace quorvel::bench {

void print_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    std::printf("| %s | %s | %s | %s |\n", row.figure.c_str(), row.measured.c_str(), row.goal.c_str(), row.met.c_str());
  }
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string verdict(bool met) { return met ? "yes" : "**no**"; }

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

double percentile(std::vector<double> samples, double p) {
  std::ranges::sort(samples);
  const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

double median(std::vector<double> samples) { return percentile(std::move(samples), 50); }

std::string ratio_text(double compared, double base) {
  return str_cat(fixed(compared, 0), " / ", fixed(base, 0), " µs = ", fixed(compared / base, 3), "x");
}

Row goal_row(std::string figure, double compared, double base, std::optional<double> goal) {
  Row row{std::move(figure), ratio_text(compared, base)};
  if (goal) {
    row.goal = str_cat("≤ ", fixed(*goal, 2), "x");
    row.met = verdict(compared / base <= *goal);
  }
  return row;
}

}  // namespace quorvel::bench
