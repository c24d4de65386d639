# Build-time configuration that the application reads instead of a bundle's
# property list: the edition's identifier and build number, the worker's
# executable name, the update feed and the maker's web host.
set(QUILLMERE_RAW_WORKER_NAME "QuillmereRAWWorker" CACHE STRING "Executable name of the RAW worker")
set(QUILLMERE_APPLICATION_ID "app.quillmere.Quillmere" CACHE STRING
    "Reverse-domain identifier of this edition of the application")
set(QUILLMERE_BUILD_NUMBER "1" CACHE STRING "Build number of this release, beside its version")
set(QUILLMERE_UPDATE_FEED_URL "" CACHE STRING "URL of the software-update feed (empty: no feed)")
set(QUILLMERE_WEBSITE_HOST "quillmere.app" CACHE STRING
    "Host of the maker's web pages: privacy policy, support and downloads")
set(QUILLMERE_PLUGIN_GUIDE_URL "https://github.com/quillmere/quillmere/blob/main/docs/lightroom-plugin.md"
    CACHE STRING "The manual installation guide of the Lightroom plug-in")
set(QUILLMERE_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildInfo.h.in
               ${QUILLMERE_GENERATED_INCLUDE_DIR}/quillmere/BuildInfo.h @ONLY)

# A per-thread timeline of the preview run's stages, for profiling builds
# only (see app/platform/StageTrace.h).
option(QUILLMERE_STAGE_TRACE "Record a per-thread timeline of work stages, written where QUILLMERE_STAGE_TRACE says" OFF)
if(QUILLMERE_STAGE_TRACE)
  set(QUILLMERE_STAGE_TRACE_VALUE 1)
else()
  set(QUILLMERE_STAGE_TRACE_VALUE 0)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/StageTraceConfig.h.in
               ${QUILLMERE_GENERATED_INCLUDE_DIR}/quillmere/StageTraceConfig.h @ONLY)
