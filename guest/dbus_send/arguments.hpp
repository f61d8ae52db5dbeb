// dbus-send's argument notation, appended to a message being built:
//
//   string:hello  int32:-5  boolean:true  objpath:/a/b  signature:a{sv}
//   variant:uint16:7  array:string:a,b,c  dict:string:int32:one,1,two,2
//   dict:string:variant:name,string:x,size,uint64:5
//
// The basic types are string, objpath, signature, boolean (true or false),
// byte, int16, uint16, int32, uint32, int64, uint64 (decimal, or 0x and
// hexadecimal) and double. Array and dict items are split at every comma; an
// empty list is an empty container.
#pragma once

#include <systemd/sd-bus.h>

#include <string_view>

#include "platform/base/error.hpp"

namespace quorvel::dbus_send {

// Appends the value that `text` writes. Fails with a message that names
// `text` and what is wrong with it.
[[nodiscard]] Status append_argument(sd_bus_message* message, std::string_view text);

}  // namespace quorvel::dbus_send
