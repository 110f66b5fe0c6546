/*
 * Checks code generation against published vectors, base32 in both directions, the matching window
 * with its replay rule, and a store taken through enrolment, verification and removal. The store
 * test moves a substituted clock by hand instead of waiting, and opens the same file twice to show
 * what survives a restart.
 */
#include "core/panel/totp.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace vt {
namespace {

// These 20 bytes are 160 bits, exactly 32 base32 characters with nothing left over.
const std::string kRfcKey = "12345678901234567890";

TEST(Totp, RfcVectorsInSixDigits) {
  // RFC 6238 appendix B (SHA-1), the last six digits of each code.
  const std::pair<std::int64_t, const char *> cases[] = {
      {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"}, {1234567890, "005924"}, {2000000000, "279037"}};
  for (auto [time, code] : cases) EXPECT_EQ(totpCode(kRfcKey, time / kTotpStep), code) << time;
}

TEST(Totp, Base32RoundTripAndRefusal) {
  EXPECT_EQ(base32Encode(kRfcKey), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(base32Decode("gezd gnbv gy3t qojq gezd gnbv gy3t qojq"), kRfcKey);
  EXPECT_EQ(base32Decode("MZXW6==="), "foo");
  // '1' is not in the base32 alphabet, so the whole text is refused.
  EXPECT_FALSE(base32Decode("GEZ1"));
  EXPECT_EQ(newTotpSecret().size(), 32u);
}

TEST(Totp, WindowOfOneStepEitherSideAndReplay) {
  // 1111111111 / 30 is step 37037037, so the accepted window runs from 37037036 to 37037038.
  const std::int64_t now = 1111111111, step = now / kTotpStep;
  for (int d : {-1, 0, 1}) EXPECT_EQ(matchTotp(kRfcKey, totpCode(kRfcKey, step + d), 0, now), step + d) << d;
  for (int d : {-2, 2}) EXPECT_FALSE(matchTotp(kRfcKey, totpCode(kRfcKey, step + d), 0, now)) << d;
  // A step already used (or an earlier one) is refused.
  EXPECT_FALSE(matchTotp(kRfcKey, totpCode(kRfcKey, step), step, now));
  // Inside the window, yet refused because it is earlier than the last step used.
  EXPECT_FALSE(matchTotp(kRfcKey, totpCode(kRfcKey, step - 1), step, now));
  EXPECT_EQ(matchTotp(kRfcKey, totpCode(kRfcKey, step + 1), step, now), step + 1);
  EXPECT_FALSE(matchTotp(kRfcKey, "12345", 0, now));
  EXPECT_FALSE(matchTotp(kRfcKey, "", 0, now));
}

TEST(Totp, StoreUsesTheInjectedClockAndSpendsCodes) {
  char dir[] = "/tmp/vt-totp-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  auto saved = totpClock;
  std::int64_t now = 2000000000;
  // The lambda refers to the local `now`, so the real clock must be restored before this test
  // returns.
  totpClock = [&] { return now; };
  std::string secret = base32Encode(kRfcKey);
  {
    TotpStore store(std::string(dir) + "/totp.json");
    EXPECT_FALSE(store.enrolled("ann"));
    // Compared with false because an expected that holds false still counts as true in a
    // condition; this also tells a refusal from an error.
    EXPECT_EQ(store.enrol("ann", secret, "000000"), false);
    EXPECT_EQ(store.enrol("ann", secret, totpCode(kRfcKey, now / kTotpStep)), true);
    // Enrolling spent step 66666666; 30 seconds later the code of 66666667 is fresh.
    EXPECT_FALSE(store.verify("ann", totpCode(kRfcKey, now / kTotpStep)));
    now += kTotpStep;
    EXPECT_TRUE(store.verify("ann", totpCode(kRfcKey, now / kTotpStep)));
  }
  {
    // A new store reads the file: enrolment and the spent step survive.
    TotpStore store(std::string(dir) + "/totp.json");
    EXPECT_TRUE(store.enrolled("ann"));
    EXPECT_FALSE(store.verify("ann", totpCode(kRfcKey, now / kTotpStep)));
    EXPECT_EQ(store.disable("ann", "111111"), false);
    // The current step is spent, so removal uses the next one, which the window already allows.
    EXPECT_EQ(store.disable("ann", totpCode(kRfcKey, now / kTotpStep + 1)), true);
    EXPECT_FALSE(store.enrolled("ann"));
  }
  totpClock = saved;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt
