// The MySQL manager's pure pieces: the slow query log and the server's
// variables as the client prints them, the console's statement test, and the
// texts that carry request values to the server or its client tools.
#pragma once

#include <ctime>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// One logged statement.
struct SlowQueryEntry {
  std::string Time;  // the text after "# Time: "
  double QueryTime = 0;
  double LockTime = 0;
  long long RowsSent = 0;
  long long RowsExamined = 0;
  std::string Query;  // the statement lines, trimmed, joined by single blanks
};

inline constexpr std::size_t kSlowLogEntries = 50;
inline constexpr std::size_t kSlowLogMaxLine = 65535;

// The most recent entries of a slow query log, newest first, at most 50.
// Reads MySQL's layout and MariaDB's (two blanks before "Rows_sent:", and
// entries of the same second that share one "# Time:" line, each opened by
// its "# User@Host:" line). A line longer than 65,535 bytes ends the reading.
std::vector<SlowQueryEntry> parseSlowLog(std::istream &in);

struct MySQLSlowLogConfig {
  bool Enabled = false;
  double LongQueryTime = 0;
  std::string LogFile;  // as the server names it: may be relative to DataDir
  std::string DataDir;
};

// The statements whose tab-separated output parseSlowLogVariables reads.
inline constexpr std::string_view kSlowLogVariablesQuery =
    "SHOW VARIABLES LIKE 'slow_query_log'; SHOW VARIABLES LIKE 'long_query_time'; "
    "SHOW VARIABLES LIKE 'slow_query_log_file'; SHOW VARIABLES LIKE 'datadir';";

// `mysql -N -s` output of those statements: "name<TAB>value" lines. A value
// keeps its blanks; the client's escapes (\t \n \\ \0) are undone.
MySQLSlowLogConfig parseSlowLogVariables(std::string_view output);

// The log file's path: a relative one is taken from the data folder, as the server does.
std::string slowLogPath(const MySQLSlowLogConfig &config);

// The console runs what begins (blanks aside, any case) with SELECT, SHOW, DESC(RIBE) or EXPLAIN.
bool isReadOnlyStatement(std::string_view query);

// `name` in back-quotes, every back-quote inside doubled.
std::string quoteIdentifier(std::string_view name);

// Bytes as an SQL hexadecimal literal (X'..'), the same under every sql_mode and character set.
std::string hexLiteral(std::string_view bytes);

// Explains exactly one statement: the server prepares "EXPLAIN <query>" from
// a hexadecimal literal, so a text holding a second statement is refused.
std::string explainStatement(std::string_view query);

// Sets the connected account's password.
std::string setPasswordStatement(std::string_view newPassword);

// A client option file holding the password (a quoted value, backslash,
// quotes, line feed, carriage return and tab escaped); nullopt when it holds
// a NUL byte, which no option file can carry.
std::optional<std::string> clientOptionFile(std::string_view password);

// "mysql_backup_YYYYMMDD_HHMMSS.sql.gz" for a local time.
std::string defaultBackupName(const std::tm &local);

// A threshold in seconds with exactly six decimals, whatever the locale.
std::string formatLongQueryTime(double seconds);

}  // namespace vt
