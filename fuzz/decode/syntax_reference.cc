// Built without UBSan's pointer-overflow check: RapidJSON 1.1's internal stack offsets a null
// pointer on its first push (internal/stack.h), which is harmless but fatal under the fuzzer.
#include "syntax_reference.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

int RapidJsonAccepts(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return -1;
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<rapidjson::kParseIterativeFlag>(in, handler);
  if (r.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid ||
      r.Code() == rapidjson::kParseErrorNumberTooBig) {
    return -1;
  }
  return r ? 1 : 0;
}
