# The Debian package of the Linux program, made by `cpack -G DEB` in the linux build tree.
install(FILES LICENSE DESTINATION share/doc/quillmar RENAME copyright)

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
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links come from dpkg-shlibdeps; the program also starts xdg-open to
# hand off its result and loads GTK 3 with dlopen for its windows, which no linker sees.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libgtk-3-0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A cross build (the linux-arm64 preset) is packaged for its target, not for the build machine;
# scripts/package runs CPack with DEB_HOST_ARCH set, so that dpkg-shlibdeps reads the target's
# libraries (installed through multiarch) as in any Debian cross build.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
endif()
include(CPack)
