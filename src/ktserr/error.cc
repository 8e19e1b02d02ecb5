/*
 * Implements the error values behind Err: a plain text with a retriable flag, a wrapper that
 * prefixes its cause, and the coded ErrorT with its text and REST forms. The factory functions
 * hand each one out as a shared Err. Texts are built from the stored parts each time they are
 * asked for; nothing is cached.
 */
#include "kfmt/json.h"
#include "ktserr/ktserr.h"

namespace ktserr {
namespace {

class PlainError final : public ErrorBase {
 public:
  PlainError(std::string text, bool retriable) : text_(std::move(text)), retriable_(retriable) {}
  std::string Text() const override { return text_; }
  bool Retriable() const override { return retriable_; }

 private:
  std::string text_;
  bool retriable_;
};

class WrappedError final : public ErrorBase {
 public:
  WrappedError(std::string text, Err cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_ + ": " + cause_.Text(); }
  bool Retriable() const override { return cause_.Retriable(); }

 private:
  std::string text_;
  Err cause_;
};

// Concatenates the texts of the non-empty causes with nothing between them. A cause whose text is
// "" adds nothing, so New(code, "m", Plain("")) prints as if it had no cause.
std::string CauseText(const std::vector<Err>& causes) {
  std::string s;
  for (const Err& c : causes) {
    if (c) s += c.Text();
  }
  return s;
}

}  // namespace

// Pointer equality covers the same value and two empty handles. Otherwise only two constErrors
// compare by text, so a Plain and a constError with the same text are not the same error.
bool Err::Is(const Err& other) const {
  if (e_ == other.e_) return true;
  if (!e_ || !other.e_) return false;
  auto* a = dynamic_cast<const constError*>(e_.get());
  auto* b = dynamic_cast<const constError*>(other.e_.get());
  return a && b && a->Text() == b->Text();
}

void KfmtAppend(std::string& out, const Err& e, bool) {
  if (e) {
    out += e.Text();
  } else {
    out += "<nil>";
  }
}

Err ConstErr(std::string text) { return Err(std::make_shared<constError>(std::move(text))); }

Err Plain(std::string text, bool retriable) {
  return Err(std::make_shared<PlainError>(std::move(text), retriable));
}

Err Wrap(std::string text, Err cause) {
  return Err(std::make_shared<WrappedError>(std::move(text), std::move(cause)));
}

std::string ErrorT::String() const {
  std::string causes = CauseText(origErrs_);
  if (causes.empty()) return code_.String() + ": " + message_;
  return code_.String() + ": " + message_ + ", " + causes;
}

bool ErrorT::Retriable() const {
  for (const Err& c : origErrs_) {
    if (c.Retriable()) return true;
  }
  return false;
}

void ErrorT::PopulateRestError(RestErrorT& rest) const {
  rest.Code = code_.String();
  rest.Message = UserMessage(code_);
  std::string causes = CauseText(origErrs_);
  rest.Detail = causes.empty() ? message_ : message_ + ", " + causes;
}

// The new ErrorT copies the cause handles, which share the same cause values; this ErrorT keeps
// its old message.
Err ErrorT::AppendPart(std::string part) const {
  return Err(std::make_shared<ErrorT>(code_, part + " <-> " + message_, origErrs_));
}

Err New(ErrorCodeT code, std::string message, Err cause) {
  std::vector<Err> causes;
  if (cause) causes.push_back(std::move(cause));
  return Err(std::make_shared<ErrorT>(std::move(code), std::move(message), std::move(causes)));
}

std::string RestErrorT::ToJSON() const {
  std::string out = "{\"code\":";
  kfmt::AppendJSONString(out, Code);
  out += ",\"message\":";
  kfmt::AppendJSONString(out, Message);
  out += ",\"detail\":";
  kfmt::AppendJSONString(out, Detail);
  out += "}";
  return out;
}

}  // namespace ktserr
