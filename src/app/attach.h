#pragma once
// The wiring between the per-app rules, the usage ledger, the engine and the capture side: the
// routing mode and the desktop application attach a Tun the same way.

#include <memory>

#include "app/boot.h"
#include "app/common.h"
#include "app/runtime.h"
#include "base/error.h"
#include "policy/router.h"
#include "shaping/meter.h"
#include "tun/tun.h"
#include "usage/ledger.h"

namespace lc::app {

// What attachRoutes opened; it lives as long as the routing does.
struct Attached {
  std::shared_ptr<policy::Router> router;
  std::shared_ptr<usage::Ledger> ledger;
};

// The usage history's file: usage.json in the folder of the default rules file.
[[nodiscard]] std::string UsagePath();

// Opens the rule router (the -rules file, else the default one) and the usage ledger, and connects
// them to the Tun and the engine: the router decides every captured flow's route, the file's
// per-adapter caps go to the scheduler, the meters save into the ledger every 10 seconds, and every
// second the adapters' own octet counters are fed into the ledger.
[[nodiscard]] Result<Attached> attachRoutes(const CommonFlags& c, tun::Tun& t, Engine& eng, Runtime& rt,
                                            std::shared_ptr<shaping::AppRegistry> meters);

// The callback for changed per-adapter caps: applies them to the scheduler and logs them.
void watchAdapterLimits(links::Scheduler& s, const links::SpeedTable& caps);

}  // namespace lc::app
