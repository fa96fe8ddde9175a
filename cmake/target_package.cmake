# How a cross build takes one of the target's Debian packages (cmake/target_files.cmake): downloaded
# with apt-get and unpacked into target_files, the folder that the including file names.
# Downloads the Debian package named into the folder download; true in the variable named by
# result when a .deb came, else the errors in the variable named by errors.
function(download_target_package package download result errors)
  file(REMOVE_RECURSE ${download})
  file(MAKE_DIRECTORY ${download})
  execute_process(COMMAND apt-get download ${package} WORKING_DIRECTORY ${download}
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE said)
  file(GLOB debs ${download}/*.deb)
  if(failed OR NOT debs)
    set(${result} FALSE PARENT_SCOPE)
  else()
    set(${result} TRUE PARENT_SCOPE)
  endif()
  set(${errors} "${said}" PARENT_SCOPE)
endfunction()

# Unpacks the Debian package named (NAME:ARCH, or NAME:ARCH=VERSION) into target_files once. A
# mirror part-way through an update may list a candidate whose file it does not serve yet (404):
# QEMU's runs need the target's libraries, not at one exact version, so then the newest version
# that apt-cache madison lists and the mirror serves is taken, and the log says which. A version
# named, and a package build's tree (BUILD_TESTING off), keep to the version asked for.
function(unpack_target_package package)
  string(MAKE_C_IDENTIFIER "${package}" stamp)
  if(EXISTS ${target_files}/.${stamp})
    return()
  endif()
  set(download ${CMAKE_BINARY_DIR}/target-debs)
  download_target_package(${package} ${download} fetched errors)
  set(tried)
  if(NOT fetched AND NOT package MATCHES "=" AND NOT (DEFINED BUILD_TESTING AND NOT BUILD_TESTING))
    execute_process(COMMAND apt-cache madison ${package} OUTPUT_VARIABLE listed)
    # One line a version and place: " libc6 | 2.41-12 | http://... trixie/main s390x Packages",
    # the newest first.
    string(REGEX MATCHALL "[^\n]+" lines "${listed}")
    foreach(line ${lines})
      string(REGEX REPLACE "^[^|]*\\|[ ]*([^ |]+)[ ]*\\|.*$" "\\1" version "${line}")
      if(version STREQUAL line OR version IN_LIST tried)
        continue()
      endif()
      list(APPEND tried ${version})
      download_target_package(${package}=${version} ${download} fetched more_errors)
      if(fetched)
        message(STATUS "${package}: the mirror does not serve the candidate's file; took ${version}, "
                       "the newest of those apt-cache madison lists that it serves")
        break()
      endif()
    endforeach()
  endif()
  if(NOT fetched)
    if(tried)
      list(JOIN tried ", " versions)
      string(APPEND errors "\nNor does the mirror serve any version that apt-cache madison lists: "
             "${versions}.")
    endif()
    message(FATAL_ERROR "apt-get download ${package} failed (the architecture must be added with "
                        "dpkg --add-architecture, then apt-get update; scripts/test does both):\n"
                        "${errors}")
  endif()
  file(GLOB debs ${download}/*.deb)
  execute_process(COMMAND dpkg-deb -x ${debs} ${target_files} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${download})
  file(TOUCH ${target_files}/.${stamp})
endfunction()
