# OpenImageIO through pkg-config, not its CMake package: Debian's CMake
# package declares imported targets for the command-line tools, which live in
# openimageio-tools (with Qt and GTK), and configure fails without them. Its
# CMake package also lists /usr/include/opencv4 whether or not OpenCV is
# installed. The .pc file in libopenimageio-dev names just the libraries.
# Include this file wherever OpenImageIO::OpenImageIO is used.
if(NOT TARGET OpenImageIO::OpenImageIO)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SORVANEL_OIIO REQUIRED IMPORTED_TARGET GLOBAL OpenImageIO)
  add_library(OpenImageIO::OpenImageIO ALIAS PkgConfig::SORVANEL_OIIO)
endif()
