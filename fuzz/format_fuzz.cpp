// Format over arbitrary format text and arguments. The input starts with
// the arguments: a count byte, then per argument a type byte and eight value
// bytes; the rest is the format text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/string/format.h"

namespace {

using Tessel::Any;

// Turns the front of the input into typed arguments and formats the remaining bytes with them.
// MakeArgument reads eight bytes, which the caller must have checked are there, and copies them
// with memcpy since they may be unaligned. Type bytes wrap modulo 16, so every value yields an
// argument.
Any MakeArgument(uint8_t type, const uint8_t* bytes) {
  uint64_t bits;
  std::memcpy(&bits, bytes, sizeof bits);
  double real;
  std::memcpy(&real, bytes, sizeof real);
  switch (type % 16) {
    case 0: return Any(static_cast<int>(bits));
    case 1: return Any(static_cast<unsigned>(bits));
    case 2: return Any(static_cast<long>(bits));
    case 3: return Any(static_cast<unsigned long>(bits));
    case 4: return Any(static_cast<int64_t>(bits));
    case 5: return Any(bits);
    case 6: return Any(static_cast<short>(bits));
    case 7: return Any(static_cast<unsigned short>(bits));
    case 8: return Any(static_cast<char>(bits));
    case 9: return Any(static_cast<signed char>(bits));
    case 10: return Any(static_cast<unsigned char>(bits));
    case 11: return Any((bits & 1) != 0);
    case 12: return Any(real);
    case 13: return Any(static_cast<float>(real));
    case 14: return Any(static_cast<long double>(real));
    default: return Any(std::string(reinterpret_cast<const char*>(bytes), 8));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] % 8;
  ++data;
  --size;
  std::vector<Any> values;
  // Input too short for the announced count gives fewer arguments: with count 3 and 20 bytes left,
  // two take 18 and the last 2 become the format text.
  for (size_t i = 0; i < count && size >= 9; ++i) {
    values.push_back(MakeArgument(data[0], data + 1));
    data += 9;
    size -= 9;
  }
  std::string out;
  // Rejecting a bad format is an accepted outcome; any other exception escapes and is reported by
  // the fuzzer.
  try {
    Tessel::Format(out, std::string(reinterpret_cast<const char*>(data), size), values);
  } catch (const Tessel::InvalidArgumentException&) {
  }
  return 0;
}
