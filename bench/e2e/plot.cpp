#include "bench/e2e/plot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/str_cat.hpp"
#include "tests/support/fake_tools.hpp"

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;

// A rectangle of the picture with its axes' ranges.
struct Panel {
  double left, top, width, height;
  double x_max, y_max;
  double x(double value) const { return left + width * std::min(value, x_max) / x_max; }
  double y(double value) const { return top + height * (1 - std::min(value, y_max) / y_max); }
};

constexpr std::string_view SERVICE_COLOUR = "#d95f02";
constexpr std::string_view FLOOR_COLOUR = "#1b9e77";
constexpr std::string_view PROCESS_COLOUR = "#7570b3";
constexpr std::string_view IDEAL_COLOUR = "#1f78b4";

std::string svg_text(double x, double y, std::string_view text, std::string_view anchor = "start", int size = 12) {
  return str_cat("<text x=\"", fixed(x, 1), "\" y=\"", fixed(y, 1), "\" font-size=\"", size, "\" text-anchor=\"",
                 anchor, "\">", text, "</text>\n");
}

std::string svg_line(double x1, double y1, double x2, double y2, std::string_view colour, std::string_view dash = "") {
  return str_cat("<line x1=\"", fixed(x1, 1), "\" y1=\"", fixed(y1, 1), "\" x2=\"", fixed(x2, 1), "\" y2=\"",
                 fixed(y2, 1), "\" stroke=\"", colour, "\"",
                 dash.empty() ? "" : str_cat(" stroke-dasharray=\"", dash, "\""), "/>\n");
}

std::string svg_polyline(const std::vector<std::pair<double, double>>& points, std::string_view colour) {
  std::string text = "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" + std::string(colour) + "\" points=\"";
  for (const auto& [x, y] : points) text += str_cat(fixed(x, 1), ",", fixed(y, 1), " ");
  return text + "\"/>\n";
}

// The frame, the title and ticks at 0, half and the end of each axis.
std::string svg_axes(const Panel& panel, std::string_view title, std::string_view x_name, std::string_view y_name,
                     const std::function<std::string(double)>& x_tick,
                     const std::function<std::string(double)>& y_tick) {
  std::string text =
      str_cat("<rect x=\"", fixed(panel.left, 1), "\" y=\"", fixed(panel.top, 1), "\" width=\"", fixed(panel.width, 1),
              "\" height=\"", fixed(panel.height, 1), "\" fill=\"none\" stroke=\"#888\"/>\n");
  text += svg_text(panel.left, panel.top - 8, title, "start", 14);
  for (const double f : {0.0, 0.5, 1.0}) {
    text += svg_text(panel.left + f * panel.width, panel.top + panel.height + 16, x_tick(f * panel.x_max), "middle");
    text += svg_text(panel.left - 6, panel.top + (1 - f) * panel.height + 4, y_tick(f * panel.y_max), "end");
  }
  text += svg_text(panel.left + panel.width / 2, panel.top + panel.height + 32, x_name, "middle");
  text += svg_text(panel.left - 44, panel.top + panel.height / 2, y_name, "middle");
  return text;
}

// The share of samples at or below each sample: the latency's distribution.
std::vector<std::pair<double, double>> distribution(const Panel& panel, std::vector<double> samples) {
  std::ranges::sort(samples);
  std::vector<std::pair<double, double>> points;
  const double n = static_cast<double>(samples.size());
  for (size_t k = 0; k < samples.size(); ++k) {
    points.emplace_back(panel.x(samples[k]), panel.y(static_cast<double>(k + 1) / n));
  }
  return points;
}

std::string latency_panel(const Panel& area, const LatencyCase& kind, const LatencySamples& samples) {
  Panel panel = area;
  // The slowest few, far out under load, would squeeze the rest into a corner.
  double p95 = 0;
  for (const std::vector<double>& us : samples.us) p95 = std::max(p95, percentile(us, 95));
  panel.x_max = 1.3 * p95;
  panel.y_max = 1;
  std::string text = svg_axes(
      panel, kind.name, "latency, µs", "share", [](double v) { return fixed(v, 0); },
      [](double v) { return fixed(v, 1); });
  text += svg_polyline(distribution(panel, samples.us[FLOOR]), FLOOR_COLOUR);
  text += svg_polyline(distribution(panel, samples.us[IDEAL]), IDEAL_COLOUR);
  text += svg_polyline(distribution(panel, samples.us[SERVICE]), SERVICE_COLOUR);
  const double service = median(samples.us[SERVICE]), ideal = median(samples.us[IDEAL]);
  const double floor = median(samples.us[FLOOR]);
  text += svg_text(
      panel.left + panel.width - 4, panel.top + panel.height - 40,
      str_cat("median ", fixed(service, 0), " / ", fixed(ideal, 0), " µs = ", fixed(service / ideal, 2), "x ideal"),
      "end");
  text += svg_text(panel.left + panel.width - 4, panel.top + panel.height - 24,
                   str_cat("floor ", fixed(floor, 0), " µs: ", fixed(service / floor, 2), "x"), "end");
  return text;
}

std::string_view colour_of(ClientKind kind) {
  switch (kind) {
    case ClientKind::Thread: return SERVICE_COLOUR;
    case ClientKind::Process: return PROCESS_COLOUR;
    case ClientKind::IdealThread: return IDEAL_COLOUR;
  }
  return FLOOR_COLOUR;
}

// Client counts at even steps of a logarithmic axis.
std::string throughput_panel(const Panel& area, const Throughput& throughput) {
  std::vector<unsigned> counts;
  double top = throughput.floor_at_w;
  for (const ThroughputCurve& curve : throughput.curves) {
    counts.insert(counts.end(), curve.clients.begin(), curve.clients.end());
    top = std::max(top, *std::ranges::max_element(curve.rps));
  }
  std::ranges::sort(counts);
  Panel panel = area;
  panel.x_max = std::log2(static_cast<double>(counts.back()));
  panel.y_max = 1.15 * top;
  std::string text = svg_axes(
      panel, "SetClipboard throughput", "clients (logarithmic)", "req/s",
      [](double v) { return fixed(std::exp2(v), 0); }, [](double v) { return fixed(v, 0); });
  const double floor_y = panel.y(throughput.floor_at_w);
  text += svg_line(panel.left, floor_y, panel.left + panel.width, floor_y, FLOOR_COLOUR, "6,4");
  text += svg_text(panel.left + 4, floor_y - 4, str_cat("floor, ", throughput.workers, " processes (W)"));
  for (const ThroughputCurve& curve : throughput.curves) {
    std::vector<std::pair<double, double>> points;
    for (size_t i = 0; i < curve.clients.size(); ++i) {
      points.emplace_back(panel.x(std::log2(static_cast<double>(curve.clients[i]))), panel.y(curve.rps[i]));
    }
    text += svg_polyline(points, colour_of(curve.kind));
  }
  const double w_x = panel.x(std::log2(static_cast<double>(throughput.workers)));
  text += svg_line(w_x, panel.top, w_x, panel.top + panel.height, "#888", "2,3");
  text += svg_text(w_x + 3, panel.top + 14, "W");
  return text;
}

}  // namespace

void write_plot(const fs::path& path, const std::vector<LatencyCase>& cases, const std::vector<LatencySamples>& samples,
                const Throughput& throughput) {
  constexpr double WIDTH = 980, PANEL_W = 400, PANEL_H = 220;
  std::string svg = str_cat("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", fixed(WIDTH, 0), "\" height=\"640\" ",
                            "font-family=\"sans-serif\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n");
  const std::array<std::pair<double, double>, 4> corners = {{{80, 40}, {560, 40}, {80, 340}, {560, 340}}};
  for (size_t k = 0; k < cases.size() && k < 3; ++k) {
    svg += latency_panel({corners[k].first, corners[k].second, PANEL_W, PANEL_H, 1, 1}, cases[k], samples[k]);
  }
  svg += throughput_panel({corners[3].first, corners[3].second, PANEL_W, PANEL_H, 1, 1}, throughput);
  const double legend_y = 625;
  const std::array<std::pair<std::string_view, std::string_view>, 4> legend = {{
      {SERVICE_COLOUR, "service (thread clients)"},
      {IDEAL_COLOUR, "ideal server"},
      {FLOOR_COLOUR, "floor: the tools alone"},
      {PROCESS_COLOUR, "service, a process per request"},
  }};
  for (size_t i = 0; i < legend.size(); ++i) {
    const double x = 30 + 235 * static_cast<double>(i);
    svg += svg_line(x, legend_y - 4, x + 30, legend_y - 4, legend[i].first);
    svg += svg_text(x + 35, legend_y, legend[i].second);
  }
  svg += "</svg>\n";
  fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  testing::write_file(path, svg);
}

}  // namespace quorvel::bench
