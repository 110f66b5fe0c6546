// A ring of points at a fixed step, in a fixed amount of memory: the last
// `blocks` blocks of `blockLen` slots each. A slot is named by its absolute
// index (Unix time ÷ step), so a gap in the writes (the panel was down)
// stays a gap. The block being written holds its values as they came; a finished block is
// packed: each value as a 16-bit code within the block's own range (an error
// of at most 1/65534 of that range), and the further channels of a point
// (a roll-up's minimum and maximum) as 8-bit codes, rounded outwards so that
// the band always holds the true values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

class Ring {
 public:
  static constexpr int kMaxChannels = 3;
  using Point = std::array<double, kMaxChannels>;

  // channels: 1 (a value), or 3 (average, minimum, maximum).
  Ring(int blockLen, int blocks, int channels);

  // Writes the slot; false when it is not after the newest one written.
  // A NaN first channel leaves the slot empty.
  bool write(std::int64_t slot, const Point &values);
  // The slot's values, or nullopt when it was never written or has aged out.
  std::optional<Point> read(std::int64_t slot) const;
  // The newest slot written, or -1.
  std::int64_t head() const { return head_; }
  // The oldest slot that may still be read.
  std::int64_t oldest() const;

  std::size_t memoryBytes() const;

  // The whole state, for the history file; load refuses data of another shape.
  void save(std::string &out) const;
  bool load(std::string_view &in);

 private:
  struct BlockInfo {
    std::int64_t number = -1;  // the block whose data the place holds
    double lo = 0, hi = 0;
  };
  std::int64_t blockOf(std::int64_t slot) const { return slot / blockLen_; }
  void close();

  int blockLen_, blocks_, channels_;
  std::int64_t head_ = -1;
  std::vector<double> open_;          // blockLen × channels, the block of head_
  std::vector<BlockInfo> info_;       // per place
  std::vector<std::uint16_t> wide_;   // blocks × blockLen: the first channel
  std::vector<std::uint8_t> narrow_;  // blocks × blockLen × (channels - 1)
};

}  // namespace vt
