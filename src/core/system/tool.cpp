/*
 * Runs tools and turns each result into a ToolRun whose failure text is worth showing. Both
 * runTool forms end in runProcess, and toolOutcome then picks the words through lastLines.
 * runSystemctl goes one step further: when the failure merely refers to another command, it runs
 * that command and puts its log lines into the text.
 */
#include "core/system/tool.h"

#include <deque>
#include <vector>

#include "core/base/text.h"

namespace vt {

std::string lastLines(std::string_view text, std::size_t count) {
  std::deque<std::string_view> kept;
  // A sliding window: the oldest line drops out once more than count are held, so memory stays
  // bounded by count. The views point into text and are copied only into the result.
  forEachLine(trimBlanks(text), [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    kept.push_back(line);
    if (kept.size() > count) kept.pop_front();
  });
  while (!kept.empty() && trimBlanks(kept.front()).empty()) kept.pop_front();
  std::string out;
  for (auto line : kept) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

ToolRun toolOutcome(std::expected<ProcessResult, std::string> ran) {
  if (!ran) return {{}, {}, ran.error(), ran.error()};
  ToolRun run{std::move(ran->out), std::move(ran->err), std::nullopt, std::nullopt, ran->timedOut};
  auto status = exitError(*ran);
  if (!status) return run;
  std::string words = lastLines(run.err);
  if (words.empty()) words = lastLines(run.out);
  // A tool killed at its time limit may have said something; the kill is the news.
  if (words.empty()) words = *status;
  else if (ran->timedOut || ran->signal != 0) words += "\n" + *status;
  run.failure = std::move(words);
  run.exitText = *status;
  return run;
}

ToolRun runTool(SpawnOptions options) {
  options.newSession = true;
  return toolOutcome(runProcess(options));
}

ToolRun runTool(std::vector<std::string> args, std::optional<std::string> input, std::chrono::milliseconds limit) {
  SpawnOptions options;
  options.args = std::move(args);
  options.input = std::move(input);
  options.timeLimit = limit;
  return runTool(std::move(options));
}

namespace {

// The journal lines `systemctl status` shows below the unit's state (after
// its first blank line).
std::vector<std::string> unitLogLines(const std::string &unit) {
  // The exit status is ignored on purpose: systemctl status exits non-zero for a unit that is not
  // running, yet its output is what is wanted. A run that cannot start yields no lines.
  SpawnOptions options;
  options.args = {"systemctl", "status", "--no-pager", "-l", "--", unit};
  options.newSession = true;
  options.timeLimit = std::chrono::seconds(10);
  auto ran = runProcess(options);
  std::vector<std::string> lines;
  if (!ran) return lines;
  bool below = false;
  forEachLine(ran->out, [&](std::string_view line) {
    if (below) lines.emplace_back(line);
    else if (trimBlanks(line).empty()) below = true;
  });
  return lines;
}

bool pointsAtStatus(std::string_view line) {
  return line.starts_with("See ") && line.find("systemctl status") != std::string_view::npos;
}

}  // namespace

ToolRun runSystemctl(std::string_view verb, const std::string &unit, std::chrono::milliseconds limit) {
  SpawnOptions options;
  options.args = {"systemctl", std::string(verb), "--", unit};
  options.mergeOutput = true;
  options.timeLimit = limit;
  ToolRun run = runTool(std::move(options));
  // Success, and failures that already explain themselves, return here without a second process.
  if (!run.failure || !run.failure->contains("systemctl status")) return run;
  std::string words;
  forEachLine(*run.failure, [&](std::string_view line) {
    if (pointsAtStatus(line)) return;
    words.append(line).append("\n");
  });
  // The log lines go after systemctl's remaining words, so when the total passes 20 lines,
  // lastLines drops the oldest words first. exitText keeps the status of the original run.
  for (const auto &line : unitLogLines(unit)) words.append(line).append("\n");
  if (auto said = lastLines(words); !said.empty()) run.failure = std::move(said);
  return run;
}

}  // namespace vt
