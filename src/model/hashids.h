#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvane::model {

// The published Hashids algorithm (the one the "hashids" packages of npm, Go and others share),
// for ASCII alphabets and salts. Encoded texts must stay byte-for-byte what those libraries give,
// because hash ids are stored in data and export files.
//
// Immutable after construction; safe to use from several threads.
class Hashids {
 public:
  static constexpr std::string_view kDefaultSeparators = "cfhistuCFHISTU";

  // Fails when the alphabet has fewer than 16 distinct characters, holds a blank or a
  // non-ASCII byte, or when the salt holds a non-ASCII byte.
  static util::Result<Hashids> New(std::string_view salt, std::size_t minLength,
                                   std::string_view alphabet,
                                   std::string_view separators = kDefaultSeparators);

  // The hash of the numbers; the empty text for an empty list.
  std::string Encode(std::span<const std::uint64_t> numbers) const;
  std::string Encode(std::uint64_t number) const { return Encode(std::span(&number, 1)); }

  // The numbers of a hash. Fails for a text that this encoder would never produce (foreign
  // characters, a value beyond 64 bits, anything that does not encode back to the same text).
  // The empty text decodes to an empty list.
  util::Result<std::vector<std::uint64_t>> Decode(std::string_view hash) const;

 private:
  Hashids() = default;

  std::string salt_;
  std::size_t minLength_ = 0;
  std::string alphabet_;
  std::string separators_;
  std::string guards_;
};

}  // namespace quorvane::model
