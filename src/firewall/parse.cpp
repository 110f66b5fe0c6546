/*
 * Turns text from ufw, sshd, /etc/services and a JSON request into records, port lists and
 * yes-or-no answers. A numbered listing becomes rules for ruleLetsPortIn to judge, and the added
 * rules become command lines for allowsPort; both questions end in portListHas. Ports typed by a
 * user pass the stricter portNumber, which also filters the ports found in sshd's settings.
 * Unreadable text mostly turns into 0, an empty view or a skipped line; the request parser alone
 * returns an error.
 */
#include "firewall/parse.h"

#include <cctype>
#include <charconv>
#include <utility>

#include <re2/re2.h>

#include "core/base/json.h"
#include "core/base/regex.h"
#include "core/base/text.h"

namespace vt {
namespace {

// Gives 0 for whatever is not wholly a number that fits: "", "12a" or an overflow. Callers test
// for values above 0 where it matters.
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
    // The list moves on before the item is tested; the last item leaves it empty, which ends the
    // loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == port) return true;
    if (auto colon = item.find(':'); colon != std::string_view::npos && wanted > 0) {
      long long low = decimal(item.substr(0, colon)), high = decimal(item.substr(colon + 1));
      // For "6000:7000" and 6432 the test is 6000 <= 6432 <= 7000. An unreadable low end reads as
      // 0 and fails the first condition; an unreadable high end fails the last.
      if (low > 0 && low <= wanted && wanted <= high) return true;
    }
  }
  return false;
}

// "TO ACTION REST": the first verb-and-direction pair standing between blanks
// is the action; what comes before it is the destination.
const RE2 &ruleLine() {
  static const RE2 re(R"(\s*(\S.*?)\s+((?:ALLOW|DENY|REJECT|LIMIT) (?:IN|OUT|FWD))(?:\s+(.*?))?\s*)");
  return re;
}

}  // namespace

UfwStatus parseUfwStatus(std::string_view output) {
  UfwStatus status;
  // Stays empty until a "Status:" line turns up; the first one decides and later ones are ignored.
  std::optional<bool> active;
  std::vector<UfwRule> rules;
  forEachLine(output, [&](std::string_view line) {
    if (!active && line.starts_with("Status:")) active = trimBlanks(line.substr(7)) == "active";
    if (!line.starts_with('[')) return;
    line.remove_prefix(1);
    auto close = line.find(']');
    if (close == std::string_view::npos) return;
    Capture to, action, rest;
    if (!fullMatch(line.substr(close + 1), ruleLine(), &to, &action, &rest)) return;
    UfwRule rule;
    // An unreadable number becomes ID 0 and the rule is still listed; deleteRule in firewall.cpp
    // runs nothing for 0.
    rule.ID = decimal(trimBlanks(line.substr(0, close)));
    rule.To = to.text;
    rule.Action = action.text;
    // A view into rest.text: the steps below only narrow it, and it is copied into rule.From at
    // the end.
    std::string_view from = rest.text;
    // ufw writes a comment last, as " # comment"; no source holds a "#".
    if (auto hash = from.find(" # "); hash != std::string_view::npos) {
      rule.Comment = from.substr(hash + 3);
      from = from.substr(0, hash);
    } else if (from.starts_with("# ")) {
      rule.Comment = from.substr(2);
      from = {};
    }
    // Then the markers ufw puts after the source: "(log)", "(log-all)", "(out)".
    for (;;) {
      // Markers come off from the right, one a round: "Anywhere (out) (log-all)" sets Log to
      // "log-all", then loses "(out)", then stops at "Anywhere". An empty source stops the loop
      // too, as "" is no marker.
      from = trimBlanks(from);
      auto space = from.find_last_of(" \t");
      std::string_view last = space == std::string_view::npos ? from : from.substr(space + 1);
      if (last == "(log)" || last == "(log-all)") rule.Log = last.substr(1, last.size() - 2);
      else if (last != "(out)") break;
      from.remove_suffix(last.size());
    }
    rule.From = from;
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
    // ufw's heading and its "(None)" line lack the "ufw " prefix and so drop out.
    if (line.starts_with("ufw ")) added.emplace_back(trimBlanks(line.substr(4)));
  });
  return added;
}

bool allowsPort(const std::vector<std::string> &added, std::string_view port) {
  for (const auto &rule : added) {
    auto w = splitFields(rule);
    std::size_t i = 0;
    // The verb must be the first word, so "route allow 6432" is passed over just like deny and
    // reject rules.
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
      // Stops one word short of the end so that w[k + 1] exists. A later pair overwrites an
      // earlier one: "from any port 1234 to any port 22" leaves 22.
      for (std::size_t k = i; k + 1 < w.size(); ++k) {
        if (w[k] == "port") ports = w[k + 1];
        if (w[k] == "proto") proto = w[k + 1];
      }
    }
    // A long-form rule that names no port leaves `ports` empty, and portListHas answers false for
    // an empty list.
    if ((proto.empty() || proto == "tcp") && portListHas(ports, port)) return true;
  }
  return false;
}

bool ruleLetsPortIn(const UfwRule &rule, std::string_view port) {
  if (rule.Action != "ALLOW IN" && rule.Action != "LIMIT IN") return false;
  std::string_view to = rule.To;
  // Takes the mark off the end only: "6432/tcp (v6)" becomes "6432/tcp", while "8080 (v6) on lo"
  // keeps its blanks and is turned down next.
  if (to.ends_with(" (v6)")) to.remove_suffix(5);
  // "8080 on lo" and other destinations of several words are not a plain port.
  if (to.find(' ') != std::string_view::npos) return false;
  auto slash = to.find('/');
  std::string_view ports = to.substr(0, slash);
  std::string_view proto = slash == std::string_view::npos ? std::string_view() : to.substr(slash + 1);
  return (proto.empty() || proto == "tcp") && portListHas(ports, port);
}

namespace {

// 1-65535 written plainly: digits only, no sign, no leading zero.
bool portNumber(std::string_view text, long long &value) {
  // At most five characters reach decimal, so it cannot overflow here; "0" is refused along with
  // leading zeros.
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  value = decimal(text);
  return value >= 1 && value <= 65535;
}

// Whether the text of /etc/services lists `name` (as a service or one of its
// aliases) under the protocol `proto`, or under any protocol when it is empty.
bool servicesKnow(std::string_view services, std::string_view name, std::string_view proto) {
  bool known = false;
  forEachLine(services, [&](std::string_view line) {
    // The callback cannot end forEachLine early, so after a hit the remaining lines are merely
    // skipped.
    if (known) return;
    line = line.substr(0, line.find('#'));
    auto words = splitFields(line);
    if (words.size() < 2) return;
    auto slash = words[1].find('/');
    if (slash == std::string_view::npos) return;
    if (!proto.empty() && words[1].substr(slash + 1) != proto) return;
    // Word 1 is the PORT/PROTO column; the name is word 0 and the aliases follow from word 2.
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i != 1 && words[i] == name) known = true;
    }
  });
  return known;
}

}  // namespace

bool isValidUfwPort(std::string_view port, std::string_view services) {
  std::string_view proto;
  if (auto slash = port.find('/'); slash != std::string_view::npos) {
    proto = port.substr(slash + 1);
    port = port.substr(0, slash);
    // "80/" leaves an empty protocol and "http/tcp/tcp" leaves "tcp/tcp"; both fail here, while a
    // text without a slash goes on with `proto` empty.
    if (proto != "tcp" && proto != "udp") return false;
  }
  // Ends "/tcp", and guarantees that port[0] exists for the next test.
  if (port.empty()) return false;
  // A service name: letters first, as /etc/services writes them.
  bool digitsFirst = port[0] >= '0' && port[0] <= '9';
  if (!digitsFirst) {
    for (char c : port) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '+';
      if (!ok) return false;
    }
    return servicesKnow(services, port, proto);
  }
  // Numbers and ranges; a range or a list needs a protocol, as ufw asks.
  bool several = false;
  std::size_t items = 0;
  while (true) {
    auto comma = port.find(',');
    std::string_view item = port.substr(0, comma);
    ++items;
    long long low = 0, high = 0;
    if (auto colon = item.find(':'); colon != std::string_view::npos) {
      if (!portNumber(item.substr(0, colon), low) || !portNumber(item.substr(colon + 1), high) || low >= high)
        return false;
      several = true;
    } else if (!portNumber(item, low)) {
      return false;
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma one more round sees an empty item, which portNumber refuses.
    port.remove_prefix(comma + 1);
  }
  if (items > 1) several = true;
  // "80,443" is refused and "80,443/tcp" accepted; a single number passes with or without a
  // protocol.
  return !several || !proto.empty();
}

namespace {

// Drops what is no port, and duplicates. Comparing text is enough, because portNumber allows each
// number just one spelling.
void addPort(std::vector<std::string> &ports, std::string_view port) {
  long long value = 0;
  if (!portNumber(port, value)) return;
  for (const auto &p : ports) {
    if (p == port) return;
  }
  ports.emplace_back(port);
}

// The port of a listen address written with one: "0.0.0.0:2222", "[::]:2222".
std::string_view listenPortOf(std::string_view address) {
  if (address.starts_with('[')) {
    auto close = address.find("]:");
    return close == std::string_view::npos ? std::string_view() : address.substr(close + 2);
  }
  auto colon = address.find(':');
  // Two colons outside brackets mean a bare IPv6 address such as "::1", which carries no port.
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return {};
  return address.substr(colon + 1);
}

// `keyword` must be given in lower case, as only `word` is lowered. The cast matters: std::tolower
// is undefined for negative char values.
bool keywordIs(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
  }
  return true;
}

// sshd_config writes "Keyword value" or "Keyword=value".
std::pair<std::string_view, std::string_view> configEntry(std::string_view line) {
  line = trimBlanks(line);
  if (line.empty() || line.starts_with('#')) return {};
  auto end = line.find_first_of(" \t=");
  if (end == std::string_view::npos) return {line, {}};
  std::string_view keyword = line.substr(0, end), value = trimBlanks(line.substr(end));
  // "PORT=2200" arrives here as "=2200"; "Port = 22" works too, thanks to the second trim.
  if (value.starts_with('=')) value = trimBlanks(value.substr(1));
  return {keyword, value.substr(0, value.find_first_of(" \t"))};
}

}  // namespace

// Unlike the config reader it adds no default: an empty result makes sshPorts in firewall.cpp turn
// to sshd_config.
std::vector<std::string> sshPortsFromSshdT(std::string_view output) {
  std::vector<std::string> ports;
  forEachLine(output, [&](std::string_view line) {
    auto [keyword, value] = configEntry(line);
    if (keywordIs(keyword, "port")) addPort(ports, value);
    else if (keywordIs(keyword, "listenaddress")) addPort(ports, listenPortOf(value));
  });
  return ports;
}

std::vector<std::string> sshPortsFromConfig(std::string_view config) {
  std::vector<std::string> ports, listen;
  forEachLine(config, [&](std::string_view line) {
    auto [keyword, value] = configEntry(line);
    if (keywordIs(keyword, "port")) addPort(ports, value);
    else if (keywordIs(keyword, "listenaddress")) addPort(listen, listenPortOf(value));
  });
  if (ports.empty()) ports.emplace_back("22");
  for (const auto &p : listen) addPort(ports, p);
  return ports;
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
  // Absent members become "" or 0, which the add and delete handlers answer as nothing to do. The
  // values are positional, so they must follow the field order of FirewallRequest.
  return FirewallRequest{action->value_or(""), port->value_or(""), id->value_or(0)};
}

}  // namespace vt
