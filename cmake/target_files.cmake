# What a cross build of the Linux program takes from the target's own Debian packages, unpacked into
# target/ of the build tree rather than installed: GLib's glibconfig.h, the one header of GTK's that
# differs between processors, and the root that QEMU runs the programs in (the toolchain's -L): the
# C and C++ libraries as the target installs them, with the C library's character set converters,
# which the program's messages need. apt-get download needs the architecture added
# (dpkg --add-architecture, then apt-get update; scripts/test does both).
set(target_files ${CMAKE_BINARY_DIR}/target)
set(target_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})

include(${CMAKE_CURRENT_LIST_DIR}/target_package.cmake)

# The target's glibconfig.h must belong to the same GLib as the host's headers beside it: it comes
# from the package that dpkg says holds the host's (libglib2.0-dev on Debian 12, libgio-2.0-dev on
# Debian 13), at the host's version.
set(host_glibconfig "")
foreach(folder ${GTK3_INCLUDE_DIRS})
  if(EXISTS ${folder}/glibconfig.h)
    set(host_glibconfig ${folder}/glibconfig.h)
    break()
  endif()
endforeach()
if(NOT host_glibconfig)
  message(FATAL_ERROR "GTK's include folders (${GTK3_INCLUDE_DIRS}) hold no glibconfig.h")
endif()
execute_process(COMMAND dpkg-query -S ${host_glibconfig} OUTPUT_VARIABLE glib_owner
                COMMAND_ERROR_IS_FATAL ANY)
# "libglib2.0-dev:amd64: /usr/lib/...": the host's package, whose version is asked by that name, as
# the target's may be installed too.
string(REGEX REPLACE "^([^ ]+): .*" "\\1" host_glib_package "${glib_owner}")
string(REGEX REPLACE ":.*" "" glib_package "${host_glib_package}")
execute_process(COMMAND dpkg-query -W -f=\${Version} ${host_glib_package}
                OUTPUT_VARIABLE glib_version COMMAND_ERROR_IS_FATAL ANY)
unpack_target_package(${glib_package}:${debian_architecture}=${glib_version})
foreach(package libc6 libstdc++6 libgcc-s1)
  unpack_target_package(${package}:${debian_architecture})
endforeach()

# Where the packages put everything under /usr (Debian 13), /lib and /lib64 lead there, as on a
# merged-/usr system: the programs ask for their loader by its path in /lib or /lib64.
foreach(folder lib lib64)
  if(EXISTS ${target_files}/usr/${folder} AND NOT EXISTS ${target_files}/${folder})
    file(CREATE_LINK usr/${folder} ${target_files}/${folder} SYMBOLIC)
  endif()
endforeach()
# QEMU follows a link in its root from the host's own root, so a link to an absolute path (such as
# ppc64el's /lib64/ld64.so.2) is made relative, to lead to the file in target/.
file(GLOB_RECURSE target_links LIST_DIRECTORIES true ${target_files}/*)
foreach(link ${target_links})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} destination)
    if(IS_ABSOLUTE "${destination}")
      get_filename_component(link_folder ${link} DIRECTORY)
      file(RELATIVE_PATH destination ${link_folder} ${target_files}${destination})
      file(CREATE_LINK ${destination} ${link} SYMBOLIC)
    endif()
  endif()
endforeach()

set(target_glib_include ${target_files}/usr/lib/${target_multiarch}/glib-2.0/include)
foreach(needed ${target_glib_include}/glibconfig.h ${target_files}/usr/lib/${target_multiarch}/gconv
               ${target_files}/usr/lib/${target_multiarch}/libstdc++.so.6)
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing from the target's packages")
  endif()
endforeach()
