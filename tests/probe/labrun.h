// Running the real probe in the lab from a test: the checks every run
// makes (a quiet exit, one result object), and a world of round trips
// measured and compared with what the delay responder was told and did.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lab.h"

namespace zlab {

bool quietExit(const outcome& o);

// The probe in P with the request; its results (a failure noted when it
// did not end quietly with one result object).
results measureIn(const lab& l, const std::string& req, outcome* raw = nullptr);

double medianOf(std::vector<double> v);
double quantileOf(std::vector<double> v, double q);

struct worldRun {
  int Reachable = 0, ReachableNull = 0, SilentMeasured = 0;
  std::vector<double> VsConfigured, VsHeld;  // reported minus configured / actual hold, ms
  std::vector<double> Late;                  // actual hold minus configured, ms
  int Peak = 0;
  outcome O;
};

// Measures the world's destinations by address (or by name, when `names`
// gives one per address) and compares the outcome with the responder's
// delays and holds.
worldRun measureWorld(const lab& l, responder& resp, const std::vector<destination>& world, std::int64_t workers,
                      const std::map<std::string, std::string>& names = {});

void report(const char* what, const worldRun& w);

// A lab with the world's destinations behind the delay responder, measured
// by address; empty (with the failure noted) when the lab cannot be made.
// `prepare` changes the lab before the probe runs (loss, a limit); false
// from it is a failure too.
std::optional<worldRun> worldInLab(int size, unsigned seed, std::int64_t workers, const char* what,
                                   const std::function<bool(lab&)>& prepare = nullptr);

}  // namespace zlab
