// What the history benchmarks share: a data folder and sealing key of the run's own, and a
// console reporter that keeps each benchmark's time per iteration (in its own unit), so that the
// program's closing lines can set them side by side as ratios.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/support/temp_dir.hpp"

namespace nimbra {

// The per-user files and the key file go to a throw-away folder; the session bus is pointed at
// nothing, so no keyring is touched.
class PrivateDataFolder {
  public:
    PrivateDataFolder() {
        ::setenv("APPDATA", dir_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbra-bus", 1);
    }

  private:
    testing::TempDir dir_;
};

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

}  // namespace nimbra
