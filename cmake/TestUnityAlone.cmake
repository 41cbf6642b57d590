# Test files that keep a unit of their own under ZORVIK_TEST_UNITY, as paths
# from the project's root.
set(ZORVIK_TEST_UNITY_ALONE
  # Macros of their own, or the X11 headers' macros (Status, None, True...),
  # which they include and leave set for the next file, or which another file
  # in the unit sets or clears first.
  Kaldrevian/Input/GuestShortcutKeysTests.cpp
  Kaldrevian/Input/MacRemoteInputSourceSelectorTests.cpp
  Kaldrevian/Interface/ChordRecorderTests.cpp
  Kaldrevian/Interface/KeyboardGrabTests.cpp
  Kaldrevian/Interface/NeutralGlassTests.cpp
  Kaldrevian/Interface/PictureInputTests.cpp
  Kaldrevian/Interface/TextEntryEndToEndTests.cpp
  Kaldrevian/Stream/ZorvikStreamStreamTests.cpp
  Platform/UI/VideoSurfaceTests.cpp
  # The same constants and fixture names as the other files of their folder.
  Kaldrevian/Rendezvous/SavedConnectionCodeAccessTests.cpp
  Kaldrevian/Rendezvous/SavedConnectionCommandsTests.cpp
  Kaldrevian/Rendezvous/SavedConnectionIncomingTests.cpp
  Kaldrevian/Rendezvous/SavedConnectionRoomTests.cpp
  Kaldrevian/Rendezvous/SavedConnectionTests.cpp
  Kaldrevian/Transport/ZorvikStreamNATMappingTests.cpp
)
