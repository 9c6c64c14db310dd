// The drawing is sized for phases of every tile: lanes shrink as their number
// grows, bars carry only what their tooltip needs, and styles live in one
// sheet, so that 1472 busy lanes stay a few megabytes. Lanes are not labelled
// one by one once they are too thin to read; every 16th keeps its label.
#include "views/timeline_svg.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "report/lossy_text.hpp"
#include "views/text_file.hpp"

namespace corvane {

namespace {

using ipu_codegen::exchange::ExchangeActivity;
using ipu_codegen::exchange::ExchangeActivityKind;
using ipu_codegen::exchange::PhaseExplanation;
using ipu_codegen::exchange::PhysicalExchangePhase;

constexpr double kPlotWidth = 1600;
constexpr double kLeft = 80;
constexpr double kTop = 86;
constexpr double kRight = 90;
constexpr double kBottom = 30;
// Up to this many activities every one gets its own bar. Beyond, neighbours
// closer than a gap merge, the gap starting at two pixels and doubling until
// the bars fit their budget, so that 1472 busy lanes stay within 10 MB.
constexpr std::size_t kDetailedActivities = 40'000;
constexpr double kFirstMergeGapPixels = 2;
constexpr std::size_t kBarBudgetBytes = 8'500'000;

// Whether a link of the chain involves `tile`.
bool on_chain(const PhaseExplanation* explanation, std::size_t tile) {
  if (!explanation) return false;
  return std::any_of(explanation->chain.begin(), explanation->chain.end(), [tile](const auto& link) {
    return link.source == tile || std::find(link.destinations.begin(), link.destinations.end(), tile) !=
                                      link.destinations.end();
  });
}

std::vector<std::size_t> lanes(const PhysicalExchangePhase& phase, const TileSelection& tiles,
                               const PhaseExplanation* explanation) {
  const bool every = tiles.ranges.empty() && !tiles.critical;
  std::vector<std::size_t> drawn;
  for (std::size_t tile = 0; tile < phase.activities.size(); ++tile)
    if ((every || tiles.lists(tile) || (tiles.critical && on_chain(explanation, tile))) &&
        !phase.activities[tile].empty())
      drawn.push_back(tile);
  return drawn;
}

std::uint64_t extent(const PhysicalExchangePhase& phase, const std::vector<std::size_t>& drawn) {
  std::uint64_t last = std::max<std::uint64_t>({phase.horizon, phase.endpoint_lower_bound, 1});
  for (const std::size_t tile : drawn)
    for (const ExchangeActivity& a : phase.activities[tile]) last = std::max<std::uint64_t>({last, a.end, a.memory_end});
  return last;
}

double lane_height(std::size_t count) { return count <= 128 ? 16 : count <= 512 ? 8 : 6; }

// A step of 1, 2 or 5 times a power of ten giving about ten ticks.
std::uint64_t tick_step(std::uint64_t span) {
  std::uint64_t step = 1;
  while (true) {
    for (const std::uint64_t m : {1, 2, 5})
      if (span / (step * m) <= 10) return step * m;
    step *= 10;
  }
}

// Bar classes: s, r, p for the port's use; st, rt, pt for the memory tail.
std::string_view css_class(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send: return "s";
    case ExchangeActivityKind::Receive: return "r";
    case ExchangeActivityKind::PartnerBusy: return "p";
  }
  return "s";
}

using Out = std::back_insert_iterator<std::string>;

// Tails shorter than `min_tail` cycles are left out (they would not show).
void bar(Out out, const ExchangeActivity& a, double min_tail = 0) {
  const std::string_view cls = css_class(a.kind);
  if (a.memory_end > a.end && static_cast<double>(a.memory_end - a.end) >= min_tail)
    fmt::format_to(out, "<rect class=\"{}t\" x=\"{}\" width=\"{}\"/>", cls, a.end, a.memory_end - a.end);
  fmt::format_to(out,
                 "<rect class=\"{}\" x=\"{}\" width=\"{}\"><title>transfer {} {} cycles {}..{} memoryEnd {} "
                 "address 0x{:x} words {}</title></rect>\n",
                 cls, a.start, a.end - a.start, a.transfer, a.kind, a.start, a.end, a.memory_end, a.address, a.words);
}

// Past the detail budget, activities of one kind on one tile that lie closer
// than a couple of pixels are drawn as one bar; its tooltip counts them and
// names the first transfers.
void merged_bars(Out out, const std::vector<ExchangeActivity>& activities, double gap, double min_tail) {
  for (const ExchangeActivityKind kind :
       {ExchangeActivityKind::Send, ExchangeActivityKind::PartnerBusy, ExchangeActivityKind::Receive}) {
    std::vector<const ExchangeActivity*> row;
    for (const ExchangeActivity& a : activities)
      if (a.kind == kind) row.push_back(&a);
    std::sort(row.begin(), row.end(), [](const ExchangeActivity* a, const ExchangeActivity* b) {
      return a->start != b->start ? a->start < b->start : a->transfer < b->transfer;
    });
    for (std::size_t first = 0; first < row.size();) {
      std::size_t last = first;
      std::uint32_t end = row[first]->end;
      std::uint32_t memory_end = row[first]->memory_end;
      while (last + 1 < row.size() && static_cast<double>(row[last + 1]->start) < static_cast<double>(end) + gap) {
        ++last;
        end = std::max(end, row[last]->end);
        memory_end = std::max(memory_end, row[last]->memory_end);
      }
      if (first == last) {
        bar(out, *row[first], min_tail);
      } else {
        const std::string_view cls = css_class(kind);
        if (memory_end > end && static_cast<double>(memory_end - end) >= min_tail)
          fmt::format_to(out, "<rect class=\"{}t\" x=\"{}\" width=\"{}\"/>", cls, end, memory_end - end);
        std::string transfers;
        for (std::size_t k = first; k <= last && k < first + 8; ++k)
          transfers += fmt::format("{}{}", k == first ? "" : ", ", row[k]->transfer);
        if (last - first + 1 > 8) transfers += ", ...";
        fmt::format_to(out,
                       "<rect class=\"{}\" x=\"{}\" width=\"{}\"><title>{} {}: cycles {}..{} memoryEnd {}, "
                       "transfers {}</title></rect>\n",
                       cls, row[first]->start, end - row[first]->start, last - first + 1, kind, row[first]->start,
                       end, memory_end, transfers);
      }
      first = last + 1;
    }
  }
}

// The critical chain over the bars: each link's activities outlined on the
// drawn lanes with the transfer number written on its send, and an arrow
// from the bar it waited for (the end of the older link's send) to its own
// send, labelled with the cause. In pixels, so outlines keep their width.
void draw_chain(Out out, const PhysicalExchangePhase& phase, const PhaseExplanation& explanation,
                const std::vector<std::size_t>& drawn, const TimelineLayout& layout) {
  const double lane = layout.lane_height;
  const auto x_of = [&](std::uint64_t cycle) {
    return std::round((layout.left + static_cast<double>(cycle) * layout.cycle_scale) * 10) / 10;
  };
  const auto lane_of = [&](std::size_t tile) -> std::optional<double> {
    const auto at = std::lower_bound(drawn.begin(), drawn.end(), tile);
    if (at == drawn.end() || *at != tile) return std::nullopt;
    return layout.top + lane * static_cast<double>(at - drawn.begin());
  };
  fmt::format_to(out,
                 "<defs><marker id=\"arrow\" viewBox=\"0 0 8 8\" refX=\"8\" refY=\"4\" markerWidth=\"7\" "
                 "markerHeight=\"7\" orient=\"auto\"><path d=\"M0 0L8 4L0 8z\" fill=\"#111\"/></marker></defs>\n"
                 "<g class=\"chain\" fill=\"none\" stroke=\"#111\" stroke-width=\"1.5\">\n");
  for (const auto& link : explanation.chain) {
    for (const std::size_t tile : drawn) {
      for (const ExchangeActivity& a : phase.activities[tile]) {
        if (a.transfer != link.transfer) continue;
        const double y = *lane_of(tile) + (a.kind == ExchangeActivityKind::Receive ? lane / 2 : 0);
        fmt::format_to(out, "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>critical chain: transfer {} "
                            "{}</title></rect>\n",
                       x_of(a.start), y, std::max(1.0, x_of(a.end) - x_of(a.start)), lane / 2 - 0.5, a.transfer, a.kind);
      }
    }
  }
    const ipu_codegen::exchange::ChainLink* older = nullptr;
  for (const auto& link : explanation.chain) {
    const auto y = lane_of(link.source);
    if (y) {
      fmt::format_to(out, "<text class=\"mark\" x=\"{}\" y=\"{}\" fill=\"#111\" stroke-width=\"3\" "
                          "font-size=\"{}\">{}</text>\n",
                     x_of(link.start) + 2, *y + std::min(lane / 2 - 1, 10.0), std::clamp(lane / 2, 7.0, 11.0),
                     link.transfer);
    }
    const auto from = older ? lane_of(older->source) : std::nullopt;
    if (older && link.after && from && y) {
      const double x1 = x_of(older->end);
      const double x2 = x_of(link.start);
      const double y1 = *from + lane / 4;
      const double y2 = *y + lane / 4;
      fmt::format_to(out, "<path d=\"M{} {}L{} {}\" marker-end=\"url(#arrow)\"/>", x1, y1, x2, y2);
      fmt::format_to(out, "<text class=\"mark\" x=\"{}\" y=\"{}\" fill=\"#111\" stroke-width=\"3\">{}</text>\n",
                     std::round((x1 + x2) / 2 * 10) / 10 + 3, std::round((y1 + y2) / 2 * 10) / 10 - 3,
                     ipu_codegen::exchange::cause_name(link.cause));
    }
    older = &link;
  }
  fmt::format_to(out, "</g>\n");
}

}  // namespace

TimelineLayout timeline_layout(const PhysicalExchangePhase& phase, const TileSelection& tiles,
                               const PhaseExplanation* explanation) {
  const auto drawn = lanes(phase, tiles, explanation);
  return {kLeft, kTop, lane_height(drawn.size()), kPlotWidth / static_cast<double>(extent(phase, drawn))};
}

std::string timeline_svg(const PhysicalExchangePhase& phase, const TileSelection& tiles,
                         const PhaseExplanation* explanation) {
  const auto drawn = lanes(phase, tiles, explanation);
  const TimelineLayout layout = timeline_layout(phase, tiles, explanation);
  const std::uint64_t span = extent(phase, drawn);
  const double lane = layout.lane_height;
  const double half = lane / 2;
  const double bar_height = half - 0.5;
  const double plot_bottom = layout.top + lane * static_cast<double>(drawn.size());
  const double width = layout.left + kPlotWidth + kRight;
  const double height = plot_bottom + kBottom;
  auto x_of = [&](std::uint64_t cycle) { return layout.left + static_cast<double>(cycle) * layout.cycle_scale; };
  // Pixel positions need no more than a tenth of a pixel.
  auto px = [](double x) { return std::round(x * 10) / 10; };
  std::size_t activities = 0;
  for (const std::size_t tile : drawn) activities += phase.activities[tile].size();

  std::string svg;
  svg.reserve(4096 + activities * 150);
  auto out = std::back_inserter(svg);
  fmt::format_to(out,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
                 "font-family=\"sans-serif\" font-size=\"11\">\n",
                 width, height);
  svg +=
      "<style>.s,.st{fill:#1f6fb4}.r,.rt{fill:#2a9d3a}.p,.pt{fill:#e07b00}.st,.rt,.pt{opacity:.3}"
      ".grid{stroke:#ddd;stroke-width:1}.lane{fill:#f6f6f6}.lane-sets{fill:#fbe3e4}.sets{fill:#c0262d;font-weight:bold}"
      ".horizon{stroke:#c0262d;stroke-width:1.5}.bound{stroke:#555;stroke-width:1.5;stroke-dasharray:6 4}"
      "text.tile{text-anchor:end}text.mark{paint-order:stroke;stroke:white;stroke-width:3px}";
  fmt::format_to(out, ".bars .s,.bars .st,.bars .p,.bars .pt{{y:0;height:{0}px}}.bars .r,.bars .rt{{y:{1}px;height:{0}px}}",
                 bar_height, half);
  // On lanes tall enough to read, a hairline keeps back-to-back bars apart.
  // On thin lanes an outline in the bar's own colour keeps bars of a few
  // cycles (a short receive can set the horizon) at least a pixel wide.
  if (lane >= 12)
    svg += ".bars rect{stroke:#fff;stroke-width:.5px;vector-effect:non-scaling-stroke}";
  else
    svg += ".bars rect{stroke-width:.5px;vector-effect:non-scaling-stroke}.bars .s,.bars .st{stroke:#1f6fb4}"
           ".bars .r,.bars .rt{stroke:#2a9d3a}.bars .p,.bars .pt{stroke:#e07b00}";
  svg += "</style>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";

  const std::size_t active = static_cast<std::size_t>(std::count(phase.active.begin(), phase.active.end(), true));
  auto sets_horizon = [&](std::size_t tile) {
    return tile < phase.tile_horizons.size() && phase.tile_horizons[tile] == phase.horizon;
  };
  // Among a thousand lanes the few that set the length are hard to find, so
  // the heading names them.
  std::vector<std::size_t> setting;
  for (const std::size_t tile : drawn)
    if (sets_horizon(tile)) setting.push_back(tile);
  std::string named;
  for (std::size_t k = 0; k < setting.size() && k < 8; ++k) named += fmt::format("{}{}", k == 0 ? "" : ", ", setting[k]);
  if (setting.size() > 8) named += fmt::format(" and {} more", setting.size() - 8);
  fmt::format_to(out,
                 "<text x=\"{}\" y=\"18\" font-size=\"14\" font-weight=\"bold\">phase {}: horizon {} cycles, endpoint "
                 "lower bound {}, {} lanes of {} active tiles, {} activities; {}</text>\n",
                 layout.left, phase.phase, phase.horizon, phase.endpoint_lower_bound, drawn.size(), active, activities,
                 setting.empty() ? std::string("no drawn tile sets the horizon")
                                 : fmt::format("set by tile {}", named));
  if (explanation)
    fmt::format_to(out,
                   "<text x=\"{}\" y=\"{}\">chain lower bound {} cycles, set by {}; critical chain of {} transfers "
                   "outlined, arrows labelled with what each waited for</text>\n",
                   layout.left, 56, explanation->bounds.chain, explanation->bounds.set_by,
                   explanation->chain.size());
  // Legend.
  const double ly = 32;
  double lx = layout.left;
  for (const auto& [cls, label] : {std::pair{"s", "Send"}, {"p", "PartnerBusy"}, {"r", "Receive"}}) {
    fmt::format_to(out, "<rect class=\"{}\" x=\"{}\" y=\"{}\" width=\"14\" height=\"10\"/>", cls, lx, ly);
    fmt::format_to(out, "<rect class=\"{}t\" x=\"{}\" y=\"{}\" width=\"8\" height=\"10\"/>", cls, lx + 14, ly);
    fmt::format_to(out, "<text x=\"{}\" y=\"{}\">{}</text>\n", lx + 26, ly + 9, label);
    lx += 120;
  }
  fmt::format_to(out,
                 "<text x=\"{}\" y=\"{}\">lighter: memory access after the port is free</text>"
                 "<line class=\"horizon\" x1=\"{}\" x2=\"{}\" y1=\"{}\" y2=\"{}\"/><text x=\"{}\" y=\"{}\">horizon</text>"
                 "<line class=\"bound\" x1=\"{}\" x2=\"{}\" y1=\"{}\" y2=\"{}\"/><text x=\"{}\" y=\"{}\">lower bound</text>"
                 "<text class=\"sets\" x=\"{}\" y=\"{}\">tile</text><text x=\"{}\" y=\"{}\">sets the horizon</text>\n",
                 lx, ly + 9, lx + 290, lx + 310, ly + 5, ly + 5, lx + 314, ly + 9, lx + 380, lx + 400, ly + 5, ly + 5,
                 lx + 404, ly + 9, lx + 490, ly + 9, lx + 514, ly + 9);

  // Cycle axis and grid.
  const std::uint64_t step = tick_step(span);
  for (std::uint64_t cycle = 0; cycle <= span; cycle += step) {
    const double x = px(x_of(cycle));
    fmt::format_to(out, "<line class=\"grid\" x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\"/>", x, layout.top - 4,
                   plot_bottom);
    fmt::format_to(out, "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n", x, layout.top - 8, cycle);
  }
  fmt::format_to(out, "<text x=\"{}\" y=\"{}\" text-anchor=\"end\">cycles</text>\n", layout.left - 6,
                 layout.top - 8);

  // Lanes: background stripes, labels, and the mark of the lanes that set the length.
  const bool label_all = lane >= 12;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const std::size_t tile = drawn[i];
    const double y = layout.top + lane * static_cast<double>(i);
    if (sets_horizon(tile))
      fmt::format_to(out, "<rect class=\"lane-sets\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>",
                     layout.left - 46, y, kPlotWidth + 46, lane);
    else if (i % 2 == 1)
      fmt::format_to(out, "<rect class=\"lane\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>", layout.left, y,
                     kPlotWidth, lane);
    if (sets_horizon(tile)) {
      fmt::format_to(out,
                     "<text class=\"tile sets\" x=\"{}\" y=\"{}\" font-size=\"{}\">tile {}<title>tile {} ends at the "
                     "phase horizon</title></text>",
                     layout.left - 4, y + lane - 1, std::clamp(lane, 8.0, 11.0), tile, tile);
    } else if (label_all || tile % 16 == 0) {
      fmt::format_to(out, "<text class=\"tile\" x=\"{}\" y=\"{}\" font-size=\"{}\">tile {}</text>", layout.left - 4,
                     y + lane - 1, std::min(std::max(lane, 9.0), 11.0), tile);
    }
    svg += '\n';
  }

  // Bars in cycles: the group's scale turns cycles into pixels, each lane's
  // group moves it down, and the style sheet gives each kind its row.
  auto draw_bars = [&](std::optional<double> gap_pixels) {
    std::string bars;
    auto to = std::back_inserter(bars);
    fmt::format_to(to, "<g class=\"bars\" transform=\"translate({},0) scale({},1)\">\n", layout.left,
                   layout.cycle_scale);
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      const std::size_t tile = drawn[i];
      fmt::format_to(to, "<g data-tile=\"{}\" transform=\"translate(0,{})\">\n", tile,
                     layout.top + lane * static_cast<double>(i));
      if (gap_pixels)
        merged_bars(to, phase.activities[tile], *gap_pixels / layout.cycle_scale, 0.5 / layout.cycle_scale);
      else
        for (const ExchangeActivity& a : phase.activities[tile]) bar(to, a);
      bars += "</g>\n";
    }
    bars += "</g>\n";
    return bars;
  };
  if (activities <= kDetailedActivities) {
    svg += draw_bars(std::nullopt);
  } else {
    double gap = kFirstMergeGapPixels;
    std::string bars = draw_bars(gap);
    while (bars.size() > kBarBudgetBytes && gap < kPlotWidth) {
      gap *= 2;
      bars = draw_bars(gap);
    }
    svg += bars;
  }

  // Where each lane that sets the length ends: its last cycle is often a
  // short activity that is hard to see at this scale.
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    if (!sets_horizon(drawn[i])) continue;
    const double x = px(x_of(phase.horizon));
    const double y = layout.top + lane * static_cast<double>(i) + half;
    fmt::format_to(out, "<path class=\"sets\" d=\"M{} {}l7 -5v10z\"><title>tile {} ends at the phase horizon</title></path>\n",
                   x, y, drawn[i]);
  }

  if (explanation) draw_chain(out, phase, *explanation, drawn, layout);

  // The horizon and the lower bound, over the bars.
  fmt::format_to(out, "<line class=\"horizon\" x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\"/>", px(x_of(phase.horizon)),
                 layout.top - 4, plot_bottom);
  // Labelled at both ends (above the axis, clear of the bars): a thousand
  // lanes put the bottom far away.
  for (const double y : {layout.top - 22, plot_bottom + 16})
    fmt::format_to(out, "<text class=\"mark\" x=\"{}\" y=\"{}\" fill=\"#c0262d\">horizon {}</text>\n",
                   px(x_of(phase.horizon) + 4), y,
                   phase.horizon);
  fmt::format_to(out, "<line class=\"bound\" x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\"/>",
                 px(x_of(phase.endpoint_lower_bound)), layout.top - 4, plot_bottom);
  for (const double y : {layout.top - 22, plot_bottom + 16})
    fmt::format_to(out, "<text class=\"mark\" x=\"{}\" y=\"{}\" text-anchor=\"end\" fill=\"#555\">lower bound {}</text>\n",
                   px(x_of(phase.endpoint_lower_bound) - 4), y, phase.endpoint_lower_bound);
  svg += "</svg>\n";
  return svg;
}

CommandResult<void> write_timeline(const std::string& dir, const PhysicalExchangePhase& phase,
                                   const TileSelection& tiles, const PhaseExplanation* explanation) {
  return write_text_file(dir, fmt::format("phase-{}.svg", phase.phase), timeline_svg(phase, tiles, explanation),
                         "timeline");
}

}  // namespace corvane
