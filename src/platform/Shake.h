#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwell::platform {

// Keccak-f[1600] permutation over 25 little-endian lanes.
void keccakF1600(std::array<uint64_t, 25>& state);

// An extendable-output function of FIPS 202 (SHAKE128 or SHAKE256) that can be fed and read in
// pieces: absorb any number of times, then squeeze any number of times. The first squeeze pads
// the input; absorbing after that is a caller error (std::logic_error). The state is wiped on
// destruction and on reset, so it may carry secret input.
class Shake {
  public:
    Shake(const Shake&) = default;
    Shake& operator=(const Shake&) = default;
    ~Shake();

    void absorb(std::span<const uint8_t> data);
    void absorb(uint8_t byte) { absorb(std::span<const uint8_t>(&byte, 1)); }
    // Writes the next out.size() bytes of output.
    void squeeze(std::span<uint8_t> out);
    // Back to the empty input.
    void reset();

    size_t rate() const { return rate_; }

  protected:
    explicit Shake(size_t rate) : rate_(rate) {}

  private:
    void finish();

    std::array<uint64_t, 25> state_{};
    size_t rate_;
    size_t pos_ = 0;
    bool squeezing_ = false;
};

class Shake128 : public Shake {
  public:
    static constexpr size_t kRate = 168;
    Shake128() : Shake(kRate) {}
};

class Shake256 : public Shake {
  public:
    static constexpr size_t kRate = 136;
    Shake256() : Shake(kRate) {}
};

// One-shot forms.
std::vector<uint8_t> shake128(std::span<const uint8_t> data, size_t outputLength);
std::vector<uint8_t> shake256(std::span<const uint8_t> data, size_t outputLength);

}  // namespace tarnwell::platform
