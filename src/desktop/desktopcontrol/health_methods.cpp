// The module check's methods; they answer before the startup gate is passed.
#include "desktop/desktopcontrol/health.h"
#include "desktop/desktopcontrol/service.h"

namespace cadrem::desktopcontrol {

namespace {

Result<HealthCheckReport> HealthCheckState(DesktopService& s) { return s.health().state(); }

Result<HealthCheckReport> StartHealthCheck(DesktopService& s) { return s.health().start(); }

Status CancelHealthCheck(DesktopService& s) {
  s.health().cancel();
  return ok();
}

}  // namespace

void register_health_methods(MethodTable& t) {
  t.add(method("CancelHealthCheck", &CancelHealthCheck));
  t.add(method("HealthCheckState", &HealthCheckState));
  t.add(method("StartHealthCheck", &StartHealthCheck));
}

}  // namespace cadrem::desktopcontrol
