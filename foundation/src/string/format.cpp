/*
 * Expands printf-like format strings from a vector of typed values, appending to the caller's
 * result. Format copies plain text and, while values remain, hands a conversion to FormatOne,
 * which reads flags, width, precision and modifier in that order and then writes through a stream
 * of its own. The iterator and the argument position are passed by reference, so each helper goes
 * on where the last one stopped. A value of the wrong type gives "[ERRFMT]" or no text, depending
 * on the conversion, while an index out of range throws.
 */
#include "tessel/foundation/string/format.h"

#include <cstdint>
#include <iomanip>
#include <locale>
#include <sstream>

#include "tessel/foundation/exception.h"

namespace Tessel {
namespace {

using Iter = std::string::const_iterator;

void ParseFlags(std::ostream& str, Iter& it, Iter end) {
  for (; it != end; ++it) {
    switch (*it) {
      case '#': str.setf(std::ios::showbase | std::ios::showpoint); break;
      case '+': str.setf(std::ios::showpos); break;
      case '-': str.setf(std::ios::left, std::ios::adjustfield); break;
      case '0':
        // Internal adjustment puts the zeros between sign and digits: "%05d" with -42 gives
        // "-0042".
        str.setf(std::ios::internal, std::ios::adjustfield);
        str.fill('0');
        break;
      default: return;
    }
  }
}

// Larger widths and precisions make the standard library's padding and
// digit buffers (on the stack) big enough to crash the process.
constexpr int kMaxWidth = 1024;

// Decimal digits; false when the number exceeds kMaxWidth. The digits are
// consumed either way, so the conversion character is found as usual.
bool ReadNumber(Iter& it, Iter end, int& out) {
  out = 0;
  bool fits = true;
  for (; it != end && *it >= '0' && *it <= '9'; ++it) {
    // Once over the limit, out stops growing, so it cannot overflow: "99999" stops at 9999 and the
    // last digit is only skipped.
    if (fits) out = out * 10 + (*it - '0');
    if (out > kMaxWidth) fits = false;
  }
  return fits;
}

// "*" takes an int from the running argument position.
bool ReadStar(const std::vector<Any>& values, size_t& pos, int& out) {
  if (pos >= values.size()) return false;
  // The position moves before the type check, so a value that is not an int is used up too.
  const Any& v = values[pos++];
  if (!v.Holds<int>()) return false;
  out = AnyCast<int>(v);
  return true;
}

// Both parsers return false for a value beyond kMaxWidth.
bool ParseWidth(std::ostream& str, Iter& it, Iter end, const std::vector<Any>& values,
                size_t& pos) {
  int width = 0;
  if (it != end && *it == '*') {
    ++it;
    // A star without a positive int is ignored rather than treated as malformed, and the
    // conversion goes on without a width.
    if (!ReadStar(values, pos, width) || width <= 0) return true;
  } else if (!ReadNumber(it, end, width)) {
    return false;
  }
  if (width > kMaxWidth) return false;
  if (width > 0) str.width(width);
  return true;
}

bool ParsePrecision(std::ostream& str, Iter& it, Iter end, const std::vector<Any>& values,
                    size_t& pos) {
  if (it == end || *it != '.') return true;
  ++it;
  // A bare "." leaves this at 0, so "%.f" with 2.7 gives "3"; a negative star value returns early
  // and keeps the stream's default of 6.
  int precision = 0;
  if (it != end && *it == '*') {
    ++it;
    if (!ReadStar(values, pos, precision) || precision < 0) return true;
  } else if (!ReadNumber(it, end, precision)) {
    return false;
  }
  if (precision > kMaxWidth) return false;
  str.precision(precision);
  return true;
}

template <typename T>
bool WriteIf(std::ostream& str, const Any& v) {
  if (!v.Holds<T>()) return false;
  str << AnyCast<T>(v);
  return true;
}

// Every integer holder and bool; chars print as numbers.
void WriteAnyInt(std::ostream& str, const Any& v) {
  if (v.Holds<char>()) str << static_cast<int>(AnyCast<char>(v));
  else if (v.Holds<signed char>()) str << static_cast<int>(AnyCast<signed char>(v));
  else if (v.Holds<unsigned char>()) str << static_cast<unsigned>(AnyCast<unsigned char>(v));
  else if (v.Holds<bool>()) str << static_cast<int>(AnyCast<bool>(v));
  else if (WriteIf<short>(str, v) || WriteIf<unsigned short>(str, v) || WriteIf<int>(str, v) ||
           WriteIf<unsigned int>(str, v) || WriteIf<long>(str, v) ||
           WriteIf<unsigned long>(str, v) || WriteIf<long long>(str, v) ||
           WriteIf<unsigned long long>(str, v))
    return;
}

// With no modifier only the exact type prints, and a mismatch leaves the
// argument for the next conversion.
void WriteSigned(std::ostream& str, char modifier, const std::vector<Any>& values, size_t& pos) {
  const Any& v = values[pos];
  switch (modifier) {
    case 'l':
      if (!(WriteIf<long>(str, v) || WriteIf<int>(str, v) || WriteIf<int64_t>(str, v) ||
            WriteIf<short>(str, v)))
        WriteAnyInt(str, v);
      break;
    case 'L':
      if (!(WriteIf<int64_t>(str, v) || WriteIf<short>(str, v))) WriteAnyInt(str, v);
      break;
    case 'h':
      if (!WriteIf<short>(str, v)) WriteAnyInt(str, v);
      break;
    case '?': WriteAnyInt(str, v); break;
    default:
      // Returning here skips the increment below: in "%d%s" with one string, %d prints nothing and
      // %s prints the string.
      if (!WriteIf<int>(str, v)) return;
  }
  // With a modifier the position moves even when WriteAnyInt finds no integer and writes nothing.
  ++pos;
}

void WriteUnsigned(std::ostream& str, char modifier, const std::vector<Any>& values, size_t& pos) {
  // Signed holders are not converted: an int64_t of -1 under %lu prints "-1", while hex and octal
  // show its bits.
  const Any& v = values[pos];
  switch (modifier) {
    case 'l':
      if (!(WriteIf<unsigned long>(str, v) || WriteIf<unsigned int>(str, v) ||
            WriteIf<int64_t>(str, v) || WriteIf<uint64_t>(str, v) ||
            WriteIf<unsigned short>(str, v)))
        WriteAnyInt(str, v);
      break;
    case 'L':
      if (!(WriteIf<int64_t>(str, v) || WriteIf<uint64_t>(str, v) ||
            WriteIf<unsigned short>(str, v)))
        WriteAnyInt(str, v);
      break;
    case 'h':
      if (!WriteIf<unsigned short>(str, v)) WriteAnyInt(str, v);
      break;
    case '?': WriteAnyInt(str, v); break;
    default:
      if (!WriteIf<unsigned int>(str, v)) return;
  }
  ++pos;
}

void WriteFloat(std::ostream& str, char modifier, const Any& v) {
  // Unlike in printf, l asks for a long double here, so a plain double goes with no modifier. A
  // bad_any_cast is left to FormatOne.
  if (modifier == 'h') str << AnyCast<float>(v);
  else if (modifier == 'l' || modifier == 'L') str << AnyCast<long double>(v);
  else str << AnyCast<double>(v);
}

// Formats one conversion; `it` stands after the "%" (and after an index).
void FormatOne(std::string& result, Iter& it, Iter end, const std::vector<Any>& values,
               size_t& pos) {
  // A new stream for each conversion keeps flags, fill, width and base from reaching the next one;
  // the classic locale fixes the decimal point as "." and adds no digit grouping.
  std::ostringstream str;
  str.imbue(std::locale::classic());
  ParseFlags(str, it, end);
  const bool widthFits = ParseWidth(str, it, end, values, pos);
  const bool precisionFits = ParsePrecision(str, it, end, values, pos);
  char modifier = 0;
  if (it != end && (*it == '?' || *it == 'L' || *it == 'h' || *it == 'l')) modifier = *it++;
  if (it == end) return;
  char conversion = *it++;
  // Format passes a valid position, but a star may have taken the last value since; the conversion
  // then adds nothing.
  if (pos >= values.size()) return;
  if (!widthFits || !precisionFits) {
    // Malformed, like a type mismatch: the argument is used up.
    ++pos;
    result.append("[ERRFMT]");
    return;
  }

  try {
    switch (conversion) {
      case 'd':
      case 'i': WriteSigned(str, modifier, values, pos); break;
      case 'o':
        str << std::oct;
        WriteUnsigned(str, modifier, values, pos);
        break;
      case 'u':
        str << std::dec;
        WriteUnsigned(str, modifier, values, pos);
        break;
      case 'x':
        str << std::hex;
        WriteUnsigned(str, modifier, values, pos);
        break;
      case 'X':
        str << std::hex << std::uppercase;
        WriteUnsigned(str, modifier, values, pos);
        break;
      // The subscript moves pos before the cast can throw, so a mismatch here still uses up the
      // value.
      case 'z': str << AnyCast<unsigned int>(values[pos++]); break;
      case 'c': str << AnyCast<char>(values[pos++]); break;
      case 'b': str << (AnyCast<bool>(values[pos++]) ? '1' : '0'); break;
      case 'e':
        str << std::scientific;
        WriteFloat(str, modifier, values[pos++]);
        break;
      case 'E':
        str << std::scientific << std::uppercase;
        WriteFloat(str, modifier, values[pos++]);
        break;
      case 'f':
        str << std::fixed;
        WriteFloat(str, modifier, values[pos++]);
        break;
      case 's': str << AnyCast<std::string>(values[pos++]); break;
      // No value is taken, which is how "%%" prints one percent sign while values remain.
      default: str << conversion;
    }
  } catch (const bad_any_cast&) {
    str.str(std::string());
    // The width may still be set when a cast throws, and would pad the marker.
    str.width(0);
    str << "[ERRFMT]";
  }
  result.append(str.str());
}

}  // namespace

void Format(std::string& result, const std::string& format, const std::vector<Any>& values) {
  size_t pos = 0;
  Iter it = format.begin();
  Iter end = format.end();
  while (it != end) {
    if (*it != '%') {
      result += *it++;
      continue;
    }
    ++it;
    if (it == end) break;
    if (*it == '[') {
      ++it;
      // The index is a position of its own, so pos stays put: after "%[1]s" the next plain
      // conversion takes the value it would have taken anyway. Empty brackets mean 0.
      size_t index = 0;
      // Saturates, so that a huge index is out of range rather than wrapped.
      for (; it != end && *it >= '0' && *it <= '9'; ++it) {
        if (index <= values.size()) index = index * 10 + static_cast<size_t>(*it - '0');
      }
      if (it != end && *it == ']') ++it;
      // Text appended before this point stays in result when this throws.
      if (index >= values.size())
        TESSEL_THROW(InvalidArgumentException, "Format argument index out of range", format);
      FormatOne(result, it, end, values, index);
    } else if (pos < values.size()) {
      FormatOne(result, it, end, values, pos);
    } else {
      // With no values left the percent sign is dropped and the next character copied: "%%" gives
      // "%" and "%d" gives "d".
      result += *it++;
    }
  }
}

}  // namespace Tessel
