// Failure values for the utilities and the driver: no exceptions cross any
// function of this project.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace apputil {

// One failed system call: the operation's name, the path it acted on and the
// error number it reported. A refusal of a file that the call found but that
// cannot be trusted tells why in reason.
struct SysError {
  SysError() = default;
  SysError(int error, std::string operation, std::string on,
           std::string why = "")
      : err(error),
        op(std::move(operation)),
        path(std::move(on)),
        reason(std::move(why)) {}

  int err = 0;
  std::string op;
  std::string path;
  std::string reason;

  // "op path: reason", the reason being the one set, or else the lower-case
  // description of err ("no such file or directory"); independent of the
  // locale.
  std::string text() const;
  // The reason alone: the one set, or the description of err.
  std::string why() const;
};

// The lower-case description of an error number.
std::string ErrorReason(int err);

// A value or the failure that prevented it. Member names follow
// std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(SysError error) : v_(std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const SysError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SysError> v_;
};

// Success, or the failure of an operation that yields no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(SysError error) : ok_(false), error_(std::move(error)) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const SysError& error() const { return error_; }

 private:
  bool ok_ = true;
  SysError error_;
};

// The failure of the last system call (errno) on op and path.
SysError LastError(std::string op, std::string path);

}  // namespace apputil
