# `cmake --install` lays the program out as a Linux desktop program under the
# prefix: the program and its worker in bin/, the RAW library in lib/, every
# resource in share/quillmere/ (the same places as in the build tree, where
# the program finds them relative to itself), a desktop entry and the
# application icon in the hicolor theme.
if(TARGET Quillmere)
  # The installed program finds the RAW library beside it, wherever the
  # prefix is, and never the build tree.
  set_target_properties(Quillmere PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS Quillmere RUNTIME DESTINATION bin)
endif()
# A sanitised build links the application's own code as shared libraries;
# they go beside the RAW library, where the same run path finds them.
foreach(own quillmere_core quillmere_ui)
  if(TARGET ${own})
    get_target_property(_kind ${own} TYPE)
    if(_kind STREQUAL "SHARED_LIBRARY")
      set_target_properties(${own} PROPERTIES INSTALL_RPATH "$ORIGIN")
      install(TARGETS ${own} LIBRARY DESTINATION lib)
    endif()
  endif()
endforeach()
install(DIRECTORY ${QUILLMERE_SHARE_DIR}/ DESTINATION share/quillmere)
install(FILES ${CMAKE_SOURCE_DIR}/resources/quillmere.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/AppIcon.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME quillmere.svg)
