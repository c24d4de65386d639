# Subsystem folders under app/ describe their files with these calls; app/
# creates quillmere_core and quillmere_ui from what they collected, so that no
# library exists before it has sources.
#   quillmere_add_model(<files>...)   model sources (Qt Core/Gui, no widgets)
#   quillmere_add_views(<files>...)   view sources (Qt Widgets)
#   quillmere_link_model(<libs>...)   libraries the models link publicly
#   quillmere_link_views(<libs>...)   libraries the views link publicly
# File paths are relative to the calling folder.
function(_quillmere_append property)
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE "${f}" OR TARGET "${f}" OR "${property}" MATCHES "_LIBS$")
      set_property(GLOBAL APPEND PROPERTY ${property} "${f}")
    else()
      set_property(GLOBAL APPEND PROPERTY ${property} "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endif()
  endforeach()
endfunction()

function(quillmere_add_model)
  _quillmere_append(QUILLMERE_CORE_SOURCES ${ARGN})
endfunction()
function(quillmere_add_views)
  _quillmere_append(QUILLMERE_UI_SOURCES ${ARGN})
endfunction()
function(quillmere_link_model)
  _quillmere_append(QUILLMERE_CORE_LIBS ${ARGN})
endfunction()
function(quillmere_link_views)
  _quillmere_append(QUILLMERE_UI_LIBS ${ARGN})
endfunction()

# quillmere_subsystem([LIBS <libs>...] [VIEW_LIBS <libs>...])
# Adds every .cpp of the calling folder: files named like views (...View, ...App,
# ...Page, ...Sheet, ...Window, ...Dialog, QM...) to quillmere_ui, the rest to
# quillmere_core.
function(quillmere_subsystem)
  cmake_parse_arguments(ARG "" "" "LIBS;VIEW_LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
  foreach(f IN LISTS _sources)
    if(f MATCHES "(View|Page|Sheet|Window|Dialog|App)\\.cpp$" OR f MATCHES "^QM")
      quillmere_add_views(${f})
    else()
      quillmere_add_model(${f})
    endif()
  endforeach()
  if(ARG_LIBS)
    quillmere_link_model(${ARG_LIBS})
  endif()
  if(ARG_VIEW_LIBS)
    quillmere_link_views(${ARG_VIEW_LIBS})
  endif()
endfunction()
