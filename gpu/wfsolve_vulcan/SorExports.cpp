// The red-black SOR exports of wfsolve_vulcan.so.
#include "gpu/core/RoddierSorHost.h"
#include "gpu/wfsolve_vulcan/VulkanSor.h"
#include "wfsolve_api.h"

extern "C" {

// roddier_sor_abi is mp_get_abi_version under a second name (MpExports.cpp).

WFSOLVE_EXPORT int roddier_sor_solve(int width, int height, const double* source, const uint8_t* mask, double rhs_scale,
                                     int max_iterations, double omega, double tolerance, int check_interval,
                                     double* wavefront_out, int* iterations_out, double* change_out, char* message,
                                     int message_len) {
  // The device is constructed inside the try, so a failure during its set-up is caught as well,
  // and it is destroyed on both ways out.
  try {
    VulkanSorDevice device;
    // Filled by position, so the order must match the members of SorArguments.
    const SorArguments a{width, height,    source,         mask,          rhs_scale,      max_iterations,
                         omega, tolerance, check_interval, wavefront_out, iterations_out, change_out};
    return RunRoddierSorSolve(device, a, message, message_len);
  } catch (...) {
    // No exception may leave a C function; this handler writes nothing to message.
    return 0;
  }
}

}  // extern "C"
