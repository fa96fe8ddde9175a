# What a cross build of the Linux program takes from the target's own Debian packages, unpacked into
# the build tree rather than installed: GLib's glibconfig.h, the one header of GTK's that differs
# between processors, and the C library's character set converters, which the cross compiler's C
# library lacks and which the program's messages need when it runs under QEMU. apt-get download
# needs the architecture added (dpkg --add-architecture, then apt-get update; scripts/test does it).
set(target_files ${CMAKE_BINARY_DIR}/target)
set(target_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})

# Unpacks the Debian package named (NAME:ARCH, or NAME:ARCH=VERSION) into target_files once.
function(unpack_target_package package)
  string(MAKE_C_IDENTIFIER "${package}" stamp)
  if(EXISTS ${target_files}/.${stamp})
    return()
  endif()
  set(download ${CMAKE_BINARY_DIR}/target-debs)
  file(REMOVE_RECURSE ${download})
  file(MAKE_DIRECTORY ${download})
  execute_process(COMMAND apt-get download ${package} WORKING_DIRECTORY ${download}
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
  file(GLOB debs ${download}/*.deb)
  if(failed OR NOT debs)
    message(FATAL_ERROR "apt-get download ${package} failed (the architecture must be added with "
                        "dpkg --add-architecture, then apt-get update; scripts/test does both):\n"
                        "${errors}")
  endif()
  execute_process(COMMAND dpkg-deb -x ${debs} ${target_files} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${download})
  file(TOUCH ${target_files}/.${stamp})
endfunction()

# The target's glibconfig.h must belong to the same GLib as the host's headers beside it.
execute_process(COMMAND dpkg-query -W -f=\${Version} libglib2.0-dev OUTPUT_VARIABLE glib_version
                COMMAND_ERROR_IS_FATAL ANY)
unpack_target_package(libglib2.0-dev:${debian_architecture}=${glib_version})
unpack_target_package(libc6:${debian_architecture})

set(target_glib_include ${target_files}/usr/lib/${target_multiarch}/glib-2.0/include)
set(target_gconv ${target_files}/usr/lib/${target_multiarch}/gconv)
foreach(needed ${target_glib_include}/glibconfig.h ${target_gconv}/gconv-modules)
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing from the target's packages")
  endif()
endforeach()
