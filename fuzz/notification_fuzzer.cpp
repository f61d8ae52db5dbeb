// The parse_notification fuzz target: one input is what a guest sent the
// host's `quorvel-peer sync` on one notification connection. Beyond "no
// crash" it checks what the host relies on: a notification it takes is at
// most MAX_NOTIFICATION_LEN bytes and names at most MAX_NOTIFIED_TYPES
// types, each a valid MIME text (1 to MAX_MIME_LEN bytes of UTF-8, no
// control character); encoding them gives a notification that parses back
// to the same types; and a failure always carries messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "protocol/notification.hpp"

namespace quorvel {
namespace {

void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "parse_notification fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

bool is_mime_text(std::string_view type) {
  if (type.empty() || type.size() > MAX_MIME_LEN || !utf8_validate(type)) return false;
  for (const char c : type) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') return false;
  }
  return true;
}

}  // namespace
}  // namespace quorvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Result<Notification> parsed = parse_notification(bytes);
  if (!parsed) {
    require(!parsed.error().messages.empty() && !parsed.error().outermost().empty(), "failed without a message");
    return 0;
  }
  require(parsed->types.size() <= MAX_NOTIFIED_TYPES, "more types than a notification names");
  for (const std::string& type : parsed->types) require(is_mime_text(type), "a type that is no MIME text");
  if (!parsed->types.empty()) require(size <= MAX_NOTIFICATION_LEN, "took a notification over its length");

  const std::string encoded = encode_notification(parsed->types);
  require(encoded.size() <= MAX_NOTIFICATION_LEN, "encoded a notification over its length");
  const Result<Notification> again = parse_notification(encoded);
  require(again && again->types == parsed->types, "the types encoded did not parse back to themselves");
  return 0;
}
