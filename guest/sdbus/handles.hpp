// Owning handles for sd-bus and sd-event objects, released by their unref
// functions, the C++ form of systemd's _cleanup_(sd_bus_unrefp):
//
//   BusPtr bus = QV_TRY(open_bus(...));
//   MessagePtr reply;  // filled through out_param(reply)
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>

namespace quorvel {

template <auto Unref>
struct UnrefDeleter {
  template <typename T>
  void operator()(T* object) const {
    Unref(object);
  }
};

// sd_bus_flush_close_unref: queued messages still go out before the close.
using BusPtr = std::unique_ptr<sd_bus, UnrefDeleter<sd_bus_flush_close_unref>>;
using MessagePtr = std::unique_ptr<sd_bus_message, UnrefDeleter<sd_bus_message_unref>>;
using SlotPtr = std::unique_ptr<sd_bus_slot, UnrefDeleter<sd_bus_slot_unref>>;
using EventPtr = std::unique_ptr<sd_event, UnrefDeleter<sd_event_unref>>;

// Lets a C out-parameter `T**` fill a handle: sd_bus_call(..., out_param(reply)).
template <typename Ptr>
class OutParam {
 public:
  explicit OutParam(Ptr& owner) : owner_(owner) {}
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  ~OutParam() { owner_.reset(raw_); }
  operator typename Ptr::pointer *() { return &raw_; }

 private:
  Ptr& owner_;
  typename Ptr::pointer raw_ = nullptr;
};

template <typename Ptr>
OutParam<Ptr> out_param(Ptr& owner) {
  return OutParam<Ptr>(owner);
}

}  // namespace quorvel
