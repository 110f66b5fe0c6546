#include "mysql/parse.h"

#include <charconv>
#include <deque>

#include <fmt/format.h>

#include "core/base/regex.h"
#include "core/base/text.h"

namespace vt {
namespace {

// The whole text as a number, else 0.
template <typename T>
T number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return T{};
  return value;
}

RE2::Options bytewise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // a log line need not be UTF-8
  return o;
}

// Splits a stream into lines; false once a line is too long or the stream ended.
class LineReader {
 public:
  explicit LineReader(std::istream &in) : in_(in) {}
  bool next(std::string &line) {
    for (;;) {
      auto nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > kSlowLogMaxLine) return false;
        line.assign(pending_, 0, nl);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      scanned_ = pending_.size();
      if (pending_.size() > kSlowLogMaxLine) return false;
      if (done_) {
        if (pending_.empty()) return false;
        line = std::move(pending_);
        pending_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      char buf[16384];
      in_.read(buf, sizeof buf);
      auto got = in_.gcount();
      if (got <= 0) done_ = true;
      pending_.append(buf, static_cast<std::size_t>(got));
    }
  }

 private:
  std::istream &in_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool done_ = false;
};

}  // namespace

std::vector<SlowQueryEntry> parseSlowLog(std::istream &in) {
  static const RE2 timeLine("# Time: (.*)", bytewise());
  // MySQL writes one blank before "Rows_sent:", MariaDB two.
  static const RE2 queryTimeLine(
      R"(# Query_time: ([0-9.]+)  Lock_time: ([0-9.]+)  ?Rows_sent: ([0-9]+)  Rows_examined: ([0-9]+))", bytewise());
  std::deque<SlowQueryEntry> newest;  // the last 50 complete entries, oldest first
  std::optional<SlowQueryEntry> current;
  auto finish = [&] {
    if (!current || current->Query.empty()) return;
    newest.push_back(std::move(*current));
    if (newest.size() > kSlowLogEntries) newest.pop_front();
  };

  LineReader reader(in);
  std::string line;
  while (reader.next(line)) {
    std::string_view l = line;
    if (l.starts_with("# Time:")) {
      finish();
      current.emplace();
      std::string time;
      if (partialMatch(line, timeLine, &time)) current->Time = std::move(time);
    } else if (l.starts_with("# Query_time:")) {
      if (!current) current.emplace();
      std::string q, lock, sent, examined;
      if (partialMatch(line, queryTimeLine, &q, &lock, &sent, &examined)) {
        current->QueryTime = number<double>(q);
        current->LockTime = number<double>(lock);
        current->RowsSent = number<long long>(sent);
        current->RowsExamined = number<long long>(examined);
      }
    } else if (l.starts_with("# User@Host:")) {
      // MariaDB writes "# Time:" once per second: a statement of the same
      // second begins at its account line.
      if (current && !current->Query.empty()) {
        std::string time = current->Time;
        finish();
        current.emplace();
        current->Time = std::move(time);
      }
    } else if (current && !l.empty() && l[0] != '#' && !l.starts_with("SET timestamp=")) {
      if (!current->Query.empty()) current->Query += ' ';
      current->Query += trimBlanks(l);
    }
  }
  finish();
  return {newest.rbegin(), newest.rend()};
}

MySQLSlowLogConfig parseSlowLogVariables(std::string_view output) {
  auto unescape = [](std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '\\' || i + 1 == v.size()) {
        out += v[i];
        continue;
      }
      switch (v[++i]) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += v[i];
      }
    }
    return out;
  };
  MySQLSlowLogConfig config;
  std::string_view rest = trimBlanks(output);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = trimBlanks(line.substr(0, tab));
    std::string value = unescape(line.substr(tab + 1));
    if (name.empty() || value.empty()) continue;
    if (name == "slow_query_log") config.Enabled = value == "ON";
    else if (name == "long_query_time") config.LongQueryTime = number<double>(trimBlanks(value));
    else if (name == "slow_query_log_file") config.LogFile = std::move(value);
    else if (name == "datadir") config.DataDir = std::move(value);
  }
  return config;
}

std::string slowLogPath(const MySQLSlowLogConfig &config) {
  if (config.LogFile.empty() || config.LogFile.starts_with('/') || config.DataDir.empty()) return config.LogFile;
  std::string dir = config.DataDir;
  if (!dir.ends_with('/')) dir += '/';
  return dir + config.LogFile;
}

bool isReadOnlyStatement(std::string_view query) {
  std::string upper(trimBlanks(query));
  for (char &c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view prefix : {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN"})
    if (upper.starts_with(prefix)) return true;
  return false;
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::string hexLiteral(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "X'";
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out + "'";
}

std::string explainStatement(std::string_view query) {
  return "SET @vt_explain=" + hexLiteral("EXPLAIN " + std::string(query)) +
         "; PREPARE vt_explain FROM @vt_explain; EXECUTE vt_explain;";
}

std::string setPasswordStatement(std::string_view newPassword) {
  // The statements take the password only as a quoted literal, so the server
  // quotes it itself (QUOTE of a hexadecimal literal: nothing in the text can
  // end the string) and prepares the statement from that. MariaDB gets SET
  // PASSWORD = PASSWORD(...), which sets the password and keeps a unix_socket
  // login beside it (its ALTER USER ... IDENTIFIED BY would drop that login, or
  // for CURRENT_USER() change nothing); MySQL 8, which has no PASSWORD(), gets
  // ALTER USER CURRENT_USER(). Only the chosen text is ever parsed.
  std::string quoted = "QUOTE(" + hexLiteral(newPassword) + ")";
  return "SET @vt_password = IF(@@version LIKE '%MariaDB%', CONCAT('SET PASSWORD = PASSWORD(', " + quoted +
         ", ')'), CONCAT('ALTER USER CURRENT_USER() IDENTIFIED BY ', " + quoted +
         ")); PREPARE vt_password FROM @vt_password; EXECUTE vt_password; DEALLOCATE PREPARE vt_password;\n";
}

std::optional<std::string> clientOptionFile(std::string_view password) {
  std::string value;
  for (char c : password) {
    switch (c) {
      case '\0': return std::nullopt;
      case '\\': value += "\\\\"; break;
      case '"': value += "\\\""; break;
      case '\'': value += "\\'"; break;
      case '\n': value += "\\n"; break;
      case '\r': value += "\\r"; break;
      case '\t': value += "\\t"; break;
      default: value += c;
    }
  }
  return "[client]\npassword=\"" + value + "\"\n";
}

std::string defaultBackupName(const std::tm &local) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return fmt::format("mysql_backup_{}.sql.gz", stamp);
}

std::string formatLongQueryTime(double seconds) { return fmt::format("{:.6f}", seconds); }

}  // namespace vt
