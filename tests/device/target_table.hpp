// The rows of targets.tsv, built into the test from the table itself.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace ulmara_test {

struct TargetRow {
  std::string target;
  std::string what;  ///< "tcp HOST PORT", "serial PATH", "com N" or "refused: REASON"
  /// The reason of a refused row; empty for a target that is accepted.
  std::string Reason() const { return what.starts_with("refused: ") ? what.substr(9) : std::string(); }
};

inline std::vector<TargetRow> TargetRows() {
  static const char kTable[] =
#include "target_rows.inc"
      ;
  std::vector<TargetRow> rows;
  std::istringstream in(kTable);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (line.empty() || line.front() == '#' || tab == std::string::npos) continue;
    TargetRow row{line.substr(0, tab), line.substr(tab + 1)};
    if (row.target == "\"\"") row.target.clear();
    rows.push_back(std::move(row));
  }
  return rows;
}

/// The first rows the filter keeps (a few of the table for a slow entry point).
template <class Keep>
std::vector<TargetRow> SomeRows(size_t n, Keep keep) {
  std::vector<TargetRow> rows;
  for (auto& row : TargetRows())
    if (rows.size() < n && keep(row)) rows.push_back(row);
  return rows;
}

}  // namespace ulmara_test
