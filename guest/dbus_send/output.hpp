// Standard output as the reply is printed, written out in blocks, so that
// the memory a print takes stays one block whatever the size of the reply:
//
//   Output out(STANDARD_OUTPUT);
//   out.put("started");
//   out.put('\n');
//   QV_TRY(out.flush());
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quorvel::dbus_send {

class Output {
 public:
  explicit Output(int fd) : fd_(fd) { block_.reserve(BLOCK); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(std::string_view text);
  void put(char c) {
    block_ += c;
    if (block_.size() >= BLOCK) write_block();
  }
  // Writes what is left. Fails with the OS error of the first write that
  // failed; once one has, the rest of the text is dropped.
  [[nodiscard]] Status flush();

 private:
  static constexpr size_t BLOCK = 64 * 1024;
  void write_block();

  int fd_;
  std::string block_;
  Status written_ = {};
};

}  // namespace quorvel::dbus_send
