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
// ... unless this variable names a file: then it prints that file.
inline constexpr char PASTE_FILE_VARIABLE[] = "QUORVEL_BENCH_PASTE_FILE";

}  // namespace quorvel::bench
