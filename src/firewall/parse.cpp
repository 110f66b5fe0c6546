#include "firewall/parse.h"

#include <charconv>

#include "core/json.h"
#include "core/text.h"

namespace vt {
namespace {

long long decimal(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// "6432", "80,443", "6000:7000" (a range), each possibly the whole list.
bool portListHas(std::string_view list, std::string_view port) {
  long long wanted = decimal(port);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == port) return true;
    if (auto colon = item.find(':'); colon != std::string_view::npos && wanted > 0) {
      long long low = decimal(item.substr(0, colon)), high = decimal(item.substr(colon + 1));
      if (low > 0 && low <= wanted && wanted <= high) return true;
    }
  }
  return false;
}

}  // namespace

UfwStatus parseUfwStatus(std::string_view output) {
  UfwStatus status;
  std::optional<bool> active;
  std::vector<UfwRule> rules;
  forEachLine(output, [&](std::string_view line) {
    if (!active && line.starts_with("Status:")) active = trimBlanks(line.substr(7)) == "active";
    if (!line.starts_with('[')) return;
    line.remove_prefix(1);
    auto close = line.find(']');
    if (close == std::string_view::npos) return;
    auto words = splitFields(line.substr(close + 1));
    // ufw writes a rule's comment last, as " # comment".
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "#") {
        words.resize(i);
        break;
      }
    }
    if (words.size() < 2) return;
    UfwRule rule;
    rule.ID = decimal(trimBlanks(line.substr(0, close)));
    rule.To = words[0];
    rule.Action = words[1];
    rule.From = words.size() >= 5 ? std::string(words[4]) : "Anywhere";
    rules.push_back(std::move(rule));
  });
  status.Enabled = active.value_or(true);
  if (status.Enabled) status.Rules = std::move(rules);
  return status;
}

std::vector<std::string> parseUfwAdded(std::string_view output) {
  std::vector<std::string> added;
  forEachLine(output, [&](std::string_view line) {
    line = trimBlanks(line);
    if (line.starts_with("ufw ")) added.emplace_back(trimBlanks(line.substr(4)));
  });
  return added;
}

bool allowsPort(const std::vector<std::string> &added, std::string_view port) {
  for (const auto &rule : added) {
    auto w = splitFields(rule);
    std::size_t i = 0;
    if (i >= w.size() || (w[i] != "allow" && w[i] != "limit")) continue;
    if (++i < w.size() && w[i] == "in") ++i;
    if (i >= w.size() || w[i] == "out") continue;
    std::string_view ports, proto;
    if (w[i] != "from" && w[i] != "to" && w[i] != "on" && w[i] != "log" && w[i] != "log-all") {
      // The short form: PORTS or PORTS/PROTO.
      auto slash = w[i].find('/');
      ports = w[i].substr(0, slash);
      if (slash != std::string_view::npos) proto = w[i].substr(slash + 1);
    } else {
      for (std::size_t k = i; k + 1 < w.size(); ++k) {
        if (w[k] == "port") ports = w[k + 1];
        if (w[k] == "proto") proto = w[k + 1];
      }
    }
    if ((proto.empty() || proto == "tcp") && portListHas(ports, port)) return true;
  }
  return false;
}

std::expected<FirewallRequest, std::string> parseFirewallRequest(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(doc.error());
  auto action = memberString(*doc, "action");
  if (!action) return std::unexpected(action.error());
  auto port = memberString(*doc, "port");
  if (!port) return std::unexpected(port.error());
  auto id = memberInt(*doc, "id");
  if (!id) return std::unexpected(id.error());
  return FirewallRequest{action->value_or(""), port->value_or(""), id->value_or(0)};
}

}  // namespace vt
