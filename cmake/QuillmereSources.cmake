# Subsystem folders under app/ describe their files with these calls; app/
# creates quillmere_core and quillmere_ui from what they collected, so that no
# library exists before it has sources.
#   quillmere_add_model(<files>...)   model sources (Qt Core/Gui, no widgets)
#   quillmere_add_views(<files>...)   view sources (Qt Widgets)
#   quillmere_link_model(<libs>...)   libraries the models link publicly
#   quillmere_link_views(<libs>...)   libraries the views link publicly
# File paths are relative to the calling folder. Each folder names every one of
# its files in one of the two lists; nothing is decided from file names.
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

# quillmere_check_listed(<folders>...)
# Fails the configure step when a .cpp of one of the folders is named in
# neither list or in both, so a new file is placed by hand and is never left
# out of the build unnoticed.
function(quillmere_check_listed)
  get_property(_core GLOBAL PROPERTY QUILLMERE_CORE_SOURCES)
  get_property(_ui GLOBAL PROPERTY QUILLMERE_UI_SOURCES)
  set(_problems "")
  foreach(folder IN LISTS ARGN)
    file(GLOB _found CONFIGURE_DEPENDS ${folder}/*.cpp)
    foreach(f IN LISTS _found)
      list(FIND _core "${f}" _in_core)
      list(FIND _ui "${f}" _in_ui)
      if(_in_core EQUAL -1 AND _in_ui EQUAL -1)
        string(APPEND _problems "\n  ${f}: in neither quillmere_add_model nor quillmere_add_views")
      elseif(NOT _in_core EQUAL -1 AND NOT _in_ui EQUAL -1)
        string(APPEND _problems "\n  ${f}: in both quillmere_add_model and quillmere_add_views")
      endif()
    endforeach()
  endforeach()
  if(_problems)
    message(FATAL_ERROR "Each source under app/ is named once, as model or as view:${_problems}")
  endif()
endfunction()

# quillmere_forbid_widgets(<target>)
# Qt's include root is on the path of every Qt target, so <QtWidgets/QWidget>
# would compile in a target that links Qt Core and Gui alone. This puts a
# folder before it whose QtWidgets/ holds, for every header of the real one, a
# stand-in that stops the compile. Every Qt Widgets header includes
# <QtWidgets/qtwidgetsglobal.h>, so one reached by any other way stops too.
function(quillmere_forbid_widgets target)
  set(_guard ${CMAKE_BINARY_DIR}/widgets-guard)
  get_property(_made GLOBAL PROPERTY QUILLMERE_WIDGETS_GUARD_MADE)
  if(NOT _made)
    get_target_property(_dirs Qt6::Widgets INTERFACE_INCLUDE_DIRECTORIES)
    set(_widgets_dir "")
    foreach(dir IN LISTS _dirs)
      if(dir MATCHES "/QtWidgets$" AND IS_DIRECTORY "${dir}")
        set(_widgets_dir "${dir}")
      endif()
    endforeach()
    file(GLOB _headers LIST_DIRECTORIES false RELATIVE "${_widgets_dir}" "${_widgets_dir}/*")
    if(NOT _widgets_dir OR NOT "qtwidgetsglobal.h" IN_LIST _headers)
      message(FATAL_ERROR "Qt Widgets headers not found (looked in: ${_dirs}); the widgets guard needs them")
    endif()
    foreach(name IN LISTS _headers)
      file(CONFIGURE OUTPUT ${_guard}/QtWidgets/${name} CONTENT
        "#error \"<QtWidgets/${name}> in model code: quillmere_core has Qt Core and Gui only; name the file in quillmere_add_views or drop the include\"\n")
    endforeach()
    set_property(GLOBAL PROPERTY QUILLMERE_WIDGETS_GUARD_MADE TRUE)
  endif()
  target_include_directories(${target} BEFORE PRIVATE ${_guard})
endfunction()
