// The actions the audit leaves out are the reads of each feature, and only
// those: a change marked as a read would never reach the audit log.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cron/cron.h"
#include "filemanager/filemanager.h"
#include "firewall/firewall.h"
#include "fleet/fleet.h"
#include "mysql/mysql.h"
#include "nginx/nginx.h"
#include "php/php.h"
#include "services/services.h"
#include "updates/updates.h"

namespace vt {
namespace {

// Works on its own copy, so the order in which a feature declares its actions does not matter.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

TEST(ReadOnlyActions, EachFeatureSkipsOnlyItsReads) {
  struct Case {
    const char *route;
    ReadOnlyActions got;
    // Must be written in alphabetical order, because only the feature's list is sorted before the
    // comparison.
    std::vector<std::string> want;
  } cases[] = {
      {"/api/nginx",
       nginxReadOnlyActions(),
       {"download_cert", "read", "read_version", "ssl_info", "status", "versions"}},
      {"/api/fleet", fleetReadOnlyActions(), {"list"}},
      {"/api/mysql",
       mysqlReadOnlyActions(),
       {"console_list_databases", "console_list_tables", "console_table_data", "console_table_structure",
        "get_slow_config", "get_slow_log", "list_backups", "read_config", "read_version", "status", "versions"}},
      {"/api/php", phpReadOnlyActions(), {"read_config", "read_version", "status", "versions"}},
      {"/api/services", servicesReadOnlyActions(), {"details", "status"}},
      {"/api/files", fileManagerReadOnlyActions(), {"list", "read"}},
      {"/api/cron", cronReadOnlyActions(), {"list"}},
      {"/api/firewall", firewallReadOnlyActions(), {"status"}},
      {"/api/updates", updatesReadOnlyActions(), {"check"}},
  };
  // Whole lists are compared, so an action added, dropped or repeated in a feature fails here
  // until the table agrees. These are the same functions routeTable passes to its audited routes,
  // which makes a new entry here a decision to keep that action out of the audit log.
  for (auto &c : cases) EXPECT_EQ(sorted(c.got), c.want) << c.route;
}

}  // namespace
}  // namespace vt
