// ktserr: error values.
//
// `Err` is the error handle every module returns: empty on success, otherwise a shared,
// immutable error value with a text form. No exception crosses a module boundary; failures travel
// as `Err`. An error knows whether retrying the same work can help (`Retriable()`): true for a
// connection-class failure of a database, broker or ensemble, false for data that will never be
// accepted. The caller, not the error site, decides what to do about it.
//
// `ErrorT` is the product-wide coded error: a code from one vocabulary, a message written where
// the failure was detected, and the causes. `New` builds one. `constError` is a fixed text that is
// itself an error ("UnknownEventType"); two constErrors with the same text are the same error.
//
// All values are immutable after construction and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kfmt/kfmt.h"

namespace ktserr {

// Base of every error value. Subclass it for errors that carry more (a driver's error number).
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The error text (Go's Error()).
  virtual std::string Text() const = 0;
  // True when trying the same work again later may succeed (connection-class failures).
  virtual bool Retriable() const { return false; }
};

// The error handle. Empty (Ok()) on success. Cheap to copy.
class Err {
 public:
  Err() = default;
  explicit Err(std::shared_ptr<const ErrorBase> e) : e_(std::move(e)) {}

  bool Ok() const { return e_ == nullptr; }
  // True when this holds an error.
  explicit operator bool() const { return e_ != nullptr; }
  // The error's text; "<nil>" when empty.
  std::string Text() const { return e_ ? e_->Text() : std::string("<nil>"); }
  bool Retriable() const { return e_ && e_->Retriable(); }
  const ErrorBase* get() const { return e_.get(); }
  // The value as T when it is one (ErrorT, a driver error, ...), else nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(e_.get());
  }
  // True when both hold the same value, or both are constErrors with the same text, or both are
  // empty.
  bool Is(const Err& other) const;

 private:
  std::shared_ptr<const ErrorBase> e_;
};

// %s / %v print the text, "<nil>" when empty.
void KfmtAppend(std::string& out, const Err& e, bool plus);

// A fixed failure text that is an error by itself.
class constError final : public ErrorBase {
 public:
  explicit constError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
// An Err holding constError(text).
Err ConstErr(std::string text);

// An error with a plain text, e.g. a library's error message. `retriable` marks connection-class
// failures.
Err Plain(std::string text, bool retriable = false);
// Plain(Sprintf(format, args...)).
template <class... A>
Err Errorf(std::string_view format, const A&... args) {
  return Plain(kfmt::Sprintf(format, args...));
}
// A connection-class failure: Plain(text, true).
inline Err Retriable(std::string text) { return Plain(std::move(text), true); }
// "text: <cause text>", keeping cause's retriable flag and the cause itself for As<>.
Err Wrap(std::string text, Err cause);

// ---------------------------------------------------------------------------------------------
// Coded errors.

// A code as the code base names it: one of the constants below. Where a code is expected a
// CodeName converts, a text does not, so a misspelt code does not compile.
struct CodeName {
  std::string_view text;
};

// The codes this service raises.
inline constexpr CodeName ErrConfigNotFound{"ErrConfigNotFound"};
inline constexpr CodeName ErrConfigReadFailed{"ErrConfigReadFailed"};
inline constexpr CodeName ErrConfigWriteFailed{"ErrConfigWriteFailed"};
inline constexpr CodeName ErrCreateFailed{"ErrCreateFailed"};
inline constexpr CodeName ErrInitDBFailed{"ErrInitDBFailed"};
inline constexpr CodeName ErrInternalError{"ErrInternalError"};
inline constexpr CodeName ErrInvalidInput{"ErrInvalidInput"};

// The name of an error code, compared as exact, case-sensitive text.
class ErrorCodeT {
 public:
  ErrorCodeT() = default;
  ErrorCodeT(CodeName code) : code_(code.text) {}  // NOLINT: implicit from a named code
  // A code from a text (e.g. one received from elsewhere), said so at the call.
  explicit ErrorCodeT(std::string_view code) : code_(code) {}
  explicit ErrorCodeT(const char* code) : code_(code) {}
  const std::string& String() const { return code_; }
  // The HTTP status for the code; 500 for every code not in the status table.
  int GetHTTPError() const;
  bool operator==(const ErrorCodeT&) const = default;

 private:
  std::string code_;
};

// The body of a REST error answer.
struct RestErrorT {
  std::string Code;
  std::string Message;
  std::string Detail;
  // {"code":...,"message":...,"detail":...}
  std::string ToJSON() const;
};

// The interface of coded error values.
class Error : public ErrorBase {
 public:
  virtual ErrorCodeT Code() const = 0;
  virtual std::string Error_() const = 0;  // same as Text(); Error() clashes with the class name
  virtual std::string Message() const = 0;
  virtual void PopulateRestError(RestErrorT& rest) const = 0;
  virtual std::string String() const = 0;
};

// The coded error value. Immutable; AppendMessage builds a new one.
class ErrorT final : public Error {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<Err> causes)
      : code_(std::move(code)), message_(std::move(message)), origErrs_(std::move(causes)) {}

  ErrorCodeT Code() const override { return code_; }
  std::string Message() const override { return message_; }
  const std::vector<Err>& Causes() const { return origErrs_; }
  // "code: message" or "code: message, <causes' texts joined with nothing between>".
  std::string String() const override;
  std::string Error_() const override { return String(); }
  std::string Text() const override { return String(); }
  // Retriable when any cause is.
  bool Retriable() const override;
  void PopulateRestError(RestErrorT& rest) const override;

  // A new ErrorT whose message is "<format filled with args> <-> <old message>".
  template <class... A>
  Err AppendMessage(std::string_view format, const A&... args) const {
    return AppendPart(kfmt::Sprintf(format, args...));
  }

 private:
  Err AppendPart(std::string part) const;

  ErrorCodeT code_;
  std::string message_;
  std::vector<Err> origErrs_;
};

// Builds an ErrorT with the code and message; the cause list holds `cause` when it is not empty.
Err New(ErrorCodeT code, std::string message, Err cause = Err());

// The user message of a code from the 105-row code table; "Unknown internal error occurred" for a
// code the table lacks.
std::string UserMessage(const ErrorCodeT& code);
// Number of rows in the code table.
size_t CodeTableSize();

}  // namespace ktserr
