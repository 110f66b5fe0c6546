#include "core/http/tls_cert.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

using namespace std::chrono;

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// notBefore and notAfter of a PEM certificate, in seconds since the epoch.
std::pair<long, long> validity(const std::string &certFile) {
  FILE *f = std::fopen(certFile.c_str(), "r");
  X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!cert) return {0, 0};
  auto seconds = [](const ASN1_TIME *t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    return static_cast<long>(timegm(&tm));
  };
  std::pair<long, long> out{seconds(X509_get0_notBefore(cert)), seconds(X509_get0_notAfter(cert))};
  X509_free(cert);
  return out;
}

// The certificate of -tls lasts a year; a start within its last 30 days makes a new one.
TEST(SelfSignedCertificate, ValidForAYearAndRenewedInItsLastMonth) {
  char tmpl[] = "/tmp/vt-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/tls";
  vt::CertNames names{{"localhost"}, {"127.0.0.1"}};
  auto start = system_clock::now();
  auto made = vt::ensureSelfSignedCertificate(dir, names, start);
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(::stat(made->key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  long now = duration_cast<seconds>(start.time_since_epoch()).count();
  auto [from, until] = validity(made->cert);
  EXPECT_NEAR(from, now - 3600, 5);
  EXPECT_NEAR(until, now + 365L * 86400, 5);

  std::string first = slurp(made->cert), firstKey = slurp(made->key);
  // 300 days on, 65 days are left: kept.
  ASSERT_TRUE(vt::ensureSelfSignedCertificate(dir, names, start + days(300)));
  EXPECT_EQ(slurp(made->cert), first);
  // 340 days on, 25 days are left: a new pair, valid from then for a year.
  auto later = start + days(340);
  ASSERT_TRUE(vt::ensureSelfSignedCertificate(dir, names, later));
  EXPECT_NE(slurp(made->cert), first);
  EXPECT_NE(slurp(made->key), firstKey);
  EXPECT_NEAR(validity(made->cert).second, now + (340L + 365) * 86400, 5);
  // A certificate that cannot be read is replaced too.
  std::ofstream(made->cert) << "not a certificate";
  ASSERT_TRUE(vt::ensureSelfSignedCertificate(dir, names, start));
  EXPECT_NEAR(validity(made->cert).second, now + 365L * 86400, 5);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
