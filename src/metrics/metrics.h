// The machine's history kept by the panel itself, its API, and /metrics.
//
// A thread samples the machine every 10 s (on the wall clock's multiples of
// ten) into the history; the history is loaded from the state folder at
// start, and saved there (metrics/history.bin, by replacement, 0600) every
// 5 minutes and when the panel is told to stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.h"

namespace vt {

// Loads the history and starts the sampler; a start-up hook of the route table.
// Also takes config.json's "metrics_token".
void startMetrics();

// config.json's "metrics_token": a scraper sending "Authorization: Bearer
// <token>" may read /metrics without a session; empty (absent, not text) lets
// none in that way.
std::string parseMetricsToken(std::string_view configText);
const std::string &metricsToken();

// "1h" → 3600; the ranges the API takes: 1h, 6h, 24h, 7d, 30d.
std::optional<std::int64_t> parseHistoryRange(std::string_view text);
// "cpu,load1,net_rx" → the names; nullopt when one is empty or holds
// anything but letters, digits and "_:/.-@".
std::optional<std::vector<std::string>> parseSeriesNames(std::string_view text);

// GET /api/metrics/history?series=cpu,load1&range=1h
void handleMetricsHistory(const Request &req, Response &res, const Body &body);
// GET /api/metrics/series: names, units and labels.
void handleMetricsSeries(const Request &req, Response &res, const Body &body);
// GET /metrics: the Prometheus text format.
void handlePrometheusMetrics(const Request &req, Response &res, const Body &body);

}  // namespace vt
