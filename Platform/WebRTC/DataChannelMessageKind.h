#pragma once
// Whether the message a DataChannel message handler is being called with
// arrived as binary (true) or as a string (false). Valid only inside that
// call, on the thread making it; true outside any delivery.
namespace Platform::WebRTC {

bool messageIsBinary();

} // namespace Platform::WebRTC
