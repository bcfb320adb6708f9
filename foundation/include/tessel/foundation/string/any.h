// A type-tagged value holder for formatter arguments.
//
// Threading: a value; copies are independent.
#pragma once

#include <any>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Tessel {

class bad_any_cast : public std::bad_cast {
 public:
  const char* what() const noexcept override { return "bad any cast"; }
};

class Any {
 public:
  Any() = default;
  // Character arrays and pointers are held as std::string.
  Any(const char* text) : value_(std::string(text ? text : "")) {}
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Any> &&
                                                    !std::is_same_v<std::decay_t<T>, const char*> &&
                                                    !std::is_same_v<std::decay_t<T>, char*> &&
                                                    !std::is_array_v<std::remove_reference_t<T>>>>
  Any(T&& value) : value_(std::forward<T>(value)) {}

  bool Empty() const { return !value_.has_value(); }
  const std::type_info& Type() const { return value_.type(); }
  template <typename T>
  bool Holds() const {
    return value_.type() == typeid(T);
  }

  template <typename T>
  friend const T& AnyCast(const Any& any);

 private:
  std::any value_;
};

// The held value; bad_any_cast when the holder holds another type.
template <typename T>
const T& AnyCast(const Any& any) {
  const T* value = std::any_cast<T>(&any.value_);
  if (value == nullptr) throw bad_any_cast();
  return *value;
}

}  // namespace Tessel
