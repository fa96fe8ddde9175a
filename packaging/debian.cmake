# The Debian package of the Linux program, made by `cpack -G DEB` in the linux-deb build tree
# (scripts/package), and the documents that every Linux install carries.
install(FILES LICENSE DESTINATION share/doc/quillmar RENAME copyright)

# The manual page and the changelog, compressed as Debian wants them: at gzip's highest level and
# without the file's name and time, so that every build gives the same bytes.
set(compressed_documents)
foreach(document docs/quillmar.1 packaging/changelog)
  get_filename_component(name ${document} NAME)
  set(compressed ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(
      OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
      COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/${document} > ${compressed}
      DEPENDS ${PROJECT_SOURCE_DIR}/${document}
      COMMENT "Compressing ${name}")
  list(APPEND compressed_documents ${compressed})
endforeach()
add_custom_target(quillmar_documents ALL DEPENDS ${compressed_documents})
install(FILES ${PROJECT_BINARY_DIR}/packaging/quillmar.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/quillmar)
# What lintian is told to pass over, each with its reason (packaging/lintian-overrides).
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME quillmar)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmar)
set(CPACK_PACKAGE_VENDOR Velkaro)
set(CPACK_PACKAGE_CONTACT "Velkaro <quillmar@velkaro.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert DOS .nfo files to UTF-8 text and open them")
# Debian shows the summary as the first line, then this.
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmar turns one .nfo file, text art and release notes stored in DOS
code page 852 with box-drawing and block characters and Central European
letters, into a UTF-8 text file beside it, and opens that with the desktop's
default program for text. It is offered for .nfo files in the file manager
and shows an Open dialog when started from the menu.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# A stripped install drops the compilers' notes too, as Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(
        COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/$<TARGET_FILE_NAME:quillmar>\"
        COMMAND_ERROR_IS_FATAL ANY)
  endif()")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links come from dpkg-shlibdeps; the program also starts xdg-open to
# hand off its result and loads GTK 3 with dlopen for its windows, which no linker sees, so those
# two are named here. Debian 13 renamed GTK's package libgtk-3-0t64 with its 64-bit time_t; on
# 64-bit processors the new package still provides the old name, on 32-bit ones (armhf) it does
# not, so there the new name comes first and Debian 12's is the alternative.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libgtk-3-0t64 | libgtk-3-0")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libgtk-3-0")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A cross build (the linux-arm64-deb or linux-armhf-deb preset) is packaged for its target, not for the build machine;
# scripts/package runs CPack with DEB_HOST_ARCH set, so that dpkg-shlibdeps reads the target's
# libraries (installed through multiarch) as in any Debian cross build.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
endif()
include(CPack)
