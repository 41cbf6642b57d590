# Third-party libraries, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)

# Optional platform libraries: a module that needs one links PkgConfig::<NAME>.
foreach(dep
    "GST gstreamer-1.0"
    "GST_APP gstreamer-app-1.0"
    "GST_VIDEO gstreamer-video-1.0"
    "GST_AUDIO gstreamer-audio-1.0"
    "GST_SDP gstreamer-sdp-1.0"
    "GST_WEBRTC gstreamer-webrtc-1.0"
    "NICE nice"
    "AVCODEC libavcodec"
    "AVUTIL libavutil"
    "SWSCALE libswscale"
    "X265 x265"
    "YUV libyuv"
    "X11 x11"
    "XEXT xext"
    "XTST xtst"
    "XRANDR xrandr"
    "XDAMAGE xdamage"
    "XFIXES xfixes"
    "XI xi"
    "XCURSOR xcursor"
    "XCOMPOSITE xcomposite"
    "XSS xscrnsaver"
    "XI xi"
    "XFT xft"
    "XRENDER xrender"
    "XRES xres"
    "X11_XCB x11-xcb"
    "XKBCOMMON xkbcommon"
    "XKBCOMMON_X11 xkbcommon-x11"
    "GIO gio-2.0"
    "SECRET libsecret-1"
    "ATSPI atspi-2"
    "SYSTEMD libsystemd"
    "ZLIB zlib"
    "PULSE libpulse"
    "PULSE_SIMPLE libpulse-simple"
    "PNG libpng"
    "JPEG libjpeg"
    "EXIF libexif"
    "EXPAT expat"
    "LIBARCHIVE libarchive"
    "AVAHI avahi-client")
  string(REPLACE " " ";" pair "${dep}")
  list(GET pair 0 var)
  list(GET pair 1 mod)
  pkg_check_modules(${var} QUIET IMPORTED_TARGET ${mod})
endforeach()
# libyuv ships no pkg-config file on some releases.
if(NOT TARGET PkgConfig::YUV)
  find_library(YUV_LIBRARY yuv)
  find_path(YUV_INCLUDE_DIR libyuv.h)
  if(YUV_LIBRARY AND YUV_INCLUDE_DIR)
    add_library(PkgConfig::YUV INTERFACE IMPORTED)
    target_link_libraries(PkgConfig::YUV INTERFACE ${YUV_LIBRARY})
    target_include_directories(PkgConfig::YUV INTERFACE ${YUV_INCLUDE_DIR})
  endif()
endif()
# The interface: Qt 6.4 (Qt headers only in .cpp files of Platform/UI and of view code).
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Quick Qml Widgets)
