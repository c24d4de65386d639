# The decoder's distribution resources, laid out at configure time:
#
#   ${QUILLMERE_SHARE_DIR}/rawkit/ThirdParty/README.txt, COPYRIGHT,
#       LICENSE.CDDL, COMPONENT-NOTICES.txt
#   ${QUILLMERE_SHARE_DIR}/rawkit/LibRaw-<version>.tar.gz
#
# The version is that of the LibRaw the worker links (Debian's), read from its
# headers. The source archive is Debian's source tarball of that version,
# which scripts/install-deps fetches into a cache; its SHA-256 is pinned into a
# generated header so the library only ever hands out exactly this file. When
# the archive could not be fetched the build still succeeds without it, and
# the library reports the archive as missing.

set(QUILLMERE_RAWKIT_RESOURCE_DIR ${QUILLMERE_SHARE_DIR}/rawkit)
set(QUILLMERE_RAWKIT_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(_thirdparty ${QUILLMERE_RAWKIT_RESOURCE_DIR}/ThirdParty)

# --- LibRaw version, from the headers of the installed libraw-dev ----------
find_file(QUILLMERE_LIBRAW_VERSION_HEADER libraw_version.h
  HINTS ${LIBRAW_INCLUDE_DIRS} PATH_SUFFIXES libraw REQUIRED)
file(STRINGS ${QUILLMERE_LIBRAW_VERSION_HEADER} _lines
  REGEX "^#define LIBRAW_(MAJOR|MINOR|PATCH)_VERSION|^#define LIBRAW_VERSION_TAIL")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "LIBRAW_${part}_VERSION[ \t]+([0-9]+)" _m "${_lines}")
  set(_libraw_${part} ${CMAKE_MATCH_1})
endforeach()
string(REGEX MATCH "LIBRAW_VERSION_TAIL[ \t]+([A-Za-z0-9_]+)" _m "${_lines}")
set(_libraw_tail ${CMAKE_MATCH_1})
if(_libraw_MAJOR STREQUAL "" OR _libraw_MINOR STREQUAL "" OR _libraw_PATCH STREQUAL "")
  message(FATAL_ERROR "Cannot read LibRaw's version from ${QUILLMERE_LIBRAW_VERSION_HEADER}")
endif()
set(QUILLMERE_LIBRAW_VERSION "${_libraw_MAJOR}.${_libraw_MINOR}.${_libraw_PATCH}")
if(_libraw_tail STREQUAL "")
  set(QUILLMERE_LIBRAW_VERSION_TEXT "${QUILLMERE_LIBRAW_VERSION}")
else()
  set(QUILLMERE_LIBRAW_VERSION_TEXT "${QUILLMERE_LIBRAW_VERSION}-${_libraw_tail}")
endif()
set(QUILLMERE_LIBRAW_ARCHIVE_NAME "LibRaw-${QUILLMERE_LIBRAW_VERSION}.tar.gz")

# --- The cached Debian source tarball ---------------------------------------
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_cache_root "$ENV{XDG_CACHE_HOME}")
else()
  set(_cache_root "$ENV{HOME}/.cache")
endif()
set(QUILLMERE_LIBRAW_SOURCE_ARCHIVE
  "${_cache_root}/quillmere/libraw-source/libraw_${QUILLMERE_LIBRAW_VERSION}.orig.tar.gz"
  CACHE FILEPATH "Debian's LibRaw source tarball (fetched by scripts/install-deps)")

file(MAKE_DIRECTORY ${_thirdparty})
set(_bundled_archive ${QUILLMERE_RAWKIT_RESOURCE_DIR}/${QUILLMERE_LIBRAW_ARCHIVE_NAME})
set(QUILLMERE_LIBRAW_SOURCE_SHA256 "")
set(_source_docs "")
if(EXISTS "${QUILLMERE_LIBRAW_SOURCE_ARCHIVE}" AND NOT IS_DIRECTORY "${QUILLMERE_LIBRAW_SOURCE_ARCHIVE}")
  file(SHA256 "${QUILLMERE_LIBRAW_SOURCE_ARCHIVE}" QUILLMERE_LIBRAW_SOURCE_SHA256)
  configure_file("${QUILLMERE_LIBRAW_SOURCE_ARCHIVE}" ${_bundled_archive} COPYONLY)
  set(_source_docs ${CMAKE_CURRENT_BINARY_DIR}/libraw-docs)
  file(REMOVE_RECURSE ${_source_docs})
  file(ARCHIVE_EXTRACT INPUT "${QUILLMERE_LIBRAW_SOURCE_ARCHIVE}" DESTINATION ${_source_docs}
       PATTERNS "*/COPYRIGHT" "*/LICENSE.CDDL")
  message(STATUS "LibRaw source archive bundled: ${QUILLMERE_LIBRAW_ARCHIVE_NAME} (SHA-256 ${QUILLMERE_LIBRAW_SOURCE_SHA256})")
else()
  file(REMOVE ${_bundled_archive})
  message(STATUS "LibRaw source archive not found at ${QUILLMERE_LIBRAW_SOURCE_ARCHIVE}; "
                 "the build goes on and the library reports the archive as missing")
endif()

# --- Licence documents ------------------------------------------------------
# From the fetched source where it is there, otherwise from the copyright file
# of the installed Debian package.
file(GLOB _debian_copyright /usr/share/doc/libraw-dev/copyright /usr/share/doc/libraw*/copyright)
list(GET _debian_copyright 0 _debian_copyright)

function(_quillmere_source_doc name out)
  set(${out} "" PARENT_SCOPE)
  if(_source_docs)
    file(GLOB _found ${_source_docs}/*/${name})
    if(_found)
      list(GET _found 0 _first)
      set(${out} ${_first} PARENT_SCOPE)
    endif()
  endif()
endfunction()

_quillmere_source_doc(COPYRIGHT _copyright)
if(_copyright)
  configure_file(${_copyright} ${_thirdparty}/COPYRIGHT COPYONLY)
elseif(_debian_copyright)
  configure_file(${_debian_copyright} ${_thirdparty}/COPYRIGHT COPYONLY)
else()
  file(REMOVE ${_thirdparty}/COPYRIGHT)
endif()

_quillmere_source_doc(LICENSE.CDDL _cddl)
if(_cddl)
  configure_file(${_cddl} ${_thirdparty}/LICENSE.CDDL COPYONLY)
elseif(_debian_copyright)
  # The CDDL paragraph of the machine-readable copyright file, unfolded.
  execute_process(
    COMMAND awk -f ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cddl-from-copyright.awk ${_debian_copyright}
    OUTPUT_FILE ${_thirdparty}/LICENSE.CDDL
    RESULT_VARIABLE _awk_result)
  if(NOT _awk_result EQUAL 0)
    file(REMOVE ${_thirdparty}/LICENSE.CDDL)
  endif()
else()
  file(REMOVE ${_thirdparty}/LICENSE.CDDL)
endif()

if(_debian_copyright)
  configure_file(${_debian_copyright} ${_thirdparty}/COMPONENT-NOTICES.txt COPYONLY)
else()
  file(REMOVE ${_thirdparty}/COMPONENT-NOTICES.txt)
endif()

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/resources/README.txt.in ${_thirdparty}/README.txt @ONLY)

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/RAWKitBuildConfig.h.in
               ${QUILLMERE_RAWKIT_GENERATED_DIR}/RAWKitBuildConfig.h @ONLY)
