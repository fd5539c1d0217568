#pragma once
// Errors carry one fixed English text; the kind lets callers tell apart the
// few errors they must react to differently.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quillmar::base {

enum class ErrorKind {
  other,
  canceled,
  deadline_exceeded,
  closed,
  relay_status,
};

// Extra data an error may carry for the few callers that need more than its
// text, e.g. an HTTP status. Derive from it and read it back with detail<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::other)
      : text_(std::move(text)), kind_(kind) {}

  // A copy of this error that remembers what caused it.
  Error withCause(Error cause) const {
    Error e = *this;
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  template <class D>
  Error withDetail(D detail) const {
    Error e = *this;
    e.detail_ = std::make_shared<D>(std::move(detail));
    return e;
  }
  template <class D>
  const D* detail() const {
    return dynamic_cast<const D*>(detail_.get());
  }

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  const Error* cause() const { return cause_.get(); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::other;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Error canceledError() { return Error("context canceled", ErrorKind::canceled); }
inline Error deadlineError() { return Error("context deadline exceeded", ErrorKind::deadline_exceeded); }

}  // namespace quillmar::base
