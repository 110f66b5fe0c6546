/*
 * Keeps measured values over time in memory, answers queries about them, and turns the whole store
 * into bytes and back. Each reading goes into its series' fine ring and also into an open roll-up,
 * which moves to the coarse ring once a reading or a later sample falls in another five minutes.
 * Queries pick one ring by the length of the range and add the open roll-up to coarse answers.
 * Times become slot numbers by floor division, so record and query must use the same steps. save
 * and load have to agree on field order, guarded by a magic text and a version.
 */
#include "metrics/history.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vt {
namespace {

constexpr std::string_view kMagic = "VTMETRIC";
constexpr std::uint32_t kVersion = 1;

// Stored as a 32-bit length and then the bytes, without a terminator; takeString reads the same
// form.
void putString(std::string &out, std::string_view s) {
  auto n = static_cast<std::uint32_t>(s.size());
  out.append(reinterpret_cast<const char *>(&n), sizeof n);
  out.append(s);
}
// Copies the value's raw bytes, so T must be trivially copyable, and the result depends on the
// machine's byte order and type sizes.
template <class T>
void put(std::string &out, const T &v) {
  out.append(reinterpret_cast<const char *>(&v), sizeof v);
}
// On too little input both the value and the view stay as they were. memcpy is used because the
// data may not be aligned for T.
template <class T>
bool take(std::string_view &in, T &v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}
bool takeString(std::string_view &in, std::string &s) {
  std::uint32_t n = 0;
  // The length is compared with what is left before any text is copied, so a damaged length cannot
  // read past the end.
  if (!take(in, n) || in.size() < n) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Plain division rounds towards zero, which would put times just before and after 0 in one slot.
// Here floorDiv(-1, 10) is -1, while floorDiv(1, 10) is 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<std::uint64_t> counterIncrease(std::uint64_t before, std::uint64_t now) {
  if (now >= before) return now - before;
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  if (before >= (std::uint64_t{1} << 63)) return now - before;  // unsigned arithmetic wraps at 2^64
  // From 4294967290 to 5 the increase is 5 + 4294967296 - 4294967290 = 11. A drop from 1000 to 10
  // is below the upper half and counts as a reset.
  if (before >= k32 / 2 && before < k32 && now < k32) return now + k32 - before;
  return std::nullopt;
}

// Clearing the roll-up sets its count to 0, so a second call does nothing and the division never
// sees a zero count.
void History::flushRollup(Series &s) {
  if (s.rollup.count == 0) return;
  s.coarse.write(s.rollup.slot, {s.rollup.sum / s.rollup.count, s.rollup.min, s.rollup.max});
  s.rollup = {};
}

void History::record(std::int64_t time, const std::vector<Reading> &readings) {
  std::int64_t slot = floorDiv(time, kStep), rollupSlot = floorDiv(time, kRollupStep);
  std::string name;
  for (const Reading &r : readings) {
    // One NaN or infinity would spoil the sum of the whole five minutes.
    if (!std::isfinite(r.value)) continue;
    name.assign(r.family);
    if (!r.labelValue.empty()) name.append(":").append(r.labelValue);
    auto it = series_.find(name);
    if (it == series_.end()) {
      auto s = std::make_unique<Series>();
      s->info = {name, std::string(r.family), std::string(r.unit), std::string(r.labelName), std::string(r.labelValue)};
      it = series_.emplace(name, std::move(s)).first;
    }
    Series &s = *it->second;
    // A refused point also leaves lastSeen and the roll-up alone, so the two rings stay in step.
    if (!s.fine.write(slot, {r.value, 0, 0})) continue;  // the clock went back: keep what is there
    s.lastSeen = time;
    // Has to come before the value is added, or a reading from the new five minutes would count
    // towards the old ones.
    if (s.rollup.count && s.rollup.slot != rollupSlot) flushRollup(s);
    // Minimum and maximum start from the first reading; starting at 0 would give a false minimum
    // for positive values.
    if (s.rollup.count == 0) s.rollup = {rollupSlot, 0, r.value, r.value, 0};
    s.rollup.sum += r.value;
    s.rollup.min = std::min(s.rollup.min, r.value);
    s.rollup.max = std::max(s.rollup.max, r.value);
    ++s.rollup.count;
  }
  // A roll-up whose five minutes are over is written even when its series got no new point.
  for (auto it = series_.begin(); it != series_.end();) {
    Series &s = *it->second;
    if (s.rollup.count && s.rollup.slot != rollupSlot) flushRollup(s);
    // erase returns the following element, so the loop advances only in the other branch. A series
    // last seen exactly 30 days ago still stays.
    if (time - s.lastSeen > kKeepSeconds) it = series_.erase(it);
    else ++it;
  }
}

std::vector<SeriesInfo> History::list() const {
  std::vector<SeriesInfo> out;
  for (const auto &[name, s] : series_) out.push_back(s->info);
  return out;
}

HistoryReply History::query(const std::vector<std::string> &names, std::int64_t range, std::int64_t now) const {
  HistoryReply reply;
  bool fine = range <= kFineSeconds;
  reply.step = fine ? kStep : kRollupStep;
  std::vector<const Series *> chosen;
  for (const std::string &name : names) {
    for (const auto &[key, s] : series_) {
      if (s->info.name != name && s->info.family != name) continue;
      // Asking for both "net_rx" and "net_rx:eth0" matches the same series twice; it is answered
      // once, at its first place.
      if (std::find(chosen.begin(), chosen.end(), s.get()) == chosen.end()) chosen.push_back(s.get());
    }
  }
  for (const Series *s : chosen) {
    SeriesPoints sp{s->info, {}};
    if (fine) {
      // The + 1 leaves out the slot in which the range begins. With now 1005 and range 60, slots
      // 95 to 100 are read: six points, from 950 to 1000.
      std::int64_t first = floorDiv(now - range, kStep) + 1, last = floorDiv(now, kStep);
      // Skips slots older than the ring holds, so a wide range costs no needless reads.
      first = std::max(first, s->fine.oldest());
      for (std::int64_t slot = first; slot <= last; ++slot)
        if (auto p = s->fine.read(slot)) sp.points.push_back({double(slot * kStep), (*p)[0], 0, 0});
    } else {
      std::int64_t first = floorDiv(now - range, kRollupStep) + 1, last = floorDiv(now, kRollupStep);
      first = std::max(first, s->coarse.oldest());
      for (std::int64_t slot = first; slot <= last; ++slot)
        if (auto p = s->coarse.read(slot)) sp.points.push_back({double(slot * kRollupStep), (*p)[0], (*p)[1], (*p)[2]});
      // The five minutes going on, as far as they went.
      const Rollup &r = s->rollup;
      // The open roll-up is added only if it is newer than the coarse ring's head, which keeps
      // times ascending and avoids two points for one slot.
      if (r.count && r.slot >= first && r.slot <= last && r.slot > s->coarse.head())
        sp.points.push_back({double(r.slot * kRollupStep), r.sum / r.count, r.min, r.max});
    }
    reply.series.push_back(std::move(sp));
  }
  return reply;
}

std::size_t History::memoryBytes() const {
  std::size_t total = sizeof *this;
  for (const auto &[name, s] : series_) {
    // A map node: the key, the pointer, the tree links.
    total += sizeof(std::string) + sizeof(void *) * 4 + name.capacity() + sizeof(Series) - sizeof(Ring) * 2;
    total += s->info.name.capacity() + s->info.family.capacity() + s->info.unit.capacity() +
             s->info.labelName.capacity() + s->info.labelValue.capacity();
    total += s->fine.memoryBytes() + s->coarse.memoryBytes();
  }
  return total;
}

// Fields are written in exactly the order load takes them; changing the order, a type or a ring's
// size calls for a new kVersion.
std::string History::save() const {
  std::string out;
  out.append(kMagic);
  put(out, kVersion);
  put(out, static_cast<std::uint32_t>(series_.size()));
  for (const auto &[name, s] : series_) {
    putString(out, s->info.name);
    putString(out, s->info.family);
    putString(out, s->info.unit);
    putString(out, s->info.labelName);
    putString(out, s->info.labelValue);
    put(out, s->lastSeen);
    put(out, s->rollup.slot);
    put(out, s->rollup.sum);
    put(out, s->rollup.min);
    put(out, s->rollup.max);
    put(out, s->rollup.count);
    s->fine.save(out);
    s->coarse.save(out);
  }
  return out;
}

std::optional<History> History::load(std::string_view in) {
  if (!in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  std::uint32_t version = 0, count = 0;
  if (!take(in, version) || version != kVersion || !take(in, count)) return std::nullopt;
  History h;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto s = std::make_unique<Series>();
    // The || chain reads strictly from left to right and stops at the first failure. A count
    // larger than the data therefore ends here, and the partly filled history is dropped.
    if (!takeString(in, s->info.name) || !takeString(in, s->info.family) || !takeString(in, s->info.unit) ||
        !takeString(in, s->info.labelName) || !takeString(in, s->info.labelValue) || !take(in, s->lastSeen) ||
        !take(in, s->rollup.slot) || !take(in, s->rollup.sum) || !take(in, s->rollup.min) || !take(in, s->rollup.max) ||
        !take(in, s->rollup.count) || !s->fine.load(in) || !s->coarse.load(in))
      return std::nullopt;
    // The key is copied out first, since the series is moved away in the next call.
    std::string key = s->info.name;
    h.series_.emplace(std::move(key), std::move(s));
  }
  // Bytes left over mean the data does not match this layout, so the whole of it is refused.
  if (!in.empty()) return std::nullopt;
  return h;
}

}  // namespace vt
