/*
 * Encodes lists of unsigned numbers as short texts and decodes them again. New divides the
 * alphabet into digits, separators and guards, each set depending on the salt or on the order of
 * the input; Decode relies on these sets to cut a text apart. Encode writes a lottery character,
 * then each number in a freshly shuffled alphabet, and pads to the minimum length. Decode repeats
 * the same shuffles in the same order and then encodes its result again as the final check, so a
 * change to one side must be matched in the other.
 */
#include "model/hashids.h"

#include <cmath>
#include <utility>

namespace quorvane::model {
namespace {

constexpr std::size_t kMinAlphabetLength = 16;
constexpr double kSeparatorDiv = 3.5;
constexpr double kGuardDiv = 12;

bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// The deterministic shuffle the whole algorithm rests on; only the first size()-1 salt
// characters (cycled) take part.
void consistentShuffle(std::string& alphabet, std::string_view salt) {
  // An empty salt would make the modulo below divide by zero, and an empty alphabet would make
  // size() - 1 wrap around.
  if (salt.empty() || alphabet.size() < 2) return;
  std::size_t p = 0;
  std::size_t v = 0;
  // Walks from the last character down, with p as the running sum of the salt codes used. For
  // "abcd" and salt "a" (97), j is 194 % 3 = 2, 291 % 2 = 1 and 388 % 1 = 0, which gives "dabc".
  for (std::size_t i = alphabet.size() - 1; i > 0; --i, ++v) {
    v %= salt.size();
    const auto integer = static_cast<unsigned char>(salt[v]);
    p += integer;
    const std::size_t j = (integer + v + p) % i;
    std::swap(alphabet[i], alphabet[j]);
  }
}

std::string toAlphabet(std::uint64_t value, std::string_view alphabet) {
  std::string out;
  // The loop body runs at least once so that 0 still gets one digit. Digits go in at the front,
  // most significant first: 5 in "abc" is "bc".
  do {
    out.insert(out.begin(), alphabet[value % alphabet.size()]);
    value /= alphabet.size();
  } while (value > 0);
  return out;
}

bool fromAlphabet(std::string_view digits, std::string_view alphabet, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::size_t index = alphabet.find(c);
    if (index == std::string_view::npos) return false;
    // Tests for overflow before multiplying, since the product itself would wrap unnoticed.
    if (value > (UINT64_MAX - index) / alphabet.size()) return false;
    value = value * alphabet.size() + index;
  }
  out = value;
  return true;
}

// Splits on any of the characters in `set`, keeping empty parts.
std::vector<std::string_view> splitOnAny(std::string_view s, std::string_view set) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (contains(set, s[i])) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

util::Result<Hashids> Hashids::New(std::string_view salt, std::size_t minLength,
                                   std::string_view alphabet, std::string_view separators) {
  for (char c : salt) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return util::Error::New("hashids: salt must be ASCII");
    }
  }
  std::string unique;
  for (char c : alphabet) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return util::Error::New("hashids: alphabet must be ASCII without blanks");
    }
    if (!contains(unique, c)) unique.push_back(c);
  }
  if (unique.size() < kMinAlphabetLength) {
    return util::Error::Format("hashids: alphabet must contain at least %d unique characters",
                               static_cast<int>(kMinAlphabetLength));
  }

  Hashids h;
  h.salt_ = std::string(salt);
  h.minLength_ = minLength;
  for (char c : unique) {
    if (!contains(separators, c)) h.alphabet_.push_back(c);
  }
  for (char c : separators) {
    if (contains(unique, c)) h.separators_.push_back(c);
  }
  consistentShuffle(h.separators_, h.salt_);

  // Moves characters from the front of the alphabet when separators are too scarce. Sixteen
  // characters with no separator among them need ceil(16 / 3.5) = 5, leaving 11; 45 against 13 is
  // about 3.46 and moves none.
  if (h.separators_.empty() ||
      static_cast<double>(h.alphabet_.size()) / static_cast<double>(h.separators_.size()) >
          kSeparatorDiv) {
    auto wanted = static_cast<std::size_t>(
        std::ceil(static_cast<double>(h.alphabet_.size()) / kSeparatorDiv));
    if (wanted > h.separators_.size()) {
      const std::size_t diff = wanted - h.separators_.size();
      h.separators_ += h.alphabet_.substr(0, diff);
      h.alphabet_.erase(0, diff);
    }
  }
  consistentShuffle(h.alphabet_, h.salt_);

  const auto guardCount =
      static_cast<std::size_t>(std::ceil(static_cast<double>(h.alphabet_.size()) / kGuardDiv));
  // A very small alphabet gives up no digits, so the guards come from the separators instead.
  // Otherwise 45 digits yield ceil(45 / 12) = 4 guards and keep 41.
  if (h.alphabet_.size() < 3) {
    h.guards_ = h.separators_.substr(0, guardCount);
    h.separators_.erase(0, guardCount);
  } else {
    h.guards_ = h.alphabet_.substr(0, guardCount);
    h.alphabet_.erase(0, guardCount);
  }
  return h;
}

std::string Hashids::Encode(std::span<const std::uint64_t> numbers) const {
  if (numbers.empty()) return {};
  std::string alphabet = alphabet_;

  std::uint64_t numbersIdInt = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) numbersIdInt += numbers[i] % (i + 100);

  std::string ret(1, alphabet[numbersIdInt % alphabet.size()]);
  const char lottery = ret[0];

  std::string buffer;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // The buffer holds a copy of the alphabet because the shuffle swaps it in place while reading
    // the salt. The alphabet carries over to the next number, so equal numbers at different
    // positions are generally written differently.
    buffer.assign(1, lottery);
    buffer += salt_;
    buffer += alphabet;
    consistentShuffle(alphabet, std::string_view(buffer).substr(0, alphabet.size()));
    const std::string last = toAlphabet(numbers[i], alphabet);
    ret += last;
    if (i + 1 < numbers.size()) {
      const std::uint64_t charCode = static_cast<unsigned char>(last[0]) + i;
      const std::uint64_t extra = numbers[i] % charCode;
      ret.push_back(separators_[extra % separators_.size()]);
    }
  }

  if (ret.size() < minLength_) {
    const std::size_t prefix = (numbersIdInt + static_cast<unsigned char>(ret[0])) % guards_.size();
    ret.insert(ret.begin(), guards_[prefix]);
    if (ret.size() < minLength_) {
      // The front guard is already in place, so ret[2] is the first digit after the lottery
      // character. A one-digit number with minimum length 4 ends here as guard, lottery, digit,
      // guard.
      const std::size_t suffix =
          (numbersIdInt + static_cast<unsigned char>(ret[2])) % guards_.size();
      ret.push_back(guards_[suffix]);
    }
  }

  const std::size_t half = alphabet.size() / 2;
  while (ret.size() < minLength_) {
    const std::string salt = alphabet;
    consistentShuffle(alphabet, salt);
    ret = alphabet.substr(half) + ret + alphabet.substr(0, half);
    if (ret.size() > minLength_) {
      const std::size_t excess = ret.size() - minLength_;
      // Trims both ends about evenly so the guarded core stays in the middle: 4 characters padded
      // by 41 make 45, and for a minimum of 20 the cut starts at 25 / 2 = 12.
      ret = ret.substr(excess / 2, minLength_);
    }
  }
  return ret;
}

util::Result<std::vector<std::uint64_t>> Hashids::Decode(std::string_view hash) const {
  std::vector<std::uint64_t> result;
  if (hash.empty()) return result;
  const auto invalid = [] { return util::Error::New("hashids: invalid hash"); };

  const auto byGuards = splitOnAny(hash, guards_);
  // One guard stands in front and a second at the end, so two or three parts put the core at index
  // 1; without guards it is the whole text.
  const std::string_view breakdown =
      (byGuards.size() == 2 || byGuards.size() == 3) ? byGuards[1] : byGuards[0];
  if (breakdown.empty()) return invalid();

  const char lottery = breakdown[0];
  std::string alphabet = alphabet_;
  std::string buffer;
  // An empty part reads as 0 here, but Encode always writes a digit for 0, so the comparison at
  // the end rejects such a text.
  for (std::string_view part : splitOnAny(breakdown.substr(1), separators_)) {
    buffer.assign(1, lottery);
    buffer += salt_;
    buffer += alphabet;
    consistentShuffle(alphabet, std::string_view(buffer).substr(0, alphabet.size()));
    std::uint64_t number = 0;
    if (!fromAlphabet(part, alphabet, number)) return invalid();
    result.push_back(number);
  }
  // Only a text this encoder would produce is a hash; anything else decodes to garbage.
  if (Encode(result) != hash) return invalid();
  return result;
}

}  // namespace quorvane::model
