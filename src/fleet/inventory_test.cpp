/*
 * Checks the fleet records through their text and JSON forms: host entries, the hosts file, the
 * Ansible inventory, probe output, unreachable messages and known_hosts. Most cases feed text in
 * and compare the result with a literal, while the hosts file and the check record also go out and
 * back in to show that nothing is lost. The probe and known_hosts cases read recorded samples
 * through fixture(), so their expected figures change together with those samples. The tests share
 * no state and can run in any order.
 */
#include "fleet/inventory.h"

#include <gtest/gtest.h>

#include "core/panel/test_support.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("fleet", name); }

// Stands in for the update counter that parseProbe takes as an argument. It counts marker texts
// rather than lines: stepping `at` one past each hit keeps find from returning the same hit
// forever. The space at the end of "-security " means that an archive name followed by a comma is
// not counted.
vt::UpdateCount countLines(std::string_view listing) {
  vt::UpdateCount c;
  std::size_t at = 0;
  while ((at = listing.find("[upgradable from: ", at)) != std::string_view::npos) {
    ++c.Total;
    ++at;
  }
  at = 0;
  while ((at = listing.find("-security ", at)) != std::string_view::npos) {
    ++c.Security;
    ++at;
  }
  return c;
}

}  // namespace

// Each refused entry breaks one field, so the expected error also proves which check spoke. A port
// given as the text "22" is refused like the out-of-range 0: numbers are not read out of strings.
TEST(FleetHostFromJson, ChecksEachFieldAndNamesTheOneRefused) {
  struct Case {
    const char *json;
    const char *error;  // nullptr: accepted
  } cases[] = {
      {R"({"name":"web1","address":"10.0.0.5"})", nullptr},
      {R"({"name":"web-1.eu","address":"db.example.com","port":2222,"user":"deploy","groups":["web","eu","web"]})",
       nullptr},
      {R"({"name":"me","address":"local"})", nullptr},
      {R"({"name":"v6","address":"fd00::5"})", nullptr},
      {R"({"name":"","address":"10.0.0.5"})", "Invalid name"},
      {R"({"name":"-x","address":"10.0.0.5"})", "Invalid name"},
      {R"({"name":"a b","address":"10.0.0.5"})", "Invalid name"},
      {R"({"name":"web1","address":"-oProxyCommand=x"})", "Invalid address"},
      {R"({"name":"web1","address":"a..b"})", "Invalid address"},
      {R"({"name":"web1","address":"10.0.0.5","port":0})", "Invalid port"},
      {R"({"name":"web1","address":"10.0.0.5","port":"22"})", "Invalid port"},
      {R"({"name":"web1","address":"10.0.0.5","user":"Root;x"})", "Invalid user"},
      {R"({"name":"web1","address":"10.0.0.5","groups":"web"})", "Invalid groups"},
      {R"({"name":"web1","address":"10.0.0.5","groups":["a/b"]})", "Invalid groups"},
  };
  for (const auto &c : cases) {
    auto host = vt::hostFromJson(vt::parseJson(c.json));
    if (c.error) {
      // ASSERT rather than EXPECT, because the next line reads error(), which an accepted host
      // does not have. A failure here ends the test and leaves the later cases unchecked.
      ASSERT_FALSE(host) << c.json;
      EXPECT_EQ(host.error(), c.error) << c.json;
    } else {
      // The streamed operands are evaluated only when the expectation fails, so host.error() is
      // not touched for an accepted host.
      EXPECT_TRUE(host) << c.json << ": " << host.error();
    }
  }
  auto host = vt::hostFromJson(vt::parseJson(
      R"({"name":"web-1.eu","address":"db.example.com","port":2222,"user":"deploy","groups":["web","eu","web"]})"));
  EXPECT_EQ(host->Port, 2222);
  EXPECT_EQ(host->User, "deploy");
  // A repeated label is dropped and the first places are kept: web, eu, web becomes web, eu.
  EXPECT_EQ(host->Groups, (std::vector<std::string>{"web", "eu"}));
  EXPECT_EQ(vt::hostFromJson(vt::parseJson(R"({"name":"a","address":"10.0.0.1"})"))->User, "root");

  // Ansible's own names would change what the inventory means.
  auto problem = [](std::string name, std::vector<std::string> groups) {
    // nullopt becomes "", so an empty string in the expectations below means that the name and
    // groups can be used.
    return vt::reservedNameProblem(vt::FleetHost{name, "10.0.0.1", 22, "root", groups}).value_or("");
  };
  EXPECT_EQ(problem("web1", {"web", "all"}), "Invalid groups: all is Ansible's own name");
  EXPECT_EQ(problem("web1", {"ungrouped"}), "Invalid groups: ungrouped is Ansible's own name");
  EXPECT_EQ(problem("web1", {"localhost"}), "Invalid groups: localhost is Ansible's own name");
  EXPECT_EQ(problem("all", {}), "Invalid name: all is Ansible's own group of hosts");
  EXPECT_EQ(problem("ungrouped", {}), "Invalid name: ungrouped is Ansible's own group of hosts");
  // Reserved names are matched whole: "allhosts" merely begins with "all" and is accepted.
  EXPECT_EQ(problem("web1", {"web", "allhosts"}), "");
}

TEST(FleetHostsFile, RoundTripsAndSkipsBrokenEntries) {
  std::vector<vt::FleetHost> hosts{{"a", "10.0.0.1", 22, "root", {"web"}}, {"b", "10.0.0.2", 2200, "ops", {}}};
  auto back = vt::parseHostsFile(vt::hostsFileText(hosts));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].Port, 2200);
  EXPECT_EQ(back[0].Groups, std::vector<std::string>{"web"});
  auto some = vt::parseHostsFile(
      R"({"hosts":[{"name":"ok","address":"10.0.0.1"},{"name":"bad name","address":"x"},{"name":"ok","address":"10.0.0.9"}]})");
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].Address, "10.0.0.1");
  EXPECT_TRUE(vt::parseHostsFile("not json").empty());
  EXPECT_EQ(vt::hostsInGroup(hosts, "web").size(), 1u);
  EXPECT_EQ(vt::hostsInGroup(hosts, "").size(), 2u);
}

TEST(FleetInventory, WritesHostsWithConnectionVariablesAndGroups) {
  std::vector<vt::FleetHost> hosts{{"web1", "10.0.0.1", 22, "root", {"web", "eu"}},
                                   {"db", "10.0.0.2", 2222, "deploy", {"eu"}},
                                   {"me", "local", 22, "root", {}}};
  // Comparing the whole text pins the order as well as the content. Groups come sorted by name, so
  // eu precedes web although web1 lists web first, while the hosts inside a group keep the order
  // of the input. Only the user other than root gets the become lines, and the local host gets
  // neither address, port nor user.
  EXPECT_EQ(vt::inventoryYaml(hosts),
            "all:\n"
            "  hosts:\n"
            "    web1:\n"
            "      ansible_host: \"10.0.0.1\"\n"
            "      ansible_port: 22\n"
            "      ansible_user: \"root\"\n"
            "    db:\n"
            "      ansible_host: \"10.0.0.2\"\n"
            "      ansible_port: 2222\n"
            "      ansible_user: \"deploy\"\n"
            "      ansible_become: true\n"
            "      ansible_become_method: \"sudo\"\n"
            "    me:\n"
            "      ansible_connection: \"local\"\n"
            "  children:\n"
            "    eu:\n"
            "      hosts:\n"
            "        web1: null\n"
            "        db: null\n"
            "    web:\n"
            "      hosts:\n"
            "        web1: null\n");
}

TEST(FleetProbe, ReadsEveryFigureAndCountsUpdatesWithTheGivenReading) {
  // The counter is passed in, so the 3 updates and 2 security updates below are countLines'
  // reading of the listing in the sample.
  auto c = vt::parseProbe(fixture("probe.txt"), countLines);
  EXPECT_TRUE(c.Reachable);
  EXPECT_EQ(c.Os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(c.Kernel, "6.1.0-18-amd64");
  EXPECT_DOUBLE_EQ(*c.UptimeSeconds, 86461.52);
  EXPECT_DOUBLE_EQ(*c.Load1, 0.42);
  EXPECT_DOUBLE_EQ(*c.MemUsedRatio, 0.75);
  EXPECT_DOUBLE_EQ(*c.DiskUsedRatio, 0.75);
  EXPECT_EQ(*c.Updates, 3);
  EXPECT_EQ(*c.SecurityUpdates, 2);
  EXPECT_TRUE(*c.RebootRequired);
  // A host without apt or /proc/meminfo: what is missing stays unknown.
  auto bare = vt::parseProbe("os=\nkernel=6.1\nmem= \nreboot=0\n", countLines);
  // Unknown and zero must stay apart. A blank mem value gives no ratio, and output without an apt
  // section gives no update count instead of 0, whereas reboot=0 is an answer and yields a set
  // optional holding false.
  EXPECT_FALSE(bare.MemUsedRatio);
  EXPECT_FALSE(bare.Updates);
  EXPECT_FALSE(*bare.RebootRequired);
  auto json = vt::toJson(c);
  auto back = vt::checkFromJson(json);
  EXPECT_EQ(back.SecurityUpdates, c.SecurityUpdates);
  // HostCheck declares no equality operator, so the two JSON forms are compared, which covers
  // every field that toJson writes.
  EXPECT_EQ(vt::toJson(back), json);
}

TEST(FleetProbe, UnreachableReasonsAndAttentionOrder) {
  auto changed = vt::unreachableCheck(
      "Failed to connect to the host via ssh: @@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     "
      "@\n...\nHost key verification failed.");
  EXPECT_TRUE(changed.HostKeyChanged);
  // The long ssh banner is replaced by a sentence of its own, and the flag tells a changed key
  // apart from other failures without searching the text.
  EXPECT_NE(changed.Error.find("host key has changed"), std::string::npos);
  auto refused = vt::unreachableCheck(
      "Failed to connect to the host via ssh: ssh: connect to host 10.99.1.99 port 22: No route to host");
  EXPECT_FALSE(refused.HostKeyChanged);
  EXPECT_EQ(refused.Error,
            "Failed to connect to the host via ssh: ssh: connect to host 10.99.1.99 port 22: No route to host");

  // Each record differs from the clean one in a single finding, so each comparison below tests one
  // step of the order. The comparisons are strict: two kinds sharing a rank would fail. A host
  // never checked comes last, even after a clean one.
  vt::HostCheck security, reboot, updates, clean;
  security.Reachable = reboot.Reachable = updates.Reachable = clean.Reachable = true;
  security.SecurityUpdates = 1;
  reboot.RebootRequired = true;
  updates.Updates = 4;
  EXPECT_LT(vt::attentionRank(refused), vt::attentionRank(security));
  EXPECT_LT(vt::attentionRank(security), vt::attentionRank(reboot));
  EXPECT_LT(vt::attentionRank(reboot), vt::attentionRank(updates));
  EXPECT_LT(vt::attentionRank(updates), vt::attentionRank(clean));
  EXPECT_LT(vt::attentionRank(clean), vt::attentionRank(std::nullopt));
}

TEST(FleetKnownHosts, FingerprintsAsSshKeygenPrintsThem) {
  auto keys = vt::parseKnownHosts(fixture("known_hosts"));
  // Asserted first because operator[] on the map would insert an empty vector for a missing host,
  // and [0] would then read past its end.
  ASSERT_EQ(keys.count("10.99.1.2"), 1u);
  EXPECT_EQ(keys["10.99.1.2"][0].Type, "ssh-ed25519");
  // A SHA-256 digest is 32 bytes, which makes 44 base64 characters with padding and 43 without;
  // ssh-keygen prints the short form.
  EXPECT_EQ(keys["10.99.1.2"][0].Fingerprint, "SHA256:RwHW9GraetqSHuqlxmqSTjm5097TNYv91j4Kt/1NbXo");
  EXPECT_EQ(keys["[10.99.1.3]:2222"][0].Fingerprint, "SHA256:AftaseuCrDscP5GuP6zGDI+03gNdGAWJKwl8ZzDZzEQ");
  EXPECT_EQ(keys["web3"][0].Type, "ecdsa-sha2-nistp256");
  // The brackets appear only for a port other than 22, so the same address on two ports has two
  // separate entries.
  EXPECT_EQ(vt::knownHostsName("10.99.1.3", 2222), "[10.99.1.3]:2222");
  EXPECT_EQ(vt::knownHostsName("10.99.1.2", 22), "10.99.1.2");
  auto left = vt::withoutKnownHost(fixture("known_hosts"), "10.99.1.2");
  // The result is parsed again instead of compared as text: the named host must be gone and the
  // others must still be readable.
  EXPECT_EQ(vt::parseKnownHosts(left).count("10.99.1.2"), 0u);
  EXPECT_EQ(vt::parseKnownHosts(left).count("web3"), 1u);
}
