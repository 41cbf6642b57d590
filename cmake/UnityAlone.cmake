# Library sources that keep a unit of their own under ZORVIK_UNITY, as paths
# from the project's root, each with the reason.
set(ZORVIK_UNITY_ALONE
  # Include Xlib, whose macros (KeyRelease, None, Bool, Status...) would break
  # the Qt headers of the files after them.
  Platform/UI/Application.cpp
  Platform/UI/RawPointer.cpp
  # The fixture server is split in three for its compile's memory and length;
  # one unit of the three took 3.4 GB and over three minutes.
  Platform/Web/HTTPSServer.cpp
  Platform/Web/HTTPSServerHTTP.cpp
  Platform/Web/HTTPSServerWebSocket.cpp
  # Beast over in-memory streams, its reader and writer instantiated again.
  Platform/Web/WebWireTestSupport.cpp
)
