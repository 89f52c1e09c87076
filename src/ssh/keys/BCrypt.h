#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwell::ssh {

// One Blowfish state with the building blocks of bcrypt's expensive key schedule.
// Each bcrypt_hash uses a fresh state; the object wipes itself when destroyed.
class BCrypt {
  public:
    BCrypt() { init_key(); }
    ~BCrypt();
    BCrypt(const BCrypt&) = delete;
    BCrypt& operator=(const BCrypt&) = delete;

    void init_key();

    // Big-endian word from data at pos, wrapping around; pos is advanced (mod data length).
    static uint32_t streamtoword(std::span<const uint8_t> data, size_t& pos);

    // Both schedules fail with IllegalArgumentException for empty inputs.
    void key(std::span<const uint8_t> key);
    void ekskey(std::span<const uint8_t> data, std::span<const uint8_t> key);
    void encipher(uint32_t* words, size_t offset) const;
    void blf_enc(uint32_t* words, size_t blocks) const;

  private:
    uint32_t f(uint32_t x) const {
        return ((s_[x >> 24] + s_[256 + ((x >> 16) & 0xff)]) ^ s_[512 + ((x >> 8) & 0xff)]) +
               s_[768 + (x & 0xff)];
    }

    std::array<uint32_t, 18> p_;
    std::array<uint32_t, 1024> s_;
};

}  // namespace tarnwell::ssh
