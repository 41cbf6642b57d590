#!/usr/bin/env python3
# Marks the largest mapped top-level window of $DISPLAY as minimised or normal
# the way a window manager does (its WM_STATE property), for tests under a bare
# Xvfb: `window-state.py iconic|normal`. Exit 1 when no such window exists.
import ctypes
import sys

x = ctypes.cdll.LoadLibrary("libX11.so.6")
c_ulong, c_long, c_int, c_uint, c_void_p = ctypes.c_ulong, ctypes.c_long, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p


class Attributes(ctypes.Structure):
    _fields_ = [("x", c_int), ("y", c_int), ("width", c_int), ("height", c_int), ("border_width", c_int),
                ("depth", c_int), ("visual", c_void_p), ("root", c_ulong), ("class_", c_int), ("bit_gravity", c_int),
                ("win_gravity", c_int), ("backing_store", c_int), ("backing_planes", c_ulong),
                ("backing_pixel", c_ulong), ("save_under", c_int), ("colormap", c_ulong), ("map_installed", c_int),
                ("map_state", c_int), ("all_event_masks", c_long), ("your_event_mask", c_long),
                ("do_not_propagate_mask", c_long), ("override_redirect", c_int), ("screen", c_void_p)]


x.XOpenDisplay.restype = c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = c_ulong
x.XDefaultRootWindow.argtypes = [c_void_p]
x.XQueryTree.argtypes = [c_void_p, c_ulong, ctypes.POINTER(c_ulong), ctypes.POINTER(c_ulong),
                         ctypes.POINTER(ctypes.POINTER(c_ulong)), ctypes.POINTER(c_uint)]
x.XGetWindowAttributes.argtypes = [c_void_p, c_ulong, ctypes.POINTER(Attributes)]
x.XInternAtom.restype = c_ulong
x.XInternAtom.argtypes = [c_void_p, ctypes.c_char_p, c_int]
x.XChangeProperty.argtypes = [c_void_p, c_ulong, c_ulong, c_ulong, c_int, c_int, c_void_p, c_int]
x.XFlush.argtypes = [c_void_p]
x.XCloseDisplay.argtypes = [c_void_p]

states = {"normal": 1, "iconic": 3}
if len(sys.argv) != 2 or sys.argv[1] not in states:
    sys.exit("usage: window-state.py iconic|normal")
display = x.XOpenDisplay(None)
if not display:
    sys.exit("no X display")
root = x.XDefaultRootWindow(display)
parent, top = c_ulong(), c_ulong()
children, count = ctypes.POINTER(c_ulong)(), c_uint()
x.XQueryTree(display, root, ctypes.byref(top), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
best, area = None, 0
for i in range(count.value):
    a = Attributes()
    if not x.XGetWindowAttributes(display, children[i], ctypes.byref(a)):
        continue
    # 2: IsViewable.
    if a.map_state == 2 and not a.override_redirect and a.width * a.height > area:
        best, area = children[i], a.width * a.height
if best is None:
    sys.exit(1)
wm_state = x.XInternAtom(display, b"WM_STATE", 0)
data = (c_long * 2)(states[sys.argv[1]], 0)
# 32-bit format, PropModeReplace (0).
x.XChangeProperty(display, best, wm_state, wm_state, 32, 0, ctypes.cast(data, c_void_p), 2)
x.XFlush(display)
x.XCloseDisplay(display)
print("window 0x%x %s" % (best, sys.argv[1]))
