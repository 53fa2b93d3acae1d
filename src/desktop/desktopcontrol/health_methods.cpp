// The module check's methods; they answer before the startup gate is passed.
#include "desktop/desktopcontrol/health.h"
#include "desktop/desktopcontrol/service.h"

namespace cadrem::desktopcontrol {

namespace {

Result<HealthCheckReport> HealthCheckState(HealthRuns& health) { return health.state(); }

Result<HealthCheckReport> StartHealthCheck(HealthRuns& health) { return health.start(); }

Status CancelHealthCheck(HealthRuns& health) {
  health.cancel();
  return ok();
}

}  // namespace

void register_health_methods(MethodTable& t, HealthRuns& health) {
  t.add(method("CancelHealthCheck", &CancelHealthCheck, health));
  t.add(method("HealthCheckState", &HealthCheckState, health));
  t.add(method("StartHealthCheck", &StartHealthCheck, health));
}

}  // namespace cadrem::desktopcontrol
