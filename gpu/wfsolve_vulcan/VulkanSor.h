// wfsolve_vulcan's red-black SOR driver: the solve's buffers, the sweeps recorded in
// command buffers of at most 128 iterations that never run past a check, the checks
// and the piston removal.
#pragma once

#include <string>
#include <vector>

#include "gpu/core/RoddierSorHost.h"
#include "gpu/wfsolve_vulcan/VulkanRuntime.h"

// One submission of a solve, as a test sees it: its step name and the iterations whose
// sweeps it carried (first 0 when it carried none).
struct SorSubmission {
  std::string step;
  int first = 0;
  int last = 0;
  bool centred = false;  // began with the piston removal owed by the previous check
  bool checked = false;  // ended with the statistics of its last iteration
};

// The five buffers of one solve: wavefront, RHS, change, mask, reductions.
struct SorWorkspace {
  explicit SorWorkspace(VulkanRuntime& runtime) : rt(runtime) {}
  ~SorWorkspace();
  SorWorkspace(const SorWorkspace&) = delete;
  SorWorkspace& operator=(const SorWorkspace&) = delete;
  VulkanRuntime& rt;
  DeviceBuffer wavefront, rhs, change, mask, reductions;
};

// Runs the solve of p on rt in FP32 (float) or FP64 (double). Throws with the failure
// text. When trace is given, it receives the submissions of the iteration loop.
void RunVulkanSor(VulkanRuntime& rt, const SorProblem& p, bool fp32, SorSolution& out,
                  std::vector<SorSubmission>* trace = nullptr);

// The SorDevice of roddier_sor_solve in wfsolve_vulcan.
class VulkanSorDevice : public SorDevice {
 public:
  void Discover() override;
  bool WantsMaskWords() const override { return true; }
  int64_t MaxGroupsX() const override;
  int64_t MaxGroupsY() const override;
  std::string ChooseDriver() override;
  void Run(const SorProblem& p, SorSolution& out) override;

 private:
  VulkanRuntime* rt_ = nullptr;
  bool fp32_ = false;
};
