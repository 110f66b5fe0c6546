/*
 * Keeps a self-signed certificate and its key in a folder, and reads the paths of a configured
 * pair from JSON text. ensureSelfSignedCertificate returns the files already there while they
 * last; otherwise it builds key and certificate in memory, signs, and only then writes both.
 * machineCertNames collects names and addresses in the form it takes for the certificate's
 * alternative names. Failures come back as text in std::expected, and the smart pointers free the
 * OpenSSL objects on every early return.
 */
#include "core/http/tls_cert.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/system/files.h"
#include "core/system/state.h"

namespace vt {

namespace {

// The free function is a template argument, so the deleter has no state and a unique_ptr needs no
// function pointer at run time.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T *p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

bool exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string bioText(BIO *bio) {
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out by length before it is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

// The certificate file still has `margin` of validity left at `now`; false
// when it cannot be read.
bool lastsBeyond(const std::string &certFile, std::time_t now, std::chrono::seconds margin) {
  BioPtr bio(BIO_new_file(certFile.c_str(), "r"));
  if (!bio) return false;
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return false;
  std::time_t until = now + static_cast<std::time_t>(margin.count());
  // A positive result means notAfter is later than `until`. With a 30-day margin, 65 days left
  // passes and 25 does not. A date that cannot be parsed gives 0 and so counts as not lasting.
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &until) > 0;
}

bool addExtension(X509 *cert, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

CertNames machineCertNames() {
  CertNames names;
  char host[256] = {};
  // The zeroed buffer and the size less one keep the name terminated even if it is cut short. The
  // host name goes in first because the front entry becomes the common name.
  if (::gethostname(host, sizeof host - 1) == 0 && *host) names.dns.push_back(host);
  if (std::find(names.dns.begin(), names.dns.end(), "localhost") == names.dns.end()) names.dns.push_back("localhost");
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs *a = list; a; a = a->ifa_next) {
      // An interface can have no address at all, and other families have no IP to list.
      if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
      socklen_t len = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      char text[NI_MAXHOST];
      // NI_NUMERICHOST formats the address itself, without a name lookup.
      if (::getnameinfo(a->ifa_addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      std::string ip = text;
      if (ip.find('%') != std::string::npos) continue;  // link-local with a zone: not a name a browser uses
      if (std::find(names.ips.begin(), names.ips.end(), ip) == names.ips.end()) names.ips.push_back(ip);
    }
    ::freeifaddrs(list);
  }
  return names;
}

std::expected<TlsFiles, std::string> ensureSelfSignedCertificate(const std::string &dir, const CertNames &names,
                                                                 std::chrono::system_clock::time_point now) {
  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  std::time_t nowT = std::chrono::system_clock::to_time_t(now);
  // `names` plays no part in this choice; it is used only when a new pair is made.
  if (exists(files.cert) && exists(files.key) && lastsBeyond(files.cert, nowT, kCertRenewBefore)) return files;
  if (auto made = makeDirs(dir, 0700); !made) return std::unexpected(made.error());

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected("cannot make an EC P-256 key");
  CertPtr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (::getentropy(serial, sizeof serial) != 0) return std::unexpected("no random bytes for the serial number");
  // With the top bit clear (0xff becomes 0x7f) the number's DER form fits in 16 bytes, with no
  // leading zero byte added.
  serial[0] &= 0x7f;
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // An hour's grace for a client whose clock is a little behind.
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &nowT);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(kCertValidity.count()), 0, &nowT);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME *name = X509_get_subject_name(cert.get());
  std::string cn = names.dns.empty() ? "localhost" : names.dns.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  // Copies the subject, so the common name must have been added before this.
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  for (const auto &d : names.dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto &ip : names.ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!addExtension(cert.get(), NID_subject_alt_name, san) ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth"))
    return std::unexpected("cannot build the certificate's extensions");
  // The signature covers everything set above, so any change to the certificate has to come before
  // it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return std::unexpected("cannot sign the certificate");

  BioPtr keyBio(BIO_new(BIO_s_mem())), certBio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_X509(certBio.get(), cert.get()))
    return std::unexpected("cannot write the certificate as PEM");
  std::string keyPem = bioText(keyBio.get());
  // The result is held back rather than tested at once, so that the key's text in keyPem is wiped
  // on failure as well as on success.
  auto wroteKey = replaceFile(files.key, keyPem, exactMode(0600));
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  if (!wroteKey) return std::unexpected(wroteKey.error());
  if (auto wrote = replaceFile(files.cert, bioText(certBio.get()), exactMode(0644)); !wrote)
    return std::unexpected(wrote.error());
  return files;
}

std::expected<std::optional<TlsFiles>, std::string> parseTlsMember(const std::string &configText) {
  // Exceptions are off, so malformed JSON gives a discarded value, which is not an object and
  // returns nullopt like a missing "tls".
  auto doc = nlohmann::json::parse(configText, nullptr, false);
  if (!doc.is_object() || !doc.contains("tls") || doc["tls"].is_null()) return std::nullopt;
  const auto &tls = doc["tls"];
  // The contains checks must come first, as [] on a const object may not be given a missing key.
  // An empty path counts as missing; whether the files exist is not checked here.
  if (!tls.is_object() || !tls.contains("cert") || !tls.contains("key") || !tls["cert"].is_string() ||
      !tls["key"].is_string() || tls["cert"].get<std::string>().empty() || tls["key"].get<std::string>().empty())
    return std::unexpected(std::string("config.json: \"tls\" needs \"cert\" and \"key\" paths"));
  return TlsFiles{tls["cert"].get<std::string>(), tls["key"].get<std::string>()};
}

}  // namespace vt
