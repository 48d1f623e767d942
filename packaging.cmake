# `cpack -G DEB` in the build directory makes a Debian package of what
# `cmake --install` installs.
set(CPACK_PACKAGE_NAME sdm-check)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sdm-check developers")
set(CPACK_PACKAGE_CONTACT "sdm-check developers <sdm-check@kestrune.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check the Secure Dynamic Messaging data of NTAG 424 DNA tags")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "sdm-check decrypts the PICC data of an NXP NTAG 424 DNA tag read, shows its UID and\n"
    "read counter, derives the SDM session MAC key and checks the truncated MAC the tag\n"
    "sent. The verdict is also the exit status, for test benches and scripts.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT SDM_CHECK_STATIC)
    # A static PIE needs no shared library; a dynamic build depends on what it links.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
