// Whether a descriptor is the system journal's stream. A service manager
// that connects standard output and standard error to the journal says so
// in JOURNAL_STREAM, as the device and inode numbers of that stream
// ("8:12345"); a descriptor that was redirected since no longer matches.
//
//   if (is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))) ...
#pragma once

namespace quorvel {

// True when `journal_stream` (nullptr when unset) is "DEVICE:INODE" in
// decimal and names the open file of `fd`; false otherwise, also when `fd`
// cannot be examined.
[[nodiscard]] bool is_journal_stream(int fd, const char* journal_stream);

}  // namespace quorvel
