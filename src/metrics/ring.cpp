/*
 * Keeps a time series in a fixed amount of memory by trading exact values for small codes. Values
 * sit in open_ as doubles until a write lands in a later block; close() then packs them into the
 * place given by block number modulo blocks_, over whatever older block lay there. read() looks in
 * open_ or unpacks from that place, which it uses only when the stored block number matches. head_
 * decides which block is the open one.
 */
#include "metrics/ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vt {
namespace {

// Code 65535 is kept for an empty slot, so real values scale to 0..65534 and cannot be mistaken
// for one.
constexpr std::uint16_t kMissing = 0xFFFF;
constexpr double kWideSteps = 65534;
constexpr double kNarrowSteps = 255;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
void put(std::string &out, const T &value) {
  out.append(reinterpret_cast<const char *>(&value), sizeof value);
}
template <class T>
void putAll(std::string &out, const std::vector<T> &values) {
  out.append(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
}
template <class T>
bool take(std::string_view &in, T &value) {
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return true;
}
// The vector's size says how many bytes to expect, so it must already be final; input that is too
// short is left unconsumed.
template <class T>
bool takeAll(std::string_view &in, std::vector<T> &values) {
  std::size_t n = values.size() * sizeof(T);
  if (in.size() < n) return false;
  if (n > 0) std::memcpy(values.data(), in.data(), n);  // an empty vector's data() may be null
  in.remove_prefix(n);
  return true;
}

}  // namespace

Ring::Ring(int blockLen, int blocks, int channels)
    : blockLen_(blockLen), blocks_(blocks), channels_(channels),
      open_(static_cast<std::size_t>(blockLen * channels), kNaN), info_(static_cast<std::size_t>(blocks)),
      wide_(static_cast<std::size_t>(blocks * blockLen), kMissing),
      narrow_(static_cast<std::size_t>(blocks * blockLen * (channels - 1)), 0) {}

// With 4 slots to a block, 3 blocks and head_ 13, the newest block is 3 and the oldest readable
// one is 1, which starts at slot 4. Early on the sum is negative and is held at 0.
std::int64_t Ring::oldest() const {
  if (head_ < 0) return -1;
  return std::max<std::int64_t>(0, (blockOf(head_) - blocks_ + 1) * blockLen_);
}

bool Ring::write(std::int64_t slot, const Point &values) {
  if (slot < 0 || slot <= head_) return false;
  // close() numbers the block by head_, so it must run before head_ moves and before open_ is
  // wiped.
  if (head_ >= 0 && blockOf(slot) != blockOf(head_)) close();
  if (head_ < 0 || blockOf(slot) != blockOf(head_)) std::fill(open_.begin(), open_.end(), kNaN);
  head_ = slot;
  auto at = static_cast<std::size_t>((slot % blockLen_) * channels_);
  for (int c = 0; c < channels_; ++c) open_[at + c] = std::isnan(values[0]) ? kNaN : values[c];
  return true;
}

void Ring::close() {
  std::int64_t number = blockOf(head_);
  auto place = static_cast<std::size_t>(number % blocks_);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  // One range covers all channels, so a minimum or maximum outside the averages still fits the
  // codes.
  for (double v : open_)
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  BlockInfo &info = info_[place];
  info = {number, std::isfinite(lo) ? lo : 0, std::isfinite(hi) ? hi : 0};
  double span = info.hi - info.lo;
  // -1 rounds down, 1 up, 0 to the nearest.
  auto code = [&](double v, double steps, int way) {
    // A flat or empty block has no range to divide by; code 0 reads back as lo.
    if (span <= 0) return 0.0;
    // With lo 10, hi 20 and v 13, x is about 76.5 of 255 steps: a minimum gets code 76 (about
    // 12.98), a maximum 77 (about 13.02).
    double x = (v - info.lo) / span * steps;
    return std::clamp(way < 0 ? std::floor(x) : way > 0 ? std::ceil(x) : std::round(x), 0.0, steps);
  };
  std::size_t base = place * static_cast<std::size_t>(blockLen_);
  for (int i = 0; i < blockLen_; ++i) {
    const double *v = &open_[static_cast<std::size_t>(i * channels_)];
    bool missing = !std::isfinite(v[0]);
    wide_[base + i] = missing ? kMissing : static_cast<std::uint16_t>(code(v[0], kWideSteps, 0));
    for (int c = 1; c < channels_; ++c) {
      // A minimum rounds down and a maximum up: the band never shrinks.
      narrow_[(base + i) * (channels_ - 1) + (c - 1)] =
          missing || !std::isfinite(v[c]) ? 0 : static_cast<std::uint8_t>(code(v[c], kNarrowSteps, c == 1 ? -1 : 1));
    }
  }
}

std::optional<Ring::Point> Ring::read(std::int64_t slot) const {
  if (head_ < 0 || slot < 0 || slot > head_) return std::nullopt;
  std::int64_t number = blockOf(slot);
  Point p{kNaN, kNaN, kNaN};
  if (number == blockOf(head_)) {
    auto at = static_cast<std::size_t>((slot % blockLen_) * channels_);
    if (!std::isfinite(open_[at])) return std::nullopt;
    for (int c = 0; c < channels_; ++c) p[c] = open_[at + c];
    return p;
  }
  // The place may still hold this block until the open one is packed over it, but it already
  // counts as aged out, in step with oldest().
  if (blockOf(head_) - number >= blocks_) return std::nullopt;
  auto place = static_cast<std::size_t>(number % blocks_);
  const BlockInfo &info = info_[place];
  // A block skipped during a gap was never packed, so its place still carries an older number, or
  // -1 if unused.
  if (info.number != number) return std::nullopt;
  std::size_t i = place * static_cast<std::size_t>(blockLen_) + static_cast<std::size_t>(slot % blockLen_);
  if (wide_[i] == kMissing) return std::nullopt;
  double span = info.hi - info.lo;
  p[0] = info.lo + span * wide_[i] / kWideSteps;
  for (int c = 1; c < channels_; ++c) p[c] = info.lo + span * narrow_[i * (channels_ - 1) + (c - 1)] / kNarrowSteps;
  // The band holds the average, whatever the rounding did to the three.
  if (channels_ == 3) p[1] = std::min(p[1], p[0]), p[2] = std::max(p[2], p[0]);
  return p;
}

std::size_t Ring::memoryBytes() const {
  return sizeof *this + open_.capacity() * sizeof(double) + info_.capacity() * sizeof(BlockInfo) +
         wide_.capacity() * sizeof(std::uint16_t) + narrow_.capacity();
}

void Ring::save(std::string &out) const {
  put(out, blockLen_);
  put(out, blocks_);
  put(out, channels_);
  put(out, head_);
  putAll(out, open_);
  putAll(out, info_);
  putAll(out, wide_);
  putAll(out, narrow_);
}

// The vectors' lengths are not stored, since equal shapes mean equal sizes. The reads must follow
// the order in which save() wrote the fields.
bool Ring::load(std::string_view &in) {
  int blockLen = 0, blocks = 0, channels = 0;
  if (!take(in, blockLen) || !take(in, blocks) || !take(in, channels)) return false;
  if (blockLen != blockLen_ || blocks != blocks_ || channels != channels_) return false;
  return take(in, head_) && takeAll(in, open_) && takeAll(in, info_) && takeAll(in, wide_) && takeAll(in, narrow_);
}

}  // namespace vt
