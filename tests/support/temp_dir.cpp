#include "tests/support/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace quorvel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path = pattern;
  // Tools running as other users (sway's) may need to look inside.
  ::chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace quorvel::testing
