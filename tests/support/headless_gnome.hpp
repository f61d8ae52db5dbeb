// A headless GNOME Shell for tests of quorvel's shell extension. It runs
// tests/support/headless-gnome.sh (gnome-shell under an unprivileged uid
// with nss_wrapper, under dbus-run-session, in a mount namespace with a
// /run of its own) for as long as this object lives:
//
//   Result<HeadlessGnome> gnome = HeadlessGnome::start({.uid = uid, .system_bus = bus->address(), ...});
//   ASSERT_TRUE(gnome) << gnome.error().log_form();
//   BusClient::connect_as(gnome->session_bus_address(), uid);
//
// The shell needs a system bus on which logind knows its session (and GDM
// answers, for its screen shield: see MockGdm in tests/bus/bus_harness.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"
#include "platform/sys/process.hpp"

namespace quorvel::testing {

struct GnomeOptions {
  uint32_t uid = 0;
  std::string system_bus = {};  // its address
  std::string session_id = {};  // the shell's logind session
  // A data folder searched before /usr/share (extensions and schema
  // overrides); empty: the machine's alone.
  std::string data_dir = {};
  // The user's runtime folder; made and removed by the script when it does
  // not exist; empty: one of the script's own.
  std::string runtime_dir = {};
};

class HeadlessGnome {
 public:
  // Starts the shell and waits until its Wayland socket and session bus
  // listen. Fails when the script ends or prints nothing within 90 seconds
  // (the script's standard error, passed through, then holds the shell's log).
  [[nodiscard]] static Result<HeadlessGnome> start(const GnomeOptions& options);

  HeadlessGnome(HeadlessGnome&&) = default;
  HeadlessGnome& operator=(HeadlessGnome&&) = delete;
  HeadlessGnome(const HeadlessGnome&) = delete;
  HeadlessGnome& operator=(const HeadlessGnome&) = delete;
  // Stops the shell and removes its files.
  ~HeadlessGnome();

  // The user's runtime folder (XDG_RUNTIME_DIR), which holds the sockets.
  [[nodiscard]] const std::string& runtime_dir() const { return runtime_dir_; }
  // The absolute path of the shell's Wayland socket.
  [[nodiscard]] std::string wayland_display() const { return runtime_dir() + "/wayland-0"; }
  [[nodiscard]] std::string session_bus_address() const { return "unix:path=" + runtime_dir() + "/bus"; }
  // What the shell and its session bus have logged so far.
  [[nodiscard]] std::string log() const;

 private:
  HeadlessGnome(Child script, std::string root, std::string runtime_dir)
      : script_(std::move(script)), root_(std::move(root)), runtime_dir_(std::move(runtime_dir)) {}

  Child script_;
  std::string root_;
  std::string runtime_dir_;
};

}  // namespace quorvel::testing
