// The wall clock as the tools write it: Unix seconds, and RFC 3339 read back
// without the C library's timegm (which Windows lacks).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace ulmara_test {

inline double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// "2027-01-01T20:51:15.123456Z" in Unix seconds.
inline double Rfc3339Seconds(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double seconds = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%lfZ", &year, &month, &day, &hour, &minute, &seconds), 6)
      << text;
  const std::chrono::sys_days date = std::chrono::year_month_day{
      std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
      std::chrono::day{static_cast<unsigned>(day)}};
  return static_cast<double>(date.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + seconds;
}

}  // namespace ulmara_test
