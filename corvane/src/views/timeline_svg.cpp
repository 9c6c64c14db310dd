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
#include <span>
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

// Whether a link of the chain involves `tile`, or the tile is the one whose
// side sets the endpoint bound (the busiest, often off the chain).
bool on_chain(const PhaseExplanation* explanation, std::size_t tile) {
  if (!explanation) return false;
  if (explanation->gap.tile == tile) return true;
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

// One merged bar for row[first..last] of one kind.
void merged_bar(Out out, std::span<const ExchangeActivity* const> row, ExchangeActivityKind kind, std::uint32_t end,
                std::uint32_t memory_end, double min_tail) {
  const std::string_view cls = css_class(kind);
  if (memory_end > end && static_cast<double>(memory_end - end) >= min_tail)
    fmt::format_to(out, "<rect class=\"{}t\" x=\"{}\" width=\"{}\"/>", cls, end, memory_end - end);
  std::string transfers;
  for (std::size_t k = 0; k < row.size() && k < 8; ++k)
    transfers += fmt::format("{}{}", k == 0 ? "" : ", ", row[k]->transfer);
  if (row.size() > 8) transfers += ", ...";
  fmt::format_to(out,
                 "<rect class=\"{}\" x=\"{}\" width=\"{}\"><title>{} {}: cycles {}..{} memoryEnd {}, "
                 "transfers {}</title></rect>\n",
                 cls, row.front()->start, end - row.front()->start, row.size(), kind, row.front()->start, end,
                 memory_end, transfers);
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
      if (first == last)
        bar(out, *row[first], min_tail);
      else
        merged_bar(out, std::span(row).subspan(first, last - first + 1), kind, end, memory_end, min_tail);
      first = last + 1;
    }
  }
}

// What every part of the drawing reads: the phase, its drawn lanes and the
// geometry, in pixels once placed.
struct Picture {
  const PhysicalExchangePhase& phase;
  const PhaseExplanation* explanation;
  std::vector<std::size_t> drawn;
  TimelineLayout layout;
  std::uint64_t span = 0;
  std::size_t activities = 0;

  double plot_bottom() const { return layout.top + layout.lane_height * static_cast<double>(drawn.size()); }
  double x_of(std::uint64_t cycle) const { return layout.left + static_cast<double>(cycle) * layout.cycle_scale; }
  // Pixel positions need no more than a tenth of a pixel.
  static double px(double x) { return std::round(x * 10) / 10; }
  std::optional<double> lane_of(std::size_t tile) const {
    const auto at = std::lower_bound(drawn.begin(), drawn.end(), tile);
    if (at == drawn.end() || *at != tile) return std::nullopt;
    return layout.top + layout.lane_height * static_cast<double>(at - drawn.begin());
  }
  bool sets_horizon(std::size_t tile) const {
    return tile < phase.tile_horizons.size() && phase.tile_horizons[tile] == phase.horizon;
  }
};

// The cycles a link's offset lies beyond the limit that released it.
std::uint32_t beyond_cycles(const ipu_codegen::exchange::ChainLink& link) {
  return link.offset - std::min(link.release, link.offset);
}

// The critical chain's bars outlined on the drawn lanes. In pixels, so
// outlines keep their width.
void chain_outlines(Out out, const Picture& pic) {
  const double lane = pic.layout.lane_height;
  for (const auto& link : pic.explanation->chain) {
    for (const std::size_t tile : pic.drawn) {
      for (const ExchangeActivity& a : pic.phase.activities[tile]) {
        if (a.transfer != link.transfer) continue;
        const double y = *pic.lane_of(tile) + (a.kind == ExchangeActivityKind::Receive ? lane / 2 : 0);
        fmt::format_to(out, "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>critical chain: transfer {} "
                            "{}</title></rect>\n",
                       Picture::px(pic.x_of(a.start)), y,
                       std::max(1.0, Picture::px(pic.x_of(a.end)) - Picture::px(pic.x_of(a.start))), lane / 2 - 0.5,
                       a.transfer, a.kind);
      }
    }
  }
}

// A link's wait past its release, on its source's send row just before its
// send: the memory-hazard rule's or the fabric's, with its cycles.
void beyond_segment(Out out, const Picture& pic, const ipu_codegen::exchange::ChainLink& link, double y) {
  using ipu_codegen::exchange::BeyondCause;
  const std::uint32_t cycles = beyond_cycles(link);
  const double x1 = Picture::px(pic.x_of(link.start - std::min(cycles, link.start)));
  const double x2 = Picture::px(pic.x_of(link.start));
  const bool memory = link.beyond == BeyondCause::Memory;
  std::string title = fmt::format("transfer {} waited {} cycles on {}", link.transfer, cycles,
                                  memory ? "the memory-hazard rule" : "the fabric");
  if (const auto& m = link.memory)
    title += fmt::format(": tile {} {} element {}, 0x{:x}..0x{:x} against transfer {}'s 0x{:x}..0x{:x}", m->tile,
                         m->element.upper ? "upper" : "lower", m->element.index, m->range.begin, m->range.end,
                         m->after, m->after_range.begin, m->after_range.end);
  fmt::format_to(out, "<rect class=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>{}</title></rect>",
                 memory ? "wait-memory" : "wait-fabric", x1, y, std::max(1.0, x2 - x1),
                 pic.layout.lane_height / 2 - 0.5, title);
  // Centred over the segment: its left end is where the arrow's label sits.
  fmt::format_to(out,
                 "<text class=\"mark\" x=\"{}\" y=\"{}\" text-anchor=\"middle\" fill=\"{}\" stroke-width=\"3\">{} "
                 "{}</text>\n",
                 Picture::px((x1 + x2) / 2), y - 2, memory ? "#7b2d9e" : "#666", memory ? "memory" : "fabric", cycles);
}

// Each link's transfer number on its send, its wait past its release drawn
// apart, and an arrow from the bar it waited for (the end of the older
// link's send) to where its cause released it, labelled with that cause.
void chain_links(Out out, const Picture& pic) {
  const double lane = pic.layout.lane_height;
  const ipu_codegen::exchange::ChainLink* older = nullptr;
  for (const auto& link : pic.explanation->chain) {
    const auto y = pic.lane_of(link.source);
    const std::uint32_t beyond = beyond_cycles(link);
    if (y) {
      fmt::format_to(out, "<text class=\"mark\" x=\"{}\" y=\"{}\" fill=\"#111\" stroke-width=\"3\" "
                          "font-size=\"{}\">{}</text>\n",
                     Picture::px(pic.x_of(link.start)) + 2, *y + std::min(lane / 2 - 1, 10.0),
                     std::clamp(lane / 2, 7.0, 11.0), link.transfer);
      if (beyond > 0) beyond_segment(out, pic, link, *y);
    }
    const auto from = older ? pic.lane_of(older->source) : std::nullopt;
    if (older && link.after && from && y) {
      const double x1 = Picture::px(pic.x_of(older->end));
      const double x2 = Picture::px(pic.x_of(link.start - std::min(beyond, link.start)));
      const double y1 = *from + lane / 4;
      const double y2 = *y + lane / 4;
      fmt::format_to(out, "<path d=\"M{} {}L{} {}\" marker-end=\"url(#arrow)\"/>", x1, y1, x2, y2);
      fmt::format_to(out, "<text class=\"mark\" x=\"{}\" y=\"{}\" fill=\"#111\" stroke-width=\"3\">{}</text>\n",
                     std::round((x1 + x2) / 2 * 10) / 10 + 3, std::round((y1 + y2) / 2 * 10) / 10 - 3,
                     ipu_codegen::exchange::cause_name(link.cause));
    }
    older = &link;
  }
}

// The tile side that sets the endpoint bound: its row outlined dashed and
// named at the plot's right edge.
void bound_tile(Out out, const Picture& pic) {
  const auto& gap = pic.explanation->gap;
  const auto y = pic.lane_of(gap.tile);
  if (!y) return;
  const double lane = pic.layout.lane_height;
  const double top = *y + (gap.side == ipu_codegen::exchange::TileSide::Receive ? lane / 2 : 0);
  fmt::format_to(out,
                 "<rect class=\"bound-tile\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>tile {} {} sets the "
                 "endpoint bound: busy {} of {} cycles</title></rect>"
                 "<text class=\"mark\" x=\"{}\" y=\"{}\" fill=\"#b8860b\" stroke-width=\"3\">bound: {}</text>\n",
                 pic.layout.left, top, kPlotWidth, lane / 2 - 0.5, gap.tile,
                 ipu_codegen::exchange::side_name(gap.side), gap.busy, pic.phase.horizon,
                 pic.layout.left + kPlotWidth + 4, top + std::min(lane / 2, 10.0),
                 ipu_codegen::exchange::side_name(gap.side));
}

void draw_chain(Out out, const Picture& pic) {
  fmt::format_to(out,
                 "<defs><marker id=\"arrow\" viewBox=\"0 0 8 8\" refX=\"8\" refY=\"4\" markerWidth=\"7\" "
                 "markerHeight=\"7\" orient=\"auto\"><path d=\"M0 0L8 4L0 8z\" fill=\"#111\"/></marker></defs>\n"
                 "<g class=\"chain\" fill=\"none\" stroke=\"#111\" stroke-width=\"1.5\">\n");
  chain_outlines(out, pic);
  chain_links(out, pic);
  fmt::format_to(out, "</g>\n");
  bound_tile(out, pic);
}

// The style sheet: bars by kind, their rows set by the lane height.
void style(std::string& svg, const Picture& pic) {
  const double lane = pic.layout.lane_height;
  auto out = std::back_inserter(svg);
  svg +=
      "<style>.s,.st{fill:#1f6fb4}.r,.rt{fill:#2a9d3a}.p,.pt{fill:#e07b00}.st,.rt,.pt{opacity:.3}"
      ".grid{stroke:#ddd;stroke-width:1}.lane{fill:#f6f6f6}.lane-sets{fill:#fbe3e4}.sets{fill:#c0262d;font-weight:bold}"
      ".horizon{stroke:#c0262d;stroke-width:1.5}.bound{stroke:#555;stroke-width:1.5;stroke-dasharray:6 4}"
      "text.tile{text-anchor:end}text.mark{paint-order:stroke;stroke:white;stroke-width:3px}";
  fmt::format_to(out, ".bars .s,.bars .st,.bars .p,.bars .pt{{y:0;height:{0}px}}.bars .r,.bars .rt{{y:{1}px;height:{0}px}}",
                 lane / 2 - 0.5, lane / 2);
  // On lanes tall enough to read, a hairline keeps back-to-back bars apart.
  // On thin lanes an outline in the bar's own colour keeps bars of a few
  // cycles (a short receive can set the horizon) at least a pixel wide.
  if (lane >= 12)
    svg += ".bars rect{stroke:#fff;stroke-width:.5px;vector-effect:non-scaling-stroke}";
  else
    svg += ".bars rect{stroke-width:.5px;vector-effect:non-scaling-stroke}.bars .s,.bars .st{stroke:#1f6fb4}"
           ".bars .r,.bars .rt{stroke:#2a9d3a}.bars .p,.bars .pt{stroke:#e07b00}";
  // Only an explained picture has waits and the bound's tile.
  if (pic.explanation)
    svg += ".wait-memory{fill:#9b59b6;fill-opacity:.55;stroke:#7b2d9e}.wait-fabric{fill:#aaa;fill-opacity:.55;"
           "stroke:#666;stroke-dasharray:2 2}.bound-tile{fill:none;stroke:#b8860b;stroke-width:2;"
           "stroke-dasharray:5 3}";
  svg += "</style>\n";
}

// The heading: the phase's figures and the lanes that set its length (among
// a thousand lanes the few that do are hard to find), and with an
// explanation the chain bound and what sets it.
void heading(Out out, const Picture& pic) {
  const std::size_t active =
      static_cast<std::size_t>(std::count(pic.phase.active.begin(), pic.phase.active.end(), true));
  std::vector<std::size_t> setting;
  for (const std::size_t tile : pic.drawn)
    if (pic.sets_horizon(tile)) setting.push_back(tile);
  std::string named;
  for (std::size_t k = 0; k < setting.size() && k < 8; ++k) named += fmt::format("{}{}", k == 0 ? "" : ", ", setting[k]);
  if (setting.size() > 8) named += fmt::format(" and {} more", setting.size() - 8);
  fmt::format_to(out,
                 "<text x=\"{}\" y=\"18\" font-size=\"14\" font-weight=\"bold\">phase {}: horizon {} cycles, endpoint "
                 "lower bound {}, {} lanes of {} active tiles, {} activities; {}</text>\n",
                 pic.layout.left, pic.phase.phase, pic.phase.horizon, pic.phase.endpoint_lower_bound, pic.drawn.size(),
                 active, pic.activities,
                 setting.empty() ? std::string("no drawn tile sets the horizon") : fmt::format("set by tile {}", named));
  if (pic.explanation)
    fmt::format_to(out,
                   "<text x=\"{}\" y=\"{}\">chain lower bound {} cycles, set by {}; critical chain of {} transfers "
                   "outlined, arrows labelled with what each waited for</text>\n",
                   pic.layout.left, 56, pic.explanation->bounds.chain, pic.explanation->bounds.set_by,
                   pic.explanation->chain.size());
}

// The legend: bar kinds, the memory tail, the two lines and the lane mark;
// with an explanation, then the waits past a release and the bound's tile.
void legend(Out out, const Picture& pic) {
  const double ly = 32;
  double lx = pic.layout.left;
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
  if (!pic.explanation) return;
  lx += 630;
  fmt::format_to(out,
                 "<rect class=\"wait-memory\" x=\"{}\" y=\"{}\" width=\"14\" height=\"10\"/><text x=\"{}\" y=\"{}\">"
                 "memory wait</text><rect class=\"wait-fabric\" x=\"{}\" y=\"{}\" width=\"14\" height=\"10\"/>"
                 "<text x=\"{}\" y=\"{}\">fabric wait</text><rect class=\"bound-tile\" x=\"{}\" y=\"{}\" width=\"14\" "
                 "height=\"10\"/><text x=\"{}\" y=\"{}\">sets the endpoint bound</text>\n",
                 lx, ly, lx + 18, ly + 9, lx + 110, ly, lx + 128, ly + 9, lx + 215, ly, lx + 233, ly + 9);
}

// Cycle axis and grid.
void axis(Out out, const Picture& pic) {
  const std::uint64_t step = tick_step(pic.span);
  for (std::uint64_t cycle = 0; cycle <= pic.span; cycle += step) {
    const double x = Picture::px(pic.x_of(cycle));
    fmt::format_to(out, "<line class=\"grid\" x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\"/>", x, pic.layout.top - 4,
                   pic.plot_bottom());
    fmt::format_to(out, "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n", x, pic.layout.top - 8, cycle);
  }
  fmt::format_to(out, "<text x=\"{}\" y=\"{}\" text-anchor=\"end\">cycles</text>\n", pic.layout.left - 6,
                 pic.layout.top - 8);
}

// Lanes: background stripes, labels, and the mark of the lanes that set the length.
void lane_labels(std::string& svg, const Picture& pic) {
  auto out = std::back_inserter(svg);
  const double lane = pic.layout.lane_height;
  const bool label_all = lane >= 12;
  for (std::size_t i = 0; i < pic.drawn.size(); ++i) {
    const std::size_t tile = pic.drawn[i];
    const double y = pic.layout.top + lane * static_cast<double>(i);
    if (pic.sets_horizon(tile))
      fmt::format_to(out, "<rect class=\"lane-sets\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>",
                     pic.layout.left - 46, y, kPlotWidth + 46, lane);
    else if (i % 2 == 1)
      fmt::format_to(out, "<rect class=\"lane\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>", pic.layout.left, y,
                     kPlotWidth, lane);
    if (pic.sets_horizon(tile)) {
      fmt::format_to(out,
                     "<text class=\"tile sets\" x=\"{}\" y=\"{}\" font-size=\"{}\">tile {}<title>tile {} ends at the "
                     "phase horizon</title></text>",
                     pic.layout.left - 4, y + lane - 1, std::clamp(lane, 8.0, 11.0), tile, tile);
    } else if (label_all || tile % 16 == 0) {
      fmt::format_to(out, "<text class=\"tile\" x=\"{}\" y=\"{}\" font-size=\"{}\">tile {}</text>", pic.layout.left - 4,
                     y + lane - 1, std::min(std::max(lane, 9.0), 11.0), tile);
    }
    svg += '\n';
  }
}

// Bars in cycles: the group's scale turns cycles into pixels, each lane's
// group moves it down, and the style sheet gives each kind its row.
std::string draw_bars(const Picture& pic, std::optional<double> gap_pixels) {
  const TimelineLayout& layout = pic.layout;
  std::string bars;
  auto to = std::back_inserter(bars);
  fmt::format_to(to, "<g class=\"bars\" transform=\"translate({},0) scale({},1)\">\n", layout.left,
                 layout.cycle_scale);
  for (std::size_t i = 0; i < pic.drawn.size(); ++i) {
    const std::size_t tile = pic.drawn[i];
    fmt::format_to(to, "<g data-tile=\"{}\" transform=\"translate(0,{})\">\n", tile,
                   layout.top + layout.lane_height * static_cast<double>(i));
    if (gap_pixels)
      merged_bars(to, pic.phase.activities[tile], *gap_pixels / layout.cycle_scale, 0.5 / layout.cycle_scale);
    else
      for (const ExchangeActivity& a : pic.phase.activities[tile]) bar(to, a);
    bars += "</g>\n";
  }
  bars += "</g>\n";
  return bars;
}

// Every bar when they are few; else merged, the gap doubling until they fit.
std::string all_bars(const Picture& pic) {
  if (pic.activities <= kDetailedActivities) return draw_bars(pic, std::nullopt);
  double gap = kFirstMergeGapPixels;
  std::string bars = draw_bars(pic, gap);
  while (bars.size() > kBarBudgetBytes && gap < kPlotWidth) {
    gap *= 2;
    bars = draw_bars(pic, gap);
  }
  return bars;
}

// Where each lane that sets the length ends (its last cycle is often a
// short activity that is hard to see at this scale), then the horizon and
// the lower bound over the bars, labelled at both ends (above the axis,
// clear of the bars): a thousand lanes put the bottom far away.
void horizon_and_bound(Out out, const Picture& pic) {
  const double lane = pic.layout.lane_height;
  const double top = pic.layout.top;
  for (std::size_t i = 0; i < pic.drawn.size(); ++i) {
    if (!pic.sets_horizon(pic.drawn[i])) continue;
    const double x = Picture::px(pic.x_of(pic.phase.horizon));
    const double y = top + lane * static_cast<double>(i) + lane / 2;
    fmt::format_to(out, "<path class=\"sets\" d=\"M{} {}l7 -5v10z\"><title>tile {} ends at the phase horizon</title></path>\n",
                   x, y, pic.drawn[i]);
  }
  if (pic.explanation) draw_chain(out, pic);
  const double bottom = pic.plot_bottom();
  fmt::format_to(out, "<line class=\"horizon\" x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\"/>",
                 Picture::px(pic.x_of(pic.phase.horizon)), top - 4, bottom);
  for (const double y : {top - 22, bottom + 16})
    fmt::format_to(out, "<text class=\"mark\" x=\"{}\" y=\"{}\" fill=\"#c0262d\">horizon {}</text>\n",
                   Picture::px(pic.x_of(pic.phase.horizon) + 4), y, pic.phase.horizon);
  fmt::format_to(out, "<line class=\"bound\" x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\"/>",
                 Picture::px(pic.x_of(pic.phase.endpoint_lower_bound)), top - 4, bottom);
  for (const double y : {top - 22, bottom + 16})
    fmt::format_to(out, "<text class=\"mark\" x=\"{}\" y=\"{}\" text-anchor=\"end\" fill=\"#555\">lower bound {}</text>\n",
                   Picture::px(pic.x_of(pic.phase.endpoint_lower_bound) - 4), y, pic.phase.endpoint_lower_bound);
}

}  // namespace

TimelineLayout timeline_layout(const PhysicalExchangePhase& phase, const TileSelection& tiles,
                               const PhaseExplanation* explanation) {
  const auto drawn = lanes(phase, tiles, explanation);
  return {kLeft, kTop, lane_height(drawn.size()), kPlotWidth / static_cast<double>(extent(phase, drawn))};
}

std::string timeline_svg(const PhysicalExchangePhase& phase, const TileSelection& tiles,
                         const PhaseExplanation* explanation) {
  Picture pic{phase, explanation, lanes(phase, tiles, explanation), timeline_layout(phase, tiles, explanation)};
  pic.span = extent(phase, pic.drawn);
  for (const std::size_t tile : pic.drawn) pic.activities += phase.activities[tile].size();
  const double width = pic.layout.left + kPlotWidth + kRight;
  const double height = pic.plot_bottom() + kBottom;

  std::string svg;
  svg.reserve(4096 + pic.activities * 150);
  auto out = std::back_inserter(svg);
  fmt::format_to(out,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
                 "font-family=\"sans-serif\" font-size=\"11\">\n",
                 width, height);
  style(svg, pic);
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  heading(out, pic);
  legend(out, pic);
  axis(out, pic);
  lane_labels(svg, pic);
  svg += all_bars(pic);
  horizon_and_bound(out, pic);
  svg += "</svg>\n";
  return svg;
}

CommandResult<void> write_timeline(const std::string& dir, const PhysicalExchangePhase& phase,
                                   const TileSelection& tiles, const PhaseExplanation* explanation) {
  return write_text_file(dir, fmt::format("phase-{}.svg", phase.phase), timeline_svg(phase, tiles, explanation),
                         "timeline");
}

}  // namespace corvane
