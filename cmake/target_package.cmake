# How a cross build takes one of the target's Debian packages (cmake/target_files.cmake): downloaded
# with apt-get and unpacked into target_files, the folder that the including file names.
# Downloads the Debian package named into the folder download, with apt-get's options given after
# errors; true in the variable named by result when a .deb came, else the errors in the variable
# named by errors.
function(download_target_package package download result errors)
  file(REMOVE_RECURSE ${download})
  file(MAKE_DIRECTORY ${download})
  execute_process(COMMAND apt-get ${ARGN} download ${package} WORKING_DIRECTORY ${download}
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE said)
  file(GLOB debs ${download}/*.deb)
  if(failed OR NOT debs)
    set(${result} FALSE PARENT_SCOPE)
  else()
    set(${result} TRUE PARENT_SCOPE)
  endif()
  set(${errors} "${said}" PARENT_SCOPE)
endfunction()

# Where the mirror serves none of the versions that its own suites list, downloads the package
# (NAME:ARCH) from the same mirror's testing suite, whose libraries are never older than a release's
# and so run the programs built against it. Its index goes into the build tree, not the machine's,
# and apt checks its signature as for any index; the mirror is taken to lag behind testing by up to
# half a year, as a seldom updated mirror does, rather than past its short Valid-Until. True in the
# variable named by result when the .debs came, with what was taken in the variable named by taken,
# else the errors in the variable named by errors.
function(download_testing_package package download result taken errors)
  set(${result} FALSE PARENT_SCOPE)
  # "'http://deb.debian.org/debian/pool/main/g/glibc/libc6_..._s390x.deb' libc6_... SHA256:...".
  execute_process(COMMAND apt-get download --print-uris ${package} OUTPUT_VARIABLE uris
                  ERROR_VARIABLE said RESULT_VARIABLE failed)
  if(failed OR NOT package MATCHES "^[^:]+:([^:=]+)$")
    set(${errors} "${said}" PARENT_SCOPE)
    return()
  endif()
  set(architecture ${CMAKE_MATCH_1})
  if(NOT uris MATCHES "^'([^']+)/pool/")
    set(${errors} "apt-get download --print-uris ${package} names no mirror: ${uris}" PARENT_SCOPE)
    return()
  endif()
  set(mirror ${CMAKE_MATCH_1})
  set(apt ${CMAKE_BINARY_DIR}/target-apt)
  file(REMOVE_RECURSE ${apt})
  file(MAKE_DIRECTORY ${apt}/parts ${apt}/lists/partial ${apt}/cache/archives/partial)
  file(WRITE ${apt}/sources.list
       "deb [arch=${architecture} target=Packages valid-until-min=15552000] ${mirror} testing main\n")
  set(options -o Dir::Etc::SourceList=${apt}/sources.list -o Dir::Etc::SourceParts=${apt}/parts
              -o Dir::State::Lists=${apt}/lists -o Dir::Cache=${apt}/cache)
  execute_process(COMMAND apt-get ${options} update RESULT_VARIABLE failed OUTPUT_QUIET
                  ERROR_VARIABLE said)
  # An index that apt could not check is refused with "E:", which not every apt's exit code shows.
  if(failed OR said MATCHES "(^|\n)E: ")
    set(${errors} "${said}" PARENT_SCOPE)
    return()
  endif()
  download_target_package(${package} ${download} fetched said ${options})
  if(NOT fetched)
    set(${errors} "${said}" PARENT_SCOPE)
    return()
  endif()
  file(GLOB debs ${download}/*.deb)
  execute_process(COMMAND dpkg-deb -f ${debs} Version OUTPUT_VARIABLE version
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(APPEND version " from its testing suite")
  # What the package depends on at its own version is a part split off it: testing's libc6 keeps
  # most character set converters in libc-gconv-modules-extra.
  execute_process(COMMAND dpkg-deb -f ${debs} Depends OUTPUT_VARIABLE depends)
  string(REGEX MATCHALL "[a-z0-9.+-]+ \\(= [^)]+\\)" parts "${depends}")
  foreach(part ${parts})
    string(REGEX REPLACE "^([^ ]+) \\(= ([^)]+)\\)$" "\\1:${architecture}=\\2" part "${part}")
    execute_process(COMMAND apt-get ${options} download ${part} WORKING_DIRECTORY ${download}
                    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE said)
    if(failed)
      set(${errors} "${said}" PARENT_SCOPE)
      return()
    endif()
    list(APPEND version "${part}")
  endforeach()
  list(JOIN version ", with " version)
  set(${result} TRUE PARENT_SCOPE)
  set(${taken} "${version}" PARENT_SCOPE)
endfunction()

# Unpacks the Debian package named (NAME:ARCH, or NAME:ARCH=VERSION) into target_files once. A
# mirror part-way through an update may list a candidate whose file it does not serve yet (404):
# QEMU's runs need the target's libraries, not at one exact version, so then the newest version
# that apt-cache madison lists and the mirror serves is taken, or where it serves none of them,
# testing's; the log says which. A version named, and a package build's tree (BUILD_TESTING off),
# keep to the version asked for.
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
  if(NOT fetched AND tried)
    download_testing_package(${package} ${download} fetched version testing_errors)
    list(JOIN tried ", " versions)
    if(fetched)
      message(STATUS "${package}: the mirror serves none of the versions that apt-cache madison "
                     "lists (${versions}); took ${version}")
    else()
      string(APPEND errors "\nNor does the mirror serve any version that apt-cache madison lists: "
             "${versions}.\nNor its testing suite's:\n${testing_errors}")
    endif()
  endif()
  if(NOT fetched)
    message(FATAL_ERROR "apt-get download ${package} failed (the architecture must be added with "
                        "dpkg --add-architecture, then apt-get update; scripts/test does both):\n"
                        "${errors}")
  endif()
  file(GLOB debs ${download}/*.deb)
  foreach(deb ${debs})
    execute_process(COMMAND dpkg-deb -x ${deb} ${target_files} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(REMOVE_RECURSE ${download})
  file(TOUCH ${target_files}/.${stamp})
endfunction()
