# `cpack -G DEB` in the build directory makes a Debian package of what
# `cmake --install` installs.

# Documentation as Debian lays it out: the machine-readable copyright file, the
# changelog compressed with `gzip -9n` (no name or time stamp, so the package
# is reproducible), and, for the static build, the reason lintian is wrong
# about the binaries.
# Three packages, as Debian splits a library: the commands (static; serve's
# own program links libmicrohttpd and libpq; none depends on the others), libsdm-check0 (the shared library) and
# libsdm-check-dev (header, static library, CMake and pkg-config files). Each
# has its copyright file and changelog in a folder of its own name.
add_custom_command(OUTPUT changelog.gz
    COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
add_custom_target(sdm_changelog ALL DEPENDS changelog.gz)
install(FILES packaging/libsdm-check0.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME libsdm-check0
    COMPONENT library)
foreach(package IN ITEMS sdm-check libsdm-check0 libsdm-check-dev)
    if(package STREQUAL "sdm-check")
        set(component Unspecified)
    elseif(package STREQUAL "libsdm-check0")
        set(component library)
    else()
        set(component development)
    endif()
    install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
if(SDM_CHECK_STATIC)
    install(FILES packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME})
endif()
if(SDM_BUILD_SERVE)
    # The unit under the prefix the install is given (cmake --install
    # --prefix), its paths those of that prefix; with the prefix /usr (the
    # Debian package), where Debian 12's systemd and lintian look for it, as
    # its systemd.pc names it, and its settings in /etc.
    set(SDM_SYSTEMD_UNIT_DIR "" CACHE STRING
        "Where the systemd unit goes (default: lib/systemd/system under the prefix, /lib/systemd/system for /usr)")
    install(CODE "
        set(unit_source \"${PROJECT_SOURCE_DIR}/packaging/sdm-vector-serve.service.in\")
        set(unit_dir \"${SDM_SYSTEMD_UNIT_DIR}\")
        set(bindir \"${CMAKE_INSTALL_BINDIR}\")
        if(NOT IS_ABSOLUTE \"\${bindir}\")
            set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
        endif()
        if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
            set(sysconfdir /etc)
            if(NOT unit_dir)
                set(unit_dir /lib/systemd/system)
            endif()
        else()
            set(sysconfdir \"\${CMAKE_INSTALL_PREFIX}/etc\")
        endif()
        if(NOT unit_dir)
            set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
        elseif(NOT IS_ABSOLUTE \"\${unit_dir}\")
            set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/\${unit_dir}\")
        endif()
        file(READ \"\${unit_source}\" unit)
        string(REPLACE @BINDIR@ \"\${bindir}\" unit \"\${unit}\")
        string(REPLACE @SYSCONFDIR@ \"\${sysconfdir}\" unit \"\${unit}\")
        set(unit_file \"\${unit_dir}/sdm-vector-serve.service\")
        message(STATUS \"Installing: \$ENV{DESTDIR}\${unit_file}\")
        file(WRITE \"\$ENV{DESTDIR}\${unit_file}\" \"\${unit}\")
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_file}\")
    ")
endif()

set(CPACK_PACKAGE_NAME sdm-check)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sdm-check developers")
set(CPACK_PACKAGE_CONTACT "sdm-check developers <sdm-check@kestrune.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check and make the Secure Dynamic Messaging data of NTAG 424 DNA tags")
# Debian wants the lines of the long description no longer than 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "sdm-check decrypts the PICC data of an NXP NTAG 424 DNA tag read, shows\n"
    "its UID and read counter, derives the SDM session MAC key and checks the\n"
    "truncated MAC the tag sent. The verdict is also the exit status, for test\n"
    "benches and scripts.\n"
    "sdm-vector verifies and makes SDM reads of every configuration, in AES\n"
    "and LRP mode: any mirror layout, plain mirroring, encrypted file data, any\n"
    "MAC window and the TagTamper status, from a tag URL and an optional URL\n"
    "template; it explains why a read fails, checks whole logs of reads in\n"
    "parallel with a replay check that can last between runs (batch), decodes\n"
    "reads without a MAC (decode), and derives AN10922 and sdm-backend keys\n"
    "(derive), and serves as a tag back-end over HTTP with a web page, an API\n"
    "and replay state in SQLite or PostgreSQL (serve, with a hardened systemd\n"
    "unit). Shell completions for bash, zsh and fish are included.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified library development)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME sdm-check)
set(CPACK_DEBIAN_UNSPECIFIED_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libsdm-check0)
set(CPACK_DEBIAN_LIBRARY_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
# The shlibs file for packages built against it, and the ldconfig trigger.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/library/shlibs
    "libsdm-check 0 libsdm-check0 (>= ${PROJECT_VERSION})\n")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/library/triggers "activate-noawait ldconfig\n")
# The trigger updates the linker's cache; the scripts CPack would write to
# call ldconfig themselves are replaced by ones that leave it to the trigger.
foreach(script IN ITEMS postinst postrm)
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/library/${script}
        "#!/bin/sh\n# The ldconfig trigger updates the linker's cache.\nset -e\nexit 0\n")
endforeach()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/library/shlibs ${PROJECT_BINARY_DIR}/packaging/library/triggers
    ${PROJECT_BINARY_DIR}/packaging/library/postinst ${PROJECT_BINARY_DIR}/packaging/library/postrm)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
string(CONCAT CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "libsdm-check checks and makes the Secure Dynamic Messaging reads of NXP\n"
    "NTAG 424 DNA tags, in AES and LRP mode, with a C API: keys set up once,\n"
    "one call a read or a buffer of reads, the make and derive functions.\n"
    "This package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libsdm-check-dev)
set(CPACK_DEBIAN_DEVELOPMENT_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libsdm-check0 (= ${PROJECT_VERSION}), nettle-dev, libsqlite3-dev")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "libsdm-check checks and makes the Secure Dynamic Messaging reads of NXP\n"
    "NTAG 424 DNA tags, in AES and LRP mode, with a C API.\n"
    "This package holds the header, the static library, the CMake package\n"
    "(find_package(SdmCheck)) and the pkg-config file (sdm-check.pc).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT SDM_CHECK_STATIC OR SDM_BUILD_SERVE)
    # A static PIE needs no shared library; a dynamic build, and serve's
    # program, depend on what they link.
    set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
