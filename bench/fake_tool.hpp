// What the end-to-end benchmark and its instant fake tool (fake_tool.cpp)
// agree on: the names the tool answers to, how it is told that the screen
// is locked, and the text it pastes. Plain character arrays, since the tool
// is built without the C++ library.
#pragma once

namespace quorvel::bench {

inline constexpr char DBUS_SEND[] = "dbus-send";
inline constexpr char WL_COPY[] = "wl-copy";
inline constexpr char WL_PASTE[] = "wl-paste";

// IsScreenLocked answers "true" while the file this variable names exists.
inline constexpr char LOCK_FILE_VARIABLE[] = "QUORVEL_BENCH_LOCK_FILE";

// What the fake wl-paste prints, whatever the MIME type...
inline constexpr char PASTED_TEXT[] = "clipboard text from the fake wl-paste";
// ... unless the type is this followed by a decimal count: then it prints
// that many bytes of PASTED_FILL. (Its environment is the service's choice,
// so the request itself says how much.)
inline constexpr char PASTE_SIZE_MIME[] = "application/x-quorvel-bench-size-";
inline constexpr char PASTED_FILL = 0x5A;

}  // namespace quorvel::bench
