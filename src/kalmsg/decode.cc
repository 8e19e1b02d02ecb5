// Decoding a message value into the event envelope, in one pass: the text is checked as it is
// read, and a syntax error anywhere discards whatever was filled before it.
#include <limits>
#include <memory>

#include "kalmsg/fields.h"
#include "kalmsg/json_scanner.h"
#include "kalmsg/kalmsg.h"
#include "kfmt/kfmt.h"

namespace kalmsg {
namespace {

using internal::FieldDef;
using internal::Kind;
using internal::NumberToken;
using internal::Owner;
using internal::Scanner;
using internal::StringToken;

// Longest piece of a value quoted in an error text.
constexpr size_t kQuoteLimit = 64;

std::string Excerpt(std::string_view v) {
  if (v.size() <= kQuoteLimit) return std::string(v);
  return std::string(v.substr(0, kQuoteLimit)) + "...";
}

// The JSON kind of the value starting with c, as type errors name it.
std::string_view JsonKind(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Parses the decimal digits of an integer literal (sign already taken off) if the value is at
// most max.
bool ParseMagnitude(std::string_view digits, uint64_t max, uint64_t* out) {
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

void* Record(Event* ev, Owner o) {
  switch (o) {
    case Owner::kChunk:
      return ev->ChunkEvent ? &*ev->ChunkEvent : &ev->ChunkEvent.emplace();
    case Owner::kFile:
      return ev->FileEvent ? &*ev->FileEvent : &ev->FileEvent.emplace();
    case Owner::kMeta:
      return ev->MetadataEvent ? &*ev->MetadataEvent : &ev->MetadataEvent.emplace();
    case Owner::kJob:
      return ev->DbRunHistory ? &*ev->DbRunHistory : &ev->DbRunHistory.emplace();
    case Owner::kChunkInfo:
      break;
  }
  return nullptr;
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : sc_(text) {}

  ktserr::Err Run(Event* ev) {
    sc_.SkipSpace();
    const char c = sc_.Peek();
    const size_t start = sc_.Offset();
    bool ok;
    if (c == '{') {
      ok = Object(internal::EnvelopeFields(), ev, nullptr);
    } else if (c == 'n') {
      bool unused;
      ok = sc_.ScanLiteral(&unused);
    } else {
      ok = sc_.SkipValue();
      if (ok) {
        Remember(DecodeError::Kind::kType, start,
                 kfmt::Sprintf("cannot unmarshal %s into value of type kalmsg.Event", JsonKind(c)));
      }
    }
    if (ok) {
      sc_.SkipSpace();
      if (!sc_.AtEnd()) ok = sc_.Fail("after top-level value");
    }
    if (!ok) {
      *ev = Event{};
      return Error(
          DecodeError::Kind::kSyntax, sc_.ErrorOffset(),
          kfmt::Sprintf("syntax error at offset %d: %s", sc_.ErrorOffset(), sc_.ErrorText()));
    }
    return result_;
  }

 private:
  static ktserr::Err Error(DecodeError::Kind kind, size_t offset, std::string text) {
    return ktserr::Err(std::make_shared<const DecodeError>(kind, offset, std::move(text)));
  }

  void Remember(DecodeError::Kind kind, size_t offset, std::string text) {
    if (!result_) result_ = Error(kind, offset, std::move(text));
  }

  void TypeError(size_t offset, std::string_view value, const FieldDef& f) {
    if (result_) return;  // only the first is kept; skip building its text
    Remember(DecodeError::Kind::kType, offset,
             kfmt::Sprintf("cannot unmarshal %s into field %s.%s of type %s", value,
                           internal::OwnerName(f.owner), f.key, internal::KindName(f.kind)));
  }

  // A bad time point: it becomes the result (even over an earlier type error) and nothing after
  // it is stored.
  void TimeError(size_t offset, std::string text) {
    result_ = Error(DecodeError::Kind::kTime, offset, std::move(text));
    stopped_ = true;
  }

  // Reads an object whose keys are looked up in `fields`. For the envelope (ev set) each field's
  // record is created on first use; for a chunk entry the record is `record`. The scanner is at
  // '{'.
  bool Object(const internal::FieldTable& fields, Event* ev, void* record) {
    sc_.Expect('{', "");
    sc_.SkipSpace();
    if (sc_.Peek() == '}') return sc_.Expect('}', "");
    std::string keyBuf;
    for (;;) {
      sc_.SkipSpace();
      if (sc_.Peek() != '"') return sc_.Fail("looking for beginning of object key string");
      StringToken key;
      if (!sc_.ScanString(&key) || !sc_.Expect(':', "after object key")) return false;
      sc_.SkipSpace();
      const FieldDef* f = nullptr;
      if (!stopped_) {
        if (key.escaped || key.high) {
          internal::AssignStringValue(key, &keyBuf);
          f = fields.Find(keyBuf);
        } else {
          f = fields.Find(key.Raw());
        }
      }
      if (f == nullptr) {
        if (!sc_.SkipValue()) return false;
      } else {
        void* target = f->address(ev ? Record(ev, f->owner) : record);
        if (!Value(*f, target)) return false;
      }
      sc_.SkipSpace();
      const char c = sc_.Peek();
      if (c == '}') return sc_.Expect('}', "");
      if (c != ',') return sc_.Fail("after object key:value pair");
      sc_.Expect(',', "");
    }
  }

  // Reads the value of field f into *target.
  bool Value(const FieldDef& f, void* target) {
    const size_t off = sc_.Offset();
    const char c = sc_.Peek();
    switch (c) {
      case 'n': {
        bool unused;
        if (!sc_.ScanLiteral(&unused)) return false;
        if (f.kind == Kind::kChunks) static_cast<std::vector<FileChunkInfo>*>(target)->clear();
        return true;
      }
      case 't':
      case 'f': {
        bool b = false;
        if (!sc_.ScanLiteral(&b)) return false;
        if (f.kind == Kind::kBool) {
          *static_cast<bool*>(target) = b;
        } else {
          Mismatch(off, "bool", f);
        }
        return true;
      }
      case '"': {
        StringToken tok;
        if (!sc_.ScanString(&tok)) return false;
        if (f.kind == Kind::kText) {
          internal::AssignStringValue(tok, static_cast<std::string*>(target));
        } else if (f.kind == Kind::kTime) {
          internal::AssignStringValue(tok, &scratch_);
          if (!ParseRFC3339(scratch_, static_cast<TimePoint*>(target))) {
            TimeError(off, kfmt::Sprintf("cannot parse \"%s\" as an RFC 3339 time for field %s.%s",
                                         Excerpt(scratch_), internal::OwnerName(f.owner), f.key));
          }
        } else {
          TypeError(off, "string", f);
        }
        return true;
      }
      case '[':
        if (f.kind == Kind::kChunks) {
          return ChunkList(static_cast<std::vector<FileChunkInfo>*>(target));
        }
        if (!sc_.SkipValue()) return false;
        Mismatch(off, "array", f);
        return true;
      case '{':
        if (!sc_.SkipValue()) return false;
        Mismatch(off, "object", f);
        return true;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          NumberToken num;
          if (!sc_.ScanNumber(&num)) return false;
          Number(f, target, num, off);
          return true;
        }
        return sc_.Fail("looking for beginning of value");
    }
  }

  // A value of the wrong JSON kind: a type error, or the end of decoding for a time point.
  void Mismatch(size_t off, std::string_view value, const FieldDef& f) {
    if (f.kind == Kind::kTime) {
      TimeError(off, kfmt::Sprintf("cannot unmarshal %s into field %s.%s of type time point: "
                                   "not a JSON string",
                                   value, internal::OwnerName(f.owner), f.key));
    } else {
      TypeError(off, value, f);
    }
  }

  void Number(const FieldDef& f, void* target, const NumberToken& num, size_t off) {
    std::string_view raw = num.Raw();
    uint64_t max = 0;
    switch (f.kind) {
      case Kind::kU64:
        max = std::numeric_limits<uint64_t>::max();
        break;
      case Kind::kU32:
        max = std::numeric_limits<uint32_t>::max();
        break;
      case Kind::kU8:
        max = std::numeric_limits<uint8_t>::max();
        break;
      case Kind::kI64:
        max = num.negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
        break;
      default:
        Mismatch(off, "number " + Excerpt(raw), f);
        return;
    }
    uint64_t v;
    // Unsigned fields take no sign at all, not even "-0".
    if (!num.integral || (num.negative && f.kind != Kind::kI64) ||
        !ParseMagnitude(raw.substr(num.negative ? 1 : 0), max, &v)) {
      TypeError(off, "number " + Excerpt(raw), f);
      return;
    }
    switch (f.kind) {
      case Kind::kU64:
        *static_cast<uint64_t*>(target) = v;
        break;
      case Kind::kU32:
        *static_cast<uint32_t*>(target) = static_cast<uint32_t>(v);
        break;
      case Kind::kU8:
        *static_cast<uint8_t*>(target) = static_cast<uint8_t>(v);
        break;
      default:
        *static_cast<int64_t*>(target) =
            num.negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
        break;
    }
  }

  // Reads a chunk list; the scanner is at '['. Every element adds an entry, so an element that
  // is null or not an object leaves a zero entry (the latter with a type error).
  bool ChunkList(std::vector<FileChunkInfo>* list) {
    list->clear();
    sc_.Expect('[', "");
    sc_.SkipSpace();
    if (sc_.Peek() == ']') return sc_.Expect(']', "");
    for (;;) {
      sc_.SkipSpace();
      const size_t off = sc_.Offset();
      const char c = sc_.Peek();
      FileChunkInfo& entry = list->emplace_back();
      if (c == '{') {
        if (!Object(internal::ChunkInfoFields(), nullptr, &entry)) return false;
      } else if (c == 'n') {
        bool unused;
        if (!sc_.ScanLiteral(&unused)) return false;
      } else {
        if (!sc_.SkipValue()) return false;
        Remember(DecodeError::Kind::kType, off,
                 kfmt::Sprintf("cannot unmarshal %s into an element of field FileEvent.chunkids "
                               "of type FileChunkInfo",
                               JsonKind(c)));
      }
      sc_.SkipSpace();
      const char next = sc_.Peek();
      if (next == ']') return sc_.Expect(']', "");
      if (next != ',') return sc_.Fail("after array element");
      sc_.Expect(',', "");
    }
  }

  Scanner sc_;
  ktserr::Err result_;
  bool stopped_ = false;
  std::string scratch_;
};

}  // namespace

ktserr::Err Decode(std::string_view json, Event* out) {
  *out = Event{};
  return Decoder(json).Run(out);
}

}  // namespace kalmsg
