// A temporary folder for a test, removed with everything in it.
#pragma once

#include <filesystem>

namespace quorvel::testing {

struct TempDir {
  // Aborts when the folder cannot be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

}  // namespace quorvel::testing
