/*
 * Parses a device and inode pair and compares it with what fstat reports for a descriptor; text
 * that does not parse counts as no match.
 */
#include "platform/sys/journal_stream.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {
namespace {

struct FileId {
  uintmax_t device;
  uintmax_t inode;
};

// "DEVICE:INODE", both decimal, nothing else.
std::optional<FileId> parse_file_id(std::string_view text) {
  FileId id{};
  const char* end = text.data() + text.size();
  const auto device = std::from_chars(text.data(), end, id.device);
  // `ptr` is compared with `end` before it is read, so "8" alone is refused without reading past
  // the text. In "8:12x" the inode stops at the x, short of `end`, and is refused below.
  if (device.ec != std::errc{} || device.ptr == end || *device.ptr != ':') return std::nullopt;
  const auto inode = std::from_chars(device.ptr + 1, end, id.inode);
  if (inode.ec != std::errc{} || inode.ptr != end || inode.ptr == device.ptr + 1) return std::nullopt;
  return id;
}

}  // namespace

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::optional<FileId> id = parse_file_id(journal_stream);
  struct stat status {};
  if (!id || ::fstat(fd, &status) != 0) return false;
  return id->device == status.st_dev && id->inode == status.st_ino;
}

}  // namespace quorvel
