// The machine's load averages (1, 5 and 15 minutes) as /proc/loadavg gives
// them, printed beside every bench figure.
#pragma once

#include <fstream>
#include <string>

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}
