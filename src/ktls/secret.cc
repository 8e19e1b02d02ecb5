/*
 * Implements Secret's storage: a zeroed heap array sized once at construction, handed over whole
 * on a move, and wiped with OPENSSL_cleanse before it is freed. Truncate only shrinks the visible
 * size, so Clear wipes the full capacity_, including bytes already truncated away.
 */
#include "ktls/secret.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace ktls {

// With n == 0 no array is allocated and data_ stays null, so View of an empty Secret has a null
// pointer and size 0.
Secret::Secret(size_t n) : data_(n ? new unsigned char[n]() : nullptr), size_(n), capacity_(n) {}

Secret::Secret(std::string_view bytes) : Secret(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

Secret::~Secret() { Clear(); }

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void Secret::Truncate(size_t n) {
  if (n >= size_) return;
  OPENSSL_cleanse(data_ + n, size_ - n);
  size_ = n;
}

void Secret::Clear() {
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace ktls
