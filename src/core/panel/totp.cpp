/*
 * Derives six-digit codes from a shared secret, matches a submitted code against the steps around
 * the clock, and remembers per user the last step spent. Verifying, enrolling and disabling follow
 * one path: decode a base32 secret, pass the key to matchTotp, which asks totpCode for the
 * candidate steps, then write the changed map out through save. The file is read once, by the
 * first store call that needs the map; after that the map in memory decides. load and save take no
 * lock, so their callers must already hold mu_.
 */
#include "core/panel/totp.h"

#include <ctime>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/base/config.h"
#include "core/base/out.h"
#include "core/system/files.h"
#include "core/system/state.h"

namespace vt {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

// matchTotp calls this for its default `now`, so replacing it also moves the time that the store
// sees.
std::function<std::int64_t()> totpClock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };

std::string base32Encode(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    // At most four bits wait from the previous byte, so 12 are pending at worst. Older bits that
    // shift off the top of the buffer have already been written.
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last group is filled with zero bits on the right and gets no '=' padding. "foo" leaves
  // four bits, 1111, which become 11110, or 30: the character '6' that ends "MZXW6".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ' || c == '=') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Bits short of a whole byte are dropped: "MZXW6" carries 25 bits, giving three bytes and one
  // spare bit. Empty text gives an empty key, not nullopt.
  return out;
}

std::string totpCode(std::string_view key, std::int64_t step) {
  unsigned char counter[8];
  // The HMAC input is the step as eight bytes, highest first, so the loop fills from the end: step
  // 1 becomes seven zero bytes and a 1.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &len);
  // The low four bits of the last byte choose where to read. With SHA-1's 20 bytes the offset is
  // at most 15, so the four bytes read end at index 18 or before.
  int offset = mac[len - 1] & 0x0f;
  std::uint32_t binary =
      ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
  char code[8];
  // The top bit was masked off, leaving a 31-bit number. Its remainder is padded to six places, so
  // 5924 becomes "005924".
  std::snprintf(code, sizeof code, "%06u", binary % 1000000u);
  OPENSSL_cleanse(mac, sizeof mac);
  return code;
}

std::string newTotpSecret() {
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fatal("no random bytes for a TOTP secret");
  std::string secret = base32Encode(std::string_view(reinterpret_cast<char *>(bytes), sizeof bytes));
  OPENSSL_cleanse(bytes, sizeof bytes);
  return secret;
}

std::optional<std::int64_t> matchTotp(std::string_view key, std::string_view code, std::int64_t after,
                                      std::int64_t now) {
  // The comparison below reads six bytes from both sides, so any other length must be turned away
  // first.
  if (code.size() != 6) return std::nullopt;
  std::int64_t current = now / kTotpStep;
  std::optional<std::int64_t> found;
  // Every candidate is computed and compared, whichever matches.
  for (std::int64_t step = current - 1; step <= current + 1; ++step) {
    std::string expected = totpCode(key, step);
    bool same = CRYPTO_memcmp(expected.data(), code.data(), 6) == 0;
    // With `after` at 100 and the clock in step 100, codes of 99 and 100 are refused and 101
    // passes. If two steps share a code, the earlier is taken, which leaves the later one unspent.
    if (same && step > after && !found) found = step;
  }
  return found;
}

void TotpStore::load() {
  if (loaded_) return;
  // Set before reading, so a missing file simply means an empty map and is not looked for again.
  loaded_ = true;
  auto text = readWholeFile(path_);
  if (!text) return;
  // With exceptions turned off, broken JSON yields a discarded value, which the is_object test
  // below catches too.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    sayf("[TOTP] {} is not a JSON object; no account has a second factor\n", path_);
    return;
  }
  for (const auto &[user, value] : doc.items()) {
    if (!value.is_object() || !value.contains("secret") || !value["secret"].is_string()) continue;
    Entry e{value["secret"].get<std::string>(), value.value("lastStep", std::int64_t{0})};
    entries_[user] = std::move(e);
  }
}

std::expected<void, std::string> TotpStore::save() {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto &[user, e] : entries_) doc[user] = {{"secret", e.secret}, {"lastStep", e.lastStep}};
  // Takes what precedes the last slash, so path_ must contain one, as the path built in totpStore
  // does.
  auto dir = path_.substr(0, path_.rfind('/'));
  if (auto made = makeDirs(dir, 0700); !made) return made;
  return replaceFile(path_, doc.dump(2) + "\n", exactMode(0600));
}

bool TotpStore::enrolled(const std::string &user) {
  std::lock_guard lock(mu_);
  load();
  return entries_.contains(user);
}

bool TotpStore::verify(const std::string &user, std::string_view code) {
  std::lock_guard lock(mu_);
  load();
  auto it = entries_.find(user);
  if (it == entries_.end()) return false;
  auto key = base32Decode(it->second.secret);
  if (!key) return false;
  auto step = matchTotp(*key, code, it->second.lastStep);
  if (!step) return false;
  // The step is spent in memory before the write. If saving fails, the code is still accepted and
  // the failure only logged, but this process will not take that code again.
  it->second.lastStep = *step;
  if (auto saved = save(); !saved) sayf("[TOTP] {}\n", saved.error());
  return true;
}

std::expected<bool, std::string> TotpStore::enrol(const std::string &user, const std::string &secret,
                                                  std::string_view code) {
  auto key = base32Decode(secret);
  if (!key) return false;
  auto step = matchTotp(*key, code, 0);
  if (!step) return false;
  std::lock_guard lock(mu_);
  load();
  // Storing the matched step means that the code typed to enrol cannot be used again to verify.
  entries_[user] = Entry{secret, *step};
  if (auto saved = save(); !saved) {
    entries_.erase(user);
    return std::unexpected(saved.error());
  }
  return true;
}

std::expected<bool, std::string> TotpStore::disable(const std::string &user, std::string_view code) {
  std::lock_guard lock(mu_);
  load();
  auto it = entries_.find(user);
  if (it == entries_.end()) return false;
  auto key = base32Decode(it->second.secret);
  // The last spent step applies here as well: a code just used to verify does not also remove the
  // enrolment.
  if (!key || !matchTotp(*key, code, it->second.lastStep)) return false;
  // Copied because erase destroys the entry; a failed save puts it back, so the account stays
  // enrolled.
  Entry old = it->second;
  entries_.erase(it);
  if (auto saved = save(); !saved) {
    entries_[user] = old;
    return std::unexpected(saved.error());
  }
  return true;
}

TotpStore &totpStore() {
  // Built on the first call, so the state folder is looked up once and later changes to it have no
  // effect.
  static TotpStore store(stateDir() + "/totp.json");
  return store;
}

}  // namespace vt
