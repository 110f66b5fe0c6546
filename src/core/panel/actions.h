// A feature's actions: one table whose rows name the `action` word of a
// request, what carries it out and whether it only reads. The handler finds
// the row of a request here; the route table asks the same rows which
// actions the audit skips. Each feature keeps its own reply to an action it
// does not know.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

template <class Handler>
struct Action {
  std::string_view name;
  Handler handler;
  bool readOnly = false;
};

// The row named `name`, or nothing.
template <class Table>
auto findAction(const Table &table, std::string_view name) -> decltype(&*std::begin(table)) {
  for (const auto &row : table)
    if (row.name == name) return &row;
  return nullptr;
}

// Calls the handler of the row named `name` with `args`; false when the table
// has no such row (the caller then answers with its own unknown-action reply).
template <class Table, class... Args>
bool dispatchAction(const Table &table, std::string_view name, Args &&...args) {
  auto row = findAction(table, name);
  if (!row) return false;
  row->handler(std::forward<Args>(args)...);
  return true;
}

// The names of the rows that only read, for the audit (its ReadOnlyActions).
template <class Table>
std::vector<std::string> readOnlyActions(const Table &table) {
  std::vector<std::string> names;
  for (const auto &row : table)
    if (row.readOnly) names.emplace_back(row.name);
  return names;
}

}  // namespace vt
