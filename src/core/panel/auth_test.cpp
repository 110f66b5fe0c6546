/*
 * Checks the sign-in rules with times passed in as arguments, so that hours and minutes pass
 * without waiting and the expected values are exact. Sessions, throttle and account limits are
 * each tested on an object built inside the test, fed one start time plus offsets. Two things
 * reach beyond a single test: session-end hooks belong to the whole process, and the administrator
 * test reads the machine's real accounts, so it runs only where VT_SANDBOX is set.
 */
#include "core/panel/auth.h"

#include <crypt.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(SessionTable, ASessionEndsTwentyFourHoursAfterLogin) {
  vt::SessionTable table;
  auto t0 = vt::SystemClock::now();
  std::string token = table.create("ann", t0);
  EXPECT_EQ(token.size(), 32u);
  // The limit is inclusive: a session of exactly 24 h still answers, and one nanosecond more ends
  // it.
  ASSERT_TRUE(table.get(token, t0 + 24h));
  EXPECT_EQ(table.get(token, t0 + 24h)->Username, "ann");
  EXPECT_FALSE(table.get(token, t0 + 24h + 1ns));  // expired: removed on the spot
  // Asked with the login time again, an entry merely judged expired would pass; the refusal shows
  // that the call before erased it.
  EXPECT_FALSE(table.get(token, t0));              // and gone for good
  EXPECT_EQ(table.size(), 0u);
}

TEST(SessionTable, SweepDropsOnlyExpiredSessions) {
  vt::SessionTable table;
  auto t0 = vt::SystemClock::now();
  // The login is backdated: at t0 this session is 25 h old, one hour past its limit.
  std::string old = table.create("old", t0 - 25h);
  std::string fresh = table.create("fresh", t0);
  table.remove("no-such-token");
  EXPECT_EQ(table.sweep(t0), 1u);
  // get() drops an expired session by itself, so only the 1 returned above proves that the sweep
  // did the work.
  EXPECT_FALSE(table.get(old, t0));
  EXPECT_TRUE(table.get(fresh, t0));
}

TEST(SessionTable, EveryWayASessionEndsCallsTheHooksOnce) {
  // Static, because the hook outlives the test body and a lambda without captures can still reach
  // it.
  static std::vector<std::string> ended;  // hooks live for the process
  static std::once_flag once;
  // Registered once even when the test is repeated in one process; a second hook would record
  // every token twice.
  std::call_once(once, [] { vt::addSessionEndHook([](const std::string &token) { ended.push_back(token); }); });
  ended.clear();
  vt::SessionTable table;
  auto t0 = vt::SystemClock::now();
  std::string out = table.create("out", t0), lapsed = table.create("lapsed", t0 - 25h);
  std::string swept = table.create("swept", t0 - 25h), live = table.create("live", t0);
  table.remove(out);
  table.remove(out);  // already gone: no second call
  // Looking up a lapsed session ends it too, which leaves one for the sweep to count, not two.
  EXPECT_FALSE(table.get(lapsed, t0));
  EXPECT_EQ(table.sweep(t0), 1u);
  // The tokens stand in the order of ending: by remove, by get, by sweep. `live` is absent.
  EXPECT_EQ(ended, (std::vector<std::string>{out, lapsed, swept}));
  EXPECT_TRUE(table.get(live, t0));
}

TEST(SessionTable, AnAccountIsCheckedAtMostOncePerInterval) {
  vt::SessionTable table;
  auto t0 = vt::SystemClock::now();
  std::string token = table.create("ann", t0);
  EXPECT_FALSE(table.claimAccountCheck(token, t0 + 59s, 60s));  // the login was a check
  EXPECT_TRUE(table.claimAccountCheck(token, t0 + 60s, 60s));
  EXPECT_FALSE(table.claimAccountCheck(token, t0 + 60s, 60s));  // claimed once: other requests go on
  // The interval restarts at the last claim, not at the login: 119 s is 59 s after the claim at 60
  // s, and 120 s is due again.
  EXPECT_FALSE(table.claimAccountCheck(token, t0 + 119s, 60s));
  EXPECT_TRUE(table.claimAccountCheck(token, t0 + 120s, 60s));
  EXPECT_TRUE(table.claimAccountCheck(token, t0 + 120s, 0s));  // 0: every request
  // An interval of 0 lets any live session through, so this false comes from the unknown token
  // alone.
  EXPECT_FALSE(table.claimAccountCheck("no-such-token", t0, 0s));
}

TEST(GenerateRandomString, GivesLowercaseHexOfTheAskedLength) {
  // The length counts hex digits, not bytes: 1 catches rounding to whole bytes, and 0 gives an
  // empty text.
  for (std::size_t n : {0u, 1u, 6u, 32u}) {
    std::string s = vt::generateRandomString(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  EXPECT_NE(vt::generateRandomString(32), vt::generateRandomString(32));
}

TEST(ShadowFile, FindsTheUsersHashAndKnowsLockedOnes) {
  // "broken" has no colon, and "annex" begins with "anne": a lookup has to match the whole name up
  // to the colon.
  std::string shadow =
      "root:$6$abc$def:19000:0:99999:7:::\n"
      "broken\n"
      "ann:!:19000::::::\n"
      "bob::19000::::::\n"
      "annex:$y$j9T$x$y:19000::::::\n";
  EXPECT_EQ(vt::findShadowHash(shadow, "root"), "$6$abc$def");
  EXPECT_EQ(vt::findShadowHash(shadow, "ann"), "!");
  // An empty field is a found entry with empty text, which callers can tell from nullopt, no such
  // user.
  EXPECT_EQ(vt::findShadowHash(shadow, "bob"), "");
  EXPECT_EQ(vt::findShadowHash(shadow, "anne"), std::nullopt);
  EXPECT_EQ(vt::findShadowHash(shadow, "broken"), std::nullopt);
  for (const char *locked : {"", "*", "!", "!!"}) EXPECT_TRUE(vt::isLockedHash(locked)) << locked;
  // A hash kept behind "!" is not locked by this function, though isLockedAccountHash says it is;
  // the two are not interchangeable.
  EXPECT_FALSE(vt::isLockedHash("!$6$abc$def"));
}

TEST(HashMatches, ChecksEverySchemeTheSystemKnows) {
  const std::string sha512 =
      "$6$vtsaltvtsalt$z95y0Kfjleq7livkpvK6ir4TDpNpDUWxAgflI8LaxoDmPz/BlXayXvCiRsKOPNOfZKR//yjKTd/S376OrZ.CI0";
  EXPECT_TRUE(vt::hashMatches("correct horse 42", sha512));
  EXPECT_FALSE(vt::hashMatches("correct horse 43", sha512));
  EXPECT_FALSE(vt::hashMatches("", sha512));
  for (const char *prefix : {"$y$", "$2b$", "$5$", "$1$"}) {
    // A count of 0 takes the scheme's default cost, and null random bytes make the library draw
    // the salt itself.
    const char *setting = crypt_gensalt(prefix, 0, nullptr, 0);
    ASSERT_NE(setting, nullptr) << prefix;
    // Copied into a string at once, because crypt returns storage that a later call may overwrite.
    std::string hash = crypt(std::string("s3cret").c_str(), setting);
    EXPECT_TRUE(vt::hashMatches("s3cret", hash)) << prefix;
    EXPECT_FALSE(vt::hashMatches("s3creT", hash)) << prefix;
  }
  EXPECT_FALSE(vt::hashMatches("x", "!$6$abc$def"));  // a locked hash never matches
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(vt::constantTimeEquals("a1b2c3", "a1b2c3"));
  EXPECT_FALSE(vt::constantTimeEquals("a1b2c3", "a1b2c4"));
  EXPECT_FALSE(vt::constantTimeEquals("a1b2c3", "a1b2c"));
  EXPECT_FALSE(vt::constantTimeEquals("", "x"));
  // Two empty texts are equal, so a match here does not prove that a secret was set.
  EXPECT_TRUE(vt::constantTimeEquals("", ""));
}

TEST(LoginThrottle, RefusesAfterFiveFailuresForAGrowingTime) {
  vt::LoginThrottle throttle;
  const std::string a = "10.0.0.1";
  auto t = vt::LoginThrottle::Clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(throttle.admit(a, t), std::nullopt);
  EXPECT_EQ(throttle.refusal(a, t), std::nullopt);
  EXPECT_EQ(throttle.admit(a, t), std::nullopt);  // the fifth goes ahead, then one second
  EXPECT_EQ(throttle.refusal(a, t), 1s);
  // Had this attempt been counted, the next one let through would be the seventh and bring 4 s
  // instead of 2 s.
  EXPECT_EQ(throttle.admit(a, t + 999ms), 1s);  // refused, and not counted
  EXPECT_EQ(throttle.refusal(a, t + 1s), std::nullopt);
  EXPECT_EQ(throttle.refusal("10.0.0.2", t), std::nullopt);  // per address

  // Retry-After is the time still to wait, rounded up to whole seconds.
  EXPECT_EQ(throttle.admit(a, t + 1s), std::nullopt);  // sixth: two seconds
  // The sixth attempt, at 1 s, sets the end at 3 s. With 1.999 s left the answer is 2, and with
  // one nanosecond left it is still 1, never 0.
  for (auto [at, left] : {std::pair{t + 1s, 2s}, {t + 1s + 1ms, 2s}, {t + 2s, 1s}, {t + 3s - 1ns, 1s}})
    EXPECT_EQ(throttle.refusal(a, at), left);
  EXPECT_EQ(throttle.refusal(a, t + 3s), std::nullopt);

  // Each failure once the refusal wore off doubles it, up to five minutes.
  auto now = t + 3s;
  std::vector<long long> refusals;
  // Each pass jumps to the end of the refusal just read, so the next attempt is admitted. The
  // seventh failure gives 4 s; after 256 s the double would be 512 s, which the limit cuts to 300
  // s.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(throttle.admit(a, now), std::nullopt);
    auto left = throttle.refusal(a, now);
    ASSERT_TRUE(left);
    refusals.push_back(left->count());
    now += *left;
  }
  EXPECT_EQ(refusals, (std::vector<long long>{4, 8, 16, 32, 64, 128, 256, 300, 300, 300, 300, 300}));

  throttle.succeeded(a);  // a success starts the count afresh
  // Eighteen failures had been counted by now. Four new ones pass without a refusal only because
  // the count went back to zero.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(throttle.admit(a, now), std::nullopt);
  EXPECT_EQ(throttle.refusal(a, now), std::nullopt);
}

TEST(LoginThrottle, ParallelAttemptsAreCheckedAndCountedAtOnce) {
  vt::LoginThrottle throttle;
  auto t = vt::LoginThrottle::Clock::now();
  std::atomic<int> admitted = 0;
  std::vector<std::thread> threads;
  // All 800 attempts carry the same time, so the refusal set by the fifth never runs out during
  // the test, whatever the threads' order.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j)
        if (!throttle.admit("10.0.0.1", t)) admitted++;
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(admitted, vt::LoginThrottle::kFreeAttempts);
}

TEST(AccountGuard, TenWrongCodesRefuseTheSecondStepForFifteenMinutes) {
  vt::AccountGuard guard;
  auto t = vt::AccountGuard::Clock::now();
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(guard.codeFailed("ann", t + std::chrono::minutes(i)));
  EXPECT_FALSE(guard.codeRefusal("ann", t + 9min));
  // The first of them is out of the window by now: nine in the last 15 minutes.
  EXPECT_FALSE(guard.codeFailed("ann", t + 15min));
  // Counted now are minutes 1 to 8, 15:00 and 15:01, ten in all. The failure at minute 0 left the
  // window when it was exactly 15 minutes old.
  EXPECT_TRUE(guard.codeFailed("ann", t + 15min + 1s));
  EXPECT_FALSE(guard.codeRefusal("bob", t + 15min + 1s));  // another account is another count
  // The refusal runs from the tenth wrong code, 15:01, to 30:01, so one second is left at 30:00
  // and none at 30:01.
  EXPECT_EQ(guard.codeRefusal("ann", t + 15min + 1s), std::chrono::seconds(15 * 60));
  EXPECT_EQ(guard.codeRefusal("ann", t + 30min), std::chrono::seconds(1));
  EXPECT_FALSE(guard.codeRefusal("ann", t + 30min + 1s));
  guard.sweep(t + 60min);
  EXPECT_FALSE(guard.codeFailed("ann", t + 60min));  // counts afresh
}

TEST(AccountGuard, ManyWrongPasswordsSlowTheAccountWithoutLockingIt) {
  vt::AccountGuard guard;
  auto t = vt::AccountGuard::Clock::now();
  for (int i = 0; i < vt::AccountGuard::kSlowAfter; ++i) {
    EXPECT_FALSE(guard.passwordAttempt("ann", t));  // any pace until then
    guard.passwordFailed("ann", t);
  }
  // The last attempt was at t, so half a second is left, rounded up to 1.
  EXPECT_EQ(guard.passwordAttempt("ann", t + 500ms), std::chrono::seconds(1));
  EXPECT_FALSE(guard.passwordAttempt("bob", t + 500ms));
  // Passes because the refused attempt at 500 ms did not become the account's latest; otherwise
  // the wait would last until 1.5 s.
  EXPECT_FALSE(guard.passwordAttempt("ann", t + 1s));  // one a second
  EXPECT_TRUE(guard.passwordAttempt("ann", t + 1500ms));
  guard.passwordSucceeded("ann");
  // Only 600 ms after the last admitted attempt, so the slowing would still apply had the failures
  // not been forgotten.
  EXPECT_FALSE(guard.passwordAttempt("ann", t + 1600ms));
  // Failures older than the window no longer slow it.
  for (int i = 0; i < vt::AccountGuard::kSlowAfter; ++i) guard.passwordFailed("cy", t);
  EXPECT_FALSE(guard.passwordAttempt("cy", t + 15min));
}

TEST(ThrottleKey, CountsIPv4ByAddressAndIPv6ByItsSlash64) {
  // Case, short forms and the zone after "%" must not yield different keys for one network, or a
  // client could gain fresh attempts by varying its address.
  for (auto [address, key] : std::initializer_list<std::pair<const char *, const char *>>{
           {"203.0.113.7", "203.0.113.7"},
           {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
           {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
           {"2001:DB8:1:2:ffff::", "2001:db8:1:2::/64"},  // one form per network
           {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
           {"fe80::1%eth0", "fe80::/64"},
           {"::ffff:203.0.113.7", "203.0.113.7"},  // an IPv4 client on a dual-stack socket
           {"::1", "::/64"},
           {"not an address", "not an address"},
       })
    EXPECT_EQ(vt::throttleKey(address), key) << address;
}

TEST(OneTimePasswordGuard, IsUsedUpByTheFiftiethFailureOnce) {
  vt::OneTimePasswordGuard guard;
  for (int i = 1; i < vt::OneTimePasswordGuard::kMaxFailures; ++i) {
    EXPECT_FALSE(guard.failed()) << i;
    EXPECT_TRUE(guard.usable()) << i;
  }
  EXPECT_TRUE(guard.failed());  // the one that says so
  EXPECT_FALSE(guard.usable());
  // failed() is true only when the count equals 50, so the fifty-first failure does not report the
  // event again.
  EXPECT_FALSE(guard.failed());
  EXPECT_FALSE(guard.usable());
}

// The sandbox's accounts: vtadmin is in sudo, vtplain is not.
TEST(IsAdministrator, RootAndMembersOfTheListedGroups) {
  if (!std::getenv("VT_SANDBOX")) GTEST_SKIP() << "runs inside tests/sandbox/run";
  // A failed lookup counts as "not an administrator", so the expectation on `account` is needed:
  // without it a missing account would satisfy the EXPECT_FALSE lines below.
  auto admin = [](const char *name, std::vector<std::string> groups) {
    auto account = vt::lookupAccount(name);
    EXPECT_TRUE(account) << name;
    return account && vt::isAdministrator(*account, groups).value_or(false);
  };
  EXPECT_TRUE(admin("root", {}));
  EXPECT_TRUE(admin("vtadmin", {"sudo"}));
  EXPECT_FALSE(admin("vtplain", {"sudo"}));
  // An unknown group name is passed over and does not end the search.
  EXPECT_TRUE(admin("vtplain", {"no-such-group", "vtplain"}));  // its primary group
  EXPECT_FALSE(admin("vtadmin", {"no-such-group"}));
  // With no groups listed only root, as tested above, remains an administrator.
  EXPECT_FALSE(admin("vtadmin", {}));
}

TEST(ShadowFile, AnAccountLockedLaterIsLocked) {
  // "!" before a full hash is how a password is commonly locked while its hash is kept for
  // unlocking.
  for (const char *locked : {"", "*", "!", "!!", "!$6$abc$def", "!*"})
    EXPECT_TRUE(vt::isLockedAccountHash(locked)) << locked;
  EXPECT_FALSE(vt::isLockedAccountHash("$6$abc$def"));
}
