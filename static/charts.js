// Time-series charts of the panel's own history (/api/metrics/history),
// drawn by uPlot: a chart per group of series, with the values under the
// pointer in its legend, sized to its box and redrawn on resize.
import uPlot from "/static/uplot.js";
import { api } from "/static/api.js";

const COLOURS = ["#38bdf8", "#22c55e", "#f59e0b", "#ef4444", "#a78bfa", "#f472b6", "#2dd4bf", "#facc15"];
const GRID = { stroke: "#1e293b", width: 1 };
const AXIS_FONT = '11px "JetBrains Mono", ui-monospace, monospace';

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];
export function bytes(value) {
  if (value === null || value === undefined || Number.isNaN(value)) return "--";
  let v = Math.abs(value),
    i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return (value < 0 ? "-" : "") + (i === 0 ? v.toFixed(0) : v.toFixed(1)) + " " + UNITS[i];
}

// How a chart writes its values.
export const formats = {
  percent: (v) => (v === null || v === undefined ? "--" : v.toFixed(1) + "%"),
  load: (v) => (v === null || v === undefined ? "--" : v.toFixed(2)),
  bytes,
  rate: (v) => (v === null || v === undefined ? "--" : bytes(v) + "/s"),
};

// One uPlot table from the series of a reply: the times every series has,
// each series' values at them (null where it has none), and a null after
// each hole longer than the step, so that a gap (the panel was down) shows.
// `pick(series, point)` gives the value to draw.
export function alignSeries(reply, pick) {
  const step = reply.step || 10;
  const times = new Set();
  for (const s of reply.series) for (const p of s.points) times.add(p[0]);
  const sorted = [...times].sort((a, b) => a - b);
  const xs = [];
  for (let i = 0; i < sorted.length; i++) {
    xs.push(sorted[i]);
    if (i + 1 < sorted.length && sorted[i + 1] - sorted[i] > step * 1.5) xs.push(sorted[i] + step);
  }
  const index = new Map(xs.map((t, i) => [t, i]));
  const columns = reply.series.map((s) => {
    const ys = new Array(xs.length).fill(null);
    for (const p of s.points) ys[index.get(p[0])] = pick(s, p);
    return ys;
  });
  return [xs, ...columns];
}

// A chart in `box`: `lines` are [{label}], `format` writes a value.
export function createChart(box, { lines, format, height = 180, min }) {
  const width = () => Math.max(200, Math.floor(box.clientWidth));
  const options = {
    width: width(),
    height,
    cursor: { drag: { x: false, y: false } },
    legend: { live: true },
    scales: {
      x: { time: true },
      y: min === undefined ? {} : { range: (u, lo, hi) => [min, Math.max(hi, min + 1e-9)] },
    },
    axes: [
      { stroke: "#94a3b8", grid: GRID, ticks: GRID, font: AXIS_FONT },
      {
        stroke: "#94a3b8",
        grid: GRID,
        ticks: GRID,
        font: AXIS_FONT,
        size: 70,
        values: (u, splits) => splits.map((v) => format(v)),
      },
    ],
    series: [
      { value: (u, v) => (v === null ? "--" : new Date(v * 1000).toLocaleString()) },
      ...lines.map((line, i) => ({
        label: line.label,
        stroke: COLOURS[i % COLOURS.length],
        width: 1.5,
        points: { show: false },
        value: (u, v) => format(v),
      })),
    ],
  };
  const plot = new uPlot(options, [[], ...lines.map(() => [])], box);
  const resize = new ResizeObserver(() => plot.setSize({ width: width(), height }));
  resize.observe(box);
  return {
    plot,
    setData(data) {
      plot.setData(data);
    },
    destroy() {
      resize.disconnect();
      plot.destroy();
    },
  };
}

// The history of some series over a range ("1h", "24h", "7d", "30d").
export function fetchHistory(series, range) {
  return api(`/api/metrics/history?series=${encodeURIComponent(series.join(","))}&range=${range}`);
}
