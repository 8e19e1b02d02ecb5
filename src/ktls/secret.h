// ktls::Secret: a byte buffer for key material and clear credentials. Its bytes are wiped with
// OPENSSL_cleanse when it is destroyed, cleared or overwritten by a move, and it never grows in
// place (no reallocation leaves a stale copy behind). Move-only; not thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace ktls {

class Secret {
 public:
  Secret() = default;
  // n zero bytes.
  explicit Secret(size_t n);
  // A copy of bytes.
  explicit Secret(std::string_view bytes);
  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view View() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Keeps the first n bytes (n <= size()) and wipes the rest.
  void Truncate(size_t n);
  // Wipes and frees the bytes.
  void Clear();

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace ktls
