# find_package(OpenImageIO) with a repair: Debian's package lists
# /usr/include/opencv4 among its include folders even when OpenCV is not
# installed, and CMake refuses imported targets with missing folders.
# Include this file wherever the OpenImageIO targets are used.
find_package(OpenImageIO REQUIRED)
foreach(target OpenImageIO::OpenImageIO OpenImageIO::OpenImageIO_Util)
  if(TARGET ${target})
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    set(kept "")
    foreach(dir IN LISTS dirs)
      if(EXISTS "${dir}" OR dir MATCHES "^\\$<")
        list(APPEND kept "${dir}")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${kept}")
  endif()
endforeach()
